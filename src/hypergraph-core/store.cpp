/*
 * Stores nodes and edges in an append-only SQLite database and reads them back as records. An
 * operation takes a StoreLock, asks check() whether the store is still usable, then gets its SQL
 * from a per-connection statement cache. Writes go through the main connection under the store's
 * mutex; reads borrow a separate connection when the database has a write-ahead log. Most reads
 * collect raw text rows under the lock and parse them after it is released. Batches run in one
 * transaction that an OpenInsert keeps open until it is committed or dropped.
 */
#include "hypergraph-core/store.hpp"

#include "base/json_value.hpp"
#include "hypergraph-core/canonical.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <exception>

namespace tamrow::hypergraph {

namespace {

// IF NOT EXISTS lets the script run again on a database that has the tables, but it does not alter
// a table already there. No foreign keys are declared, so an edge may be stored before the nodes
// it names. The key (edge_id, target_index) lets one edge list the same target twice. The tables
// keep SQLite's rowid, which row_mark and list_nodes_by_kind_since rely on; with deletes refused
// by the triggers, new rows get higher rowids than old ones.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  attrs TEXT NOT NULL,
  i18n TEXT NOT NULL DEFAULT '{}',
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS edges (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  source TEXT NOT NULL,
  attrs TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS edge_targets (
  edge_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target_index INTEGER NOT NULL,
  PRIMARY KEY (edge_id, target_index)
);
CREATE INDEX IF NOT EXISTS idx_nodes_workspace ON nodes(workspace_id);
CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(workspace_id, kind);
CREATE INDEX IF NOT EXISTS idx_nodes_hash ON nodes(content_hash);
CREATE INDEX IF NOT EXISTS idx_edges_workspace ON edges(workspace_id);
CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source);
CREATE INDEX IF NOT EXISTS idx_edges_kind ON edges(workspace_id, kind);
CREATE INDEX IF NOT EXISTS idx_edge_targets_target ON edge_targets(target_id);
CREATE INDEX IF NOT EXISTS idx_edge_targets_edge ON edge_targets(edge_id);
CREATE TRIGGER IF NOT EXISTS nodes_no_update BEFORE UPDATE ON nodes
BEGIN SELECT RAISE(ABORT, 'append-only: nodes cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS nodes_no_delete BEFORE DELETE ON nodes
BEGIN SELECT RAISE(ABORT, 'append-only: nodes cannot be deleted'); END;
CREATE TRIGGER IF NOT EXISTS edges_no_update BEFORE UPDATE ON edges
BEGIN SELECT RAISE(ABORT, 'append-only: edges cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS edges_no_delete BEFORE DELETE ON edges
BEGIN SELECT RAISE(ABORT, 'append-only: edges cannot be deleted'); END;
CREATE TRIGGER IF NOT EXISTS edge_targets_no_update BEFORE UPDATE ON edge_targets
BEGIN SELECT RAISE(ABORT, 'append-only: edge_targets cannot be updated'); END;
CREATE TRIGGER IF NOT EXISTS edge_targets_no_delete BEFORE DELETE ON edge_targets
BEGIN SELECT RAISE(ABORT, 'append-only: edge_targets cannot be deleted'); END;
)sql";

// The order is a contract with read_raw_node, which reads columns by position.
// list_nodes_by_kind_since also counts on there being nine, as it appends rowid as column 9.
constexpr std::string_view kNodeColumns =
    "id, workspace_id, kind, schema_version, attrs, i18n, content_hash, created_at, created_by";
// Same contract with read_raw_edge. Here column 4 is the source and column 5 the attributes, where
// a node has attributes and i18n.
constexpr std::string_view kEdgeColumns =
    "id, workspace_id, kind, schema_version, source, attrs, content_hash, created_at, created_by";

// Keeps the system error number and the descriptor shortage flag beside the message, so a caller
// can tell running out of file descriptors from other storage failures.
HypergraphError storage(const sqlite::SqliteError& e) {
  auto error = HypergraphError::storage(e.message, e.to_error().sys_errno());
  error.descriptor_shortage = e.is_descriptor_shortage();
  return error;
}

HgResult<nlohmann::json> parse_stored_json(const std::string& text) {
  auto value = json::parse_sorted(text);
  if (!value) return hg_fail(HypergraphError::json(std::move(value.error())));
  return std::move(*value);
}

// What the reader found, for "invalid type: ..., expected ..." messages.
json::Unexpected unexpected_of(const nlohmann::json& v) {
  using K = json::Unexpected::Kind;
  // Only the member that belongs to the chosen kind is filled; arrays, objects and null carry no
  // value.
  json::Unexpected u;
  if (v.is_boolean()) {
    u.kind = K::Bool;
    u.b = v.get<bool>();
  } else if (v.is_number_unsigned()) {
    // Tested before is_number_integer, which is true for unsigned values as well. A value held as
    // unsigned 7 is reported here, -7 by the next branch.
    u.kind = K::Unsigned;
    u.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    u.kind = K::Signed;
    u.i = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    u.kind = K::Float;
    u.f = v.get<double>();
  } else if (v.is_string()) {
    u.kind = K::Str;
    u.s = v.get<std::string>();
  } else if (v.is_array()) {
    u.kind = K::Seq;
  } else if (v.is_object()) {
    u.kind = K::Map;
  } else {
    u.kind = K::Null;
  }
  return u;
}

// A node row as read, with nothing parsed yet. Copying the text out is what allows the lock to be
// released before the JSON and identifiers are parsed.
struct RawNode {
  std::string id, workspace_id, kind, schema_version, attrs, i18n, content_hash;
  std::int64_t created_at = 0;
  std::string created_by;
};

struct RawEdge {
  std::string id, workspace_id, kind, schema_version, source, attrs, content_hash;
  std::int64_t created_at = 0;
  std::string created_by;
  // Not a column of the edges table: read_raw_edge leaves it empty and query_edges fills it from
  // edge_targets, in target_index order.
  std::vector<NodeId> targets;
};

RawNode read_raw_node(const sqlite::Stmt& st) {
  return RawNode{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                 st.column_text(4), st.column_text(5), st.column_text(6), st.column_int64(7),
                 st.column_text(8)};
}

RawEdge read_raw_edge(const sqlite::Stmt& st) {
  return RawEdge{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                 st.column_text(4), st.column_text(5), st.column_text(6), st.column_int64(7),
                 st.column_text(8), {}};
}

// Parses a stored row back into a record and stops at the first field that fails. The content hash
// is carried over as stored, not computed again.
HgResult<Node> node_from_raw(RawNode raw) {
  auto attrs = parse_stored_json(raw.attrs);
  if (!attrs) return hg_fail(attrs.error());
  auto i18n_value = parse_stored_json(raw.i18n);
  // The object test that follows matters because items() also walks arrays, using positions as
  // keys: without it a stored ["x"] would become a map from "0" to "x".
  if (!i18n_value) return hg_fail(i18n_value.error());
  if (!i18n_value->is_object())
    return hg_fail(HypergraphError::json(json::invalid_type(unexpected_of(*i18n_value), "a map")));
  I18nMap i18n;
  for (auto& [key, value] : i18n_value->items()) i18n.emplace(key, value);
  auto id = NodeId::parse(raw.id);
  if (!id) return hg_fail(id.error());
  auto workspace = parse_ulid(raw.workspace_id);
  if (!workspace) return hg_fail(workspace.error());
  // The kind goes through the same check as a new one, so a row whose kind has no inner dot fails
  // to load.
  auto kind = SchemaKind::make(std::move(raw.kind));
  if (!kind) return hg_fail(kind.error());
  auto version = parse_schema_version(raw.schema_version);
  if (!version) return hg_fail(version.error());
  auto created_by = parse_ulid(raw.created_by);
  if (!created_by) return hg_fail(created_by.error());
  return Node{*id, *workspace, std::move(*kind), *version, std::move(*attrs), std::move(i18n),
              std::move(raw.content_hash), raw.created_at, *created_by};
}

// The counterpart of node_from_raw for edges. The targets arrive already parsed, so they are just
// moved across.
HgResult<Edge> edge_from_raw(RawEdge raw) {
  auto attrs = parse_stored_json(raw.attrs);
  if (!attrs) return hg_fail(attrs.error());
  auto id = EdgeId::parse(raw.id);
  if (!id) return hg_fail(id.error());
  auto workspace = parse_ulid(raw.workspace_id);
  if (!workspace) return hg_fail(workspace.error());
  auto kind = SchemaKind::make(std::move(raw.kind));
  if (!kind) return hg_fail(kind.error());
  auto version = parse_schema_version(raw.schema_version);
  if (!version) return hg_fail(version.error());
  auto source = NodeId::parse(raw.source);
  if (!source) return hg_fail(source.error());
  auto created_by = parse_ulid(raw.created_by);
  if (!created_by) return hg_fail(created_by.error());
  return Edge{*id, *workspace, std::move(*kind), *version, *source, std::move(raw.targets),
              std::move(*attrs), std::move(raw.content_hash), raw.created_at, *created_by};
}

}  // namespace

// A statement of the store's cache, rewound when its holder is done with it,
// so that a finished read keeps no snapshot of the file open; or the error
// of preparing it.
class CachedStmt {
 public:
  // Holds a pointer into the cache and owns nothing. The cached statement must stay at its address
  // while this lives, even when another one is added: query_edges prepares its second statement
  // while holding the first.
  explicit CachedStmt(sqlite::Stmt& st) : st_(&st) {}
  explicit CachedStmt(sqlite::SqliteError error) : error_(std::move(error)) {}
  // The source is left with a null pointer, so the statement is rewound once, by the last holder,
  // and not while that holder is still stepping it.
  CachedStmt(CachedStmt&& other) noexcept : st_(std::exchange(other.st_, nullptr)), error_(std::move(other.error_)) {}
  CachedStmt& operator=(CachedStmt&&) = delete;
  ~CachedStmt() {
    if (st_) st_->reset();
  }
  // False means preparing failed. Only then does error() hold something useful, and the two
  // dereferencing operators must not be used.
  explicit operator bool() const { return st_ != nullptr; }
  const sqlite::SqliteError& error() const { return error_; }
  sqlite::Stmt* operator->() const { return st_; }
  sqlite::Stmt& operator*() const { return *st_; }

