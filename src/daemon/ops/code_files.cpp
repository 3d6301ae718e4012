/*
 * Turns a directory of source code into graph nodes, edges and search units for one workspace, and
 * looks stored symbols up by name. An ingest checks the request, runs the structural indexer,
 * optionally merges in a deep tier, and builds everything in memory: symbol nodes with their
 * units, then file nodes, then the edges between them. The units are embedded next, and a single
 * call hands nodes, edges and embedded units to the store, so an error before that call leaves
 * nothing stored by the run. The environment readers supply the limits that callers pass in as
 * options. Lookup reads back the symbol attributes that ingest wrote, so the attribute keys on
 * both sides must stay the same.
 */
#include "daemon/ops/code_files.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/setting.hpp"
#include "code-index/graph.hpp"
#include "daemon/ops/counts.hpp"
#include "daemon/ops/indexes.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/derive.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace tamrow::daemon {

// Only root is required; a body without scope or deep still parses and leaves those members at
// their defaults. The record is a function-local static, built once on first use and returned by
// reference.
const json::Record<CodeFilesIngestRequest>& json_record(json::Tag<CodeFilesIngestRequest>) {
  static const auto r = json::Record<CodeFilesIngestRequest>("CodeFilesIngestRequest")
                            .field("root", &CodeFilesIngestRequest::root)
                            .field("scope", &CodeFilesIngestRequest::scope, json::MayBeAbsent)
                            .field("deep", &CodeFilesIngestRequest::deep, json::MayBeAbsent);
  return r;
}

namespace {

constexpr const char* kCodeFilesTarget = "tamrow_daemon::code_files";

// An unset variable and an empty one both give nullopt, so callers keep their default in either
// case. Any other text gets whatever setting::parse_unsigned makes of it.
std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return setting::parse_unsigned(v);
}

// The result of make is dereferenced unchecked, so pass only the fixed kind constants, never text
// from a request.
hypergraph::SchemaKind code_kind(std::string_view text) {
  // The four kind names are fixed dotted names, which always make a kind.
  return *hypergraph::SchemaKind::make(std::string(text));
}

// Runs before any indexing, and each failure is a bad request that quotes the offending value as
// JSON, so quotes and control characters in a path stay readable in the message.
EngineResult<void> check_request(const CodeFilesIngestRequest& request) {
  const fs::Path root(request.root);
  if (!root.is_absolute())
    return tl::unexpected(
        EngineError::bad_request(fmt::format("root {} is not an absolute path", json::json(request.root).dump())));
  // stat follows symbolic links, so a root that links to a directory is accepted. A failed stat,
  // for whatever reason, gets the same answer as a path that is no directory.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tl::unexpected(
        EngineError::bad_request(fmt::format("root {} is not an existing directory", json::json(request.root).dump())));
  // Yields the first scope entry it objects to, if there is one, so the message can name it.
  if (auto leaving = code_index::scope_entry_leaving_root(request.scope))
    return tl::unexpected(EngineError::bad_request(
        fmt::format("scope entry {} leaves the root", json::json(*leaving).dump())));
  return {};
}

// One warning per run naming what was skipped, with a few of the files.
void log_skipped(const CodeFilesIngestRequest& request, const code_index::StructuralRun& run) {
  if (run.skipped.empty() && run.unreadable_dirs == 0) return;
  using code_index::SkipReason;
  std::string examples;
  constexpr std::size_t kExamples = 20;
  // Caps the list so that a large tree cannot produce an unbounded log line. With 23 skipped files
  // the text names 20 and ends in "; and 3 more"; the counts per reason below still cover all 23.
  for (std::size_t i = 0; i < run.skipped.size() && i < kExamples; ++i) {
    if (i) examples += "; ";
    examples += fmt::format("{} ({})", run.skipped[i].file, code_index::skip_reason_name(run.skipped[i].reason));
  }
  if (run.skipped.size() > kExamples) examples += fmt::format("; and {} more", run.skipped.size() - kExamples);
  log::warn(kCodeFilesTarget, "code files skipped",
            {{"root", request.root},
             {"too_large", std::to_string(run.skipped_for(SkipReason::TooLarge))},
             {"unreadable", std::to_string(run.skipped_for(SkipReason::Unreadable))},
             {"not_utf8", std::to_string(run.skipped_for(SkipReason::NotUtf8))},
             {"timed_out", std::to_string(run.skipped_for(SkipReason::TimedOut))},
             {"not_tagged", std::to_string(run.skipped_for(SkipReason::TagFailed))},
             {"unreadable_dirs", std::to_string(run.unreadable_dirs)},
             {"files", examples}});
}

}  // namespace

