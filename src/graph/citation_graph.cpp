/*
 * Keeps a graph of cited sources in SQLite: opening a file creates the schema and converts an
 * older contexts table, after which callers record sources, citations, contexts, classifications
 * and evidence, and look them up or count them. Multi-step writes run in a WriteScope, which is a
 * transaction or, inside one, a savepoint, and which undoes its work unless committed. Statements
 * that run often are prepared once and cached on the handle, so two uses of the same SQL text must
 * not overlap. The handle also counts rollbacks, which tells a holder of remembered text ids when
 * to stop using them.
 */
#include "graph/citation_graph.hpp"

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tamrow::graph {

namespace {

using sqlite::ColumnType;
using sqlite::StepResult;
using sqlite::Stmt;

// The WAL mode is recorded in the database file, but the other two settings last only as long as
// the connection, so the batch runs at each open. The timeout is in milliseconds.
constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY;";

// The first batch: sources, identifiers, coordinates, citations, lineage and
// evidence. Every statement may run again on a graph that has it.
constexpr std::string_view kFoundation = R"sql(
CREATE TABLE IF NOT EXISTS graph_sources (
  uuid TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  current_version_uuid TEXT,
  supersedes_uuid TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS graph_identifiers (
  scheme TEXT NOT NULL,
  value TEXT NOT NULL,
  source_uuid TEXT NOT NULL,
  PRIMARY KEY (scheme, value)
);
CREATE INDEX IF NOT EXISTS idx_graph_identifiers_source ON graph_identifiers(source_uuid);
CREATE TABLE IF NOT EXISTS graph_coordinates (
  uuid TEXT PRIMARY KEY,
  source_uuid TEXT NOT NULL,
  kind TEXT NOT NULL,
  locator_json TEXT NOT NULL,
  content_blake3 TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_coordinates_source ON graph_coordinates(source_uuid);
CREATE TABLE IF NOT EXISTS graph_citations (
  uuid TEXT PRIMARY KEY,
  citing_doc_blake3 TEXT NOT NULL,
  source_file TEXT NOT NULL,
  line INTEGER NOT NULL,
  macro_name TEXT NOT NULL,
  cited_source_uuid TEXT NOT NULL,
  cited_coordinate_uuid TEXT,
  cited_version_uuid TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_citations_source ON graph_citations(cited_source_uuid);
CREATE INDEX IF NOT EXISTS idx_graph_citations_doc ON graph_citations(citing_doc_blake3);
CREATE TABLE IF NOT EXISTS graph_source_versions (
  parent_uuid TEXT NOT NULL,
  child_uuid TEXT NOT NULL,
  version_number INTEGER,
  fetched_at TEXT NOT NULL,
  PRIMARY KEY (parent_uuid, child_uuid)
);
CREATE TABLE IF NOT EXISTS graph_source_amendments (
  amended_uuid TEXT NOT NULL,
  amender_uuid TEXT NOT NULL,
  effective_date TEXT NOT NULL,
  PRIMARY KEY (amended_uuid, amender_uuid)
);
CREATE TABLE IF NOT EXISTS graph_evidence (
  uuid TEXT PRIMARY KEY,
  subject_type TEXT NOT NULL,
  subject_uuid TEXT NOT NULL,
  source_url TEXT NOT NULL,
  as_of TEXT NOT NULL,
  body_blake3 TEXT NOT NULL,
  note TEXT
);
CREATE INDEX IF NOT EXISTS idx_graph_evidence_subject ON graph_evidence(subject_type, subject_uuid);
)sql";

// The second batch: citation contexts and function classifications. A graph
// made before it existed gains these at its next open. The contexts table of
// this batch is made only on a graph that has no contexts of either form:
// the third batch turns it into the view of the same name.
constexpr std::string_view kContextTable = R"sql(
CREATE TABLE IF NOT EXISTS graph_citation_contexts (
  uuid TEXT PRIMARY KEY,
  citation_uuid TEXT NOT NULL UNIQUE,
  sentence_text TEXT NOT NULL,
  paragraph_text TEXT NOT NULL,
  section_path_json TEXT NOT NULL,
  byte_range_start INTEGER NOT NULL,
  byte_range_end INTEGER NOT NULL,
  bluebook_signal TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_citation_contexts_citation ON graph_citation_contexts(citation_uuid);
)sql";
// Unlike a context, a classification has no UNIQUE on citation_uuid, so one citation may have
// several rows here.
constexpr std::string_view kClassifications = R"sql(
CREATE TABLE IF NOT EXISTS graph_classifications (
  uuid TEXT PRIMARY KEY,
  citation_uuid TEXT NOT NULL,
  function TEXT NOT NULL,
  confidence REAL NOT NULL,
  tier TEXT NOT NULL,
  rationale TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_classifications_citation ON graph_classifications(citation_uuid);
CREATE INDEX IF NOT EXISTS idx_graph_classifications_function ON graph_classifications(function);
CREATE INDEX IF NOT EXISTS idx_graph_classifications_tier ON graph_classifications(tier);
)sql";

// The third batch: each distinct sentence or paragraph text is stored once,
// keyed by its full BLAKE3 digest, and a context row points at its two texts.
// Many citations share one sentence (a list of keys in one command, a line of
// commands), and a copy per citation made the file grow with the square of
// such a line. `graph_citation_contexts` stays readable with its columns as a
// view over the rows and their texts; the index on `citation_uuid` keeps its
// name on the rows table.
constexpr std::string_view kContextRows = R"sql(
CREATE TABLE IF NOT EXISTS graph_context_texts (
  id INTEGER PRIMARY KEY,
  blake3 TEXT NOT NULL UNIQUE,
  text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS graph_citation_context_rows (
  uuid TEXT PRIMARY KEY,
  citation_uuid TEXT NOT NULL UNIQUE,
  sentence_text_id INTEGER NOT NULL,
  paragraph_text_id INTEGER NOT NULL,
  section_path_json TEXT NOT NULL,
  byte_range_start INTEGER NOT NULL,
  byte_range_end INTEGER NOT NULL,
  bluebook_signal TEXT,
  created_at TEXT NOT NULL
);
)sql";
// Kept apart from kContextRows because an older graph has an index of this name on its contexts
// table. While that one exists, IF NOT EXISTS would skip this statement silently and leave the
// rows table without it, so it has to run after the old table is dropped.
constexpr std::string_view kContextRowsIndex =
    "CREATE INDEX IF NOT EXISTS idx_graph_citation_contexts_citation ON graph_citation_context_rows(citation_uuid);";
// The view takes the name of the old table, so it can be made only once that table is gone. Both
// joins are inner: a context row whose text id matches no stored text would not show up in the
// view at all.
constexpr std::string_view kContextView = R"sql(
CREATE VIEW IF NOT EXISTS graph_citation_contexts AS
SELECT r.uuid AS uuid, r.citation_uuid AS citation_uuid, s.text AS sentence_text, p.text AS paragraph_text,
       r.section_path_json AS section_path_json, r.byte_range_start AS byte_range_start,
       r.byte_range_end AS byte_range_end, r.bluebook_signal AS bluebook_signal, r.created_at AS created_at
FROM graph_citation_context_rows r
JOIN graph_context_texts s ON s.id = r.sentence_text_id
JOIN graph_context_texts p ON p.id = r.paragraph_text_id;
)sql";

// Two texts count as the same when their digests are equal; the texts themselves are not compared.
// The UNIQUE on blake3 gives this lookup its index.
constexpr std::string_view kFindText = "SELECT id FROM graph_context_texts WHERE blake3 = ?1";
// The id is left out, so SQLite assigns it. As an INTEGER PRIMARY KEY it is the rowid, which is
// how context_text_id learns it.
constexpr std::string_view kAddText = "INSERT INTO graph_context_texts (blake3, text) VALUES (?1, ?2)";
// Since citation_uuid is UNIQUE in this table, a second context for the same citation fails
// instead of replacing the first.
constexpr std::string_view kAddContextRow =
    "INSERT INTO graph_citation_context_rows (uuid, citation_uuid, sentence_text_id, paragraph_text_id, "
    "section_path_json, byte_range_start, byte_range_end, bluebook_signal, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Ties a kind to its two spellings. The stored one is what existing rows hold: changing it would
// make those rows read back as Unverified.
struct KindText {
  GraphSourceKind kind;
  std::string_view stored;
  std::string_view display;
};
// The size is written out, so a new kind needs both a row and a larger count. A kind without a row
// is stored as "unverified" and loses its identity on reading.
constexpr std::array<KindText, 8> kKinds = {{
    {GraphSourceKind::Arxiv, "arxiv", "Arxiv"},
    {GraphSourceKind::UsCase, "us_case", "UsCase"},
    {GraphSourceKind::EuRegulation, "eu_regulation", "EuRegulation"},
    {GraphSourceKind::EuCase, "eu_case", "EuCase"},
    {GraphSourceKind::UsStatute, "us_statute", "UsStatute"},
    {GraphSourceKind::FederalRegister, "federal_register", "FederalRegister"},
    {GraphSourceKind::CrossrefArticle, "crossref_article", "CrossrefArticle"},
    {GraphSourceKind::Unverified, "unverified", "Unverified"},
}};

// The helpers return the bare unexpected value, which converts to the result type of the calling
// function whatever that holds on success.
tl::unexpected<CitationGraphError> sql_fail(const sqlite::SqliteError& e) {
  return tl::unexpected(CitationGraphError{CitationGraphError::Kind::Sqlite, e.message});
}
tl::unexpected<CitationGraphError> sql_fail(std::string text) {
  return tl::unexpected(CitationGraphError{CitationGraphError::Kind::Sqlite, std::move(text)});
}
tl::unexpected<CitationGraphError> json_fail(std::string text) {
  return tl::unexpected(CitationGraphError{CitationGraphError::Kind::Json, std::move(text)});
}

// Unwraps a SQLite status inside a function returning GraphRes.
#define GRAPH_TRY(expr)                              \
  do {                                               \
    if (auto _r = (expr); !_r) return sql_fail(_r.error()); \
  } while (0)

// The uuid columns hold ULIDs, whose text begins with the time, so sorting by uuid roughly follows
// creation.
std::string new_uuid(CitationGraph& g) { return g.new_ulid(); }

// An absent value is bound as NULL outright. Resetting a SQLite statement does not clear its
// bindings, so a cached one with this parameter skipped could store the value of the row before.
GraphStatus bind_opt(Stmt& s, int index, const std::optional<std::string>& v) {
  auto r = v ? s.bind_text(index, *v) : s.bind_null(index);
  if (!r) return sql_fail(r.error());
  return {};
}

// Rows the statement yields are stepped over and dropped. The statement is not reset here; for a
// cached one that happens when it is next fetched.
GraphStatus run_to_done(Stmt& s) {
  for (;;) {
    auto r = s.step();
    if (!r) return sql_fail(r.error());
    if (*r == StepResult::Done) return {};
  }
}

// SQLite does not hold a column to its declared type, so the type is checked before reading: a
// NULL or a blob becomes an error that names the column instead of being converted to text.
GraphRes<std::string> text_col(const Stmt& s, int col, std::string_view name) {
  if (s.column_type(col) != ColumnType::Text)
    return sql_fail(fmt::format("column {} ({}) is not TEXT", col, name));
  return s.column_text(col);
}

// NULL gives an empty optional, which stays distinct from an empty string. Other types than text
// are errors, as in text_col.
GraphRes<std::optional<std::string>> opt_text_col(const Stmt& s, int col, std::string_view name) {
  const auto t = s.column_type(col);
  if (t == ColumnType::Null) return std::optional<std::string>();
  if (t != ColumnType::Text) return sql_fail(fmt::format("column {} ({}) is not TEXT", col, name));
  return std::optional<std::string>(s.column_text(col));
}

}  // namespace

CitationGraph::CitationGraph(sqlite::Db db, const time::Clock* clock) : db_(std::move(db)), clock_(clock) {
  // The hook is given the counter's own address and not that of the handle, because the handle is
  // moved after construction. SQLite calls it when a whole transaction is rolled back, also when
  // SQLite does so by itself, but not for ROLLBACK TO a savepoint; the WriteScope destructor
  // counts those.
  sqlite3_rollback_hook(
      db_.raw(), [](void* count) { ++*static_cast<std::uint64_t*>(count); }, rollbacks_.get());
}

// Random bytes are drawn in bulk and handed out in slices, which saves a call to the random source
// for each id.
std::string CitationGraph::new_ulid() {
  constexpr std::size_t kBytes = ids::Ulid::kRandomBytes;
  // A remainder too short for one id is thrown away with the refill. If the pool held 64 bytes and
  // an id took 10, it would serve six ids and drop the last 4 bytes.
  if (random_used_ + kBytes > random_pool_.size()) {
    ids::fill_random(random_pool_.data(), random_pool_.size());
    random_used_ = 0;
  }
  const unsigned char* r = random_pool_.data() + random_used_;
  // Moving on past the slice keeps the same bytes from going into two ids.
  random_used_ += kBytes;
  return ids::Ulid::generate(*clock_, r).to_string();
}

// The cache keeps ownership and the caller borrows the pointer. Asking again for the same text
// rewinds the statement, so a caller must have finished with its row by then. A text that fails to
// prepare is not cached and is tried again next time.
GraphRes<sqlite::Stmt*> CitationGraph::statement(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    it->second.reset();
    return &it->second;
  }
  auto st = db_.prepare(sql);
  if (!st) return sql_fail(st.error());
  return &statements_.emplace(sql, std::move(*st)).first->second;
}

namespace {

// Runs one statement of the write scopes, prepared once per handle: a run
// opens and ends one or more scopes for every citation it records.
GraphStatus run_scope_statement(CitationGraph& g, std::string_view sql) {
  auto st = g.statement(sql);
  if (!st) return tl::unexpected(st.error());
  // The outcome, with any error text, is held in r before the reset, so the statement is left idle
  // after a failure as well.
  auto r = run_to_done(**st);
  (*st)->reset();
  return r;
}

}  // namespace

// Whether the scope is nested is read from the connection, so it also joins a transaction the
// caller began by other means. `kind` has no effect then: the savepoint works under whatever lock
// the outer transaction holds.
GraphRes<WriteScope> WriteScope::begin(CitationGraph& g, sqlite::TxKind kind) {
  const bool nested = g.db().in_transaction();
  // Nested scopes share one savepoint name, and SQLite takes the name to mean the most recent one.
  // Scopes must therefore end in the reverse order of their start, which local variables do by
  // themselves.
  const char* sql = nested ? "SAVEPOINT graph_write" : kind == sqlite::TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto r = run_scope_statement(g, sql); !r) return tl::unexpected(r.error());
  return WriteScope(&g, nested);
}

