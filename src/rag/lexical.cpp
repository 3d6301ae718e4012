#include "rag/lexical.hpp"
#include "base/files.hpp"
#include "rag/sql.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

namespace tamrow::rag {

using detail::kept_statement;
using detail::Rewind;
using detail::sql;

namespace {

constexpr const char* kCreate =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS lexical_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS units_fts USING fts5("
    " text, corpus UNINDEXED, project UNINDEXED, kind UNINDEXED, tokenize = 'unicode61');"
    "INSERT OR IGNORE INTO lexical_meta (key, value) VALUES ('schema', '{}');"
    "COMMIT;";

// Files of our own that may sit in the directory.
bool is_own_file(const std::string& name) {
  const std::string db = kLexicalDbFile;
  return name == kLexicalLockFile || name == db || name == db + "-journal" || name == db + "-wal" || name == db + "-shm";
}

// A directory without our database may hold only our own files: anything
// else is another program's index, which must not be mixed with ours.
Status check_no_foreign_files(const fs::Path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_own_file(name)) {
      return failf("full-text directory {} holds {} but no index of this program; remove the directory to rebuild it",
                   dir.string(), name);
    }
  }
  if (ec) return fail_errno(ec.value(), fmt::format("list {}", dir.string()));
  return {};
}

// Creates the schema in a database that holds no table yet (a new file, or
// one whose creation was interrupted). Two processes may race here; the
// statements only create what is missing.
Status create_schema_if_empty(sqlite::Db& db) {
  auto st = sql(db.prepare("SELECT COUNT(*) FROM sqlite_master"));
  if (!st) return tl::unexpected(st.error());
  auto step = sql(st->step());
  if (!step) return tl::unexpected(step.error());
  if (*step == sqlite::StepResult::Row && st->column_int64(0) > 0) return {};
  return sql(db.exec(fmt::format(kCreate, kLexicalSchema)));
}

Status check_schema(sqlite::Db& db, const fs::Path& dir) {
  std::string found = "none";
  auto st = db.prepare("SELECT value FROM lexical_meta WHERE key = 'schema'");
  if (st) {
    auto step = sql(st->step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Row) found = st->column_text(0);
  }
  if (found == kLexicalSchema) return {};
  return failf("full-text index {} was built with schema \"{}\", this program needs \"{}\"; remove the directory "
               "to rebuild it",
               dir.string(), found, kLexicalSchema);
}

Status turn_off_automerge(sqlite::Db& db) {
  auto st = sql(db.prepare("SELECT v FROM units_fts_config WHERE k = 'automerge'"));
  if (!st) return tl::unexpected(st.error());
  auto row = sql(st->step());
  if (!row) return tl::unexpected(row.error());
  if (*row == sqlite::StepResult::Row && st->column_type(0) == sqlite::ColumnType::Integer && st->column_int64(0) == 0)
    return {};
  return sql(db.exec("INSERT INTO units_fts (units_fts, rank) VALUES ('automerge', 0);"));
}

// The writer, created on first need: the cross-process lock first, then the
// connection. A failure leaves the slot empty so the next write tries again.
Res<LexicalWriter*> obtain_writer(LexicalIndex& index) {
  if (index.writer) return &*index.writer;
  if (index.access != LexicalAccess::ReadWrite) {
    return failf("full-text index {} was opened read-only", index.dir.string());
  }
  const fs::Path lock_path = index.dir / kLexicalLockFile;
  auto attempt = fs::try_lock_exclusive(lock_path);
  if (!attempt) return tl::unexpected(attempt.error());
  if (!*attempt) {
    return failf("full-text index {} is being written by another process (lock {} is held)", index.dir.string(),
                 lock_path.string());
  }
  auto db = sql(sqlite::Db::open(index.dir / kLexicalDbFile, sqlite::OpenMode::ReadWrite));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  // A page cache of 16 MB: each document's content and size rows land on
  // pages all over the file (its rowid is the unit's digest), which a small
  // cache read back from the system's cache at each write (see
  // open_registry). A batch larger than the cache spills its pages into the
  // log before its commit, still one transaction. Commits are flushed to
  // disk by checkpoints only, which the index's saves run
  // (checkpoint_lexical); in between the log copier copies the log back on
  // a thread of its own.
  if (auto st = sql(db->exec("PRAGMA cache_size = -16384; PRAGMA synchronous = NORMAL;")); !st)
    return tl::unexpected(st.error());
  // The module's own merging works in bursts: every 64 leaf pages written,
  // 64 pages a level of merging inside one commit, tens of milliseconds on
  // a large index. commit_lexical merges a little at every commit instead.
  // The setting is stored in the index, and every writer merges so.
  if (auto st = turn_off_automerge(*db); !st) return tl::unexpected(st.error());
  index.writer = LexicalWriter{std::move(*db), std::move(**attempt), nullptr, std::nullopt, std::nullopt, std::nullopt, 0};
  index.writer->log_copier = sqlite::LogCopier::attach(index.writer->db);
  return &*index.writer;
}

Res<LexicalWriter*> writer_in_transaction(LexicalIndex& index) {
  auto w = obtain_writer(index);
  if (!w) return w;
  LexicalWriter& writer = **w;
  if (!writer.db.in_transaction()) {
    if (writer.log_copier) writer.log_copier->begin_write();
    if (auto st = sql(writer.db.exec("BEGIN IMMEDIATE;")); !st) {
      if (writer.log_copier) writer.log_copier->end_write();
      return tl::unexpected(st.error());
    }
    writer.changes_pending = 0;
  }
  return w;
}

Status delete_document(LexicalWriter& w, std::uint64_t id) {
  auto st = kept_statement(w.db, w.delete_document, "DELETE FROM units_fts WHERE rowid = ?1");
  if (!st) return tl::unexpected(st.error());
  Rewind rewind{**st};
  if (auto b = sql((*st)->bind_int64(1, to_sql_id(id))); !b) return b;
  if (auto step = sql((*st)->step()); !step) return tl::unexpected(step.error());
  ++w.changes_pending;
  return {};
}

}  // namespace