// Hands back only the text of a parse error; whether root and scope make sense is left to
// check_request at ingest.
Result<CodeFilesIngestRequest, std::string> parse_code_files_request(std::string_view body) {
  auto read = json::from_text<CodeFilesIngestRequest>(body);
  if (!read) return tl::unexpected(read.error().text);
  return std::move(*read);
}

std::string ingest_result_json(const IngestCodeFilesResult& result) {
  return json::json{{"deep_tier", result.deep_tier},
                    {"duration_ms", result.duration_ms},
                    {"edges", result.edges},
                    {"files", result.files},
                    {"symbols", result.symbols}}
      .dump();
}

// Starts from the defaults of DeepOptions and replaces only what the environment sets, so each
// variable works independently of the others.
code_index::DeepOptions code_deep_options_from_env() {
  code_index::DeepOptions options;
  auto millis = [](std::uint64_t v) {
    // The cap of 2^40 ms is about 34 years. It keeps the cast to a signed count from going
    // negative and leaves room for a conversion to nanoseconds: 2^40 * 10^6 is about 1.1 * 10^18,
    // below the 64-bit limit of about 9.2 * 10^18.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::uint64_t{1} << 40)));
  };
  if (auto v = env_number("TAMROW_CODE_BUILD_TIMEOUT_MS")) options.build.time_limit = millis(*v);
  if (auto v = env_number("TAMROW_CODE_INDEXER_TIMEOUT_MS")) options.indexer.time_limit = millis(*v);
  // One variable sets the output limit of both the build and the indexer, unlike the time limits,
  // which have one each.
  if (auto v = env_number("TAMROW_CODE_TOOL_MAX_OUTPUT_BYTES")) {
    options.build.max_output = static_cast<std::size_t>(*v);
    options.indexer.max_output = static_cast<std::size_t>(*v);
  }
  if (auto v = env_number("TAMROW_CODE_MAX_INDEX_BYTES")) options.max_index_bytes = static_cast<std::size_t>(*v);
  // Only an unset variable keeps the default here; unlike the numbers, a set but empty value is
  // taken as it is.
  if (const char* p = std::getenv("TAMROW_SCIP_PYTHON"); p != nullptr) options.scip_python_program = p;
  return options;
}

code_index::StructuralOptions code_ingest_options_from_env() {
  code_index::StructuralOptions options;
  if (auto v = env_number("TAMROW_CODE_MAX_FILE_BYTES")) options.max_file_bytes = static_cast<std::size_t>(*v);
  if (auto v = env_number("TAMROW_CODE_MAX_FILES")) options.walk.max_files = static_cast<std::size_t>(*v);
  // Values above 2^30 ms, about 12 days, are cut to that, so the signed cast cannot overflow.
  if (auto v = env_number("TAMROW_CODE_PARSE_TIMEOUT_MS"))
    options.parse_time_limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*v, 1u << 30)));
  return options;
}