// The source is left without a graph, so its destructor does nothing and the work is undone at
// most once. begin relies on this when it returns the scope by value.
WriteScope::WriteScope(WriteScope&& other) noexcept : g_(std::exchange(other.g_, nullptr)), nested_(other.nested_) {}

WriteScope::~WriteScope() {
  if (g_ == nullptr) return;
  // When SQLite has rolled the whole transaction back itself (a full
  // disk, an I/O error), there is nothing left to undo.
  if (!g_->db().in_transaction()) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE has to follow. The
  // outer transaction and its earlier writes stay as they were.
  if (nested_) {
    // Counted by hand because the rollback hook stays silent for savepoints. Without it, a
    // StoredTextIds could go on naming text rows that this scope had added and then lost.
    g_->count_rollback();
    (void)run_scope_statement(*g_, "ROLLBACK TO graph_write");
    (void)run_scope_statement(*g_, "RELEASE graph_write");
  } else {
    (void)run_scope_statement(*g_, "ROLLBACK");
  }
}

// Call it once at most: it uses g_, which a successful call clears. In a nested scope, success
// only hands the changes to the outer transaction, which can still undo them.
GraphStatus WriteScope::commit() {
  auto r = run_scope_statement(*g_, nested_ ? "RELEASE graph_write" : "COMMIT");
  // g_ is still set here, so after a failed commit the destructor rolls back whatever is left
  // open.
  if (!r) return r;
  g_ = nullptr;
  return {};
}

