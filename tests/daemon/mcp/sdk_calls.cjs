// Runs a list of tool calls through the official MCP TypeScript SDK client
// on one `tamrow-daemon --mcp` session, in order. Reads its settings from
// the JSON file named by the first argument: the daemon, its environment
// and `calls`, each {label, name, arguments?}. Prints one JSON line: per
// label the answer text (and isError), or the code, message and data of
// the error.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sdk = createRequire(path.join(settings.sdk_dir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

async function main() {
  const transport = new StdioClientTransport({ command: settings.daemon, args: ['--mcp'], env: settings.env, stderr: 'pipe' });
  let log = '';
  transport.stderr.on('data', (d) => { log += d; });
  const client = new Client({ name: 'tamrow-sdk-test', version: '1.0.0' }, { capabilities: {} });
  const out = {};
  try {
    await client.connect(transport);
    for (const c of settings.calls) {
      try {
        const request = 'arguments' in c ? { name: c.name, arguments: c.arguments } : { name: c.name };
        const result = await client.callTool(request);
        out[c.label] = { isError: result.isError === true, text: result.content[0].text };
      } catch (e) {
        out[c.label] = { code: e.code, message: e.message, data: e.data };
      }
    }
    await client.close();
  } catch (e) {
    out.error = String(e && e.stack || e);
    out.log = log;
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