// Takes no workspace-stores lock itself while it walks, indexes and embeds.
EngineResult<IngestCodeFilesResult> ingest_code_files(Engine& engine, const hypergraph::Ulid& workspace,
                                                      const CodeFilesIngestRequest& request,
                                                      const code_index::StructuralOptions& base_options,
                                                      const time::Clock& clock,
                                                      const code_index::DeepOptions& deep_options) {
  // The workspace is settled before the request is looked at, so an unknown workspace is reported
  // even when the root is bad too.
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  const auto started = std::chrono::steady_clock::now();
  auto registry = lookup_workspace(engine, workspace);
  if (!registry) return tl::unexpected(std::move(registry.error()));
  if (auto checked = check_request(request); !checked) return tl::unexpected(std::move(checked.error()));

  code_index::StructuralOptions options = base_options;
  // The scope always comes from the request; one already set in base_options is overwritten.
  options.walk.scope = request.scope;
  auto run = code_index::index_structural_tier(fs::Path(request.root), options);
  if (!run) {
    // E2BIG means the walk hit its file cap, which the caller can cure with a narrower scope or a
    // higher setting, so it is a bad request that names the cap. Other walk errors are reported as
    // Indexer errors.
    if (run.error().sys_errno() == E2BIG)
      return tl::unexpected(EngineError::bad_request(fmt::format(
          "code walk: {}; the cap is TAMROW_CODE_MAX_FILES={}", run.error().message(), options.walk.max_files)));
    return tl::unexpected(EngineError{engine_error::Indexer{fmt::format("code walk: {}", run.error().message())}});
  }
  log_skipped(request, *run);
  code_index::CodeGraph graph = std::move(run->graph);
  bool deep_merged = false;
  // The deep tier is best effort: a language that fails is only logged, and without a deep graph
  // the structural one is stored alone and deep_tier is answered false.
  if (request.deep) {
    log::info(kCodeFilesTarget, "deep tier starting",
              {{"root", request.root}, {"scope", fmt::format("{}", fmt::join(request.scope, ", "))}});
    auto deep = code_index::index_deep_tier(fs::Path(request.root), request.scope, deep_options);
    for (const auto& failure : deep.failures)
      log::warn(kCodeFilesTarget, "deep tier language failed",
                {{"root", request.root}, {"lang", failure.lang}, {"error", failure.message}});
    if (deep.graph) {
      graph = code_index::merge_code_tiers(std::move(graph), std::move(*deep.graph));
      deep_merged = true;
    }
    log::info(kCodeFilesTarget, "deep tier done", {{"root", request.root}, {"merged", deep_merged ? "true" : "false"}});
  }

  const hypergraph::Ulid run_id = hypergraph::Ulid::generate(clock);
  const auto file_kind = code_kind(kCodeFileKind);
  const auto symbol_kind = code_kind(kCodeSymbolKind);
  const auto defines_kind = code_kind(kCodeDefinesKind);
  const auto reference_kind = code_kind(kCodeReferenceKind);
  const std::string project = workspace.to_string();

  // Filled from symbols only, so a file without any gets no node. The pair is the key: a file
  // whose symbols carry two languages gives two entries and two nodes, and its edges use the one
  // whose language sorts last.
  std::set<std::pair<std::string, std::string>> file_langs;
  std::vector<hypergraph::Node> nodes;
  std::vector<hypergraph::Edge> edges;
  std::unordered_map<std::string, hypergraph::NodeId> symbol_nodes;  // symbol_id -> node; a later one replaces
  std::unordered_map<std::string, hypergraph::NodeId> file_nodes;    // file -> node; a later one replaces
  std::map<std::uint64_t, rag::UnitDraft> units;                     // by unit id; a later one replaces
  std::vector<std::uint64_t> unit_order;

  for (const auto& s : graph.symbols) {
    file_langs.emplace(s.file, s.lang);
    json::json attrs = {{"file", s.file}, {"lang", s.lang},           {"line", s.line},
                        {"name", s.name}, {"symbol_id", s.symbol_id}, {"syntax_type", s.syntax_type},
                        {"tier", code_index::tier_name(s.tier)}};
    // The id covers the attributes as well as symbol_id, so the same symbol on another line or
    // from another tier derives from different input. It must be computed before attrs is moved
    // into the draft.
    const hypergraph::NodeId id = hypergraph::derive_node_id(s.symbol_id, hypergraph::canonical_json(attrs));
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{id, workspace, symbol_kind, {0, 1}, std::move(attrs), {}, run_id, std::nullopt},
        **registry, clock);
    if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
    symbol_nodes.insert_or_assign(s.symbol_id, id);
    nodes.push_back(std::move(*node));
    // The embedded text is one short phrase: a function parse in src/a.cpp with language cpp reads
    // "parse function in src/a.cpp (cpp)".
    auto unit = rag::build_unit(rag::Corpus::Code, project, std::string(kCodeSymbolKind), s.symbol_id, 0,
                                fmt::format("{} {} in {} ({})", s.name, s.syntax_type, s.file, s.lang));
    const std::uint64_t unit_id = rag::unit_id_of(unit);
    // The second member is true only for a new key, so a repeated unit id keeps its first place in
    // the order but carries the latest draft.
    if (units.insert_or_assign(unit_id, std::move(unit)).second) unit_order.push_back(unit_id);
  }
  for (const auto& [file, lang] : file_langs) {
    json::json attrs = {{"lang", lang}, {"path", file}};
    const hypergraph::NodeId id = hypergraph::derive_node_id("file::" + file, hypergraph::canonical_json(attrs));
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{id, workspace, file_kind, {0, 1}, std::move(attrs), {}, run_id, std::nullopt},
        **registry, clock);
    if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
    file_nodes.insert_or_assign(file, id);
    nodes.push_back(std::move(*node));
  }
  auto add_edge = [&](const hypergraph::SchemaKind& kind, const hypergraph::NodeId& source,
                      const hypergraph::NodeId& target, json::json attrs) -> EngineResult<void> {
    auto edge = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{hypergraph::derive_edge_id(source, kind.text(), target), workspace, kind, {0, 1}, source,
                              {target}, std::move(attrs), run_id, std::nullopt},
        **registry, clock);
    if (!edge) return tl::unexpected(EngineError::substrate(std::move(edge.error())));
    edges.push_back(std::move(*edge));
    return {};
  };
  // Needs its own pass, because file nodes exist only once the loop over all symbols has collected
  // the files.
  for (const auto& s : graph.symbols) {
    auto file = file_nodes.find(s.file);
    auto symbol = symbol_nodes.find(s.symbol_id);
    if (file == file_nodes.end() || symbol == symbol_nodes.end()) continue;
    if (auto ok = add_edge(defines_kind, file->second, symbol->second, json::json{{"line", s.line}}); !ok)
      return tl::unexpected(std::move(ok.error()));
  }
  for (const auto& r : graph.references) {
    auto file = file_nodes.find(r.file);
    auto symbol = symbol_nodes.find(r.target);
    // Drops a reference whose target is not among the indexed symbols or whose file defines none,
    // since an edge needs a node at both ends.
    if (file == file_nodes.end() || symbol == symbol_nodes.end()) continue;
    json::json attrs = {{"line", r.line}, {"resolved", r.resolved}, {"tier", code_index::tier_name(r.tier)}};
    if (auto ok = add_edge(reference_kind, file->second, symbol->second, std::move(attrs)); !ok)
      return tl::unexpected(std::move(ok.error()));
  }

  // Every vector before the first row: an embedder that fails leaves the
  // graph and the index as they were.
  std::vector<rag::UnitDraft> batch;
  batch.reserve(unit_order.size());
  // Moving out of the map is sound because unit_order holds each id once.
  for (std::uint64_t id : unit_order) batch.push_back(std::move(units.at(id)));
  auto embedded = embed_index_units(engine, std::move(batch));
  if (!embedded) return tl::unexpected(std::move(embedded.error()));
  if (auto ok = store_whole(engine, workspace, nodes, edges, std::move(*embedded), IndexSave::Now); !ok)
    return tl::unexpected(std::move(ok.error()));

  IngestCodeFilesResult result;
  // Counts file and language pairs, as file nodes are made; symbols and edges are the sizes of the
  // lists built in this run, not the number of rows new to the store.
  result.files = saturate32(file_langs.size());
  result.symbols = saturate32(graph.symbols.size());
  result.edges = saturate32(edges.size());
  result.deep_tier = deep_merged;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