namespace {

// Runs `body` inside a write scope: kept when it succeeds, undone (the
// undoing's own failure unheard) when anything fails.
template <class F>
auto in_transaction(CitationGraph& g, F&& body) -> decltype(body()) {
  // A deferred transaction takes no lock until its first statement needs one. The body must return
  // a GraphRes or GraphStatus, because the errors of begin and commit travel out through the same
  // type.
  auto tx = WriteScope::begin(g, sqlite::TxKind::Deferred);
  if (!tx) return tl::unexpected(tx.error());
  auto r = body();
  if (!r) return r;  // the scope's destructor undoes the call
  if (auto c = tx->commit(); !c) return tl::unexpected(c.error());
  return r;
}

// Runs a write of one statement: inside the caller's transaction the
// statement is all or nothing by itself, so it needs no savepoint (whose
// copies of every page it touches cost more than the write); on its own it
// gets its transaction.
template <class F>
auto one_statement_write(CitationGraph& g, F&& body) -> decltype(body()) {
  // The body runs bare here, so it may contain a single writing statement. With two, a failure of
  // the second would leave the first in the caller's transaction; such a body belongs in
  // in_transaction.
  if (g.db().in_transaction()) return body();
  return in_transaction(g, std::forward<F>(body));
}

// What `name` is in the schema: "table", "view", or empty when absent.
GraphRes<std::string> schema_kind(sqlite::Db& db, std::string_view name) {
  // Tables, views and indexes are all listed in sqlite_master, and the name must match exactly,
  // case included.
  auto st = db.prepare("SELECT type FROM sqlite_master WHERE name = ?1");
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, name));
  auto step = st->step();
  if (!step) return sql_fail(step.error());
  return *step == StepResult::Row ? st->column_text(0) : std::string();
}

// Rewinds a cached statement when the caller is done with its row, so that
// no read stays open on the connection.
struct Rewind {
  // Borrowed from the statement cache and not owned.
  Stmt* st;
  ~Rewind() { st->reset(); }
};

// The id of the stored text with `digest`, if there is one.
GraphRes<std::optional<std::int64_t>> find_context_text(CitationGraph& g, std::string_view digest) {
  auto find = g.statement(kFindText);
  if (!find) return tl::unexpected(find.error());
  // Set up before the first bind so that each return below rewinds the statement, the failing ones
  // too. The id is copied into the result before that happens.
  Rewind rewind{*find};
  GRAPH_TRY((*find)->bind_text(1, digest));
  auto step = (*find)->step();
  if (!step) return sql_fail(step.error());
  if (*step == StepResult::Row) return std::optional<std::int64_t>((*find)->column_int64(0));
  return std::optional<std::int64_t>();
}

// The id of the stored text with `digest`, storing it first when it is new.
GraphRes<std::int64_t> context_text_id(CitationGraph& g, std::string_view text, std::string_view digest) {
  // Looking first and then adding is two steps, so the callers here run it inside a write scope.
  // If another process had added the same text in between, the UNIQUE digest would make the insert
  // fail and not store a second copy.
  auto known = find_context_text(g, digest);
  if (!known) return tl::unexpected(known.error());
  if (*known) return **known;
  auto add = g.statement(kAddText);
  if (!add) return tl::unexpected(add.error());
  GRAPH_TRY((*add)->bind_text(1, digest));
  GRAPH_TRY((*add)->bind_text(2, text));
  if (auto r = run_to_done(**add); !r) return tl::unexpected(r.error());
  // Correct only straight after the insert: another insert on this connection would change the
  // value.
  return g.db().last_insert_rowid();
}

