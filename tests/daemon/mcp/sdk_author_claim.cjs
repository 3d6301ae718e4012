// `tamrow_author_claim` through the official MCP TypeScript SDK client on a
// daemon bound to the one workspace of its data root. Reads its settings
// from the JSON file named by the first argument and prints one JSON line:
// each call's answer, or the code, message and data of its error.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sdk = createRequire(path.join(settings.sdk_dir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

async function call(client, args) {
  try {
    const result = await client.callTool({ name: 'tamrow_author_claim', arguments: args });
    return { isError: result.isError === true, text: result.content[0].text };
  } catch (e) {
    return { code: e.code, message: e.message, data: e.data };
  }
}

async function main() {
  const transport = new StdioClientTransport({ command: settings.daemon, args: ['--mcp'], env: settings.env, stderr: 'pipe' });
  let log = '';
  transport.stderr.on('data', (d) => { log += d; });
  const client = new Client({ name: 'tamrow-sdk-test', version: '1.0.0' }, { capabilities: {} });
  const out = {};
  try {
    await client.connect(transport);
    const evidence = [
      { kind: 'pdf_span', path: 'docs\\paper.pdf', page: 2, y0_milli: 125, y1_milli: 500 },
      ['lean_decl', 'proj', 'Nat.ok'],
    ];
    const claim = { text: 'Heat decays', evidence, speaker_label: 'agent-7', verified: null };
    out.first = await call(client, claim);
    out.again = await call(client, claim);
    out.escape = await call(client, { text: 'Escape', evidence: [{ kind: 'lean_decl', project_key: '../x', decl_path: 'Nat.ok' }] });
    out.manual = await call(client, { text: 'T', provenance: 'Manual' });
    out.blank = await call(client, { text: ' \n' });
    out.unread = await call(client, { evidence: [] });
    await client.close();
  } catch (e) {
    out.error = String(e && e.message || e);
    out.log = log;
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
