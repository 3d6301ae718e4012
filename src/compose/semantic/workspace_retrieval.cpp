/*
 * Opens a workspace's own full-text index and dense store for reading, and writes that full-text
 * index. Opening goes from the project's workspace.json to an id, from the id to two paths under
 * the data root, and from those to one shared handle holding both stores and the embedder. A
 * marker row ties writer to reader: the writer commits it together with the documents, and the
 * reader turns away an index whose marker differs. Trouble with workspace.json, the id or a
 * missing path comes back as Unavailable; an index that is present but cannot be opened comes back
 * as QueryFailed.
 */
#include "compose/semantic/workspace_retrieval.hpp"

#include "base/json_value.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>


namespace tamrow::compose {

namespace {

LayerError open_failed(const retrieval::RetrievalError& e) {
  return LayerError::query_failed(fmt::format("open retrieval index: {}", e.display()));
}

// The index in `dir`, read-only; nothing when the directory holds none.
Result<std::optional<sqlite::Db>, retrieval::RetrievalError> open_fulltext_readonly(const fs::Path& dir) {
  const fs::Path db_path = dir / kWorkspaceFullTextDb;
  // A missing database file is a success with an empty optional, so callers have three results to
  // tell apart: an error, no index, and an open index.
  if (!fs::path_exists(db_path)) return std::optional<sqlite::Db>{};
  auto db = sqlite::Db::open(db_path, sqlite::OpenMode::ReadOnly);
  if (!db) return tl::unexpected(retrieval::RetrievalError::fulltext(db.error().message));
  // Preparing fails when the table does not exist, so a database without it is reported as a
  // schema mismatch and not with SQLite's own message.
  auto st = db->prepare("SELECT marker FROM tamrow_schema");
  if (!st) return tl::unexpected(retrieval::RetrievalError::fulltext(kSchemaMismatch));
  auto row = st->step();
  if (!row) return tl::unexpected(retrieval::RetrievalError::fulltext(row.error().message));
  // An empty marker table counts as a mismatch too. The step result is tested first because there
  // is a column to read only when the step produced a row.
  if (*row != sqlite::StepResult::Row || st->column_text(0) != kWorkspaceFullTextSchema) {
    return tl::unexpected(retrieval::RetrievalError::fulltext(kSchemaMismatch));
  }
  return std::optional<sqlite::Db>(std::move(*db));
}

}  // namespace

// Nothing is opened until the metadata, the id and both index paths have passed their checks, so
// the early returns up to that point have nothing to undo.
Result<std::shared_ptr<WorkspaceRetrieval>, LayerError> open_workspace_retrieval(
    const fs::Path& project_root, std::shared_ptr<const ml::Embedder> embedder, const DataRootResolver& data_root) {
  const fs::Path meta = paths::resolve_workspace_dir(project_root) / "workspace.json";
  if (!fs::path_exists(meta)) {
    return tl::unexpected(
        LayerError::unavailable(fmt::format("no .tamrow/workspace.json at {}", fs::display(project_root))));
  }
  auto text = fs::read_file(meta);
  if (!text) {
    return tl::unexpected(
        LayerError::unavailable(fmt::format("could not read {}: {}", fs::display(meta), text.error().message())));
  }
  // Tested before parsing, so that bad bytes are reported as a failure to read and not as
  // malformed JSON.
  if (!text::is_valid_utf8(*text)) {
    return tl::unexpected(LayerError::unavailable(
        fmt::format("could not read {}: stream did not contain valid UTF-8", fs::display(meta))));
  }
  auto value = json::parse(*text);
  if (!value) {
    return tl::unexpected(
        LayerError::unavailable(fmt::format("malformed {}: {}", fs::display(meta), value.error().message())));
  }
  // The order matters: the member is looked up only in an object that has it. An id of another
  // type, as in {"id": 7}, stops here, so the get below meets only strings.
  if (!value->is_object() || !value->contains("id") || !(*value)["id"].is_string()) {
    return tl::unexpected(LayerError::unavailable(fmt::format("{} has no `id` field", fs::display(meta))));
  }
  const std::string id = (*value)["id"].get<std::string>();

  // An empty resolver, which is the default argument, tests false and selects the standard data
  // root.
  auto root = data_root ? data_root() : paths::resolve_data_root();
  if (!root) {
    return tl::unexpected(
        LayerError::unavailable(fmt::format("cannot resolve tamrow data root: {}", root.error().message())));
  }
  // The id is a single path component: it names files under workspaces/ and
  // must not reach anywhere else.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return tl::unexpected(LayerError::unavailable(
        fmt::format("{} has an `id` that is not a single file name: {}", fs::display(meta), id)));
  }
  const fs::Path dir = *root / "workspaces";
  // The suffix is appended to the id as text, so dots in an id survive: "a.b" gives "a.b.sqlite",
  // where replacing a path extension would give "a.sqlite".
  const fs::Path index_dir = dir / (id + "." + retrieval::kFullTextEngine);
  const fs::Path substrate = dir / (id + ".sqlite");
  if (!fs::path_exists(index_dir)) {
    return tl::unexpected(LayerError::unavailable(fmt::format(
        "no {} full-text index at {} (workspace not indexed yet)", retrieval::kFullTextEngine, fs::display(index_dir))));
  }
  if (!fs::path_exists(substrate)) {
    return tl::unexpected(LayerError::unavailable(
        fmt::format("no workspace substrate at {} (workspace not indexed yet)", fs::display(substrate))));
  }
  if (!fs::is_dir(index_dir)) {
    return tl::unexpected(open_failed({retrieval::RetrievalError::Kind::FullTextDirectory,
                                       fmt::format("{} is not a directory", fs::display(index_dir))}));
  }

  // The struct holds a mutex and so can be neither copied nor moved; it is built in place and
  // filled field by field. An early return below drops it with whatever it already owns.
  auto handle = std::make_shared<WorkspaceRetrieval>();
  handle->index_dir = index_dir;
  auto fulltext = open_fulltext_readonly(index_dir);
  if (!fulltext) return tl::unexpected(open_failed(fulltext.error()));
  handle->fulltext = std::move(*fulltext);
  auto dense = retrieval::open_dense_store(substrate, retrieval::DenseAccess::ReadOnly);
  if (!dense) {
    // The substrate was there a moment ago but may have gone since; that still counts as
    // Unavailable, like the check above.
    if (dense.error().missing_file()) return tl::unexpected(LayerError::unavailable(dense.error().display()));
    return tl::unexpected(open_failed(dense.error()));
  }
  // The composer already runs the layers side by side; a scan split over
  // threads of its own would only make the semantic layer wait for its
  // slowest share while the other layers hold the cores.
  (*dense)->backend->set_search_threads(1);
  handle->dense = std::move(*dense);
  handle->embedder = std::move(embedder);
  return handle;
}

