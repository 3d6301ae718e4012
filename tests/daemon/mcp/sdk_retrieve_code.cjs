// Retrieval and the code tools through the official MCP TypeScript SDK
// client. Each daemon program named in the settings (the JSON file given as
// the first argument) is started by its full path with the settings'
// environment; the first answers every call, the others only initialize.
// Prints one JSON line: per daemon, its server information, instructions
// and each call's answer or the code and message of its error.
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
    return { isError: result.isError === true, reply: JSON.parse(result.content[0].text) };
  } catch (e) {
    return { code: e.code, message: e.message, data: e.data };
  }
}

async function session(daemon, full) {
  const transport = new StdioClientTransport({ command: daemon, args: ['--mcp'], env: settings.env, stderr: 'pipe' });
  let log = '';
  transport.stderr.on('data', (d) => { log += d; });
  const client = new Client({ name: 'tamrow-sdk-test', version: '1.0.0' }, { capabilities: {} });
  const out = {};
  try {
    await client.connect(transport);
    out.server = client.getServerVersion();
    out.instructions = client.getInstructions() ?? null;
    if (full) {
      out.retrieve = await call(client, 'tamrow_retrieve', { query: settings.query, nli_top_n: 0 });
      out.retrieve_one_weight = await call(client, 'tamrow_retrieve', { query: 'q', lex_weight: 0.5 });
      out.retrieve_negative = await call(client, 'tamrow_retrieve', { query: 'q', top_k: -1 });
      out.retrieve_fraction = await call(client, 'tamrow_retrieve', { query: 'q', top_k: 2.5 });
      out.find_symbol = await call(client, 'tamrow_code_find_symbol', { name: 'decay_rate' });
      out.find_symbol_case = await call(client, 'tamrow_code_find_symbol', { name: 'Decay_rate' });
      out.code_search = await call(client, 'tamrow_code_search', { query: 'decay rate', k: 5 });
      out.rag_query = await call(client, 'tamrow_rag_query', { text: 'decay rate', corpus: 'code', k: 5 });
    }
    await client.close();
  } catch (e) {
    out.error = String(e && e.message || e);
    out.log = log;
  }
  return out;
}

async function main() {
  const out = {};
  for (let i = 0; i < settings.daemons.length; ++i) out[settings.daemons[i]] = await session(settings.daemons[i], i === 0);
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
