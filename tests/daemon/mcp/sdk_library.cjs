// An agent reading the library, ranking it against a claim, filing
// feedback and composing evidence through the official MCP TypeScript SDK
// client. Reads its settings from the JSON file named by the first
// argument and prints one JSON line: each tool's parsed answer, or the
// code, message and data of its error.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sdk = createRequire(path.join(settings.sdk_dir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

async function call(client, name, args) {
  try {
    const result = await client.callTool({ name, arguments: args });
    if (result.isError) return { isError: true, text: result.content[0].text };
    return JSON.parse(result.content[0].text);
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
    out.list = await call(client, 'tamrow_library_list', {});
    out.entry = await call(client, 'tamrow_library_get_entry', { key: settings.key });
    out.blocks = await call(client, 'tamrow_library_ocr_blocks', { key: settings.key, kind: 'text' });
    out.outside = await call(client, 'tamrow_library_get_entry', { key: '../outside' });
    out.ranked = await call(client, 'claim_to_citations', { claim_text: settings.claim, k: 2 });
    out.ranked_again = await call(client, 'claim_to_citations', { claim_text: settings.claim, k: 2 });
    out.feedback = await call(client, 'report_feedback', { kind: 'feature', title: 'Export', body: 'Please add RIS export.' });
    out.compose = await call(client, 'tamrow_compose', { query: settings.query, workspace: settings.project });
    await client.close();
  } catch (e) {
    out.error = String(e && e.message || e);
    out.log = log;
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