Status write_workspace_fulltext(const fs::Path& dir, const std::vector<WorkspaceDocument>& docs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(Error(fmt::format("create {}: {}", fs::display(dir), ec.message())));
  auto db = sqlite::Db::open(dir / kWorkspaceFullTextDb, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return tl::unexpected(db.error().to_error());
  auto exec = [&](std::string_view sql) -> Status {
    if (auto st = db->exec(sql); !st) return tl::unexpected(st.error().to_error());
    return {};
  };
  // The DELETE stands before BEGIN and so takes effect at once. If a later step fails, the old
  // marker is already gone and the new one is not committed, and open_fulltext_readonly refuses
  // the index instead of reading a half-written one.
  if (auto st = exec(fmt::format("CREATE TABLE IF NOT EXISTS tamrow_schema(marker TEXT NOT NULL);"
                                 "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING fts5(node_id UNINDEXED, kind UNINDEXED, "
                                 "text, tokenize='unicode61');"
                                 "DELETE FROM tamrow_schema;BEGIN;",
                                 kWorkspaceFullTextTable));
      !st) {
    return st;
  }
  auto marker = db->prepare("INSERT INTO tamrow_schema(marker) VALUES(?1)");
  if (!marker) return tl::unexpected(marker.error().to_error());
  (void)marker->bind_text(1, kWorkspaceFullTextSchema);
  // A failed bind above shows up here: the parameter would stay NULL, which the NOT NULL column
  // rejects.
  if (auto r = marker->step(); !r) return tl::unexpected(r.error().to_error());
  auto ins = db->prepare(fmt::format("INSERT INTO {}(node_id, kind, text) VALUES(?1, ?2, ?3)", kWorkspaceFullTextTable));
  if (!ins) return tl::unexpected(ins.error().to_error());
  for (const auto& d : docs) {
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset.
    // On the first pass this changes nothing.
    ins->reset();
    if (auto b = ins->bind_text(1, d.node_id); !b) return tl::unexpected(b.error().to_error());
    if (auto b = ins->bind_text(2, d.kind); !b) return tl::unexpected(b.error().to_error());
    if (auto b = ins->bind_text(3, d.text); !b) return tl::unexpected(b.error().to_error());
    if (auto r = ins->step(); !r) return tl::unexpected(r.error().to_error());
  }
  // Marker and documents become visible together here. With no documents the marker is still
  // committed, which leaves a valid index that matches nothing.
  return exec("COMMIT;");
}

}  // namespace tamrow::compose
