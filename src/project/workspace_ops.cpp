/*
 * Creates a project's workspace, fills its graph from the LaTeX manuscript and answers questions
 * about its claims. init_workspace has to come first, since materialize, coverage and trace_claim
 * open the workspace it leaves on disk. materialize writes citation and claim nodes, cites edges
 * and provenance records, after loading what the graph already holds so that a repeated run adds
 * only what is new. coverage and trace_claim then judge and show claims by the edges that leave
 * their nodes. Core errors are passed on as Error text.
 */
#include "project/workspace_ops.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/reads.hpp"
#include "core/schema.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "latex-bridge/project.hpp"
#include "latex-bridge/tex_scanner.hpp"
#include "paths/paths.hpp"
#include "paths/workspace.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <variant>

namespace tamrow::project {

namespace {

namespace stdfs = std::filesystem;

Error core_error(const core::CoreError& e) { return Error(e.text()); }

// Every failure to open gets the same kNoWorkspaceContext, whatever its cause; the cause itself
// stays in the underlying error.
Res<paths::Workspace> open_project_workspace(const stdfs::path& root) {
  auto ws = paths::open_workspace(root);
  if (!ws) return tl::unexpected(core_error(ws.error()).context(kNoWorkspaceContext));
  return std::move(*ws);
}

// The text of workspace.json, which paths::read_workspace_metadata parses again when
// init_workspace finds an existing file.
std::string metadata_json(const std::string& id, const std::string& name, std::int64_t created_at) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("created_at").integer(created_at);
  w.end_object();
  return out;
}

// The provenance and cites edges already in the graph, so a re-run can tell
// which ones it would only repeat.
struct EdgeIndex {
  std::set<std::pair<std::string, std::string>> cites;  // (claim, citation)
  // (claim, targets, novel) of provenance hyperedges; a novel record is one
  // whose novel_author is set, whoever the author was.
  std::set<std::tuple<std::string, std::vector<std::string>, bool>> provenance;
};

// Fills both sets in one pass over the two edge kinds. Ids are kept as strings, the form in which
// materialize holds them, so that its lookups compare like with like.
Res<EdgeIndex> index_edges(hypergraph::HypergraphStore& store, const std::string& workspace_id) {
  EdgeIndex index;
  auto ws = hypergraph::parse_ulid(workspace_id);
  if (!ws) return failf("invalid workspace id: {}", workspace_id);
  for (const char* local : {"cites", "provenance"}) {
    auto kind = hypergraph::SchemaKind::make(core::core_kind_text(local));
    if (!kind) return fail("bad edge kind");
    auto edges = store.list_edges_by_kind(*ws, *kind);
    if (!edges) return fail(core::CoreError::from(edges.error()).text());
    for (const auto& e : *edges) {
      std::vector<std::string> targets;
      for (const auto& t : e.targets) targets.push_back(t.to_string());
      if (std::string_view(local) == "cites") {
        // An edge can have several targets; each becomes a pair of its own, so a lookup needs only
        // one claim and one citation.
        for (const auto& t : targets) index.cites.emplace(e.source.to_string(), t);
        continue;
      }
      auto decoded = core::decode_core_edge(e);
      // A record that does not decode is left out of the index instead of ending the run, so
      // materialize treats it as absent.
      if (!decoded) continue;
      const auto* p = std::get_if<core::ProvenancePayload>(&decoded->payload);
      if (p == nullptr) continue;
      // Built from the payload and not from the edge's source and targets, because materialize
      // forms its key from the same payload values. The citations are a vector, so their order
      // counts: {A, B} and {B, A} are two different records.
      index.provenance.emplace(p->claim, p->citations, p->novel_author.has_value());
    }
  }
  return index;
}

// The claim records LaTeX wrote into the .aux files below the LaTeX root:
// the claims as the compiled manuscript states them. The \claim macros of
// the .tex sources are not read here; their text is unexpanded source.
std::vector<latex_bridge::ManuscriptMarker> aux_claim_records(const stdfs::path& root) {
  std::vector<latex_bridge::ManuscriptMarker> out;
  for (const auto& f : latex_bridge::list_files_recursive(latex_bridge::resolve_latex_root(root))) {
    if (latex_bridge::file_extension(f.filename().string()) != "aux") continue;
    auto text = fs::read_regular_file(f, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    // A file that cannot be read within the size limit, or is not valid UTF-8, adds no records and
    // raises no error; the scan goes on with the next file.
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto found = latex_bridge::scan_aux_file(*text);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

}  // namespace

// Each call makes a new id, so two runs of the same command count as two agents.
CommandAgent new_command_agent(std::string label, const time::Clock& clock) {
  return CommandAgent{ids::Ulid::generate(clock).to_string(), std::move(label)};
}

Res<InitOutcome> init_workspace(const stdfs::path& root, const std::string& name, const time::Clock& clock) {
  const stdfs::path dir = root / ".tamrow";
  const stdfs::path meta_path = dir / "workspace.json";
  // From the home directory .tamrow/ is the data root: a project's
  // workspace made there would mix with the user's global files.
  if (paths::is_data_root(dir))
    return failf("{} is tamrow's data root, not a project directory: make the workspace in the project's own "
                 "directory", dir.string());
  // The metadata file is what marks a workspace as existing: a .tamrow/ directory without it does
  // not stop the command.
  if (fs::path_exists(meta_path)) {
    std::string existing;
    // Only serves to put the id into the message. If the file cannot be read or parsed, the
    // refusal stands and just lacks the id.
    if (auto text = fs::read_file(meta_path)) {
      if (auto meta = paths::read_workspace_metadata(*text)) existing = fmt::format(" (id {})", meta->id);
    }
    return failf(
        "a workspace already exists at {}{}; a new one would hide everything its graph holds from later "
        "commands. Use it as it is, or move .tamrow/ aside to start over",
        dir.string(), existing);
  }
  auto step = [](Error e) { return tl::unexpected(std::move(e).context("init workspace")); };
  if (auto made = fs::create_dirs(dir); !made) return step(std::move(made.error()));
  // Opened before workspace.json is written, so that a failure here leaves no metadata file and a
  // new attempt gets past the check above.
  auto store = paths::open_workspace_db(dir / "tamrow.db");
  if (!store) return step(core_error(core::CoreError::from(store.error())));

  const std::string workspace_id = ids::Ulid::generate(clock).to_string();
  const std::int64_t created_at = core::now_unix_time(clock);
  if (auto wrote = fs::write_file_atomic(meta_path, metadata_json(workspace_id, name, created_at)); !wrote) {
    return step(std::move(wrote.error()));
  }
  hypergraph::SchemaRegistry registry(true);
  // The workspace's own node goes into the graph under the id just written to the metadata. The
  // fresh id in second place stands where materialize passes its agent's id.
  const auto node = core::new_core_node(workspace_id, ids::Ulid::generate(clock).to_string(),
                                        core::WorkspacePayload{name}, {}, clock);
  if (auto inserted = core::insert_core_node({**store, registry}, node); !inserted) {
    return step(core_error(inserted.error()));
  }
  if (auto made = fs::create_dirs(dir / "objects"); !made) return step(std::move(made.error()));
  return InitOutcome{workspace_id};
}

// Works in a fixed order: load the known citations, claims and edges, add the bibliography's
// citations, then go through the claim records. Citations must come first, because the claims'
// keys are resolved against them. The run ends at the first write that fails.
Res<MaterializeCounts> materialize(const stdfs::path& root, const std::function<void(const std::string&)>& warn) {
  auto ws = open_project_workspace(root);
  if (!ws) return tl::unexpected(std::move(ws.error()));
  // Strictly: a manuscript that cannot be read must not pass for one with
  // nothing in it, recorded as a success that wrote nothing.
  auto loaded = latex_bridge::load_latex_project_checked(root);
  if (!loaded) return tl::unexpected(std::move(loaded.error()).context(kLatexProjectContext));
  const latex_bridge::LatexProject& latex = *loaded;
  const CommandAgent agent = new_command_agent("tamrow materialize command");
  auto& store = *ws->store;
  hypergraph::SchemaRegistry registry(true);
  const core::WorkspaceGraph graph{store, registry};
  const std::string& wsid = ws->metadata.id;
  // Checked once here, so that the parsed id can be dereferenced below without another test.
  if (!hypergraph::parse_ulid(wsid)) return failf("invalid workspace id: {}", wsid);

  std::map<std::string, std::string> citation_ids;
  {
    auto kind = hypergraph::SchemaKind::make(core::core_kind_text("citation"));
    auto nodes = store.list_nodes_by_kind(*hypergraph::parse_ulid(wsid), *kind);
    if (!nodes) return failf("substrate query failed: {}", core::CoreError::from(nodes.error()).text());
    for (const auto& n : *nodes) {
      const auto it = n.attrs.find("key");
      // Nodes without a string `key` are passed over. If two nodes share a key, the one listed
      // last is used.
      if (it != n.attrs.end() && it->is_string()) citation_ids[it->get<std::string>()] = n.id.to_string();
    }
  }
  std::map<std::string, std::string> claim_ids;
  {
    auto claims = core::list_claim_nodes(store, wsid);
    if (!claims) return tl::unexpected(core_error(claims.error()));
    for (const auto& c : *claims) {
      if (!c.claim_id.empty()) claim_ids[c.claim_id] = c.node_id;
    }
  }
  auto edges = index_edges(store, wsid);
  if (!edges) return tl::unexpected(std::move(edges.error()));

  MaterializeCounts counts;
  counts.not_read = latex.not_read;
  for (const auto& entry : latex.bib_entries) {
    // The map also grows as nodes are inserted, so a key that appears twice in the bibliography
    // gives one node, made from its first entry.
    if (citation_ids.count(entry.key) != 0) continue;
    core::CitationPayload payload;
    payload.key = entry.key;
    const auto node = core::new_core_node(wsid, agent.id, payload, {"mvp4"});
    if (auto ok = core::insert_core_node(graph, node); !ok) return tl::unexpected(core_error(ok.error()));
    citation_ids[entry.key] = node.id;
    ++counts.citations;
  }

  // Finds the claim's node by its id or creates it. A claim already known keeps its stored text;
  // `text` is used only for a new node.
  auto claim_node = [&](const std::string& id, const std::string& text) -> Res<std::string> {
    if (auto it = claim_ids.find(id); it != claim_ids.end()) return it->second;
    core::ClaimPayload payload{id, text, ids::Ulid::generate().to_string()};
    const auto node = core::new_core_node(wsid, agent.id, payload, {"mvp4"});
    if (auto ok = core::insert_core_node(graph, node); !ok) return tl::unexpected(core_error(ok.error()));
    claim_ids[id] = node.id;
    ++counts.claims;
    return node.id;
  };
  auto provenance = [&](const std::string& claim, std::vector<std::string> targets,
                        std::optional<std::string> novel_author) -> Status {
    // The key has to be built before `targets` and `novel_author` are moved into the edge. It
    // holds only whether an author is set, since the agent's id differs on each run and would make
    // every novel record look new.
    auto key = std::make_tuple(claim, targets, novel_author.has_value());
    if (edges->provenance.count(key) != 0) return {};
    core::CoreEdge edge{ids::Ulid::generate().to_string(), wsid,
                        core::ProvenancePayload{claim, std::move(targets), std::nullopt, std::nullopt,
                                                std::move(novel_author)},
                        core::now_unix_time()};
    if (auto ok = core::record_attestation_edges(graph, edge); !ok) return tl::unexpected(core_error(ok.error()));
    // Entered only after the write succeeded, so a claim repeated later in this run is not
    // recorded twice.
    edges->provenance.insert(std::move(key));
    ++counts.provenance;
    return {};
  };

  namespace m = latex_bridge::marker;
  for (const auto& marker : aux_claim_records(root)) {
    if (const auto* claim = std::get_if<m::Claim>(&marker)) {
      auto id = claim_node(claim->id, claim->text);
      if (!id) return tl::unexpected(std::move(id.error()));
      std::vector<std::string> targets;
      for (const auto& key : claim->keys) {
        const auto cit = citation_ids.find(key);
        if (cit == citation_ids.end()) {
          // A key without a citation node is reported and left out; the claim's other keys are
          // still linked.
          if (warn) warn(key);
          continue;
        }
        // Added before the check for an existing cites edge, so that the provenance record lists
        // the claim's resolved citations even when their edges are old. A key named twice in one
        // claim gives two targets but one edge.
        targets.push_back(cit->second);
        if (edges->cites.count({*id, cit->second}) != 0) continue;
        core::CoreEdgeSpec spec{ids::Ulid::generate().to_string(), wsid, *id, cit->second, core::now_unix_time(),
                                1.0f, core::EdgeKind::Cites};
        if (auto ok = core::insert_core_edge(graph, spec); !ok) return tl::unexpected(core_error(ok.error()));
        edges->cites.emplace(*id, cit->second);
        ++counts.cites;
      }
      // Also runs when no key was resolved, which leaves a record with an empty target list. The
      // flag in the key keeps it apart from a novel one: (C, {}, false) and (C, {}, true) can both
      // exist.
      if (auto ok = provenance(*id, std::move(targets), std::nullopt); !ok) return tl::unexpected(ok.error());
    } else if (const auto* novel = std::get_if<m::Novel>(&marker)) {
      auto id = claim_node(novel->first, novel->second);
      if (!id) return tl::unexpected(std::move(id.error()));
      if (auto ok = provenance(*id, {}, agent.id); !ok) return tl::unexpected(ok.error());
    }
  }
  return counts;
}

// Combines three sources: the edges of the claim nodes, the result rows from load_results_inputs
// and node counts by kind. An error in any of them ends the whole report; no partial one is
// returned.
Res<CoverageReport> coverage(const stdfs::path& root, const compose::results::LeanPolicy& lean) {
  auto ws = open_project_workspace(root);
  if (!ws) return tl::unexpected(std::move(ws.error()));
  auto& store = *ws->store;
  const std::string& wsid = ws->metadata.id;
  CoverageReport report;
  report.workspace_name = ws->metadata.name;
  auto claims = core::list_claim_nodes(store, wsid);
  if (!claims) return tl::unexpected(core_error(claims.error()));
  report.total = claims->size();
  static const std::set<std::string> kBacking{"cites", "novel", "formalized_as", "implicitly_cites",
                                              "numerically_verified_by"};
  for (const auto& claim : *claims) {
    auto out = core::load_outgoing_edges(store, claim.node_id);
    if (!out) return tl::unexpected(core_error(out.error()));
    const bool covered = std::any_of(out->begin(), out->end(), [](const core::OutgoingEdge& e) {
      // Only the part after the last dot is compared, so "tamrow.cites" and plain "cites" both
      // match. One matching edge is enough to cover the claim.
      const auto dot = e.local_name.rfind('.');
      return kBacking.count(dot == std::string::npos ? e.local_name : e.local_name.substr(dot + 1)) != 0;
    });
    if (covered) {
      ++report.covered;
    } else {
      report.uncovered.push_back({claim.claim_id, claim.text});
    }
  }
  // With 3 of 4 claims covered this is 75.0. A workspace without claims reads as 0.0 instead of
  // dividing by zero.
  report.percentage =
      report.total == 0 ? 0.0 : static_cast<double>(report.covered) / static_cast<double>(report.total) * 100.0;

  auto rows = compose::results::load_results_inputs(root, lean);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  report.theorems_total = rows->size();
  for (const auto& r : *rows) {
    // Only these three statuses count as proven. Every other row goes to the frontier with its
    // status, so proven and frontier together add up to theorems_total.
    if (r.status == "proved-lean" || r.status == "verified-sympy" || r.status == "verified-cadabra") {
      ++report.theorems_proven;
    } else {
      report.unproven_frontier.push_back({r.id, r.status});
    }
  }
  // The slots are pointers into `report`, so the loop writes straight to its fields. `theorems`
  // counts nodes in the graph, whereas theorems_total counts result rows, so the two need not
  // agree.
  for (auto [name, slot] : {std::pair{"citation", &report.citations}, std::pair{"theorem", &report.theorems},
                            std::pair{"numerical_script", &report.numerical_scripts}}) {
    auto n = core::count_nodes_of_kind(store, wsid, name);
    if (!n) return tl::unexpected(core_error(n.error()));
    *slot = *n;
  }
  return report;
}

// Goes two steps out from the claim: each outgoing edge becomes a branch, and the attestation
// edges around that edge's target become the branch's lines.
Res<ClaimTrace> trace_claim(const stdfs::path& root, const std::string& claim_id) {
  auto ws = open_project_workspace(root);
  if (!ws) return tl::unexpected(std::move(ws.error()));
  auto& store = *ws->store;
  auto claim = core::find_claim_node(store, ws->metadata.id, claim_id);
  if (!claim) return tl::unexpected(core_error(claim.error()));
  if (!*claim) return failf("no Claim with claim_id = {} in workspace {}", claim_id, ws->metadata.name);
  ClaimTrace trace{claim_id, (*claim)->text, {}};
  auto out = core::load_outgoing_edges(store, (*claim)->node_id);
  if (!out) return tl::unexpected(core_error(out.error()));
  for (const auto& e : *out) {
    ClaimBranch branch{e.local_name, e.target, {}};
    // A target that does not parse as a node id still gets its branch, just without attestations.
    if (auto target = hypergraph::NodeId::parse(e.target)) {
      std::vector<hypergraph::Edge> around;
      auto from = store.list_edges_from(*target);
      if (!from) return fail(core::CoreError::from(from.error()).text());
      // Both directions are read, because the target may be the source of an attestation edge or
      // one of its targets.
      auto to = store.list_edges_to(*target);
      if (!to) return fail(core::CoreError::from(to.error()).text());
      around.insert(around.end(), from->begin(), from->end());
      around.insert(around.end(), to->begin(), to->end());
      for (const auto& edge : around) {
        const std::string& kind = edge.kind.text();
        // Compared by full kind name, while the line below stores the local name. Other edges at
        // the target, such as cites, are passed over.
        if (kind != "tamrow.lineage" && kind != "tamrow.runtime_attestation" && kind != "tamrow.provenance") continue;
        auto decoded = core::decode_core_edge(edge);
        if (!decoded) continue;
        AttestationLine line{std::string(edge.kind.local_name()), std::nullopt, std::nullopt};
        // Only a runtime attestation carries a verifier and a status here; lineage and provenance
        // lines leave both unset.
        if (const auto* rt = std::get_if<core::RuntimeAttestationPayload>(&decoded->payload)) {
          line.verifier = rt->verifier;
          line.status = rt->status;
        }
        branch.attestations.push_back(std::move(line));
      }
    }
    trace.branches.push_back(std::move(branch));
  }
  return trace;
}

}  // namespace tamrow::project
