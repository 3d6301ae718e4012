// An agent's session with `tamrow-daemon --mcp` through the official MCP
// TypeScript SDK client. Reads its settings from the JSON file named by the
// first argument and prints one JSON summary line; any failure throws.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');
const { spawn } = require('child_process');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const sdk = createRequire(path.join(settings.sdk_dir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');
const types = sdk('@modelcontextprotocol/sdk/types.js');
const Ajv2020 = sdk('ajv/dist/2020').default;

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}
function textOf(result) {
  check(result && Array.isArray(result.content) && result.content.length === 1, 'one content item');
  check(result.content[0].type === 'text', 'a text item');
  return result.content[0].text;
}
async function expectError(promise, code, what) {
  try {
    await promise;
  } catch (e) {
    check(e.code === code, `${what}: code ${e.code} (${e.message}), wanted ${code}`);
    return e;
  }
  throw new Error(`${what}: no error`);
}

async function main() {
  const transport = new StdioClientTransport({
    command: settings.daemon,
    args: ['--mcp'],
    env: settings.env,
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr.on('data', (d) => { log += d; });
  const client = new Client(
    { name: 'tamrow-sdk-test', version: '1.0.0' },
    { capabilities: { tasks: { list: {}, cancel: {}, requests: {} } } });
  const out = {};
  try {
    await client.connect(transport);
    out.server = client.getServerVersion();
    out.instructions = client.getInstructions() ?? null;

    // Every tool, each schema a valid draft 2020-12 document.
    const { tools } = await client.listTools();
    out.tool_count = tools.length;
    const ajv = new Ajv2020({ strict: false });
    out.invalid_schemas = tools.filter((t) => !ajv.validateSchema(t.inputSchema)).map((t) => t.name);
    for (const t of tools) ajv.compile(t.inputSchema);
    out.task_tools = tools.filter((t) => t.execution && t.execution.taskSupport === 'optional').map((t) => t.name);

    out.status_before = JSON.parse(textOf(await client.callTool({ name: 'cite_status' })));
    out.search = JSON.parse(textOf(await client.callTool({ name: 'cite_search', arguments: { query: 'doe' } })));

    const added = JSON.parse(textOf(await client.callTool({
      name: 'cite_add', arguments: { id: settings.doi, id_type: 'doi' } })));
    out.added = added;
    out.added_again = JSON.parse(textOf(await client.callTool({
      name: 'cite_add', arguments: { id: settings.doi, id_type: 'doi' } })));
    out.status_after = JSON.parse(textOf(await client.callTool({ name: 'cite_status', arguments: {} })));

    out.embed = JSON.parse(textOf(await client.callTool({
      name: 'tamrow_embed_text', arguments: { texts: ['alpha', 'beta'] } })));
    out.nli = JSON.parse(textOf(await client.callTool({
      name: 'tamrow_score_nli',
      arguments: { pairs: [{ premise: 'A cat sat.', hypothesis: 'An animal sat.' }, ['p', 'h']] } })));

    out.verify = JSON.parse(textOf(await client.callTool({
      name: 'tamrow_claim_verify', arguments: { claim_id: 'C1', workspace: settings.project } })));

    const bad = await expectError(
      client.callTool({ name: 'cite_search', arguments: { limit: 3 } }), -32602, 'missing query');
    out.bad_message = bad.message;
    const status = await client.callTool({ name: 'update_status', arguments: {} });
    out.update_status = { isError: status.isError === true, text: textOf(status) };
    out.retrieve = await client.callTool({ name: 'tamrow_retrieve', arguments: { query: 'q', top_k: 3 } })
      .then((r) => ({ isError: r.isError === true, reply: JSON.parse(textOf(r)) }))
      .catch((e) => ({ code: e.code, message: e.message }));

    // A task-based call: accepted at once, its result fetched once.
    const created = await client.request(
      { method: 'tools/call',
        params: { name: 'tamrow_claim_verify', arguments: { claim_id: 'C1', workspace: settings.project },
                  task: { ttl: 60000 } } },
      types.CreateTaskResultSchema);
    out.task_created = created.task;
    const result = await client.experimental.tasks.getTaskResult(created.task.taskId, types.CallToolResultSchema);
    out.task_result = JSON.parse(textOf(result));
    out.task_after = (await client.experimental.tasks.getTask(created.task.taskId).catch((e) => ({ code: e.code })));

    // Cancellation: a task that waits at the gate is cancelled; so is a
    // direct call, through the request's abort signal. The gate is a lock
    // this script holds until it lets the waiting calls go.
    const holder = spawn('flock', ['--exclusive', settings.gate, 'sh', '-c', 'echo held; exec cat'],
                         { stdio: ['pipe', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('error', reject);
    });
    const gated = await client.request(
      { method: 'tools/call',
        params: { name: 'tamrow_claim_verify', arguments: { claim_id: 'gated' }, task: { ttl: null } } },
      types.CreateTaskResultSchema);
    out.listed = (await client.experimental.tasks.listTasks()).tasks.map((t) => t.taskId);
    out.cancelled = await client.experimental.tasks.cancelTask(gated.task.taskId);
    out.after_cancel = await client.experimental.tasks.getTask(gated.task.taskId);
    const abort = new AbortController();
    const direct = client.callTool({ name: 'tamrow_claim_verify', arguments: { claim_id: 'gated' } }, undefined,
                                   { signal: abort.signal });
    abort.abort('no longer needed');
    out.direct_cancel = await direct.then(() => 'answered', (e) => String(e && e.message || e));
    holder.stdin.end();
    await new Promise((resolve) => holder.once('exit', resolve));
    out.ping = await client.ping();
    await client.close();
  } catch (e) {
    out.error = String(e && e.stack || e);
    out.log = log;
    try { await client.close(); } catch (_) {}
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