// One context row pointing at its two texts, with the uuid and time given.
GraphStatus add_context_row(CitationGraph& g, std::string_view uuid, std::string_view citation_uuid,
                            std::int64_t sentence_id, std::int64_t paragraph_id, std::string_view path_json,
                            std::int64_t start, std::int64_t end, std::optional<std::string_view> signal,
                            std::string_view created_at) {
  // The bind positions follow the column list of kAddContextRow, so the two must change together.
  auto st = g.statement(kAddContextRow);
  if (!st) return tl::unexpected(st.error());
  Stmt& s = **st;
  GRAPH_TRY(s.bind_text(1, uuid));
  GRAPH_TRY(s.bind_text(2, citation_uuid));
  GRAPH_TRY(s.bind_int64(3, sentence_id));
  GRAPH_TRY(s.bind_int64(4, paragraph_id));
  GRAPH_TRY(s.bind_text(5, path_json));
  GRAPH_TRY(s.bind_int64(6, start));
  GRAPH_TRY(s.bind_int64(7, end));
  // GRAPH_TRY expands to one do/while statement, which is what allows this if and its else to pair
  // up.
  if (signal) GRAPH_TRY(s.bind_text(8, *signal));
  else GRAPH_TRY(s.bind_null(8));
  GRAPH_TRY(s.bind_text(9, created_at));
  return run_to_done(s);
}

// Brings the contexts to their one-copy-per-text form: a graph that holds
// them as a table of their own has each row moved over, its texts stored
// once, and the table replaced by the view of the same name, all in one
// transaction, so an interrupted open leaves the old form whole. Taking the
// write lock first makes a second process opening the same file at once
// wait and then find the work done.
GraphStatus store_context_texts_once(CitationGraph& g) {
  sqlite::Db& db = g.db();
  // This first look is made without the write lock, so opening a graph that is already converted
  // does not have to wait for a writer.
  auto kind = schema_kind(db, "graph_citation_contexts");
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == "view") {
    GRAPH_TRY(db.exec(kContextRows));
    GRAPH_TRY(db.exec(kContextRowsIndex));
    return {};
  }
  auto tx = WriteScope::begin(g, sqlite::TxKind::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  // Asked again under the lock, since another process may have converted the graph after the first
  // look. If it is a view by now, the copying is skipped and the statements below find their
  // objects in place. On a new graph the kind is empty, and only the tables, index and view are
  // made.
  kind = schema_kind(db, "graph_citation_contexts");
  if (!kind) return tl::unexpected(kind.error());
  GRAPH_TRY(db.exec(kContextRows));
  if (*kind == "table") {
    // Reading in rowid order gives the texts their ids in the order in which they were first
    // stored.
    auto rows = db.prepare(
        "SELECT uuid, citation_uuid, sentence_text, paragraph_text, section_path_json, byte_range_start, "
        "byte_range_end, bluebook_signal, created_at FROM graph_citation_contexts ORDER BY rowid");
    if (!rows) return sql_fail(rows.error());
    for (;;) {
      auto step = rows->step();
      if (!step) return sql_fail(step.error());
      if (*step == StepResult::Done) break;
      const std::string sentence = rows->column_text(2);
      const std::string paragraph = rows->column_text(3);
      // In a graph without texts, a row with sentence A and paragraph P stores them as ids 1 and
      // 2. A second row with the same A and P finds 1 and 2 again and adds only its context row.
      auto s = context_text_id(g, sentence, context_text_digest(sentence));
      if (!s) return tl::unexpected(s.error());
      auto p = context_text_id(g, paragraph, context_text_digest(paragraph));
      if (!p) return tl::unexpected(p.error());
      const std::optional<std::string> signal =
          rows->column_is_null(7) ? std::nullopt : std::optional<std::string>(rows->column_text(7));
      // The uuid and creation time are carried over, so a moved context keeps its identity and
      // age.
      if (auto r = add_context_row(g, rows->column_text(0), rows->column_text(1), *s, *p, rows->column_text(4),
                                   rows->column_int64(5), rows->column_int64(6), signal, rows->column_text(8));
          !r)
        return r;
    }
    // SQLite refuses to drop a table that an unfinished SELECT is still reading.
    rows->reset();
    // Its index goes with it and is made again, under its name, on the rows.
    GRAPH_TRY(db.exec("DROP TABLE graph_citation_contexts"));
  }
  // From here the old table and its index are gone, or were not there, so both names are free for
  // the rows index and the view.
  GRAPH_TRY(db.exec(kContextRowsIndex));
  GRAPH_TRY(db.exec(kContextView));
  return tx->commit();
}

// The SQL must select kSourceColumns in their order, because the row is read by position. Only the
// first row is used, so a query that can match several has to settle the order itself.
GraphRes<std::optional<GraphSource>> first_source(CitationGraph& g, std::string_view sql,
                                                  const std::vector<std::string_view>& params) {
  auto st = g.db().prepare(sql);
  if (!st) return sql_fail(st.error());
  // SQLite numbers parameters from 1, so params[0] goes to ?1.
  for (std::size_t i = 0; i < params.size(); ++i) GRAPH_TRY(st->bind_text(static_cast<int>(i + 1), params[i]));
  auto step = st->step();
  if (!step) return sql_fail(step.error());
  // Finding nothing is an empty optional, not an error.
  if (*step == StepResult::Done) return std::optional<GraphSource>();
  auto src = read_graph_source_row(*st);
  if (!src) return tl::unexpected(src.error());
  return std::optional<GraphSource>(std::move(*src));
}

// The SQL must give a text name in column 0 and a count in column 1, and take the source as ?1.
// The list keeps the order of the query, and a group without rows does not appear, so a source
// with nothing to count gives an empty list.
GraphRes<Counts> counts(CitationGraph& g, std::string_view sql, std::string_view source_uuid) {
  auto st = g.db().prepare(sql);
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, source_uuid));
  Counts out;
  for (;;) {
    auto step = st->step();
    if (!step) return sql_fail(step.error());
    if (*step == StepResult::Done) break;
    auto name = text_col(*st, 0, "name");
    if (!name) return tl::unexpected(name.error());
    // COUNT(*) is not negative, so the change to an unsigned type loses nothing.
    out.emplace_back(std::move(*name), static_cast<std::uint64_t>(st->column_int64(1)));
  }
  return out;
}

// read_graph_source_row reads these by position, 0 to 5. A query using them has to name
// graph_sources as s.
constexpr std::string_view kSourceColumns =
    "s.uuid, s.kind, s.current_version_uuid, s.supersedes_uuid, s.created_at, s.updated_at";

}  // namespace

std::string CitationGraphError::message() const {
  switch (kind) {
    case Kind::Sqlite: return "SQLite error: " + detail;
    case Kind::RecordNotFound: return "not found: " + detail;
    case Kind::InvalidIdentifier: return "invalid identifier: " + detail;
    case Kind::TransactionFailed: return "transaction failed: " + detail;
    case Kind::Json: return "JSON error: " + detail;
  }
  // Reached only with a value outside the enumeration; each named kind returns above.
  return detail;
}

std::string_view stored_text(GraphSourceKind k) {
  for (const auto& t : kKinds)
    if (t.kind == k) return t.stored;
  return "unverified";
}