 private:
  sqlite::Stmt* st_ = nullptr;
  sqlite::SqliteError error_;
};

// Holds the store's mutex for one operation. An exception escaping while it
// is held leaves the connection in an unknown state, so the store is marked
// poisoned and refuses every later operation.
// A read takes one of the store's read connections instead when it can.
class StoreLock {
 public:
  // Tag that selects the constructor for reads.
  struct Reading {};

  // The number of exceptions in flight is noted at the start, so a lock taken while another
  // exception is already unwinding does not blame that one on this operation.
  explicit StoreLock(HypergraphStore& store)
      : lock_(store.mutex_), store_(store), exceptions_(std::uncaught_exceptions()) {}
  // Tries for a read connection first and leaves the mutex untouched when it gets one. With none
  // to be had, the read falls back to the main connection and waits for the mutex like a write.
  StoreLock(HypergraphStore& store, Reading)
      : store_(store), exceptions_(std::uncaught_exceptions()), reader_(store.take_reader()) {
    if (!reader_) lock_ = std::unique_lock(store.mutex_);
  }
  ~StoreLock() {
    // A higher count than at construction means an exception is passing through this holder. An
    // ordinary return of hg_fail leaves the count equal and the store usable.
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
    // Statements obtained from this lock are declared after it in the callers and so are rewound
    // before the connection goes back for someone else to use.
    if (reader_) store_.give_back(std::move(reader_));
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // The constructors do not refuse a poisoned store themselves, so an operation has to ask here
  // before it touches the database.
  HgStatus check() const {
    if (store_.poisoned_)
      return hg_fail(HypergraphError::storage("sqlite lock poisoned: poisoned lock: another task failed inside"));
    return {};
  }
  sqlite::Db& db() { return reader_ ? reader_->db : store_.db_; }
  // The statement for `sql`, prepared on its first use by this connection.
  CachedStmt statement(std::string_view sql) {
    // A prepared statement belongs to the connection that made it, so the cache must come from the
    // same place as db().
    auto& cache = reader_ ? reader_->statements : store_.statements_;
    // The key is the exact SQL text. Values are therefore bound as parameters: writing them into
    // the text would add a cache entry for each value.
    auto found = cache.find(sql);
    if (found == cache.end()) {
      auto st = db().prepare(sql);
      if (!st) return CachedStmt(std::move(st.error()));
      found = cache.emplace(std::string(sql), std::move(*st)).first;
    }
    // Rewound before being handed out, so the holder can bind and step from the start. Asking for
    // the same text again while an earlier holder is still reading would rewind that holder's rows
    // too.
    found->second.reset();
    return CachedStmt(found->second);
  }

 private:
  std::unique_lock<std::mutex> lock_;
  HypergraphStore& store_;
  int exceptions_;
  std::unique_ptr<HypergraphStore::ReadConnection> reader_;
};

namespace {

// Runs a node query and collects its raw rows.
HgResult<std::vector<RawNode>> query_nodes(StoreLock& lock, const std::string& sql,
                                           const std::vector<std::string>& params) {
  auto st = lock.statement(sql);
  if (!st) return hg_fail(storage(st.error()));
  // SQLite numbers parameters from 1, so params[0] is bound to ?1.
  for (size_t i = 0; i < params.size(); ++i)
    if (auto b = st->bind_text(static_cast<int>(i + 1), params[i]); !b) return hg_fail(storage(b.error()));
  std::vector<RawNode> rows;
  while (true) {
    auto step = st->step();
    if (!step) return hg_fail(storage(step.error()));
    if (*step == sqlite::StepResult::Done) break;
    // The columns are copied out at once, because the next step replaces the current row.
    rows.push_back(read_raw_node(*st));
  }
  return rows;
}

// Reads the edges first and their targets afterwards. An edge and its targets are written in one
// transaction and never updated or deleted, so an edge that was seen has its full list of targets
// to find. Pass no `param2` when the SQL uses ?1 alone.
HgResult<std::vector<RawEdge>> query_edges(StoreLock& lock, const std::string& sql, const std::string& param,
                                           const std::optional<std::string>& param2) {
  auto st = lock.statement(sql);
  if (!st) return hg_fail(storage(st.error()));
  if (auto b = st->bind_text(1, param); !b) return hg_fail(storage(b.error()));
  if (param2)
    if (auto b = st->bind_text(2, *param2); !b) return hg_fail(storage(b.error()));
  std::vector<RawEdge> rows;
  while (true) {
    auto step = st->step();
    if (!step) return hg_fail(storage(step.error()));
    if (*step == sqlite::StepResult::Done) break;
    rows.push_back(read_raw_edge(*st));
  }
  // With no edges there is nothing to look up, and the second statement need not be prepared.
  if (rows.empty()) return rows;
  // One statement for every edge's targets: preparing it per edge cost more
  // than reading the rows when a node has many thousands of edges.
  auto targets = lock.statement("SELECT target_id FROM edge_targets WHERE edge_id = ?1 ORDER BY target_index");
  if (!targets) return hg_fail(storage(targets.error()));
  for (auto& row : rows) {
    // The statement was stepped to its end for the previous edge, and SQLite refuses new bindings
    // until it is rewound.
    targets->reset();
    if (auto b = targets->bind_text(1, row.id); !b) return hg_fail(storage(b.error()));
    while (true) {
      auto step = targets->step();
      if (!step) return hg_fail(storage(step.error()));
      if (*step == sqlite::StepResult::Done) break;
      auto target = NodeId::parse(targets->column_text(0));
      // One target that does not parse fails the whole query instead of giving an edge with a
      // shorter list.
      if (!target) return hg_fail(target.error());
      row.targets.push_back(*target);
    }
  }
  return rows;
}

// All or nothing: the first row that fails to convert ends the call with its error, and the
// records converted so far are dropped. No rows give an empty list.
template <class Raw, class Record>
HgResult<std::vector<Record>> convert_all(std::vector<Raw> rows, HgResult<Record> (*convert)(Raw)) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto record = convert(std::move(row));
    if (!record) return hg_fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

// Decides once, for the store's lifetime, whether reads may use connections of their own.
// read_file_ stays empty unless the database is a named file in "wal" mode, and an empty
// read_file_ makes take_reader return nothing.
HypergraphStore::HypergraphStore(sqlite::Db db) : db_(std::move(db)) {
  // Without an open database there is nothing to attach to or ask about.
  if (!db_.raw()) return;
  log_copier_ = sqlite::LogCopier::attach(db_);
  // Readers of their own only beside a log: in the journal's mode a reader
  // would wait for a commit to end.
  const char* file = sqlite3_db_filename(db_.raw(), "main");
  // SQLite gives no name, or an empty one, for in-memory and temporary databases. A second
  // connection could not reach the same data there, so reads stay on the main one.
  if (!file || !*file) return;
  auto mode = db_.prepare("PRAGMA journal_mode");
  // A failure to read the mode is not reported: the store still works, with its reads going
  // through the mutex.
  if (!mode) return;
  if (auto row = mode->step(); row && *row == sqlite::StepResult::Row && mode->column_text(0) == "wal") read_file_ = file;
}

HypergraphStore::~HypergraphStore() = default;

// Does nothing when no log copier was attached.
void HypergraphStore::set_checkpoint_pages(int background, int in_commit) {
  if (log_copier_) log_copier_->set_pages(background, in_commit);
}

// Lends out an idle read connection or opens a new one while the limit allows. Null is not an
// error: it tells StoreLock to use the main connection. open_readers_ counts idle, lent and
// currently opening connections together.
std::unique_ptr<HypergraphStore::ReadConnection> HypergraphStore::take_reader() {
  if (read_file_.empty()) return nullptr;
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      // The most recently returned connection goes out first, and it brings along the statements
      // it has already prepared.
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
    if (open_readers_ >= kReadConnections) return nullptr;
    // The place is reserved before the file is opened. The mutex can then be released during the
    // open without other threads going past the limit.
    ++open_readers_;
  }
  auto db = sqlite::Db::open(read_file_, sqlite::OpenMode::ReadWrite);
  if (db && db->busy_timeout(30000)) return std::make_unique<ReadConnection>(ReadConnection{std::move(*db), {}});
  // Opening failed, so the reserved place is given up and a later read may try again. The first
  // guard ended with its block, so locking here does not deadlock.
  std::lock_guard lock(readers_mutex_);
  --open_readers_;
  return nullptr;
}

// The count of open connections stays as it is, since an idle connection still takes up one of the
// places.
void HypergraphStore::give_back(std::unique_ptr<ReadConnection> reader) {
  std::lock_guard lock(readers_mutex_);
  idle_readers_.push_back(std::move(reader));
}

// Turns a broken constraint, such as an id that is already stored, into an append-only violation,
// so callers can tell it from a failing disk or a busy file, which stay storage errors.
HypergraphError map_insert_error(const sqlite::SqliteError& error) {
  if (error.is_constraint()) return HypergraphError::append_only_violation(error.message);
  return storage(error);
}

// Takes the exclusive form of the lock because it writes. The tables must exist before the other
// operations can prepare their statements.
HgStatus migrate_hypergraph_schema(HypergraphStore& store) {
  StoreLock lock(store);
  if (auto ok = lock.check(); !ok) return ok;
  if (auto ok = lock.db().exec(kSchema); !ok) return hg_fail(storage(ok.error()));
  return {};
}

// Inserts one node and refuses an id that is already stored with an append-only violation.
// insert_ignoring_existing is the variant that skips such a node.
HgStatus HypergraphStore::insert_node(const Node& node) {
  // The texts are built before the lock is taken, which keeps the time under the mutex short.
  const std::string attrs = canonical_json(node.attrs);
  // Starts as an object so that an empty map is stored as one: node_from_raw refuses any other
  // JSON type here.
  nlohmann::json i18n = nlohmann::json::object();
  for (const auto& [key, value] : node.i18n) i18n[key] = value;
  const std::string i18n_text = canonical_json(i18n);

  StoreLock lock(*this);
  if (auto ok = lock.check(); !ok) return ok;
  auto st = lock.statement(
      "INSERT INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return hg_fail(map_insert_error(st.error()));
  // The seven texts stand in the order of ?1 to ?7. The integer time at ?8 interrupts the run of
  // texts, so the author is bound on its own at ?9.
  const std::string texts[] = {node.id.to_string(), node.workspace_id.to_string(), node.kind.text(),
                               node.schema_version.to_string(), attrs, i18n_text, node.content_hash};
  for (int i = 0; i < 7; ++i)
    if (auto b = st->bind_text(i + 1, texts[i]); !b) return hg_fail(map_insert_error(b.error()));
  if (auto b = st->bind_int64(8, node.created_at); !b) return hg_fail(map_insert_error(b.error()));
  if (auto b = st->bind_text(9, node.created_by.to_string()); !b) return hg_fail(map_insert_error(b.error()));
  if (auto step = st->step(); !step) return hg_fail(map_insert_error(step.error()));
  return {};
}

// Writes the edge row and one row per target in a single transaction. As with a node, an id
// already stored is an append-only violation.
HgStatus HypergraphStore::insert_edge(const Edge& edge) {
  const std::string attrs = canonical_json(edge.attrs);

  StoreLock lock(*this);
  if (auto ok = lock.check(); !ok) return ok;
  // Declared between the lock and the transaction so that it ends between them as well: after the
  // commit or rollback, but before the mutex is released.
  sqlite::LogCopier::Writing writing(log_copier_.get());
  // A deferred transaction takes SQLite's write lock at its first write, here the insert into
  // edges.
  auto tx = sqlite::Transaction::begin(lock.db(), sqlite::TxKind::Deferred);
  if (!tx) return hg_fail(storage(tx.error()));
  // Leaving this scope without commit() rolls the transaction back, so a
  // failed edge leaves neither its row nor any of its target rows behind.
  auto st = lock.statement(
      "INSERT INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // The statement is declared after the transaction, so on an early return it is rewound before
  // the rollback runs.
  if (!st) return hg_fail(map_insert_error(st.error()));
  const std::string edge_id = edge.id.to_string();
  const std::string texts[] = {edge_id, edge.workspace_id.to_string(), edge.kind.text(),
                               edge.schema_version.to_string(), edge.source.to_string(), attrs,
                               edge.content_hash};
  for (int i = 0; i < 7; ++i)
    if (auto b = st->bind_text(i + 1, texts[i]); !b) return hg_fail(map_insert_error(b.error()));
  if (auto b = st->bind_int64(8, edge.created_at); !b) return hg_fail(map_insert_error(b.error()));
  if (auto b = st->bind_text(9, edge.created_by.to_string()); !b) return hg_fail(map_insert_error(b.error()));
  if (auto step = st->step(); !step) return hg_fail(map_insert_error(step.error()));

  // The position is stored with each target, which preserves order and repeats: a list naming one
  // node first and third gives rows with index 0 and 2 for it.
  for (size_t i = 0; i < edge.targets.size(); ++i) {
    // Prepared on the first pass and found in the cache afterwards. Each pass gets it rewound and
    // ready for new bindings.
    auto target = lock.statement("INSERT INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)");
    if (!target) return hg_fail(storage(target.error()));
    if (auto b = target->bind_text(1, edge_id); !b) return hg_fail(storage(b.error()));
    if (auto b = target->bind_text(2, edge.targets[i].to_string()); !b) return hg_fail(storage(b.error()));
    if (auto b = target->bind_int64(3, static_cast<std::int64_t>(i)); !b) return hg_fail(storage(b.error()));
    if (auto step = target->step(); !step) return hg_fail(storage(step.error()));
  }
  if (auto ok = tx->commit(); !ok) return hg_fail(storage(ok.error()));
  return {};
}

// An unknown id gives an empty optional, not an error; errors are kept for a failing database or a
// row that does not parse.
HgResult<std::optional<Node>> HypergraphStore::get_node(const NodeId& id) {
  // Declared outside the block so that the raw row outlives the lock and parsing holds up nobody
  // else.
  std::vector<RawNode> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    auto st = lock.statement(fmt::format("SELECT {} FROM nodes WHERE id = ?1", kNodeColumns));
    if (!st) return hg_fail(storage(st.error()));
    if (auto b = st->bind_text(1, id.to_string()); !b) return hg_fail(storage(b.error()));
    // One step is enough, since id is the primary key and at most one row can match.
    auto step = st->step();
    if (!step) return hg_fail(storage(step.error()));
    if (*step == sqlite::StepResult::Done) return std::optional<Node>();
    rows.push_back(read_raw_node(*st));
  }
  auto node = node_from_raw(std::move(rows.front()));
  if (!node) return hg_fail(node.error());
  return std::optional<Node>(std::move(*node));
}

// Reads a node together with the edges that start at it. Edges that merely point to the node are
// left out; list_edges_to finds those.
HgResult<std::optional<HypergraphStore::NodeWithEdges>> HypergraphStore::get_node_with_edges(const NodeId& id) {
  std::vector<RawNode> node_rows;
  HgResult<std::vector<RawEdge>> edge_rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    const std::string key = id.to_string();
    // The same text as in get_node, so on one connection both share a cached statement.
    auto st = lock.statement(fmt::format("SELECT {} FROM nodes WHERE id = ?1", kNodeColumns));
    if (!st) return hg_fail(storage(st.error()));
    if (auto b = st->bind_text(1, key); !b) return hg_fail(storage(b.error()));
    auto step = st->step();
    if (!step) return hg_fail(storage(step.error()));
    // Without the node the edges are not looked at, even if some name this id as their source.
    if (*step == sqlite::StepResult::Done) return std::optional<NodeWithEdges>();
    node_rows.push_back(read_raw_node(*st));
    // The node's statement stays open on its row until the edges are read:
    // both read the one snapshot, and the file's read locks are taken and
    // given back once for the two instead of once each.
    edge_rows = query_edges(lock, fmt::format("SELECT {} FROM edges WHERE source = ?1", kEdgeColumns), key,
                            std::nullopt);
  }
  // The edge query's error is looked at after the block, when the lock is already released.
  if (!edge_rows) return hg_fail(edge_rows.error());
  auto node = node_from_raw(std::move(node_rows.front()));
  if (!node) return hg_fail(node.error());
  auto edges = convert_all<RawEdge, Edge>(std::move(*edge_rows), &edge_from_raw);
  if (!edges) return hg_fail(edges.error());
  return std::optional<NodeWithEdges>(NodeWithEdges{std::move(*node), std::move(*edges)});
}

// The filter matches the index on (workspace_id, kind). No ORDER BY is given, so callers must not
// count on an order.
HgResult<std::vector<Node>> HypergraphStore::list_nodes_by_kind(const Ulid& workspace_id, const SchemaKind& kind) {
  HgResult<std::vector<RawNode>> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    rows = query_nodes(lock, fmt::format("SELECT {} FROM nodes WHERE workspace_id = ?1 AND kind = ?2", kNodeColumns),
                       {workspace_id.to_string(), kind.text()});
  }
  if (!rows) return hg_fail(rows.error());
  return convert_all<RawNode, Node>(std::move(*rows), &node_from_raw);
}

// Finds nodes whose "name" attribute is a text containing `part`, with the case of letters
// respected. An empty `part` gives all nodes of the kind, including those that have no name at
// all.
HgResult<std::vector<Node>> HypergraphStore::list_nodes_by_kind_named(const Ulid& workspace_id,
                                                                      const SchemaKind& kind, std::string_view part) {
  if (part.empty()) return list_nodes_by_kind(workspace_id, kind);
  HgResult<std::vector<RawNode>> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    // Attributes are stored as canonical text, which escapes each character
    // on its own, so a name holding `part` leaves `part`'s escaped text in
    // the row: a plain byte search rules out most rows before any of them is
    // parsed. json_valid comes before json_type, which fails the whole query
    // on a malformed row.
    std::string escaped;
    append_canonical_string(escaped, part);
    // Cuts off the surrounding quotes, which would otherwise tie the search to a whole string. A
    // `part` of a"b is written as "a\"b" and searched for as a\"b.
    escaped = escaped.substr(1, escaped.size() - 2);
    // ?4 is the quick filter on the raw text and may also hit other keys or values. ?3, the
    // unescaped `part`, is then compared with the name itself and decides the match.
    rows = query_nodes(lock,
                       fmt::format("SELECT {} FROM nodes WHERE workspace_id = ?1 AND kind = ?2 "
                                   "AND instr(attrs, ?4) > 0 AND json_valid(attrs) "
                                   "AND json_type(attrs, '$.name') = 'text' "
                                   "AND instr(json_extract(attrs, '$.name'), ?3) > 0",
                                   kNodeColumns),
                       {workspace_id.to_string(), kind.text(), std::string(part), escaped});
  }
  if (!rows) return hg_fail(rows.error());
  return convert_all<RawNode, Node>(std::move(*rows), &node_from_raw);
}

// Passes the id and the chosen text attributes of each matching node to `row`, without building
// Node records. The callback runs while the lock is held: it must not call into the store, which
// could wait for a mutex this thread already has, and an exception leaving it poisons the store.
HgStatus HypergraphStore::scan_node_attr_strings(const Ulid& workspace_id, const SchemaKind& kind,
                                                std::span<const std::string_view> keys, const AttrStringsRow& row) {
  std::string columns = "id";
  std::vector<std::string> paths;
  for (auto key : keys) {
    // The key is placed between double quotes in a JSON path, where a quote or backslash of its
    // own would change the path's meaning.
    if (key.find_first_of("\"\\") != std::string_view::npos)
      return hg_fail(HypergraphError::storage(fmt::format("attribute key \"{}\" cannot be read by path", key)));
    paths.push_back(fmt::format("$.\"{}\"", key));
    // Parameters 1 and 2 are the workspace and kind, so the first path, with size() now 1, becomes
    // ?3. With the paths bound as parameters, the SQL text depends on the number of keys alone and
    // is reused from the cache.
    const int at = static_cast<int>(paths.size()) + 2;
    columns += fmt::format(", json_type(attrs, ?{0}) = 'text', json_extract(attrs, ?{0})", at);
  }
  StoreLock lock(*this, StoreLock::Reading{});
  if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
  auto st = lock.statement(fmt::format("SELECT {} FROM nodes WHERE workspace_id = ?1 AND kind = ?2", columns));
  if (!st) return hg_fail(storage(st.error()));
  if (auto b = st->bind_text(1, workspace_id.to_string()); !b) return hg_fail(storage(b.error()));
  if (auto b = st->bind_text(2, kind.text()); !b) return hg_fail(storage(b.error()));
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (auto b = st->bind_text(static_cast<int>(i) + 3, paths[i]); !b) return hg_fail(storage(b.error()));
  // One vector serves all rows, in the order of `keys`. A callback that wants to keep a value has
  // to copy it.
  std::vector<std::optional<std::string>> values(keys.size());
  for (;;) {
    auto step = st->step();
    if (!step) return hg_fail(storage(step.error()));
    if (*step == sqlite::StepResult::Done) break;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Column 0 is the id and each key adds two columns, a flag and a value: the second key (i =
      // 1) has its flag in column 3 and its text in column 4.
      const int col = 1 + 2 * static_cast<int>(i);
      // The flag is 1 for a text. It is 0 for another type and NULL for a missing key, and SQLite
      // reads NULL as the integer 0.
      if (st->column_int64(col) != 0) {
        values[i] = st->column_text(col + 1);
      } else {
        // Clears what the previous row may have left, so an absent attribute does not show another
        // node's value.
        values[i].reset();
      }
    }
    const std::string id = st->column_text(0);
    row(id, values);
  }
  return {};
}

// Returns the highest rowid of each table as a cheap sign of growth: rows are added but never
// removed, so a mark that has not moved means nothing was inserted in between.
HgResult<HypergraphStore::RowMark> HypergraphStore::row_mark() {
  StoreLock lock(*this, StoreLock::Reading{});
  if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
  // One statement reads all three numbers, so they belong to the same snapshot. COALESCE turns the
  // NULL of an empty table into 0.
  auto st = lock.statement(
      "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM nodes), (SELECT COALESCE(MAX(rowid), 0) FROM edges), "
      "(SELECT COALESCE(MAX(rowid), 0) FROM edge_targets)");
  if (!st) return hg_fail(storage(st.error()));
  // The outer SELECT has no table of its own and yields exactly one row, even on an empty
  // database.
  auto step = st->step();
  if (!step) return hg_fail(storage(step.error()));
  return RowMark{st->column_int64(0), st->column_int64(1), st->column_int64(2)};
}

// The edge counterpart of list_nodes_by_kind. Targets are read within the same lock and everything
// is parsed after it.
HgResult<std::vector<Edge>> HypergraphStore::list_edges_by_kind(const Ulid& workspace_id, const SchemaKind& kind) {
  HgResult<std::vector<RawEdge>> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    rows = query_edges(lock, fmt::format("SELECT {} FROM edges WHERE workspace_id = ?1 AND kind = ?2", kEdgeColumns),
                       workspace_id.to_string(), kind.text());
  }
  if (!rows) return hg_fail(rows.error());
  return convert_all<RawEdge, Edge>(std::move(*rows), &edge_from_raw);
}