// Lists every code symbol of the workspace and keeps exact, case-sensitive matches, so the cost
// grows with the workspace, not with the matches. No match is an empty array, not an error.
EngineResult<json::json> find_code_symbols(Engine& engine, const hypergraph::Ulid& workspace, std::string_view name) {
  if (!workspace_exists(engine, workspace))
    return tl::unexpected(EngineError{engine_error::UnknownWorkspace{workspace.to_string()}});
  // Taken before the store is fetched and held until the rows are built, so the store is not used
  // outside the lock.
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto listed = (*found)->list_nodes_by_kind(workspace, code_kind(kCodeSymbolKind));
  if (!listed) return tl::unexpected(EngineError::substrate(std::move(listed.error())));
  json::json rows = json::json::array();
  for (const auto& node : *listed) {
    const auto& a = node.attrs;
    if (!a.is_object()) continue;
    auto n = a.find("name");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (n == a.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    // A missing attribute becomes null, so every row has the same keys.
    auto attr = [&](const char* key) {
      auto v = a.find(key);
      return v == a.end() ? json::json(nullptr) : *v;
    };
    rows.push_back(json::json{{"file", attr("file")},
                              {"id", node.id.to_string()},
                              {"lang", attr("lang")},
                              {"line", attr("line")},
                              {"name", *n},
                              {"symbol_id", attr("symbol_id")},
                              {"syntax_type", attr("syntax_type")},
                              {"tier", attr("tier")}});
  }
  return rows;
}

}  // namespace tamrow::daemon