// The match is exact: "eu_case" gives EuCase, while "EuCase" falls through to Unverified. Unknown
// text therefore does not make the row fail, but the reader can't tell it from a stored
// "unverified".
GraphSourceKind source_kind_from_stored(std::string_view text) {
  for (const auto& t : kKinds)
    if (t.stored == text) return t.kind;
  return GraphSourceKind::Unverified;
}

std::string_view display_name(GraphSourceKind k) {
  for (const auto& t : kKinds)
    if (t.kind == k) return t.display;
  return "Unverified";
}

// Timestamps are stored as text, and some lookups sort by created_at as text. That follows time
// only while all stamps use the same offset.
std::string graph_timestamp(time::UtcTime t) {
  return time::format_rfc3339(t, time::Fraction::Auto, time::Zone::PlusZero);
}

// The first 64 bits of the digest, used to describe the content of evidence and coordinates.
// Context texts are keyed by the full digest instead, because there it decides whether two texts
// are one.
std::string short_blake3(std::string_view bytes) { return hash::blake3_hex(bytes).substr(0, 16); }

GraphRes<CitationGraph> open_citation_graph(const std::filesystem::path& path, const time::Clock& clock) {
  // SQLite takes the path as a C string, which ends at the first NUL: "a.db", a NUL and "x" would
  // open a.db, a different file from the one named.
  if (path.native().find('\0') != std::string::npos) return sql_fail("path contains a NUL byte");
  auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return sql_fail(db.error());
  // Every failure below drops `db`, which closes the connection.
  GRAPH_TRY(db->busy_timeout(5000));
  // The busy timeout is set before this because switching to WAL needs a lock that another process
  // may be holding.
  GRAPH_TRY(db->exec(kPragmas));
  GRAPH_TRY(db->exec(kFoundation));
  GRAPH_TRY(db->exec(kClassifications));
  // The graph keeps the clock's address, so the clock must outlive it. The handle has to exist
  // before the contexts are converted, since that step uses its statement cache.
  CitationGraph g(std::move(*db), &clock);
  if (auto r = store_context_texts_once(g); !r) return tl::unexpected(r.error());
  return g;
}

// Expects the six columns of kSourceColumns in that order. A kind that is text but unknown is
// accepted as Unverified, whereas a kind that is not text fails the row.
GraphRes<GraphSource> read_graph_source_row(const Stmt& row) {
  auto kind = text_col(row, 1, "kind");
  if (!kind) return tl::unexpected(kind.error());
  auto uuid = text_col(row, 0, "uuid");
  if (!uuid) return tl::unexpected(uuid.error());
  auto current = opt_text_col(row, 2, "current_version_uuid");
  if (!current) return tl::unexpected(current.error());
  auto supersedes = opt_text_col(row, 3, "supersedes_uuid");
  if (!supersedes) return tl::unexpected(supersedes.error());
  auto created = text_col(row, 4, "created_at");
  if (!created) return tl::unexpected(created.error());
  auto updated = text_col(row, 5, "updated_at");
  if (!updated) return tl::unexpected(updated.error());
  return GraphSource{std::move(*uuid), source_kind_from_stored(*kind), std::move(*current),
                     std::move(*supersedes), std::move(*created), std::move(*updated)};
}

// Expects uuid, source_uuid, kind, locator_json and content_blake3 in that order. A locator that
// is text but not valid JSON gives a Json error, while a wrong column type gives a Sqlite one.
GraphRes<GraphCoordinate> read_graph_coordinate_row(const Stmt& row) {
  auto locator_text = text_col(row, 3, "locator_json");
  if (!locator_text) return tl::unexpected(locator_text.error());
  auto locator = json::parse_sorted(*locator_text);
  if (!locator) return json_fail(locator.error().message());
  GraphCoordinate c;
  c.locator = std::move(*locator);
  auto uuid = text_col(row, 0, "uuid");
  if (!uuid) return tl::unexpected(uuid.error());
  auto source = text_col(row, 1, "source_uuid");
  if (!source) return tl::unexpected(source.error());
  auto kind = text_col(row, 2, "kind");
  if (!kind) return tl::unexpected(kind.error());
  auto digest = text_col(row, 4, "content_blake3");
  if (!digest) return tl::unexpected(digest.error());
  c.uuid = std::move(*uuid);
  c.source_uuid = std::move(*source);
  c.kind = std::move(*kind);
  c.content_blake3 = std::move(*digest);
  return c;
}

// Scheme and value together are the primary key of the identifiers, so at most one source can
// match. The same value under another scheme is a separate identifier.
GraphRes<std::optional<GraphSource>> find_source_by_identifier(CitationGraph& g, std::string_view scheme,
                                                               std::string_view value) {
  return first_source(g,
                      fmt::format("SELECT {} FROM graph_sources s JOIN graph_identifiers i ON i.source_uuid = s.uuid "
                                  "WHERE i.scheme = ?1 AND i.value = ?2 LIMIT 1",
                                  kSourceColumns),
                      {scheme, value});
}