// Edges whose source is `node`; an unknown node simply gives an empty list. This is the query
// get_node_with_edges runs for its edges.
HgResult<std::vector<Edge>> HypergraphStore::list_edges_from(const NodeId& node) {
  HgResult<std::vector<RawEdge>> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    rows = query_edges(lock, fmt::format("SELECT {} FROM edges WHERE source = ?1", kEdgeColumns),
                       node.to_string(), std::nullopt);
  }
  if (!rows) return hg_fail(rows.error());
  return convert_all<RawEdge, Edge>(std::move(*rows), &edge_from_raw);
}

// The subquery with IN returns an edge once even if it lists the node as a target several times; a
// plain join would repeat it for each mention.
HgResult<std::vector<Edge>> HypergraphStore::list_edges_to(const NodeId& node) {
  HgResult<std::vector<RawEdge>> rows;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    rows = query_edges(
        lock,
        fmt::format("SELECT {} FROM edges WHERE id IN (SELECT edge_id FROM edge_targets WHERE target_id = ?1)", kEdgeColumns),
        node.to_string(), std::nullopt);
  }
  if (!rows) return hg_fail(rows.error());
  return convert_all<RawEdge, Edge>(std::move(*rows), &edge_from_raw);
}

namespace {

// Expects SQL that takes the workspace as ?1 and returns a single number. The caller has already
// checked the lock.
HgResult<std::uint64_t> count_rows(StoreLock& lock, std::string_view sql,
                                   const Ulid& workspace_id) {
  auto st = lock.statement(sql);
  if (!st) return hg_fail(storage(st.error()));
  if (auto b = st->bind_text(1, workspace_id.to_string()); !b) return hg_fail(storage(b.error()));
  auto step = st->step();
  if (!step) return hg_fail(storage(step.error()));
  if (*step != sqlite::StepResult::Row) return hg_fail(HypergraphError::storage("count returned no row"));
  const auto n = st->column_int64(0);
  // A negative number would turn into a huge unsigned one, so it is taken as 0.
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// Must give the same text as insert_node builds for its i18n column, so that a node is stored
// alike by either path. An empty map becomes an empty object.
std::string i18n_json(const I18nMap& map) {
  nlohmann::json i18n = nlohmann::json::object();
  for (const auto& [key, value] : map) i18n[key] = value;
  return canonical_json(i18n);
}

}  // namespace

// Supports incremental reading: pass the last_row of one call as the after_row of the next. With
// 40 passed in and matching rows 41 and 45, both nodes are returned and last_row is 45; the rows
// between belong to other kinds or workspaces.
HgResult<HypergraphStore::RowsSince> HypergraphStore::list_nodes_by_kind_since(const Ulid& workspace_id,
                                                                               const SchemaKind& kind,
                                                                               std::int64_t after_row) {
  std::vector<RawNode> rows;
  RowsSince out;
  // If nothing new is found, the caller gets its own position back instead of 0, which would start
  // the reading over.
  out.last_row = after_row;
  {
    StoreLock lock(*this, StoreLock::Reading{});
    if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
    // The ORDER BY is needed for last_row: the loop overwrites it with each row, so the last row
    // read has to be the highest.
    auto st = lock.statement(fmt::format(
        "SELECT {}, rowid FROM nodes WHERE workspace_id = ?1 AND kind = ?2 AND rowid > ?3 ORDER BY rowid",
        kNodeColumns));
    if (!st) return hg_fail(storage(st.error()));
    if (auto b = st->bind_text(1, workspace_id.to_string()); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_text(2, kind.text()); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_int64(3, after_row); !b) return hg_fail(storage(b.error()));
    while (true) {
      auto step = st->step();
      if (!step) return hg_fail(storage(step.error()));
      if (*step == sqlite::StepResult::Done) break;
      rows.push_back(read_raw_node(*st));
      // kNodeColumns fills columns 0 to 8, which puts rowid at 9.
      out.last_row = st->column_int64(9);
    }
  }
  auto nodes = convert_all<RawNode, Node>(std::move(rows), &node_from_raw);
  // A row that does not parse fails the call without a new position, so the caller does not move
  // past it.
  if (!nodes) return hg_fail(nodes.error());
  out.nodes = std::move(*nodes);
  return out;
}

HgResult<std::uint64_t> HypergraphStore::count_workspace_nodes(const Ulid& workspace_id) {
  StoreLock lock(*this, StoreLock::Reading{});
  if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
  return count_rows(lock, "SELECT COUNT(*) FROM nodes WHERE workspace_id = ?1", workspace_id);
}

HgResult<std::uint64_t> HypergraphStore::count_workspace_edges(const Ulid& workspace_id) {
  StoreLock lock(*this, StoreLock::Reading{});
  if (auto ok = lock.check(); !ok) return hg_fail(ok.error());
  return count_rows(lock, "SELECT COUNT(*) FROM edges WHERE workspace_id = ?1", workspace_id);
}

namespace {

// The rows of a batch, inside a transaction the caller holds.
HgStatus write_node_rows(StoreLock& lock, std::span<const Node> nodes) {
  if (nodes.empty()) return {};
  // OR IGNORE skips a node whose id is stored already, and the stored row stays as it was. When
  // two nodes in one batch share an id, the first one is kept.
  auto st = lock.statement(
      "INSERT OR IGNORE INTO nodes (id, workspace_id, kind, schema_version, attrs, i18n, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return hg_fail(storage(st.error()));
  for (const Node& node : nodes) {
    const std::string texts[] = {node.id.to_string(), node.workspace_id.to_string(), node.kind.text(),
                                 node.schema_version.to_string(), canonical_json(node.attrs), i18n_json(node.i18n),
                                 node.content_hash};
    // One statement serves the whole batch, so it must be rewound after the previous node before
    // new values can be bound.
    st->reset();
    for (int i = 0; i < 7; ++i)
      if (auto b = st->bind_text(i + 1, texts[i]); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_int64(8, node.created_at); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_text(9, node.created_by.to_string()); !b) return hg_fail(storage(b.error()));
    if (auto step = st->step(); !step) return hg_fail(storage(step.error()));
  }
  return {};
}

HgStatus write_edge_rows(StoreLock& lock, std::span<const Edge> edges) {
  if (edges.empty()) return {};
  // Two statements with different texts are held side by side here. They do not disturb each
  // other, because each text has its own entry in the cache.
  auto st = lock.statement(
      "INSERT OR IGNORE INTO edges (id, workspace_id, kind, schema_version, source, attrs, content_hash, "
      "created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return hg_fail(storage(st.error()));
  auto target = lock.statement("INSERT OR IGNORE INTO edge_targets (edge_id, target_id, target_index) VALUES (?1, ?2, ?3)");
  if (!target) return hg_fail(storage(target.error()));
  for (const Edge& edge : edges) {
    const std::string edge_id = edge.id.to_string();
    const std::string texts[] = {edge_id, edge.workspace_id.to_string(), edge.kind.text(),
                                 edge.schema_version.to_string(), edge.source.to_string(), canonical_json(edge.attrs),
                                 edge.content_hash};
    st->reset();
    for (int i = 0; i < 7; ++i)
      if (auto b = st->bind_text(i + 1, texts[i]); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_int64(8, edge.created_at); !b) return hg_fail(storage(b.error()));
    if (auto b = st->bind_text(9, edge.created_by.to_string()); !b) return hg_fail(storage(b.error()));
    // The change count read next belongs to the latest insert on this connection, so no other
    // write may come between this step and that test.
    if (auto step = st->step(); !step) return hg_fail(storage(step.error()));
    // An ignored edge row: the stored edge keeps exactly its stored targets.
    if (lock.db().changes() == 0) continue;
    // Reached for newly inserted edges. Adding targets to an ignored edge could extend a stored
    // list that is shorter than the one given.
    for (std::size_t i = 0; i < edge.targets.size(); ++i) {
      target->reset();
      if (auto b = target->bind_text(1, edge_id); !b) return hg_fail(storage(b.error()));
      if (auto b = target->bind_text(2, edge.targets[i].to_string()); !b) return hg_fail(storage(b.error()));
      if (auto b = target->bind_int64(3, static_cast<std::int64_t>(i)); !b) return hg_fail(storage(b.error()));
      if (auto step = target->step(); !step) return hg_fail(storage(step.error()));
    }
  }
  return {};
}

}  // namespace

// The empty second list makes this the node half of the combined insert.
HgStatus HypergraphStore::insert_nodes_ignoring_existing(std::span<const Node> nodes) {
  return insert_ignoring_existing(nodes, {});
}

HgStatus HypergraphStore::insert_edges_ignoring_existing(std::span<const Edge> edges) {
  return insert_ignoring_existing({}, edges);
}

// Writes nodes and edges as one unit: either all the new rows are stored or, after an error, none
// of them.
HgStatus HypergraphStore::insert_ignoring_existing(std::span<const Node> nodes, std::span<const Edge> edges) {
  auto open = begin_insert_ignoring_existing(nodes, edges);
  if (!open) return hg_fail(std::move(open.error()));
  // If the commit fails, its error is returned and the batch is gone; the caller may insert it
  // again from the start.
  return open->commit();
}

// Members in the order they are taken, so they end in reverse: the
// transaction (rolled back unless committed), then the log copier's write,
// whose closing copy runs between transactions, then the store's lock.
struct HypergraphStore::OpenInsert::State {
  StoreLock lock;
  sqlite::LogCopier::Writing writing;
  // Optional because a transaction can begin only after the lock has been taken and checked, which
  // happens once the state exists.
  std::optional<sqlite::Transaction> tx;
  State(HypergraphStore& store, sqlite::LogCopier* copier) : lock(store), writing(copier) {}
};

// A null state stands for a batch with nothing to write. It holds no lock, and commit() on it
// succeeds.
HypergraphStore::OpenInsert::OpenInsert(std::unique_ptr<State> state) : state_(std::move(state)) {}
HypergraphStore::OpenInsert::OpenInsert(OpenInsert&&) noexcept = default;
// Assigning over an open batch destroys its state, which rolls that batch back.
HypergraphStore::OpenInsert& HypergraphStore::OpenInsert::operator=(OpenInsert&&) noexcept = default;
// Dropping an uncommitted batch undoes it and releases the store. The special members are defined
// here because destroying the state needs its complete type.
HypergraphStore::OpenInsert::~OpenInsert() = default;

// Taking the state into a local ends the batch whatever the outcome: on return the transaction,
// the copier's write and the mutex are all released, and a second call finds nothing to do.
HgStatus HypergraphStore::OpenInsert::commit() {
  auto state = std::move(state_);
  if (!state) return {};  // an empty batch, or one ended already
  if (auto ok = state->tx->commit(); !ok) return hg_fail(storage(ok.error()));
  return {};
}

// Writes the rows but leaves the commit to the caller, who can do other work first and still call
// the batch off. Until the result is committed or dropped it holds the store's mutex, so other
// writes wait. It must end on the thread that began it, since a std::mutex has to be unlocked by
// its owner, and that thread must not start another write meanwhile.
HgResult<HypergraphStore::OpenInsert> HypergraphStore::begin_insert_ignoring_existing(std::span<const Node> nodes,
                                                                                      std::span<const Edge> edges) {
  // An empty batch neither waits for the mutex nor asks whether the store is poisoned.
  if (nodes.empty() && edges.empty()) return OpenInsert(nullptr);
  auto state = std::make_unique<OpenInsert::State>(*this, log_copier_.get());
  if (auto ok = state->lock.check(); !ok) return hg_fail(std::move(ok.error()));
  auto tx = sqlite::Transaction::begin(state->lock.db(), sqlite::TxKind::Deferred);
  if (!tx) return hg_fail(storage(tx.error()));
  // From here on the state owns the transaction, so each later return either passes it on or
  // undoes it.
  state->tx.emplace(std::move(*tx));
  // Failing here drops the state, which rolls the whole batch back.
  if (auto ok = write_node_rows(state->lock, nodes); !ok) return hg_fail(std::move(ok.error()));
  if (auto ok = write_edge_rows(state->lock, edges); !ok) return hg_fail(std::move(ok.error()));
  // Handing over the state moves the pointer alone; the lock and transaction inside stay where
  // they are.
  return OpenInsert(std::move(state));
}

}  // namespace tamrow::hypergraph
