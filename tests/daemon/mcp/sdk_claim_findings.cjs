// A reviewing agent's session over one claim through the official MCP
// TypeScript SDK client, on a daemon bound to the one workspace of its data
// root: author, commit with a span reference, score against two spans, read
// the provenance, register a finding and a no-findings attestation, repeat
// each call, and the failure answers of the same tools. Reads its settings
// from the JSON file named by the first argument and prints one JSON line:
// each call's answer text, or the code, message and data of its error.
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
    const result = await client.callTool(args === undefined ? { name } : { name, arguments: args });
    return { isError: result.isError === true, reply: JSON.parse(result.content[0].text) };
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
    const [span1, span2] = settings.spans;
    const authored = await call(client, 'tamrow_author_claim', { text: 'Heat decays by Lemma 4', speaker_label: 'agent-7' });
    out.authored = authored;
    const claim = authored.reply.claim_id;
    const ref = { kind: 'pdf_span', path: 'docs/paper.pdf', page: 2, y0_milli: 125, y1_milli: 500 };
    const finding = {
      agent: 'reviewer/1', explanation: 'Lemma needs proof', severity: 'warning',
      evidence_coords: [{ kind: 'page', value: '2' }], claim_id: claim, span_ids: [span1],
    };
    const attestation = { agent: 'reviewer/1', scope_summary: 'Section 2', scope_node_ids: [span2, claim] };

    const round = async () => ({
      commit: await call(client, 'tamrow_commit_claim', { claim_id: claim, evidence: [ref] }),
      score: await call(client, 'tamrow_score_faithfulness', { claim_id: claim, span_ids: [span1, span2] }),
      provenance: await call(client, 'tamrow_get_provenance', { claim_id: claim }),
      finding: await call(client, 'tamrow_register_finding', finding),
      no_findings: await call(client, 'tamrow_register_no_findings', attestation),
    });
    out.first = await round();
    out.again = await round();
    // The same finding with its page coordinate in the tag-object form.
    out.finding_tag_object = await call(client, 'tamrow_register_finding',
      Object.assign({}, finding, { evidence_coords: [{ kind: { page: null }, value: '2' }] }));
    out.no_findings_reordered = await call(client, 'tamrow_register_no_findings',
      Object.assign({}, attestation, { scope_node_ids: [claim.toLowerCase(), span2] }));

    const unknown = '01HZY0A7K6C9W2N3P4Q5R6S7ZZ';
    out.errors = {
      finding_contradicts: await call(client, 'tamrow_register_finding', Object.assign({}, finding, { severity: 'critical' })),
      finding_no_coords: await call(client, 'tamrow_register_finding', Object.assign({}, finding, { evidence_coords: [] })),
      finding_bad_severity: await call(client, 'tamrow_register_finding', Object.assign({}, finding, { severity: 'fatal' })),
      finding_no_args: await call(client, 'tamrow_register_finding'),
      finding_bad_span: await call(client, 'tamrow_register_finding', Object.assign({}, finding, { span_ids: ['x'] })),
      finding_unknown_claim: await call(client, 'tamrow_register_finding', Object.assign({}, finding, { claim_id: unknown })),
      no_findings_no_args: await call(client, 'tamrow_register_no_findings', {}),
      no_findings_missing_summary: await call(client, 'tamrow_register_no_findings', { agent: 'a' }),
      no_findings_bad_scope: await call(client, 'tamrow_register_no_findings', { agent: 'a', scope_summary: 's', scope_node_ids: ['nope'] }),
      commit_no_args: await call(client, 'tamrow_commit_claim', {}),
      commit_bad_id: await call(client, 'tamrow_commit_claim', { claim_id: 'x' }),
      commit_bad_evidence: await call(client, 'tamrow_commit_claim', { claim_id: claim, evidence: [{ kind: 'teleport' }] }),
      commit_unknown_claim: await call(client, 'tamrow_commit_claim', { claim_id: unknown }),
      commit_unresolved: await call(client, 'tamrow_commit_claim', { claim_id: claim, evidence: [Object.assign({}, ref, { page: 9 })] }),
      score_no_args: await call(client, 'tamrow_score_faithfulness', {}),
      score_bad_claim: await call(client, 'tamrow_score_faithfulness', { claim_id: 'x', span_ids: [] }),
      score_bad_span: await call(client, 'tamrow_score_faithfulness', { claim_id: claim, span_ids: [span1, 'y'] }),
      score_unknown_span: await call(client, 'tamrow_score_faithfulness', { claim_id: claim, span_ids: [unknown] }),
      provenance_no_args: await call(client, 'tamrow_get_provenance', {}),
      provenance_bad_id: await call(client, 'tamrow_get_provenance', { claim_id: 'x' }),
      provenance_unknown: await call(client, 'tamrow_get_provenance', { claim_id: unknown }),
    };
    await client.close();
  } catch (e) {
    out.error = String(e && e.stack || e);
    out.log = log;
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
