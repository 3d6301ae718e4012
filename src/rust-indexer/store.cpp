/*
 * Maps a workspace root to its own directory and opens, creates or clears the SQLite store in it.
 * The canonical root text is hashed into a key, the key gives the directory, and the other
 * functions work on the paths built from it. Opening an indexed workspace checks the database
 * file, then the sidecar, then opens the graph; that order matters because the graph opener
 * creates a missing database. Clearing lists the owned files first and then unlinks them in the
 * listed order.
 */
#include "rust-indexer/store.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "hypergraph-core/ids.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tamrow::rust_indexer {

namespace {

constexpr std::string_view kStoreFile = "store.sqlite";
constexpr std::string_view kSidecarFile = "workspace_id.txt";
constexpr std::string_view kLockFile = "index.lock";
// The trailing dot is part of the match: `code_dense.meta.json` belongs to the store,
// `code_dense_old` does not.
constexpr std::string_view kDensePrefix = "code_dense.";

}  // namespace

std::string canonical_root_text(const Path& workspace_root) {
  // The empty path is what file operations read as the current directory;
  // resolving it as such keeps every `Cargo.toml`-relative run in its own
  // directory's store instead of one shared by all of them.
  const Path resolve = workspace_root.empty() ? Path(".") : workspace_root;
  char buf[PATH_MAX];
  if (::realpath(resolve.c_str(), buf) != nullptr) return text::from_utf8_lossy(buf);
  return fs::display(workspace_root);
}

std::string workspace_key(const Path& workspace_root) {
  return hash::blake3_hex(canonical_root_text(workspace_root)).substr(0, 16);
}

CodeStorePaths code_store_paths(const Path& data_root, const Path& workspace_root) {
  CodeStorePaths p;
  p.key = workspace_key(workspace_root);
  p.dir = data_root / "rust" / p.key;
  p.store = p.dir / kStoreFile;
  p.sidecar = p.dir / kSidecarFile;
  p.lock = p.dir / kLockFile;
  return p;
}

// A sidecar that cannot be read or is not UTF-8 is reported as missing; only readable text that
// fails to parse as a ULID is reported as invalid.
IxResult<ids::Ulid> read_workspace_id_sidecar(const Path& sidecar) {
  auto content = fs::read_file(sidecar);
  if (!content || !text::is_valid_utf8(*content))
    return ix_fail(IndexerError::missing_workspace_id_sidecar(fs::display(sidecar)));
  auto id = hypergraph::parse_ulid(text::trim(*content));
  if (!id) return ix_fail(IndexerError::invalid_workspace_id(fs::display(sidecar), id.error().text()));
  return *id;
}

IxStatus write_workspace_id_sidecar(const Path& sidecar, const ids::Ulid& workspace_id) {
  auto written = fs::write_file_atomic(sidecar, workspace_id.to_string());
  if (!written) {
    const int err = written.error().sys_errno();
    // The system's text is used only when the error carries an errno; with 0 the error's own
    // message is the better cause.
    return ix_fail(IndexerError::io(fs::display(sidecar), err != 0 ? std::strerror(err) : written.error().message(), err));
  }
  return {};
}

sqlite::SqlRes<sqlite::Db> open_store_db(const Path& store) {
  // A C string ends at its first NUL, so such a path would reach SQLite cut short and name a
  // different file.
  if (store.native().find('\0') != std::string::npos)
    return tl::unexpected(sqlite::SqliteError{0, 0, fmt::format("unable to open database file {}", fs::display(store))});
  auto db = sqlite::Db::open(store, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return db;
  // The tools scan whole kinds of a store that may hold hundreds of
  // thousands of rows: reading its pages through a memory map spares a
  // system call per page.
  if (auto ok = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=30000; "
                         "PRAGMA mmap_size=1073741824;");
      !ok)
    return tl::unexpected(ok.error());
  return db;
}

IxResult<CodeStore> open_code_store(const Path& data_root, const Path& workspace_root) {
  const CodeStorePaths paths = code_store_paths(data_root, workspace_root);
  std::error_code ec;
  (void)std::filesystem::status(paths.store, ec);
  // This check has to come before create_or_open_graph, which would otherwise create an empty
  // database for a workspace that was never indexed.
  if (ec) return ix_fail(IndexerError::no_index(fs::display(workspace_root)));
  auto id = read_workspace_id_sidecar(paths.sidecar);
  if (!id) return ix_fail(id.error());
  auto graph = create_or_open_graph(paths.store);
  if (!graph) return ix_fail(IndexerError::substrate(hypergraph::HypergraphError::storage(graph.error().message())));
  return CodeStore{std::move(*graph), *id, paths.store};
}

Res<std::unique_ptr<hypergraph::HypergraphStore>> create_or_open_graph(const Path& store) {
  auto db = open_store_db(store);
  if (!db) return tl::unexpected(Error(db.error().message));
  auto graph = std::make_unique<hypergraph::HypergraphStore>(std::move(*db));
  // The schema step runs on every open, for new and existing files alike, so callers receive a
  // graph only after it has succeeded.
  if (auto ok = hypergraph::migrate_hypergraph_schema(*graph); !ok) return tl::unexpected(Error(ok.error().text()));
  return graph;
}

Res<std::vector<Path>> owned_store_files(const CodeStorePaths& paths) {
  std::vector<Path> out;
  const std::string store = paths.store.native();
  // Companions before the database: a database removed while its old log
  // stayed would have that log replayed into its fresh successor.
  for (const std::string& name : {store + "-wal", store + "-shm", store + "-journal", store, paths.sidecar.native()}) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is still listed, and unlink
    // later removes the link and not its target.
    const auto st = std::filesystem::symlink_status(name, ec);
    if (!ec && std::filesystem::exists(st)) out.emplace_back(name);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(paths.dir, ec);
  if (ec) {
    // A directory that does not exist holds nothing to remove, so this counts as success; other
    // listing errors are passed on.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return tl::unexpected(Error(ec.message(), ec.value()).context(fmt::format("list {}", fs::display(paths.dir))));
  }
  std::vector<Path> dense;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().native();
    if (name.rfind(kDensePrefix, 0) != 0) continue;
    std::error_code tec;
    // Real directories are left out because unlink cannot remove them; a link to a directory is
    // still listed.
    if (entry.symlink_status(tec).type() == std::filesystem::file_type::directory) continue;
    dense.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the listing, and so the removal order,
  // repeatable.
  std::sort(dense.begin(), dense.end());
  out.insert(out.end(), dense.begin(), dense.end());
  return out;
}

Status remove_owned_store_files(const CodeStorePaths& paths) {
  auto files = owned_store_files(paths);
  if (!files) return tl::unexpected(files.error());
  for (const Path& file : *files) {
    // ENOENT is accepted because a file may vanish between the listing and its removal, and the
    // wanted state is reached either way.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      // errno is copied at once, since the calls that build the message may overwrite it.
      const int err = errno;
      return tl::unexpected(Error(std::strerror(err), err).context(fmt::format("failed to remove {}", fs::display(file))));
    }
  }
  return {};
}

}  // namespace tamrow::rust_indexer
