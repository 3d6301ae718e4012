/*
 * Declares the MCP tools as data, builds the registry from that table and runs a single call. The
 * argument records come first, written with small field helpers; build_tool_registry joins each
 * with a name, a handler and a description, and turns the record into a JSON Schema.
 * ToolRegistry::find and list_json then serve lookups and the tool listing. run_tool reads the
 * arguments by the same record, refuses graph writes in a session that can only read, and calls
 * the handler. The records are constants that live as long as the program, so the registry can
 * keep plain pointers to them.
 */
#include "daemon/mcp/registry.hpp"

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

namespace tamrow::daemon::mcp {

namespace {

// ---- field shorthands --------------------------------------------------------

FieldType t_str() { return {Base::String}; }
// A bare boolean that is not required may be left out, which counts as false, but may not be null.
// Wrap it in opt when a tool has to tell "not given" from false.
FieldType t_bool() { return {Base::Bool}; }
FieldType t_count() { return {Base::Count}; }
FieldType t_u64() { return {Base::U64}; }
// Carries the number type alone. A range such as 0..1 has no place in FieldType, so it can be
// stated only in the description and has to be applied by the tool.
FieldType t_f32() { return {Base::F32}; }
// Accepts any JSON value, so the record checks nothing inside it; whoever consumes the value has
// to check its shape.
FieldType t_any() { return {Base::Any}; }
// The name must equal the name of a DefSpec in the same record's defs. The two are joined by this
// string alone, so renaming one without the other compiles and leaves the reference without a
// target.
FieldType t_ref(std::string name) { return {Base::Ref, false, false, std::move(name)}; }
// Keeps the base as the element type and marks the field as a list of it. A list that is not
// required may be absent, which counts as empty, but null is refused unless opt is added too.
FieldType list_of(FieldType t) {
  t.list = true;
  return t;
}
// The flag belongs to the field as a whole. There is one list flag and one optional flag, so
// opt(list_of(t_str())) and list_of(opt(t_str())) build the same type: a list that may be null,
// not a list with null elements.
FieldType opt(FieldType t) {
  t.optional = true;
  return t;
}

// Required, with no announced default. Leaving out the text gives an empty description, which
// FieldSpec treats as none.
FieldSpec req(std::string key, FieldType t, std::string desc = {}) {
  return FieldSpec{std::move(key), std::move(t), true, std::nullopt, std::move(desc)};
}
// Not required, and the schema says nothing of a default. Whether null is accepted depends on the
// type: an opt type takes it, a bare list or boolean does not.
FieldSpec may(std::string key, FieldType t, std::string desc = {}) {
  return FieldSpec{std::move(key), std::move(t), false, std::nullopt, std::move(desc)};
}
// A field whose schema announces a default.
FieldSpec dflt(std::string key, FieldType t, json::json def, std::string desc) {
  // The value is for the schema alone. It is not what the tool falls back to, so a fallback that
  // matters to the caller also has to be named in the description.
  return FieldSpec{std::move(key), std::move(t), false, std::move(def), std::move(desc)};
}
// A JSON null held as a value, which is not the same as having no default: dflt with kNull
// announces "default": null, while may announces nothing. It has to stay above the records,
// because constants in one source file are initialised from top to bottom and the records copy it
// while being built.
const json::json kNull = nullptr;

// Gives the records a uniform first sentence. The tool name is typed again here, apart from the
// one in the table, so renaming a tool means changing both.
std::string accepted(std::string_view tool) { return fmt::format("Arguments accepted by `{}`.", tool); }

// ---- the argument records ----------------------------------------------------

const RecordSpec kEmptyArgs{"EmptyArgs",
                            "Empty parameter struct for tools that take no input. Every tool handler takes a "
                            "parameter record, and this is the canonical form for a tool without arguments.",
                            {},
                            {}};

// The pattern the other records follow: name, description, fields, definitions. The closing empty
// braces mean that no field refers to a definition. The limit may be absent or null, and both mean
// the same to the caller.
const RecordSpec kLibraryList{"LibraryListArgs",
                              accepted("tamrow_library_list"),
                              {may("limit", opt(t_count()), "Cap on the number of entries returned. Omit for all.")},
                              {}};

const RecordSpec kLibraryGetEntry{
    "LibraryGetEntryArgs",
    accepted("tamrow_library_get_entry"),
    {req("key", t_str(), "Library entry key, e.g. \"doe-2024-fas-mul-alg\".")},
    {}};

// The kind field points to the enumeration at the end of the record, which limits it to three
// words; opt around the reference also lets a caller send null. The enumeration leaves its fields
// empty, since it is the non-empty variants list that makes a definition an enumeration.
const RecordSpec kLibraryOcrBlocks{
    "LibraryOcrBlocksArgs",
    accepted("tamrow_library_ocr_blocks"),
    {req("key", t_str(), "Library entry key."),
     may("page", opt(t_u64()), "Narrow to a single PDF page, counting from one, as a reader sees it.\nOmit for all pages."),
     may("kind", opt(t_ref("OcrBlockKind")), "Filter to one block kind.")},
    {DefSpec{"OcrBlockKind", "Block-kind filter for `tamrow_library_ocr_blocks`.", {"text", "figure", "equation"}, {}}}};

// The fallbacks named in the texts, such as 10 hits, are not announced as schema defaults; the
// reader passes on just what was sent, so an omitted top_k reaches the tool as a missing member.
// For nli_top_n, 0 and absence differ: 0 switches the scoring off, absence asks for the default
// number.
const RecordSpec kRetrieve{
    "RetrieveArgs",
    accepted("tamrow_retrieve"),
    {req("query", t_str(), "Natural-language query."),
     may("top_k", opt(t_count()), "Max hits to return (defaults to 10)."),
     may("lex_weight", opt(t_f32()), "Override the lexical-score weight (0..1)."),
     may("dense_weight", opt(t_f32()), "Override the dense-score weight (0..1)."),
     may("nli_top_n", opt(t_count()),
         "How many top hits also get NLI entailment scores (defaults to a small N; 0 disables).")},
    {}};

const RecordSpec kGetProvenance{
    "GetProvenanceArgs",
    accepted("tamrow_get_provenance"),
    {req("claim_id", t_str(), "Claim node id (as returned by `tamrow_author_claim` or `tamrow_retrieve`).")},
    {}};

// Evidence is a bare list of arbitrary JSON: it may be left out but not sent as null, and its
// elements pass unchecked. The other optional fields take null. Provenance is a plain string
// although its text lists four labels, so a label outside that list still gets past the argument
// reader.
const RecordSpec kAuthorClaim{
    "AuthorClaimArgs",
    accepted("tamrow_author_claim") +
        "\n\nThe nested types (evidence refs, the provenance enum) pass through as opaque JSON; the engine reads "
        "this wire shape directly into its own typed claim request.",
    {req("text", t_str(), "The claim text."),
     may("evidence", list_of(t_any()),
         "Evidence refs to bind as `evidenced_by` edges\n(`tamrow_claims::EvidenceRef` JSON shape)."),
     may("kind", opt(t_str()), "Claim node kind; defaults to `tamrow.claim.assertion`."),
     may("provenance", opt(t_str()),
         "Provenance label: `typed`, `manual`, `ingested`, or `mined`. Defaults to `manual`."),
     may("lang", opt(t_str()), "ISO language code; defaults to `en`."),
     may("verified", opt(t_bool()), "Mark the claim verified on creation; defaults to false."),
     may("source_doc", opt(t_str()), "Optional source document node id."),
     may("speaker_label", opt(t_str()), "Optional speaker attribution label.")},
    {}};

// Here evidence announces [] as its default, while the same field of kAuthorClaim announces none.
// Both read alike: absent means no further evidence, null is refused.
const RecordSpec kCommitClaim{
    "CommitClaimArgs",
    accepted("tamrow_commit_claim"),
    {req("claim_id", t_str(), "Claim node id to commit."),
     dflt("evidence", list_of(t_any()), json::json::array(),
          "Additional evidence refs to bind (`tamrow_claims::EvidenceRef` JSON shape).")},
    {}};

// Both fields are required, so a caller without candidate spans still has to send span_ids, as an
// empty list. The record sets no minimum length.
const RecordSpec kScoreFaithfulness{"ScoreFaithfulnessArgs",
                                    accepted("tamrow_score_faithfulness"),
                                    {req("claim_id", t_str(), "Claim node id."),
                                     req("span_ids", list_of(t_str()), "Candidate evidence span node ids.")},
                                    {}};

// Shows references at two levels. The fields name FindingSeverityArg and EvidenceCoordArgs, and
// the latter in turn names EvidenceCoordKindArg, which therefore has to be among the definitions
// although no top-level field uses it. A coordinate such as {"kind": "page", "value": "12"} fits;
// a value of 12 without quotes does not, because value is a string for each kind. That at least
// one coordinate is needed is said in the text, not in the type, so the argument reader alone does
// not enforce it.
const RecordSpec kRegisterFinding{
    "RegisterFindingArgs",
    "Arguments accepted by `tamrow_register_finding` (BYOA write).",
    {req("agent", t_str(), "Calling agent identifier (e.g. `claude-code/0.7.4`)."),
     req("explanation", t_str(),
         "Free-text explanation. L4 cross-checks entity references against\nthe structured fields; divergence is "
         "reported, not blocked."),
     req("severity", t_ref("FindingSeverityArg")),
     req("evidence_coords", list_of(t_ref("EvidenceCoordArgs")), "At least one coordinate is required."),
     may("claim_id", opt(t_str()), "Optional claim node id this finding is about."),
     may("span_ids", list_of(t_str()), "Optional evidence span node ids."),
     may("rule_id", opt(t_str()), "Optional rule registry id; recorded as an acknowledged-rule edge.")},
    {DefSpec{"FindingSeverityArg",
             "Severity tag for [`RegisterFindingArgs`]. Mirrors the engine's\n`FindingSeverity` JSON shape "
             "(`snake_case` enum).",
             {"critical", "warning", "info"},
             {}},
     DefSpec{"EvidenceCoordArgs",
             "One coordinate in [`RegisterFindingArgs::evidence_coords`].",
             {},
             {req("kind", t_ref("EvidenceCoordKindArg")), req("value", t_str())}},
     DefSpec{"EvidenceCoordKindArg",
             "Kind tag for [`EvidenceCoordArgs`]. Mirrors the engine's\n`EvidenceCoordKind` JSON shape.",
             {"page", "line", "figure_id", "equation_id", "section_id"},
             {}}}};

// The scope is given twice on purpose of the shape: scope_summary as required prose,
// scope_node_ids as an optional list. Without the list the call still reads, and the tool sees no
// such member.
const RecordSpec kRegisterNoFindings{
    "RegisterNoFindingsArgs",
    "Arguments accepted by `tamrow_register_no_findings` (BYOA attestation).",
    {req("agent", t_str(), "Calling agent identifier."),
     req("scope_summary", t_str(), "Free-text scope description (e.g. \"Section 2.3, paragraphs 4-7\")."),
     may("scope_node_ids", list_of(t_str()),
         "Optional structured scope: node ids the agent claims to have inspected.")},
    {}};

// The two eprint switches are nullable booleans, so the tool can tell three cases apart: true,
// false, and not given. That matters for eprint, whose announced default is null while its text
// promises true when omitted; reading a missing value as false would reverse it. The version is a
// string, so "2" and "v2" fit and the number 2 does not.
const RecordSpec kCiteAdd{
    "CiteAddArgs",
    accepted("cite_add"),
    {req("id", t_str(), "The identifier to add (DOI, arXiv id, or ISBN)."), req("id_type", t_ref("CiteAddIdType")),
     dflt("eprint", opt(t_bool()), kNull,
          "Fetch the arXiv LaTeX e-print source and build a PDF from it as part\nof the add. Defaults to true; "
          "ignored for a non-arXiv entry."),
     dflt("eprint_all_versions", opt(t_bool()), kNull,
          "Fetch every version's source (v1..vN) rather than the latest one."),
     dflt("version", opt(t_str()), kNull,
          "Add this version of the paper (`2` or `v2`) rather than the latest.\narXiv is queried for that "
          "version's metadata and the entry is pinned\nto it. arXiv identifiers only.")},
    {DefSpec{"CiteAddIdType", "Identifier kind for [`CiteAddArgs::id_type`].", {"doi", "arxiv", "isbn"}, {}}}};

// The announced default is null, and the figures 50, 1 and 200 stand in the text alone. A limit of
// 500 therefore passes the argument reader, and holding it to the range is the tool's part.
const RecordSpec kCiteSearch{
    "CiteSearchArgs",
    accepted("cite_search"),
    {req("query", t_str(),
         "Start of the citekeys to find: a key matches when it begins with this text, ASCII letters in "
         "either case (`_` and `%` match any one character and any run of characters)."),
     dflt("limit", opt(t_count()), kNull, "Cap on the number of results (default 50, min 1, max 200).")},
    {}};

// The direction is an enumeration, so a misspelt word is refused while the arguments are read,
// before a sync can start. The default of pull is given in the text and not as a schema default.
const RecordSpec kCiteSyncZotero{
    "CiteSyncZoteroArgs",
    accepted("cite_sync_zotero"),
    {may("direction", opt(t_ref("ZoteroDirection")), "Defaults to `pull`.")},
    {DefSpec{"ZoteroDirection", "Sync direction for [`CiteSyncZoteroArgs`].", {"pull", "push", "both"}, {}}}};

// The claim comes as text, not as a node id, so the key is claim_text and not the claim_id used by
// the records above. Project and k both announce null, which leaves their fallbacks to the tool.
const RecordSpec kClaimToCitations{
    "ClaimToCitationsArgs",
    accepted("claim_to_citations"),
    {req("claim_text", t_str(), "The claim text to embed and rank against the library."),
     dflt("project", opt(t_str()), kNull,
          "Project root containing the `summaries/` directory used to backfill\nstale entry embeddings. Omit to "
          "embed body-less summaries."),
     dflt("k", opt(t_count()), kNull, "Top-K to return (default 5, clamped to 1..=20).")},
    {}};

// The kind filter is a plain string and not an enumeration, because it takes short aliases as well
// as fully qualified names. An unknown kind thus passes the argument reader and is left to the
// tool to judge.
const RecordSpec kRustFindSymbol{
    "RustFindSymbolArgs",
    "Arguments shared by every rust-indexer read tool.\n\nThe MCP wire has no notion of a working directory, so the "
    "caller MUST\nsupply an absolute path to the workspace root (the directory whose\n`Cargo.toml` was passed to "
    "`tamrow rust index`). Use the same path you\nindexed under, or run `tamrow rust index <path>` first.",
    {req("workspace_root", t_str(), "Absolute path to the indexed Rust workspace root."),
     req("name", t_str(), "Substring matched against symbol names (case-sensitive)."),
     dflt("kind", opt(t_str()), kNull,
          "Optional kind filter. Accepts short aliases (`fn`, `struct`, `trait`,\n`impl`, `module`, `enum`, "
          "`union`, `type_alias`, `const`, `static`,\n`macro`, `proc_macro`, `field`, `variant`, `assoc_const`,\n"
          "`assoc_type`, `trait_alias`, `crate`) or the fully-qualified\n`tamrow.code.*` form. Omit to search the "
          "default set.")},
    {}};

// A record description of nullopt means there is none, and workspace_root here has no text of its
// own either. The path is the same kind of value that kRustFindSymbol explains.
const RecordSpec kRustFindImpls{
    "RustFindImplsArgs",
    std::nullopt,
    {req("workspace_root", t_str()),
     req("target", t_str(), "Substring matched against the trait or type name being implemented.")},
    {}};

// Same keys and types as kRustFindImpls. It stays a record of its own because target means
// something else here, the symbol being referred to, and because the schema carries the record's
// name and texts.
const RecordSpec kRustFindReferences{
    "RustFindReferencesArgs",
    std::nullopt,
    {req("workspace_root", t_str()),
     req("target", t_str(), "Substring matched against the *referenced* (target) symbol name.")},
    {}};

const RecordSpec kRustCites{"RustCitesArgs",
                            accepted("tamrow_rust_cites"),
                            {req("workspace_root", t_str(), "Absolute path to the indexed Rust workspace root."),
                             req("target", t_str(), "Symbol name (substring match) whose citations to list.")},
                            {}};

// Unlike kRustFindSymbol, which matches a substring of a name, the query here is prose. A k of 500
// is valid as an argument; the bounds 1 and 100 are stated in the text and are not part of the
// type.
const RecordSpec kRustSemanticSearch{
    "RustSemanticSearchArgs",
    accepted("tamrow_rust_semantic_search"),
    {req("workspace_root", t_str(), "Absolute path to the indexed Rust workspace root."),
     req("query", t_str(), "Natural-language query."),
     dflt("k", opt(t_count()), kNull, "Max hits (default 10, clamped to [1, 100])."),
     dflt("kind", opt(t_str()), kNull, "Optional kind filter (short alias like `fn`/`struct`, or fully-qualified).")},
    {}};

// Hybrid is a bare boolean with false announced, so leaving it out and sending false are the same,
// while null is refused. The optional fields above it do accept null, and their announced default
// is null too.
const RecordSpec kRagQuery{
    "RagQueryArgs",
    accepted("tamrow_rag_query"),
    {req("text", t_str(), "Free-text query."),
     dflt("corpus", opt(t_str()), kNull, "Restrict to a corpus: `library`, `lean`, or `code`. Omit to span all."),
     dflt("project", opt(t_str()), kNull, "Restrict to a project / workspace key."),
     dflt("kind", opt(t_str()), kNull, "Restrict to a unit kind (e.g. `pdf_chunk`, `lean_decl`, `code_item`)."),
     dflt("k", opt(t_count()), kNull, "Top-k. Defaults to 10 (clamped [1, 100])."),
     dflt("hybrid", t_bool(), false, "Fuse lexical (BM25) with dense via RRF.")},
    {}};

// Has no workspace_root, unlike the Rust records: this search runs on the workspace the server
// itself is bound to.
const RecordSpec kCodeFindSymbol{
    "CodeFindSymbolArgs",
    accepted("tamrow_code_find_symbol"),
    {req("name", t_str(), "Exact symbol name to find (e.g. a function or class name).")},
    {}};

const RecordSpec kCodeSearch{"CodeSearchArgs",
                             accepted("tamrow_code_search"),
                             {req("query", t_str(), "Natural-language description of the code you are looking for."),
                              dflt("k", opt(t_count()), kNull, "Max hits (default 10, clamped to [1, 100]).")},
                             {}};

// This record and kRustStats differ in name alone. Schemas are shared by the record's address and
// not by its content, so each of the two gets its own document.
const RecordSpec kRustListCrates{"RustListCratesArgs", std::nullopt, {req("workspace_root", t_str())}, {}};
const RecordSpec kRustStats{"RustStatsArgs", std::nullopt, {req("workspace_root", t_str())}, {}};

// The workspace is optional here, while the Rust records demand workspace_root. When it is absent
// or null, the choice of root falls to the tool.
const RecordSpec kCompose{
    "ComposeArgs",
    "Arguments accepted by `tamrow_compose`. Fans the query out across the\nsemantic / code / Lean layers via "
    "[`tamrow_compose::Composer`].",
    {req("query", t_str(), "Free-text query."),
     dflt("top_k_per_layer", opt(t_count()), kNull, "Per-layer top-k (default 5)."),
     dflt("workspace", opt(t_str()), kNull,
          "Workspace root override. Defaults to the MCP server's bound workspace\nroot (cwd when launched "
          "standalone). Used to locate\n`.tamrow/workspace.json` for the semantic-layer lookup; the code +\nlean "
          "layers are rooted under `$HOME/.tamrow/{rust,lean}`.")},
    {}};

// Kind is a plain string, so the four accepted words are not checked while the arguments are read,
// and neither is the rule that title and body be non-empty. Context may hold any JSON value as far
// as the type goes, although its text asks for an object.
const RecordSpec kReportFeedback{
    "ReportFeedbackArgs",
    accepted("report_feedback"),
    {req("kind", t_str(), "Feedback kind: one of `bug`, `issue`, `feature`, `suggestion`."),
     req("title", t_str(), "Short title summarising the feedback (non-empty)."),
     req("body", t_str(), "Full description of the feedback (non-empty)."),
     dflt("context", opt(t_any()), kNull,
          "Optional JSON object of extra context keys to include with the report.\nMerged with the automatic "
          "defaults (`tamrow_version`, `os`, `arch`);\ncaller keys win.")},
    {}};

// The claim_id here is not the node id that kGetProvenance and kCommitClaim take under the same
// key. It is the first argument of the \claim macro, so an id returned by tamrow_author_claim does
// not belong here.
const RecordSpec kClaimVerify{
    "ClaimVerifyArgs",
    "Arguments accepted by `tamrow_claim_verify`. Walks a single claim's\n`evidenced_by` edges and validates each "
    "piece against its source layer.",
    {req("claim_id", t_str(),
         "`claim_id` attribute (the `\\claim{<id>}{...}` first argument; NOT\nthe substrate `NodeId`)."),
     dflt("workspace", opt(t_str()), kNull, "Workspace root override; defaults to cwd via the CLI subprocess.")},
    {}};

// A list of strings even for a single text: ["a"] fits, "a" does not. An empty list has the right
// type and passes the argument reader.
const RecordSpec kEmbedText{
    "EmbedTextArgs",
    "Arguments for `tamrow_embed_text`.",
    {req("texts", list_of(t_str()), "Texts to embed. Each entry becomes one 384-dim L2-normalised f32 vector.")},
    {}};

// NliPair is a record definition, so it leaves variants empty and lists fields. Both of its
// strings are required in each pair: {"premise": "It rains.", "hypothesis": "It is wet."} fits,
// and a pair without a hypothesis fails the call while the arguments are read.
const RecordSpec kScoreNli{
    "ScoreNliArgs",
    "Arguments for `tamrow_score_nli`.",
    {req("pairs", list_of(t_ref("NliPair")),
         "Pairs to score. One entailment/neutral/contradiction triple is returned per pair.")},
    {DefSpec{"NliPair",
             "One (premise, hypothesis) pair for NLI scoring.",
             {},
             {req("premise", t_str()), req("hypothesis", t_str())}}}};

// Leaving out status_only counts as false, which asks for an installation and not just a report.
// The backend is a plain string, so a name other than the supported one still passes the argument
// reader.
const RecordSpec kSetupPdfMl{
    "SetupPdfMlArgs",
    accepted("tamrow_setup_pdf_ml"),
    {dflt("backend", opt(t_str()), kNull,
          "Backend to provision/check. Only \"mineru\" is supported; it is also\nthe default."),
     dflt("status_only", t_bool(), false, "When true, only report readiness without installing.")},
    {}};

// ---- the tool table ----------------------------------------------------------

struct Row {
  // The key that find compares against. It must be unique in the table, since find stops at the
  // first match, and writing tools are also recognised by it.
  const char* name;
  // Points to one of the constants above. Rows that name the same record, such as cite_status and
  // update_status with kEmptyArgs, share one schema document.
  const RecordSpec* record;
  // Whether a client may run the tool as a task. It ends up as task_optional, which list_json
  // turns into the execution member.
  bool task;
  ToolBody body;  // empty: not available in this build
  // Sent to clients in the tool listing, so its wording is part of what they see of the tool.
  const char* description;
};

// Stands in for a missing handler, so that the tool stays listed and a call to it gets a clear
// answer. The name is captured by value because the returned function outlives this parameter.
ToolBody unavailable(std::string name) {
  return [name](const McpServer&, const json::json&, const CallContext&) { return tool_not_available(name); };
}

}  // namespace

// Matches the whole name, with case, and returns null when no tool has it. The pointer refers to
// the registry's own entry, so it must not be used after the registry is gone.
const ToolDef* ToolRegistry::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

json::json ToolRegistry::list_json() const {
  std::vector<const ToolDef*> sorted;
  for (const auto& t : tools_) sorted.push_back(&t);
  // Sorts pointers, which leaves the registry's own order and its entries untouched. The listing
  // therefore does not depend on the order of the table: cite_add comes first although the table
  // begins with tamrow_library_list.
  std::sort(sorted.begin(), sorted.end(), [](const ToolDef* a, const ToolDef* b) { return a->name < b->name; });
  json::json out = json::json::array();
  for (const ToolDef* t : sorted) {
    // Dereferencing the shared schema puts a copy into the answer, so a caller may change the
    // listing without touching the registry.
    json::json d = {{"name", t->name}, {"description", t->description}, {"inputSchema", *t->input_schema}};
    // A tool that cannot run as a task gets no execution member at all, not one with a negative
    // value.
    if (t->task_optional) d["execution"] = {{"taskSupport", "optional"}};
    out.push_back(std::move(d));
  }
  return out;
}

// Turns the table into a registry in the order of its rows. It reads the record constants of this
// source file, which are set up at program start, so it must not be called from the initialiser of
// a global in another source file: their order is not defined, and the records might still be
// unbuilt. A new tool needs a row here and, if it stores nodes or edges in the graph, its name in
// the writing set below.
ToolRegistry build_tool_registry() {
  const std::vector<Row> rows = {
      {"tamrow_library_list", &kLibraryList, false, tool_library_list,
       "List every entry in the local Tamrow library. Returns a JSON array of { key, title, doi, has_pdf, has_ocr, "
       "has_embedding } records — the discovery surface an LLM client uses before searching or fetching evidence."},
      {"tamrow_library_get_entry", &kLibraryGetEntry, false, tool_library_get_entry,
       "Fetch the canonical metadata record for one library entry (title, authors, doi, publisher, year, audit "
       "status, retraction flags, content sha256). The starting point for any evidence-anchored answer."},
      {"tamrow_library_ocr_blocks", &kLibraryOcrBlocks, false, tool_library_ocr_blocks,
       "Return OCR blocks for a library entry as JSON. Each block carries (page, kind, text or figure metadata). Use "
       "this to pull verbatim spans you can quote with provenance anchored to (key, page, block)."},
      {"tamrow_retrieve", &kRetrieve, false, tool_retrieve,
       "Hybrid lexical+dense search over this workspace's claims, evidence spans, and indexed code. Returns hydrated "
       "text plus per-signal scores; the top hits also carry entailment / neutral / contradiction scores (tune how "
       "many via nli_top_n; 0 disables)."},
      {"tamrow_get_provenance", &kGetProvenance, false, tool_get_provenance,
       "Return the evidence subgraph for a claim id: the claim, the spans/claims it is evidenced by, and the "
       "connecting edges."},
      {"tamrow_author_claim", &kAuthorClaim, false, tool_author_claim,
       "Append a claim (and optional evidence refs) to this workspace's hypergraph. Returns the new claim id. An "
       "append-only conflict comes back as a tool result with isError:true, not a transport failure."},
      {"tamrow_commit_claim", &kCommitClaim, false, tool_commit_claim,
       "Commit a claim: bind any supplied evidence refs as `evidenced_by` edges and mint a verification edge. "
       "Idempotent. Returns the claim id and the number of edges added."},
      {"tamrow_score_faithfulness", &kScoreFaithfulness, true, tool_score_faithfulness,
       "Score a claim's faithfulness against candidate evidence spans (entailment / neutral / contradiction) and "
       "mint observation edges. Degrades cleanly, naming the degradation, if the NLI model is unavailable."},
      {"tamrow_register_finding", &kRegisterFinding, false, tool_register_finding,
       "Record a finding bound to a claim and/or evidence spans with explicit severity, evidence coordinates, and "
       "(optional) rule id. Returns the finding id plus the L1 / L3 / L4 enforcement-layer status. The agent's "
       "free-text explanation is checked against the structured fields' surface text; divergence is reported, not "
       "blocked."},
      {"tamrow_register_no_findings", &kRegisterNoFindings, false, tool_register_no_findings,
       "Attest that an agent scanned a scope and produced no findings. Distinguishes a clean scan from a missing "
       "one. Returns the attestation node id."},
      {"cite_add", &kCiteAdd, true, tool_cite_add, "Add a citation by DOI / arXiv ID / ISBN to the user's library."},
      {"cite_search", &kCiteSearch, false, tool_cite_search, "Search the citation library by citekey prefix."},
      {"cite_status", &kEmptyArgs, false, tool_cite_status,
       "Library health report: counts of verified / verified_non_doi / no_doi / pending_doi / drifted / "
       "missing_pdf."},
      {"cite_sync_zotero", &kCiteSyncZotero, true, tool_cite_sync_zotero,
       "Bidirectional Zotero sync (direction: pull | push | both)."},
      {"claim_to_citations", &kClaimToCitations, true, tool_claim_to_citations,
       "Rank library citations by cosine similarity to a claim's embedding. Self-heals stale per-entry embeddings "
       "as a side effect."},
      {"tamrow_rust_find_symbol", &kRustFindSymbol, false, tool_rust_find_symbol,
       "Look up Rust symbols whose name contains the given substring across an indexed workspace. Returns a JSON "
       "array of { id, kind, name, file, line }. Pass `workspace_root` as the absolute path to the workspace whose "
       "Cargo.toml was indexed via `tamrow rust index <path>`. Optional `kind` filter accepts short aliases (fn / "
       "struct / trait / impl / module / enum / type / const / static / macro / variant / field / ...) or the "
       "fully-qualified `tamrow.code.*` form."},
      {"tamrow_rust_find_impls", &kRustFindImpls, false, tool_rust_find_impls,
       "List impl blocks in an indexed Rust workspace whose target trait or type name contains the given substring. "
       "Walks the `tamrow.code.impls_for` edge kind. Returns a JSON array of { impl_id, impl_name, impl_file, "
       "impl_line, target_name }."},
      {"tamrow_rust_find_references", &kRustFindReferences, false, tool_rust_find_references,
       "Find Rust symbols that reference a target whose name contains the given substring. Walks the "
       "`tamrow.code.references` edge kind. Returns a JSON array of { referencing_id, referencing_name, "
       "referencing_kind, referencing_file, referencing_line, target_name }. NOTE: rustdoc-JSON carries TYPE/TRAIT "
       "references, not call-site edges; for call graphs use rust-analyzer or cargo-call-stack."},
      {"tamrow_rust_cites", &kRustCites, false, tool_rust_cites,
       "List the literature a Rust symbol cites. Resolves `[@key]` doc-comment markers (recorded as "
       "tamrow.code.cites edges) against the cite library, returning a JSON array of { citing: { name, kind, file, "
       "line }, cite_key, resolved, title }. Pass `workspace_root` as the indexed workspace path and `target` as a "
       "symbol-name substring."},
      {"tamrow_rust_semantic_search", &kRustSemanticSearch, false, tool_rust_semantic_search,
       "Semantic (embedding kNN) search over an indexed Rust workspace's code: matches a natural-language query "
       "against node signatures + doc comments. Returns a JSON array of { id, kind, name, file, line, score }. "
       "Builds or refreshes the per-workspace embedding index on first use (cold builds spin up the ML worker and "
       "may take time). `k` defaults to 10 (clamped [1,100]); optional `kind` filters results (fn / struct / trait "
       "/ ...)."},
      {"tamrow_rag_query", &kRagQuery, false, tool_rag_query,
       "Search Tamrow's unified RAG index (citation library + Lean graph + indexed code) by meaning. Returns a JSON "
       "array of { corpus, project, kind, native_id, ord, score, excerpt }. Optional `corpus` (library|lean|code), "
       "`project`, and `kind` scope the search; `k` defaults to 10 (clamped [1,100]); `hybrid` fuses lexical BM25 "
       "with dense via RRF. Returns [] when the index has not been built."},
      {"tamrow_code_find_symbol", &kCodeFindSymbol, false, tool_code_find_symbol,
       "Find code symbols (functions, classes, methods, ...) by exact name in this workspace's code graph. "
       "Language-agnostic (Python / C++ / Rust / any tree-sitter language). Returns a JSON array of { id, "
       "symbol_id, name, lang, file, line, syntax_type, tier }. Index a tree first via POST "
       "/workspaces/:id/code-files. This is structural graph lookup, not an LLM."},
      {"tamrow_code_search", &kCodeSearch, false, tool_code_search,
       "Search this workspace's indexed code by meaning (non-LLM hybrid BM25 + dense retrieval over the code "
       "corpus). Returns a JSON array of { corpus, project, kind, native_id, ord, score, excerpt } where native_id "
       "is the symbol id. `k` defaults to 10 (clamped [1,100]). Index a tree first via POST "
       "/workspaces/:id/code-files."},
      {"tamrow_rust_list_crates", &kRustListCrates, false, tool_rust_list_crates,
       "List crates known to an indexed Rust workspace, sorted by name. Returns a JSON array of { name, version, "
       "manifest_path }."},
      {"tamrow_rust_stats", &kRustStats, false, tool_rust_stats,
       "Return per-kind node + edge counts for an indexed Rust workspace. Returns JSON { workspace_root, "
       "store_path, total_nodes, total_edges, nodes_by_kind: { kind: count, ... }, edges_by_kind: { kind: count, "
       "... } }."},
      {"tamrow_compose", &kCompose, true, tool_compose,
       "Fan out a query across Tamrow's three retrieval layers (semantic / code / Lean) and return a unified "
       "EvidencePack envelope. The semantic layer degrades cleanly to LayerStatus::Unavailable when the "
       "workspace's retrieval index is missing; the code + lean layers fan out regardless."},
      {"report_feedback", &kReportFeedback, false, tool_report_feedback,
       "Submit feedback (bug report, feature request, issue, or suggestion) to the Tamrow cloud server. Requires "
       "TAMROW_API_KEY. kind must be one of: bug, issue, feature, suggestion."},
      {"update_status", &kEmptyArgs, false, tool_update_status,
       "Return the daemon's current auto-update status: running version, latest available version (if reachable), "
       "whether an update is available, the configured mode (off/check/apply), and the target triple. Always "
       "available; never errors on network failure."},
      {"tamrow_claim_verify", &kClaimVerify, true, tool_claim_verify,
       "Walk a claim's evidenced_by edges and verify each piece against its source layer (Lean decl re-ASK; "
       "PDF/code spans existence-checked). Returns the VerifyReport envelope with per-evidence outcomes (clean / "
       "drifted / unresolved / has_sorry / unknown)."},
      {"tamrow_embed_text", &kEmbedText, false, tool_embed_text,
       "Embed texts into 384-dim L2-normalised f32 vectors using the ML worker's sentence-transformers model. "
       "Returns {embeddings: [[f32]], model: str, dim: int}."},
      {"tamrow_score_nli", &kScoreNli, false, tool_score_nli,
       "Score (premise, hypothesis) pairs through the NLI cross-encoder. Returns {scores: [{entailment, neutral, "
       "contradiction, label}], model: str}. First call may take up to 4 min on cold cache (~432 MB model "
       "download)."},
      {"tamrow_setup_pdf_ml", &kSetupPdfMl, false, tool_setup_pdf_ml,
       "Provision (download + install) or check the PDF→MD/LaTeX ML worker. Args: {backend?: \"mineru\", "
       "status_only?: bool}. Setup may take minutes on first run (downloads torch + model weights). Returns "
       "{backend, state, ready}."},
  };

  // The tools that store nodes or edges in the workspace graph.
  const std::set<std::string_view> writing = {"tamrow_author_claim", "tamrow_commit_claim",
                                              "tamrow_score_faithfulness", "tamrow_register_finding",
                                              "tamrow_register_no_findings"};
  // One document per record, shared by the tools that take it.
  std::map<const RecordSpec*, std::shared_ptr<const json::json>> schemas;
  ToolRegistry registry;
  for (const auto& row : rows) {
    // The first use of a record creates an empty pointer in the map, which the next line fills. A
    // later row with the same record finds it filled and takes the same document. Being a
    // reference, schema updates the map itself.
    auto& schema = schemas[row.record];
    if (!schema) schema = std::make_shared<const json::json>(schema_document(*row.record));
    ToolDef def;
    def.name = row.name;
    def.description = row.description;
    // Kept next to the schema because run_tool reads the arguments by it; both stem from the same
    // record, so the listing and the check agree.
    def.record = row.record;
    def.task_optional = row.task;
    // Decided by name, so the entry in the set must match the row exactly. A graph-writing tool
    // missing from it would skip the read-only check in run_tool.
    def.writes = writing.contains(row.name);
    // An empty handler is replaced here, so run_tool can call body without testing it first.
    def.body = row.body ? row.body : unavailable(row.name);
    def.input_schema = schema;
    registry.add(std::move(def));
  }
  return registry;
}

// The steps are ordered so that a malformed call has no effect: the arguments are read first, and
// only then is the route asked for, which may hand over or take the index. A tool's own error or
// result is returned unchanged.
ToolOutcome run_tool(const ToolDef& tool, const McpServer& server, const json::json* arguments,
                     const CallContext& ctx) {
  // From here on args is the reader's answer and not the raw object: unknown members are gone, and
  // an optional field that was not sent is missing, so handlers have to allow for its absence.
  auto args = read_arguments(*tool.record, arguments);
  if (!args) return tl::unexpected(deserialize_error(args.error()));
  // The test stops early on purpose of its order: a tool that does not write, or a server without
  // a link, never reaches route here. Both other answers, Daemon and Here, let the call go on to
  // the handler. For example, tamrow_commit_claim in a session whose index another process holds
  // ends with workspace_read_only, while tamrow_get_provenance goes straight to its handler.
  if (tool.writes && server.link && server.link->route().where == Where::ReadOnlyHere)
    return tl::unexpected(mcp_internal(read_only_session_text(server.engine->data_root), "workspace_read_only"));
  return tool.body(server, *args, ctx);
}

}  // namespace tamrow::daemon::mcp