// Opens no scope of its own: it joins the caller's transaction, or commits by itself when there is
// none. The schema has no foreign keys, so nothing checks that the subject exists.
GraphStatus insert_graph_evidence(CitationGraph& g, const NewGraphEvidence& e) {
  auto prepared = g.statement(
      "INSERT INTO graph_evidence (uuid, subject_type, subject_uuid, source_url, as_of, body_blake3, note) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!prepared) return tl::unexpected(prepared.error());
  Stmt* st = *prepared;
  GRAPH_TRY(st->bind_text(1, new_uuid(g)));
  GRAPH_TRY(st->bind_text(2, e.subject_type));
  GRAPH_TRY(st->bind_text(3, e.subject_uuid));
  GRAPH_TRY(st->bind_text(4, e.source_url));
  GRAPH_TRY(st->bind_text(5, e.as_of));
  // Only the short digest of the body is kept, so the body can't be read back from the graph.
  GRAPH_TRY(st->bind_text(6, short_blake3(e.body)));
  if (auto r = bind_opt(*st, 7, e.note); !r) return r;
  return run_to_done(*st);
}

// `kind` matters only when the identifier is new; a known source is returned as it is stored, with
// its old kind and times.
GraphRes<GraphSource> upsert_graph_source(CitationGraph& g, GraphSourceKind kind, const GraphIdentifier& identifier,
                                          const NewGraphEvidence& evidence) {
  // The lookup runs inside the transaction, which takes the write lock
  // first (IMMEDIATE): two processes recording the same new identifier at
  // once then make one source, not two of which one loses its identifier.
  auto tx = WriteScope::begin(g, sqlite::TxKind::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  auto found = find_source_by_identifier(g, identifier.scheme, identifier.value);
  if (!found) return tl::unexpected(found.error());
  GraphSource source;
  if (*found) {
    source = std::move(**found);
  } else {
    const std::string now = graph_timestamp(g.clock().now());
    source = GraphSource{new_uuid(g), kind, std::nullopt, std::nullopt, now, now};
    // ?3 fills both time columns, so a new source starts with updated_at equal to created_at.
    auto st = g.db().prepare(
        "INSERT INTO graph_sources (uuid, kind, current_version_uuid, supersedes_uuid, created_at, updated_at) "
        "VALUES (?1, ?2, NULL, NULL, ?3, ?3)");
    if (!st) return sql_fail(st.error());
    GRAPH_TRY(st->bind_text(1, source.uuid));
    GRAPH_TRY(st->bind_text(2, stored_text(kind)));
    GRAPH_TRY(st->bind_text(3, now));
    if (auto r = run_to_done(*st); !r) return tl::unexpected(r.error());
  }
  // For a source that was found, this identifier row exists already and would collide with the
  // primary key. OR IGNORE turns that into no change, so both cases can share the statement.
  auto id = g.db().prepare("INSERT OR IGNORE INTO graph_identifiers (scheme, value, source_uuid) VALUES (?1, ?2, ?3)");
  if (!id) return sql_fail(id.error());
  GRAPH_TRY(id->bind_text(1, identifier.scheme));
  GRAPH_TRY(id->bind_text(2, identifier.value));
  GRAPH_TRY(id->bind_text(3, source.uuid));
  if (auto r = run_to_done(*id); !r) return tl::unexpected(r.error());
  // Runs for known sources too, so repeated calls add one evidence row each.
  if (auto r = insert_graph_evidence(g, evidence); !r) return tl::unexpected(r.error());
  if (auto c = tx->commit(); !c) return tl::unexpected(c.error());
  return source;
}

GraphRes<std::vector<GraphCoordinate>> insert_graph_coordinates(CitationGraph& g, std::string_view source_uuid,
                                                                const std::vector<NewGraphCoordinate>& coordinates) {
  // The list is stored whole or not at all: if the third of five coordinates fails, the first two
  // are undone as well. An empty list succeeds with an empty result.
  return in_transaction(g, [&]() -> GraphRes<std::vector<GraphCoordinate>> {
    std::vector<GraphCoordinate> out;
    out.reserve(coordinates.size());
    for (const auto& c : coordinates) {
      // As with evidence, the content is reduced to its short digest and not stored.
      GraphCoordinate row{new_uuid(g), std::string(source_uuid), c.kind, c.locator, short_blake3(c.content)};
      const std::string locator_json = json::write(c.locator);
      auto st = g.db().prepare(
          "INSERT INTO graph_coordinates (uuid, source_uuid, kind, locator_json, content_blake3) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!st) return sql_fail(st.error());
      GRAPH_TRY(st->bind_text(1, row.uuid));
      GRAPH_TRY(st->bind_text(2, row.source_uuid));
      GRAPH_TRY(st->bind_text(3, row.kind));
      GRAPH_TRY(st->bind_text(4, locator_json));
      GRAPH_TRY(st->bind_text(5, row.content_blake3));
      if (auto r = run_to_done(*st); !r) return tl::unexpected(r.error());
      out.push_back(std::move(row));
    }
    return out;
  });
}

// An earlier link is overwritten. An UPDATE that matches no row is a success in SQLite, so an
// unknown citation_uuid changes nothing and gives no error, and the coordinate is not looked up
// either.
GraphStatus link_citation_to_coordinate(CitationGraph& g, std::string_view citation_uuid,
                                        std::string_view coordinate_uuid) {
  auto st = g.db().prepare("UPDATE graph_citations SET cited_coordinate_uuid = ?2 WHERE uuid = ?1");
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, citation_uuid));
  GRAPH_TRY(st->bind_text(2, coordinate_uuid));
  return run_to_done(*st);
}

// The key under which texts are shared. Callers that work out digests ahead must use this same
// function, or an equal text would be stored a second time under another key.
std::string context_text_digest(std::string_view text) { return hash::blake3_hex(text); }

// Tries the cheapest way first: ids remembered from an earlier call, then a lookup of both
// digests, and last a transaction that adds what is missing. `ids` may be null; otherwise it must
// belong to the same sentence and paragraph, because remembered ids are used without comparing
// them to the texts in `c`.
GraphRes<StoredContext> store_citation_context(CitationGraph& g, const CitationContextRef& c, StoredTextIds* ids) {
  StoredContext stored{new_uuid(g), g.clock().now()};
  // Headings are quoted and escaped one by one, so "Intro" and "Setup" give ["Intro","Setup"], and
  // an empty path gives [].
  std::string path_json = "[";
  for (std::size_t i = 0; i < c.section_path.size(); ++i) {
    if (i) path_json += ',';
    json::append_quoted(path_json, c.section_path[i]);
  }
  path_json += ']';
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed 64-bit, and a larger offset would turn negative in the cast below.
  // It ends the process instead of returning an error.
  if (c.byte_range_start > kMax || c.byte_range_end > kMax) {
    std::fputs("byte offset fits in i64 for any realistic document\n", stderr);
    std::abort();
  }
  // These hold the digests computed here. The keys below are views that may point into them, so
  // the strings have to live as long as the keys.
  std::string sentence_digest, paragraph_digest;
  const std::string_view sentence_key =
      c.sentence_blake3.empty() ? (sentence_digest = context_text_digest(c.sentence_text)) : c.sentence_blake3;
  const std::string_view paragraph_key =
      c.paragraph_blake3.empty() ? (paragraph_digest = context_text_digest(c.paragraph_text)) : c.paragraph_blake3;
  const std::string created_at = graph_timestamp(stored.created_at);
  // The three ways of storing share this row writer and differ only in where the two ids come
  // from.
  auto row = [&](std::int64_t sentence, std::int64_t paragraph) {
    return add_context_row(g, stored.uuid, c.citation_uuid, sentence, paragraph, path_json,
                           static_cast<std::int64_t>(c.byte_range_start), static_cast<std::int64_t>(c.byte_range_end),
                           c.bluebook_signal, created_at);
  };
  // Texts stored already (the usual case when many citations share them):
  // the row is the one write.
  if (ids != nullptr && ids->rollbacks == g.rollbacks()) {
    // Equal counters mean that no rollback has happened since the ids were learnt, so none can
    // have removed their text rows. Ids learnt at count 3 are passed over once the count is 4, and
    // the digests are looked up again.
    auto r = one_statement_write(g, [&]() -> GraphStatus { return row(ids->sentence, ids->paragraph); });
    if (!r) return tl::unexpected(r.error());
    return stored;
  }
  // The counter is saved with the ids, which is what the check above compares on the next call.
  auto learnt = [&](std::int64_t sentence, std::int64_t paragraph) {
    if (ids != nullptr) *ids = {sentence, paragraph, g.rollbacks()};
  };
  // Both lookups run before any scope is opened, so a citation whose texts are known avoids the
  // cost of a savepoint.
  auto known_sentence = find_context_text(g, sentence_key);
  if (!known_sentence) return tl::unexpected(known_sentence.error());
  auto known_paragraph = find_context_text(g, paragraph_key);
  if (!known_paragraph) return tl::unexpected(known_paragraph.error());
  if (*known_sentence && *known_paragraph) {
    auto r = one_statement_write(g, [&]() -> GraphStatus { return row(**known_sentence, **known_paragraph); });
    if (!r) return tl::unexpected(r.error());
    learnt(**known_sentence, **known_paragraph);
    return stored;
  }
  std::int64_t sentence_id = 0, paragraph_id = 0;
  // Up to three inserts, two texts and the row, must stand or fall together, so this case does
  // need a scope.
  auto done = in_transaction(g, [&]() -> GraphRes<StoredContext> {
    // The lookup is repeated for each text, because one of them may be known, and because both may
    // be the same: for a paragraph of one sentence the second call finds the text that the first
    // has just added, and the row gets the same id twice.
    auto sentence = context_text_id(g, c.sentence_text, sentence_key);
    if (!sentence) return tl::unexpected(sentence.error());
    auto paragraph = context_text_id(g, c.paragraph_text, paragraph_key);
    if (!paragraph) return tl::unexpected(paragraph.error());
    if (auto r = row(*sentence, *paragraph); !r) return tl::unexpected(r.error());
    // Copied out so that they can be remembered after the commit. If an outer transaction is
    // rolled back later, the counter moves and the remembered ids are no longer used.
    sentence_id = *sentence;
    paragraph_id = *paragraph;
    return stored;
  });
  // Learnt once the scope holding the new texts is kept.
  if (done) learnt(sentence_id, paragraph_id);
  return done;
}

// For callers with a single context at hand: with no digests and no remembered ids given, both
// digests are computed and looked up on each call.
GraphRes<GraphCitationContext> insert_citation_context(CitationGraph& g, const NewGraphCitationContext& c) {
  const std::optional<std::string_view> signal =
      c.bluebook_signal ? std::optional<std::string_view>(*c.bluebook_signal) : std::nullopt;
  // The two empty values at the end are the digests, which tells store_citation_context to compute
  // them. The reference only borrows from `c`, which outlives the call.
  auto stored = store_citation_context(g, {c.citation_uuid, c.sentence_text, c.paragraph_text, c.section_path,
                                           c.byte_range_start, c.byte_range_end, signal, {}, {}});
  if (!stored) return tl::unexpected(stored.error());
  return GraphCitationContext{std::move(stored->uuid), c.citation_uuid,    c.sentence_text,    c.paragraph_text,
                              c.section_path,          c.byte_range_start, c.byte_range_end,   c.bluebook_signal,
                              stored->created_at};
}

GraphRes<GraphClassification> insert_citation_classification(CitationGraph& g, const NewGraphClassification& c) {
  // The id and time are taken once, so the stored row and the returned record carry the same ones.
  const std::string uuid = new_uuid(g);
  const time::UtcTime now = g.clock().now();
  return one_statement_write(g, [&]() -> GraphRes<GraphClassification> {
    auto prepared = g.statement(
        "INSERT INTO graph_classifications (uuid, citation_uuid, function, confidence, tier, rationale, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!prepared) return tl::unexpected(prepared.error());
    Stmt* st = *prepared;
    GRAPH_TRY(st->bind_text(1, uuid));
    GRAPH_TRY(st->bind_text(2, c.citation_uuid));
    GRAPH_TRY(st->bind_text(3, c.function));
    GRAPH_TRY(st->bind_double(4, static_cast<double>(c.confidence)));
    GRAPH_TRY(st->bind_text(5, c.tier));
    if (auto r = bind_opt(*st, 6, c.rationale); !r) return tl::unexpected(r.error());
    GRAPH_TRY(st->bind_text(7, graph_timestamp(now)));
    if (auto r = run_to_done(*st); !r) return tl::unexpected(r.error());
    return GraphClassification{uuid, c.citation_uuid, c.function, c.tier, c.rationale, c.confidence, now};
  });
}

// The record is filled first and the statement bound from it, so the caller gets back exactly the
// id and time that were stored. Like the evidence insert, it opens no scope.
GraphRes<GraphCitation> insert_graph_citation(CitationGraph& g, const NewGraphCitation& c) {
  GraphCitation row{new_uuid(g),
                    c.citing_doc_blake3,
                    c.source_file,
                    c.line,
                    c.macro_name,
                    c.cited_source_uuid,
                    c.cited_coordinate_uuid,
                    c.cited_version_uuid,
                    graph_timestamp(g.clock().now())};
  auto prepared = g.statement(
      "INSERT INTO graph_citations (uuid, citing_doc_blake3, source_file, line, macro_name, cited_source_uuid, "
      "cited_coordinate_uuid, cited_version_uuid, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!prepared) return tl::unexpected(prepared.error());
  Stmt* st = *prepared;
  GRAPH_TRY(st->bind_text(1, row.uuid));
  GRAPH_TRY(st->bind_text(2, row.citing_doc_blake3));
  GRAPH_TRY(st->bind_text(3, row.source_file));
  GRAPH_TRY(st->bind_int64(4, row.line));
  GRAPH_TRY(st->bind_text(5, row.macro_name));
  GRAPH_TRY(st->bind_text(6, row.cited_source_uuid));
  if (auto r = bind_opt(*st, 7, row.cited_coordinate_uuid); !r) return tl::unexpected(r.error());
  if (auto r = bind_opt(*st, 8, row.cited_version_uuid); !r) return tl::unexpected(r.error());
  GRAPH_TRY(st->bind_text(9, row.created_at));
  if (auto r = run_to_done(*st); !r) return tl::unexpected(r.error());
  return row;
}

// A citation and its evidence are recorded together or not at all, whether or not the caller has a
// transaction open.
GraphRes<GraphCitation> register_graph_citation(CitationGraph& g, const NewGraphCitation& c, const NewGraphEvidence& e) {
  auto both = [&]() -> GraphRes<GraphCitation> {
    auto row = insert_graph_citation(g, c);
    if (!row) return row;
    if (auto r = insert_graph_evidence(g, e); !r) return tl::unexpected(r.error());
    return row;
  };
  // On its own, the pair gets a transaction. Inside the caller's, it runs without a savepoint, and
  // a failed second insert is made good by deleting the first row.
  if (!g.db().in_transaction()) return in_transaction(g, both);
  auto row = insert_graph_citation(g, c);
  if (!row) return row;
  // Must be read before the evidence goes in, because that insert changes the last rowid.
  const std::int64_t rowid = g.db().last_insert_rowid();
  auto evidence = insert_graph_evidence(g, e);
  if (evidence) return row;
  // SQLite may have rolled the whole transaction back itself, the row with it.
  if (!g.db().in_transaction()) return tl::unexpected(evidence.error());
  auto undo = [&]() -> GraphStatus {
    auto st = g.statement("DELETE FROM graph_citations WHERE rowid = ?1");
    if (!st) return tl::unexpected(st.error());
    GRAPH_TRY((*st)->bind_int64(1, rowid));
    return run_to_done(**st);
  };
  // With the row still there, the caller could commit a citation without evidence. Rolling back
  // the whole transaction is the way left to prevent that, and it also loses the caller's earlier
  // writes in it, which is why the message says so.
  if (auto u = undo(); !u) {
    (void)g.db().exec("ROLLBACK");
    return sql_fail(fmt::format("{}; taking its citation row out failed too ({}), so the transaction it joined was "
                                "rolled back",
                                evidence.error().detail, u.error().detail));
  }
  // The citation row is gone again and the caller's transaction is still open, so the caller may
  // carry on after this error.
  return tl::unexpected(evidence.error());
}

GraphRes<std::vector<GraphCitation>> find_citations_for_source(CitationGraph& g, std::string_view source_uuid) {
  // There is no ORDER BY, so callers can't rely on the order of the citations.
  auto st = g.db().prepare(
      "SELECT uuid, citing_doc_blake3, source_file, line, macro_name, cited_source_uuid, cited_coordinate_uuid, "
      "cited_version_uuid, created_at FROM graph_citations WHERE cited_source_uuid = ?1");
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, source_uuid));
  std::vector<GraphCitation> out;
  for (;;) {
    auto step = st->step();
    if (!step) return sql_fail(step.error());
    if (*step == StepResult::Done) break;
    GraphCitation c;
    std::array<std::string*, 6> texts = {&c.uuid, &c.citing_doc_blake3, &c.source_file,
                                         &c.macro_name, &c.cited_source_uuid, &c.created_at};
    // Paired by position with `texts`: its fourth entry, macro_name, is read from column 4,
    // because column 3 is the integer line. Columns 6 and 7 may be NULL and are read separately
    // below.
    constexpr std::array<int, 6> cols = {0, 1, 2, 4, 5, 8};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      auto t = text_col(*st, cols[i], st->column_name(cols[i]));
      if (!t) return tl::unexpected(t.error());
      *texts[i] = std::move(*t);
    }
    // Checked because SQLite would otherwise convert quietly, reading the text "12a" as 12.
    if (st->column_type(3) != ColumnType::Integer) return sql_fail("column 3 (line) is not INTEGER");
    c.line = st->column_int64(3);
    auto coord = opt_text_col(*st, 6, "cited_coordinate_uuid");
    if (!coord) return tl::unexpected(coord.error());
    auto version = opt_text_col(*st, 7, "cited_version_uuid");
    if (!version) return tl::unexpected(version.error());
    c.cited_coordinate_uuid = std::move(*coord);
    c.cited_version_uuid = std::move(*version);
    out.push_back(std::move(c));
  }
  return out;
}

