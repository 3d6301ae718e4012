// The tools over a Rust code store that `tamrow rust index` built: counts,
// crates, cited literature, symbols, impls, references and semantic
// search. They do not work on the daemon's workspaces: each call names the
// indexed root, opens its store, reads it and lets it go. Nothing here
// writes to the store or the library; semantic search keeps its index
// files beside the store.

#include "daemon/mcp/errors.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json.hpp"
#include "cite/library/entry_store.hpp"
#include "daemon/ops/engine.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/report.hpp"
#include "rust-indexer/semantic.hpp"
#include "rust-indexer/store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace tamrow::daemon::mcp {

namespace ri = rust_indexer;

// Gives the Rust tools one mapping from indexer errors to MCP errors. Kinds tied to the root the
// caller named become invalid parameters, each with a stable identifier beside the indexer's own
// text.
McpError rust_index_error_to_mcp_error(const ri::IndexerError& e) {
  using K = ri::IndexerError::Kind;
  switch (e.kind) {
    case K::NoIndex:
      return mcp_invalid_params(e.text(), "rust_no_index");
    // A missing workspace id and an unreadable one share an identifier, so a client handles both
    // as a corrupt index; the text still tells them apart.
    case K::MissingWorkspaceIdSidecar:
    case K::InvalidWorkspaceId:
      return mcp_invalid_params(e.text(), "rust_corrupt_index");
    case K::WorkspaceRootNotFound:
      return mcp_invalid_params(e.text(), "rust_workspace_root_not_found");
    // A newly added error kind lands here as an internal error until it gets its own case.
    default:
      return mcp_internal(e.text(), "rust_query_internal");
  }
}

