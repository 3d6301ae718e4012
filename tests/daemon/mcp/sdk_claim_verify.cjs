// `tamrow_claim_verify` through the official MCP TypeScript SDK client, once
// per daemon program named in the settings (the JSON file given as the
// first argument), each started by its full path with the settings'
// environment. Prints one JSON line: per daemon, the tool's answer or the
// error it gave.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sdk = createRequire(path.join(settings.sdk_dir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

async function verifyWith(daemon) {
  const transport = new StdioClientTransport({ command: daemon, args: ['--mcp'], env: settings.env, stderr: 'pipe' });
  let log = '';
  transport.stderr.on('data', (d) => { log += d; });
  const client = new Client({ name: 'tamrow-sdk-test', version: '1.0.0' }, { capabilities: {} });
  try {
    await client.connect(transport);
    const result = await client.callTool({
      name: 'tamrow_claim_verify', arguments: { claim_id: settings.claim, workspace: settings.project } });
    await client.close();
    return { isError: result.isError === true, envelope: JSON.parse(result.content[0].text) };
  } catch (e) {
    try { await client.close(); } catch (_) {}
    return { error: String(e && e.message || e), code: e && e.code, data: e && e.data, log };
  }
}

async function main() {
  const out = {};
  for (const daemon of settings.daemons) out[daemon] = await verifyWith(daemon);
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
