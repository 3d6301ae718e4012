// The retrieval and code symbol tools: a query of the unified index with
// optional filters, the same query narrowed to the bound workspace's code
// units, and the exact-name lookup of the code symbols the code-files
// ingest stored in the workspace graph.

#include "daemon/mcp/errors.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "daemon/ops/code_files.hpp"
#include "rag/index.hpp"
#include "rag/query.hpp"
#include "rag/unit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tamrow::daemon::mcp {

namespace {

// Bounds for the caller's `k`, applied in run_mcp_rag_query: a call without `k` asks for 10 hits,
// and no call gets a limit above 100.
constexpr std::uint64_t kDefaultHits = 10;
constexpr std::uint64_t kMostHits = 100;

// An absent key and an explicit null both mean "no filter", so clients may send either. A value
// that is present must be a string.
std::optional<std::string> text_arg(const json::json& args, const char* key) {
  auto v = args.find(key);
  if (v == args.end() || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

// Serialising through the JSON library escapes quotes, backslashes and control characters and adds
// the outer quotes, so hit_row can splice the result straight into its template.
std::string json_text(std::string_view s) { return json::json(std::string(s)).dump(); }

// One hit with its members in the order clients read them; the score in
// the shortest text of its 32-bit value.
std::string hit_row(const rag::UnitHit& h) {
  // Doubled braces are literal braces to fmt. The placeholders carry no quotes because json_text
  // supplies them, which lets an absent project come out as a bare null. A score that is infinite
  // or NaN has no JSON form, so it is written as null too.
  return fmt::format(R"({{"corpus":{},"project":{},"kind":{},"native_id":{},"ord":{},"score":{},"excerpt":{}}})",
                     json_text(rag::corpus_name(h.corpus)), h.project ? json_text(*h.project) : "null", json_text(h.kind),
                     json_text(h.native_id), h.ord, std::isfinite(h.score) ? fmt::format("{}", h.score) : "null",
                     json_text(h.excerpt));
}

}  // namespace

// The shared path of both search tools. The corpus is parsed before the engine is looked at, so a
// misspelt corpus is reported as the caller's error even when no index is open.
Result<std::vector<rag::UnitHit>, McpError> run_mcp_rag_query(const McpServer& s, std::string text,
                                                              const std::optional<std::string>& corpus,
                                                              std::optional<std::string> project,
                                                              std::optional<std::string> kind,
                                                              std::optional<std::uint64_t> k, bool hybrid) {
  rag::UnitQuery query;
  query.text = std::move(text);
  if (corpus) {
    auto parsed = rag::parse_corpus(*corpus);
    if (!parsed) return tl::unexpected(mcp_invalid_params(fmt::format("unknown corpus {}", *corpus), "rag_bad_corpus"));
    query.corpus = *parsed;
  }
  query.project = std::move(project);
  query.kind = std::move(kind);
  // Clamped as a 64-bit value before it narrows to size_t. An absent `k` gives 10, 0 is raised to
  // 1, and 250 is cut to 100.
  query.top_k = static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(kDefaultHits), 1, kMostHits));
  query.hybrid = hybrid;
  // Must come before the two dereferences below: the engine may be absent, or present without an
  // open index.
  if (!s.engine || !s.engine->rag)
    return tl::unexpected(mcp_internal("rag query: the unified index is not open", "rag_failure"));
  auto embedder = active_embedder(*s.engine);
  auto hits = rag::hybrid_query(*s.engine->rag, *embedder, query);
  if (!hits) return tl::unexpected(mcp_internal(fmt::format("rag query: {}", hits.error().message()), "rag_failure"));
  return std::move(*hits);
}

namespace {

// Passes an error through unchanged, otherwise joins the rows into one array in the order the
// query returned them. No hits gives "[]", which is a success.
ToolOutcome hits_result(const Result<std::vector<rag::UnitHit>, McpError>& hits) {
  if (!hits) return tl::unexpected(hits.error());
  std::string out = "[";
  for (std::size_t i = 0; i < hits->size(); ++i) {
    if (i) out += ',';
    out += hit_row((*hits)[i]);
  }
  out += ']';
  return ToolResult{std::move(out), false};
}

// Leaves the default to run_mcp_rag_query. Absent and zero stay distinct: absent becomes 10 hits,
// zero becomes 1.
std::optional<std::uint64_t> count_arg(const json::json& args, const char* key) {
  auto v = args.find(key);
  if (v == args.end() || v->is_null()) return std::nullopt;
  return v->get<std::uint64_t>();
}

}  // namespace

ToolOutcome tool_rag_query(const McpServer& s, const json::json& args, const CallContext&) {
  // The key must be tested first, because indexing a const JSON object by a missing key is not
  // allowed.
  const bool hybrid = args.contains("hybrid") && args["hybrid"].get<bool>();
  return hits_result(run_mcp_rag_query(s, args["text"].get<std::string>(), text_arg(args, "corpus"),
                                       text_arg(args, "project"), text_arg(args, "kind"), count_arg(args, "k"),
                                       hybrid));
}

ToolOutcome tool_code_search(const McpServer& s, const json::json& args, const CallContext&) {
  // The corpus goes in by name and is parsed back by run_mcp_rag_query, so corpus_name and
  // parse_corpus must agree on it. The project is the bound workspace and not an argument, there
  // is no kind filter, and hybrid is on.
  return hits_result(run_mcp_rag_query(s, args["query"].get<std::string>(), std::string(rag::corpus_name(rag::Corpus::Code)),
                                       s.workspace_id, std::nullopt, count_arg(args, "k"), true));
}

ToolOutcome tool_code_find_symbol(const McpServer& s, const json::json& args, const CallContext&) {
  // The server holds the workspace id as text. The caller did not supply it, so a failed parse is
  // an internal error and not an invalid parameter.
  auto workspace = hypergraph::Ulid::parse(s.workspace_id);
  if (!workspace) return tl::unexpected(mcp_internal(fmt::format("bound workspace id {} is not a ULID", s.workspace_id)));
  auto rows = find_code_symbols(*s.engine, *workspace, args["name"].get<std::string>());
  if (!rows) return tl::unexpected(mcp_internal(fmt::format("code find symbol: {}", rows.error().message()), "code_query"));
  return ToolResult{rows->dump(), false};
}

}  // namespace tamrow::daemon::mcp
