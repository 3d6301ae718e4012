#include "paths/workspace.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/paths.hpp"

namespace tamrow::paths {

const json::Record<WorkspaceMetadata>& json_record(json::Tag<WorkspaceMetadata>) {
  static const auto r = json::Record<WorkspaceMetadata>("WorkspaceMetadata")
                            .field("id", &WorkspaceMetadata::id)
                            .field("name", &WorkspaceMetadata::name)
                            .field("created_at", &WorkspaceMetadata::created_at);
  return r;
}

Workspace::Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

json::JResult<WorkspaceMetadata> read_workspace_metadata(std::string_view text) {
  // The record reader would also take the positional array form; this file
  // is an object and nothing else.
  std::size_t line = 1, line_start = 0, i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      break;
    }
  }
  if (i < text.size() && text[i] == '[') {
    json::Unexpected found;
    found.kind = json::Unexpected::Kind::Seq;
    auto e = json::invalid_type(found, "struct WorkspaceMetadata");
    e.line = line;
    e.column = i - line_start + 1;
    return json::jfail(std::move(e));
  }
  return json::from_text<WorkspaceMetadata>(text);
}

hypergraph::HgResult<std::unique_ptr<hypergraph::HypergraphStore>> open_workspace_db(
    const std::filesystem::path& db_path) {
  using hypergraph::HypergraphError;
  auto storage = [](const sqlite::SqliteError& e) {
    auto error = HypergraphError::storage(e.message);
    error.descriptor_shortage = e.is_descriptor_shortage();
    return hypergraph::hg_fail(std::move(error));
  };
  auto db = sqlite::Db::open(db_path, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return storage(db.error());
  // Node and edge ids are digests and ULIDs whose rows and index entries
  // land on pages all over the file: a page cache of 16 MB keeps them for
  // a graph of tens of thousands of nodes, where SQLite's 2 MB read most
  // back from the system's cache at each write.
  if (auto ok = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=30000; "
                         "PRAGMA cache_size = -16384;");
      !ok)
    return storage(ok.error());
  auto store = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
  if (auto ok = hypergraph::migrate_hypergraph_schema(*store); !ok) return hypergraph::hg_fail(ok.error());
  return store;
}

core::CoreResult<Workspace> open_workspace(const std::filesystem::path& project_dir) {
  using core::CoreError;
  Workspace ws;
  ws.project_root = project_dir;
  const auto dir = resolve_workspace_dir(project_dir);

  const auto meta_path = dir / "workspace.json";
  auto text = fs::read_file(meta_path);
  if (!text || !text::is_valid_utf8(*text))
    return core::core_fail(
        CoreError::of(CoreError::Kind::WorkspaceNotFound, text::from_utf8_lossy(meta_path.native())));
  auto meta = read_workspace_metadata(*text);
  if (!meta) return core::core_fail(CoreError::from_json(std::move(meta.error())));
  ws.metadata = std::move(*meta);

  auto store = open_workspace_db(dir / "tamrow.db");
  if (!store) return core::core_fail(CoreError::from(std::move(store.error())));
  ws.store = std::move(*store);

  ws.objects_dir = dir / "objects";
  if (auto made = fs::create_dirs(ws.objects_dir, 0777); !made) {
    // The system's own text; the step is the caller's to name.
    const int err = made.error().sys_errno();
    return core::core_fail(CoreError::from_io(err != 0 ? Error::from_errno(err, "") : made.error()));
  }
  return ws;
}

}  // namespace tamrow::paths