namespace {

// An absent key and a value that is not a string both read as an empty string. Use optional_text
// where a missing argument must be told apart from an empty one.
std::string arg_text(const json::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_arg in the code search tools, a value of the wrong type counts as absent here.
std::optional<std::string> optional_text(const json::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The data root the store lives under: the engine's.
ri::IxResult<ri::CodeStore> open_store(const McpServer& s, const json::json& args) {
  // A call without `workspace_root` passes an empty root on, and open_code_store decides what that
  // means.
  return ri::open_code_store(s.engine->data_root, arg_text(args, "workspace_root"));
}

ToolOutcome text_result(std::string text) { return ToolResult{std::move(text), false}; }

}  // namespace

// Opens the store, counts it, and writes the object by hand with a Writer, which fixes the member
// order. Nothing is written to `out` until both steps that can fail have succeeded.
ToolOutcome tool_rust_stats(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto counted = ri::count_store(*store);
  if (!counted) return tl::unexpected(rust_index_error_to_mcp_error(counted.error()));
  const std::string root = arg_text(args, "workspace_root");

  // Per-kind counts with the keys in byte order.
  auto by_kind = [](json::Writer& w, std::vector<std::pair<std::string, std::uint64_t>> counts) {
    // The vector is taken by value so it can be sorted in place. Pairs compare by kind first, then
    // by count.
    std::sort(counts.begin(), counts.end());
    w.begin_object();
    for (const auto& [kind, n] : counts) w.key(kind).unsigned_integer(n);
    w.end_object();
  };
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("workspace_root").string(root);
  // Worked out again from the data root and the root text, the same two inputs open_store used, so
  // it names the store that was counted.
  w.key("store_path").string(ri::code_store_paths(s.engine->data_root, root).store.string());
  w.key("total_nodes").unsigned_integer(counted->total_nodes);
  w.key("total_edges").unsigned_integer(counted->total_edges);
  w.key("nodes_by_kind");
  // The counts are moved out, so `nodes_by_kind` must not be read from `counted` after this;
  // likewise the edge counts below.
  by_kind(w, std::move(counted->nodes_by_kind));
  w.key("edges_by_kind");
  by_kind(w, std::move(counted->edges_by_kind));
  w.end_object();
  return text_result(std::move(out));
}

// Writes one object per crate in the order list_crates gives them; a store with no crates yields
// an empty array.
ToolOutcome tool_rust_list_crates(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto rows = ri::list_crates(*store);
  if (!rows) return tl::unexpected(rust_index_error_to_mcp_error(rows.error()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : *rows)
    w.begin_object().key("name").string(r.name).key("version").string(r.version).key("manifest_path").string(r.manifest_path).end_object();
  w.end_array();
  return text_result(std::move(out));
}

// Joins two sources: the citations come from the code store, the titles from the citation library.
// A citation whose key the library cannot load is still listed, marked as unresolved.
ToolOutcome tool_rust_cites(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto rows = ri::citation_rows(*store, arg_text(args, "target"));
  if (!rows) return tl::unexpected(rust_index_error_to_mcp_error(rows.error()));

  // The library is only read: a missing root holds no entries and is not
  // created; one that is there but cannot be used is the library's error.
  bool library_present = true;
  struct stat st {};
  // stat follows links, so a root that is a link to a directory is accepted.
  if (::stat(s.library_root.c_str(), &st) != 0) {
    // ENOTDIR here means a parent in the path is not a directory, so the root cannot exist and
    // counts as missing. If /a/f is a plain file, the root /a/f/lib is missing, while the root
    // /a/f itself exists and is refused by the branch below.
    if (errno != ENOENT && errno != ENOTDIR)
      return tl::unexpected(cite_error_to_mcp_error(cite::CiteError::io_errno(errno)));
    library_present = false;
  } else if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(cite_error_to_mcp_error(cite::CiteError::io_errno(ENOTDIR)));
  }
  // The result has three cases: nothing when there is no library or the entry fails to load, an
  // empty string when the entry has no title, and otherwise the title. The load error itself is
  // dropped, so one bad entry does not fail the whole call.
  const ri::TitleLookup title_of = [&](const std::string& key) -> std::optional<std::string> {
    if (!library_present) return std::nullopt;
    auto entry = cite::load_entry(s.library_root, key);
    if (!entry) return std::nullopt;
    return entry->metadata.title;
  };

  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : *rows) {
    // Looked up once per row, so a key cited from five places is loaded five times.
    const auto title = title_of(r.cite_key);
    w.begin_object();
    w.key("cite_key").string(r.cite_key);
    w.key("citing").begin_object();
    w.key("file").string(r.file).key("kind").string(r.kind).key("line").unsigned_integer(r.line).key("name").string(r.name);
    w.end_object();
    // Tests that a title was returned, not that it has text, so an untitled entry still counts as
    // resolved.
    w.key("resolved").boolean(title.has_value());
    // An entry without a title resolves with a null title.
    if (title && !title->empty()) w.key("title").string(*title);
    else w.key("title").null();
    w.end_object();
  }
  w.end_array();
  return text_result(std::move(out));
}

// Without a string `kind` the filter is empty and not "", so find_symbols can tell "any kind" from
// a named one.
ToolOutcome tool_rust_find_symbol(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto rows = ri::find_symbols(*store, arg_text(args, "name"), optional_text(args, "kind"));
  if (!rows) return tl::unexpected(rust_index_error_to_mcp_error(rows.error()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : *rows) {
    // The object opened here is closed at the end of the next statement; a member added between
    // them must keep that pairing or the JSON breaks.
    w.begin_object().key("id").string(r.id).key("kind").string(r.kind).key("name").string(r.name);
    w.key("file").string(r.file).key("line").unsigned_integer(r.line).end_object();
  }
  w.end_array();
  return text_result(std::move(out));
}

// Each row pairs an impl with its target: the id, name, file and line belong to the impl, and the
// row's `partner` is the name of the target.
ToolOutcome tool_rust_find_impls(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto rows = ri::find_impl_rows(*store, arg_text(args, "target"));
  if (!rows) return tl::unexpected(rust_index_error_to_mcp_error(rows.error()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : *rows) {
    w.begin_object().key("impl_id").string(r.id).key("impl_name").string(r.name).key("impl_file").string(r.file);
    w.key("impl_line").unsigned_integer(r.line).key("target_name").string(r.partner).end_object();
  }
  w.end_array();
  return text_result(std::move(out));
}

// The `referencing_` members describe the item that holds the reference, and `target_name` the
// item referred to. The repeat rule is fixed here and is not an argument.
ToolOutcome tool_rust_find_references(const McpServer& s, const json::json& args, const CallContext&) {
  auto store = open_store(s, args);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  auto rows = ri::find_reference_rows(*store, arg_text(args, "target"), ri::RepeatRule::Anywhere);
  if (!rows) return tl::unexpected(rust_index_error_to_mcp_error(rows.error()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : *rows) {
    w.begin_object().key("referencing_id").string(r.id).key("referencing_name").string(r.name);
    w.key("referencing_kind").string(r.kind).key("referencing_file").string(r.file);
    w.key("referencing_line").unsigned_integer(r.line).key("target_name").string(r.target_name).end_object();
  }
  w.end_array();
  return text_result(std::move(out));
}

// Searches with the engine's active embedder over index files whose path is derived from the
// store's paths.
ToolOutcome tool_rust_semantic_search(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string root = arg_text(args, "workspace_root");
  // Opened directly and not through open_store because `root` is needed again below to locate the
  // index files.
  auto store = ri::open_code_store(s.engine->data_root, root);
  if (!store) return tl::unexpected(rust_index_error_to_mcp_error(store.error()));
  std::optional<std::uint64_t> k;
  // Only an unsigned integer counts: -3, 2.5 or "5" leave `k` unset, and clamp_semantic_k settles
  // both the default and the limits.
  if (const auto it = args.find("k"); it != args.end() && it->is_number_unsigned()) k = it->get<std::uint64_t>();
  // The kind is tested after the store is opened, so a missing index is still an error, but before
  // the embedder is fetched, so an unknown kind costs no model work.
  const auto kind = optional_text(args, "kind");
  // A filter that names no kind matches no item: nothing to search for.
  if (kind && !ri::parse_schema_kind(ri::code_kind_name(*kind))) return text_result("[]");

  auto embedder = active_embedder(*s.engine);
  const auto base = ri::semantic_base_path(ri::code_store_paths(s.engine->data_root, root));
  // The kind goes in as the caller wrote it; the parsed form above serves only as a test.
  auto hits = ri::semantic_search(base, *store, *embedder, arg_text(args, "query"), ri::clamp_semantic_k(k), kind);
  if (!hits) return tl::unexpected(rust_index_error_to_mcp_error(hits.error()));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& h : *hits) {
    w.begin_object().key("id").string(h.id).key("kind").string(h.kind).key("name").string(h.name);
    w.key("file").string(h.file).key("line").unsigned_integer(h.line).key("score").number_f32(h.score).end_object();
  }
  w.end_array();
  return text_result(std::move(out));
}

}  // namespace tamrow::daemon::mcp