Res<std::unique_ptr<LexicalIndex>> open_lexical_index(const fs::Path& dir, LexicalAccess access) {
  if (auto st = fs::create_private_dirs(dir); !st) return tl::unexpected(st.error());
  if (!fs::link_exists(dir / kLexicalDbFile)) {
    if (auto st = check_no_foreign_files(dir); !st) return tl::unexpected(st.error());
  }
  // Read-write even for reading: after a writer died mid-commit, the first
  // connection must be able to roll its journal back.
  auto db = sql(sqlite::Db::open(dir / kLexicalDbFile, sqlite::OpenMode::ReadWriteCreate));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  if (auto st = create_schema_if_empty(*db); !st) return tl::unexpected(st.error());
  if (auto st = check_schema(*db, dir); !st) return tl::unexpected(st.error());
  // A write-ahead log lets searches read beside a commit and lets a commit
  // skip the journal's flushes. The mode stays with the file; an index that
  // only reads leaves it as it finds it.
  if (access == LexicalAccess::ReadWrite) {
    if (auto st = sql(db->exec("PRAGMA journal_mode=WAL;")); !st) return tl::unexpected(st.error());
  }
  return std::make_unique<LexicalIndex>(dir, access, std::move(*db));
}

Status index_lexical_unit(LexicalIndex& index, std::uint64_t id, const UnitDraft& unit) {
  std::lock_guard lock(index.writer_mutex);
  auto w = writer_in_transaction(index);
  if (!w) return tl::unexpected(w.error());
  LexicalWriter& writer = **w;
  if (auto st = delete_document(writer, id); !st) return st;
  auto st = kept_statement(writer.db, writer.insert_document,
                             "INSERT INTO units_fts (rowid, text, corpus, project, kind) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return tl::unexpected(st.error());
  sqlite::Stmt& insert = **st;
  Rewind rewind{insert};
  const Status binds[] = {
      sql(insert.bind_int64(1, to_sql_id(id))),
      sql(insert.bind_text(2, unit.text)),
      sql(insert.bind_text(3, corpus_name(unit.corpus))),
      sql(insert.bind_text(4, unit.project.value_or(""))),
      sql(insert.bind_text(5, unit.kind)),
  };
  for (const Status& b : binds) {
    if (!b) return b;
  }
  if (auto step = sql(insert.step()); !step) return tl::unexpected(step.error());
  return {};
}

Status delete_lexical_unit(LexicalIndex& index, std::uint64_t id) {
  std::lock_guard lock(index.writer_mutex);
  auto w = writer_in_transaction(index);
  if (!w) return tl::unexpected(w.error());
  return delete_document(**w, id);
}

Res<std::vector<std::uint64_t>> lexical_unit_ids(LexicalIndex& index) {
  // A connection of its own, closed on return: a full scan through the
  // searches' connection would leave the full-text module's cached read
  // handles open there, and a later checkpoint would find the table locked.
  auto db = sql(sqlite::Db::open(index.dir / kLexicalDbFile, sqlite::OpenMode::ReadOnly));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  return detail::select_unit_id_column(*db, "SELECT rowid FROM units_fts ORDER BY rowid");
}

Status commit_lexical(LexicalIndex& index) {
  std::lock_guard lock(index.writer_mutex);
  auto w = obtain_writer(index);
  if (!w) return tl::unexpected(w.error());
  LexicalWriter& writer = **w;
  sqlite::Db& db = writer.db;
  if (!db.in_transaction()) return {};
  // The transaction is over when this returns, whichever way.
  struct EndWrite {
    sqlite::LogCopier* copier;
    ~EndWrite() {
      if (copier) copier->end_write();
    }
  } end_write{writer.log_copier.get()};
  auto fail = [&](Status st) {
    // SQLite may have rolled back already (a full disk does); whatever is
    // still open goes too, so no later commit carries half of this one.
    (void)db.rollback_if_open();  // the commit's error is the one to report
    return st;
  };
  if (writer.changes_pending > 0) {
    // Merge work in proportion to what the commit changed, so a large
    // batch keeps the segments as few as the module's own rule would.
    const std::uint64_t pages = kMergePagesPerCommit + writer.changes_pending / 2;
    auto st = kept_statement(writer.db, writer.merge_step, "INSERT INTO units_fts (units_fts, rank) VALUES ('merge', ?1)");
    if (!st) return fail(tl::unexpected(st.error()));
    Rewind rewind{**st};
    if (auto b = sql((*st)->bind_int64(1, static_cast<std::int64_t>(std::min<std::uint64_t>(pages, INT32_MAX)))); !b)
      return fail(b);
    if (auto step = sql((*st)->step()); !step) return fail(tl::unexpected(step.error()));
  }
  if (auto st = sql(db.exec("COMMIT;")); !st) return fail(st);
  writer.changes_pending = 0;
  return {};
}

Status rollback_lexical(LexicalIndex& index) {
  std::lock_guard lock(index.writer_mutex);
  if (!index.writer) return {};
  auto rolled = sql(index.writer->db.rollback_if_open());
  index.writer->changes_pending = 0;
  if (index.writer->log_copier) index.writer->log_copier->end_write();
  return rolled;
}

Status checkpoint_lexical(LexicalIndex& index) {
  {
    std::lock_guard lock(index.writer_mutex);
    if (!index.writer) return {};
  }
  auto db = sql(sqlite::Db::open(index.dir / kLexicalDbFile, sqlite::OpenMode::ReadWrite));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return st;
  // Passive: the writer's connection goes on committing to the log while
  // the committed pages are copied; the log is flushed first.
  return sql(db->exec("PRAGMA wal_checkpoint(PASSIVE);"));
}

Res<std::vector<LexicalHit>> search_lexical(LexicalIndex& index, std::string_view query, std::size_t limit,
                                            const LexicalFilter& filter) {
  const std::string match = match_expression(query);
  std::vector<LexicalHit> hits;
  if (match.empty() || limit == 0) return hits;
  std::string text = "SELECT rowid, bm25(units_fts) AS rank_score FROM units_fts WHERE units_fts MATCH ?";
  std::vector<std::string> params{match};
  if (filter.corpus) {
    text += " AND corpus = ?";
    params.emplace_back(corpus_name(*filter.corpus));
  }
  if (filter.project) {
    text += " AND project = ?";
    params.push_back(*filter.project);
  }
  if (filter.kind) {
    text += " AND kind = ?";
    params.push_back(*filter.kind);
  }
  text += " ORDER BY rank_score, rowid LIMIT ?";

  std::lock_guard lock(index.reader_mutex);
  auto st = sql(index.reader.prepare(text));
  if (!st) return tl::unexpected(st.error());
  int at = 1;
  for (const std::string& p : params) {
    if (auto b = sql(st->bind_text(at++, p)); !b) return tl::unexpected(b.error());
  }
  if (auto b = sql(st->bind_int64(at, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)))); !b) {
    return tl::unexpected(b.error());
  }
  for (;;) {
    auto step = sql(st->step());
    if (!step) return tl::unexpected(step.error().context(fmt::format("search for {}", match)));
    if (*step == sqlite::StepResult::Done) break;
    // FTS5's bm25() is negative, more negative for better matches.
    hits.push_back({from_sql_id(st->column_int64(0)), static_cast<float>(-st->column_double(1))});
  }
  return hits;
}