// Without a scheme, one value may belong to several sources. The oldest is taken, with the uuid to
// settle equal times, so the same graph gives the same answer each time.
GraphRes<std::optional<GraphSource>> find_source_by_exact_identifier_value(CitationGraph& g, std::string_view value) {
  return first_source(g,
                      fmt::format("SELECT {} FROM graph_sources s JOIN graph_identifiers i ON i.source_uuid = s.uuid "
                                  "WHERE i.value = ?1 ORDER BY s.created_at ASC, s.uuid ASC LIMIT 1",
                                  kSourceColumns),
                      {value});
}

// "2101.0" finds a source with the identifier "2101.00001", and the oldest match wins as in the
// exact lookup. An empty value matches every identifier, because instr finds an empty string at
// position 1. The test can't narrow its search by an index.
GraphRes<std::optional<GraphSource>> find_source_by_identifier_substring(CitationGraph& g, std::string_view value) {
  // instr, not LIKE: a '%' or '_' the user typed is a character to find,
  // not a wildcard, and the comparison keeps case as the identifiers do.
  return first_source(g,
                      fmt::format("SELECT {} FROM graph_sources s JOIN graph_identifiers i ON i.source_uuid = s.uuid "
                                  "WHERE instr(i.value, ?1) > 0 ORDER BY s.created_at ASC, s.uuid ASC LIMIT 1",
                                  kSourceColumns),
                      {value});
}