// ---- query text to MATCH expression ----------------------------------------

namespace {

struct QueryItem {
  enum class Kind { Term, Operator };
  Kind kind;
  std::string text;  // the term's MATCH form, or the operator, or the word it came from
  std::string word;  // for an operator: its own word as a term, when it is out of place
};

bool has_token_char(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded d = text::decode_next(s, pos);
    if (!d.valid || text::is_alphanumeric(d.cp)) return true;
    pos += std::max<std::size_t>(1, d.length);
  }
  return false;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool is_separator(const text::Decoded& d) { return d.valid && text::is_white_space(d.cp); }

}  // namespace

std::string match_expression(std::string_view query) {
  std::vector<QueryItem> items;
  auto add_word = [&](std::string_view word) {
    if (word == "AND" || word == "OR" || word == "NOT") {
      items.push_back({QueryItem::Kind::Operator, std::string(word), quoted(word)});
      return;
    }
    std::size_t stars = 0;
    while (stars < word.size() && word[word.size() - 1 - stars] == '*') ++stars;
    const std::string_view stem = word.substr(0, word.size() - stars);
    if (!has_token_char(stem)) return;
    items.push_back({QueryItem::Kind::Term, quoted(stem) + (stars > 0 ? "*" : ""), {}});
  };

  std::size_t pos = 0;
  while (pos < query.size()) {
    const text::Decoded d = text::decode_next(query, pos);
    const std::size_t len = std::max<std::size_t>(1, d.length);
    if (is_separator(d) || query[pos] == '(' || query[pos] == ')') {
      pos += len;
      continue;
    }
    if (query[pos] == '"') {
      const std::size_t close = query.find('"', pos + 1);
      if (close != std::string_view::npos) {
        const std::string_view phrase = query.substr(pos + 1, close - pos - 1);
        if (has_token_char(phrase)) items.push_back({QueryItem::Kind::Term, quoted(phrase), {}});
        pos = close + 1;
        continue;
      }
      pos += 1;  // an unbalanced quote: the rest is read as plain words
      continue;
    }
    std::size_t end = pos;
    while (end < query.size()) {
      const text::Decoded e = text::decode_next(query, end);
      if (is_separator(e) || query[end] == '"' || query[end] == '(' || query[end] == ')') break;
      end += std::max<std::size_t>(1, e.length);
    }
    add_word(query.substr(pos, end - pos));
    pos = end;
  }

  // An operator joins the terms on either side; anywhere else it is a word.
  std::string out;
  std::optional<std::string> pending;
  auto append_term = [&](const std::string& term) {
    if (!out.empty()) {
      out += ' ';
      out += pending.value_or("AND");
      out += ' ';
    }
    pending.reset();
    out += term;
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const QueryItem& item = items[i];
    if (item.kind == QueryItem::Kind::Term) {
      append_term(item.text);
      continue;
    }
    // "a AND NOT b" reads as "a NOT b".
    if (item.text == "AND" && !out.empty() && !pending && i + 2 < items.size() && items[i + 1].text == "NOT" &&
        items[i + 1].kind == QueryItem::Kind::Operator && items[i + 2].kind == QueryItem::Kind::Term) {
      continue;
    }
    const bool between = !out.empty() && !pending && i + 1 < items.size() &&
                         items[i + 1].kind == QueryItem::Kind::Term;
    if (between) {
      pending = item.text;
    } else {
      append_term(item.word);
    }
  }
  return out;
}

}  // namespace tamrow::rag