// Sorting by scheme and then value makes the list the same on each call. A source that is unknown
// or has no identifiers gives an empty list.
GraphRes<std::vector<GraphIdentifier>> list_source_identifiers(CitationGraph& g, std::string_view source_uuid) {
  auto st = g.db().prepare(
      "SELECT scheme, value FROM graph_identifiers WHERE source_uuid = ?1 ORDER BY scheme ASC, value ASC");
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, source_uuid));
  std::vector<GraphIdentifier> out;
  for (;;) {
    auto step = st->step();
    if (!step) return sql_fail(step.error());
    if (*step == StepResult::Done) break;
    auto scheme = text_col(*st, 0, "scheme");
    if (!scheme) return tl::unexpected(scheme.error());
    auto value = text_col(*st, 1, "value");
    if (!value) return tl::unexpected(value.error());
    out.push_back({std::move(*scheme), std::move(*value)});
  }
  return out;
}

GraphRes<Counts> count_coordinates_by_kind(CitationGraph& g, std::string_view source_uuid) {
  return counts(g,
                "SELECT kind, COUNT(*) FROM graph_coordinates WHERE source_uuid = ?1 GROUP BY kind ORDER BY kind ASC",
                source_uuid);
}

// A document is told apart by its digest, so one that cites the source three times counts once,
// and an edited document with a new digest counts as another.
GraphRes<std::uint64_t> count_citing_documents(CitationGraph& g, std::string_view source_uuid) {
  auto st = g.db().prepare("SELECT COUNT(DISTINCT citing_doc_blake3) FROM graph_citations WHERE cited_source_uuid = ?1");
  if (!st) return sql_fail(st.error());
  GRAPH_TRY(st->bind_text(1, source_uuid));
  auto step = st->step();
  if (!step) return sql_fail(step.error());
  // COUNT without GROUP BY yields one row even when nothing matches, so an uncited source normally
  // takes the return below with 0.
  if (*step == StepResult::Done) return std::uint64_t{0};
  return static_cast<std::uint64_t>(st->column_int64(0));
}

// Counts classifications, not citations: a citation classified twice adds two. The inner join
// leaves out a classification whose citation row is not in the graph.
GraphRes<Counts> count_functions_for_source(CitationGraph& g, std::string_view source_uuid) {
  return counts(g,
                "SELECT c.function, COUNT(*) FROM graph_classifications c JOIN graph_citations t "
                "ON t.uuid = c.citation_uuid WHERE t.cited_source_uuid = ?1 GROUP BY c.function ORDER BY c.function ASC",
                source_uuid);
}

}  // namespace tamrow::graph
