#include "rag/registry.hpp"
#include "rag/sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tamrow::rag {

using detail::kept_statement;
using detail::Rewind;
using detail::sql;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS units ("
    " id INTEGER PRIMARY KEY,"
    " corpus TEXT NOT NULL,"
    " project TEXT,"
    " kind TEXT NOT NULL,"
    " native_id TEXT NOT NULL,"
    " ord INTEGER NOT NULL,"
    " content_sha TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " model_dim INTEGER NOT NULL,"
    " model_ver INTEGER NOT NULL,"
    " excerpt TEXT NOT NULL,"
    " rerank_text TEXT,"
    " updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
    "CREATE INDEX IF NOT EXISTS units_project ON units(project);"
    "CREATE INDEX IF NOT EXISTS units_kind ON units(kind);"
    "CREATE INDEX IF NOT EXISTS units_native ON units(native_id);"
    // Answers every look-up by corpus (its first column), the counts per
    // corpus, and every query's model check, which finds a row of another
    // model without reading the whole table. Each index costs a page
    // written at a place of its own by every new unit (ids are digests), so
    // an index on the corpus alone, and one on the model alone, which
    // served the same look-ups, are gone, also from registries made before.
    "CREATE INDEX IF NOT EXISTS units_corpus_model ON units(corpus, model);"
    "DROP INDEX IF EXISTS units_corpus;"
    "DROP INDEX IF EXISTS units_model;";

Status bind_opt_text(sqlite::Stmt& st, int index, const std::optional<std::string>& v) {
  if (v) return sql(st.bind_text(index, *v));
  return sql(st.bind_null(index));
}

std::uint32_t to_u32_or_zero(std::int64_t v) {
  return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

bool is_text_or_null(const sqlite::Stmt& st, int col) {
  const auto t = st.column_type(col);
  return t == sqlite::ColumnType::Text || t == sqlite::ColumnType::Null;
}

Status refuse_read_only(const Registry& reg) {
  if (reg.read_only) return fail("the unit registry was opened read-only");
  return {};
}

// Runs `read` on the connection reads use, under its mutex: the reader
// when the registry has one, else its one connection.
template <class Read>
auto reading(Registry& reg, Read read) {
  if (reg.reader) {
    std::lock_guard lock(reg.reader_mutex);
    return read(*reg.reader);
  }
  std::lock_guard lock(reg.mutex);
  return read(reg.db);
}

// The reader beside a write-ahead log; nothing (reads on the writer's
// connection) in any other journal mode, where a read would wait for a
// commit, or when it cannot be opened.
std::optional<sqlite::Db> open_reader(sqlite::Db& writer, const fs::Path& file) {
  auto mode = writer.prepare("PRAGMA journal_mode");
  if (!mode) return std::nullopt;
  auto row = mode->step();
  if (!row || *row != sqlite::StepResult::Row || mode->column_text(0) != "wal") return std::nullopt;
  auto db = sqlite::Db::open(file, sqlite::OpenMode::ReadWrite);
  if (!db || !db->busy_timeout(5000) || !db->exec("PRAGMA query_only = 1; PRAGMA cache_size = -16384;"))
    return std::nullopt;
  return std::move(*db);
}

}  // namespace

Res<std::unique_ptr<Registry>> open_registry(const fs::Path& dir) {
  auto db = sql(sqlite::Db::open(dir / kRegistryFile, sqlite::OpenMode::ReadWriteCreate));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  // Write-ahead log with syncs at checkpoints only: a commit costs no flush
  // to disk. A power cut may take back the last commits, never part of one;
  // what it takes back is written again at the next start, which brings the
  // index in step with the graphs, and each save of the index checkpoints
  // the log (checkpoint_registry), so nothing behind saved vectors is lost.
  // Between saves the log copier copies the log back on a thread of its
  // own once it passes a few MB, so no commit waits for a copy.
  // Unit ids are digests, so each new row and its four index entries land
  // on pages all over the file: a page cache of 16 MB keeps them for a
  // registry of tens of thousands of units, where 2 MB read most back from
  // the system's cache at each write. (SQLite's own cache walked itself
  // whole at most commits after a split, which made a large one cost more
  // than it saved; the process's page cache layer drops pages by number.)
  if (auto st = sql(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size = -16384;"));
      !st)
    return tl::unexpected(st.error());
  if (auto st = sql(db->exec(kSchema)); !st) return tl::unexpected(st.error());
  auto probe = sql(db->prepare("SELECT 1 FROM pragma_table_info('units') WHERE name = 'rerank_text'"));
  if (!probe) return tl::unexpected(probe.error());
  auto step = sql(probe->step());
  if (!step) return tl::unexpected(step.error());
  if (*step == sqlite::StepResult::Done) {
    if (auto st = sql(db->exec("ALTER TABLE units ADD COLUMN rerank_text TEXT;")); !st) {
      return tl::unexpected(st.error());
    }
  }
  auto reg = std::make_unique<Registry>(std::move(*db));
  reg->file = dir / kRegistryFile;
  reg->log_copier = sqlite::LogCopier::attach(reg->db);
  reg->reader = open_reader(reg->db, reg->file);
  return reg;
}

namespace {

std::optional<std::string> first_model_of(sqlite::Db& db) {
  auto st = db.prepare("SELECT model FROM units LIMIT 1");
  if (!st) return std::nullopt;
  auto step = st->step();
  if (!step || *step == sqlite::StepResult::Done || st->column_type(0) != sqlite::ColumnType::Text) return std::nullopt;
  return st->column_text(0);
}

// One pass over the corpus index, which holds every row's corpus, so no
// row of the table is read.
Res<CorpusStats> corpus_stats_of(sqlite::Db& db) {
  CorpusStats stats;
  for (Corpus c : kAllCorpora) stats.per_corpus.emplace_back(c, 0);
  auto st = sql(db.prepare("SELECT corpus, COUNT(*) FROM units GROUP BY corpus"));
  if (!st) return tl::unexpected(st.error());
  for (;;) {
    auto step = sql(st->step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Done) break;
    auto corpus = parse_corpus(st->column_text(0));
    if (!corpus) continue;  // a corpus this build does not know is in no count
    const auto n = static_cast<std::uint64_t>(st->column_int64(1));
    for (auto& [c, count] : stats.per_corpus)
      if (c == *corpus) count = n;
    stats.total += n;
  }
  stats.model = first_model_of(db);
  return stats;
}

}  // namespace

Res<CorpusStats> checkpoint_registry(Registry& reg) {
  if (reg.read_only || reg.file.empty()) return registry_corpus_stats(reg);
  auto db = sql(sqlite::Db::open(reg.file, sqlite::OpenMode::ReadWrite));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  // Passive: the committed pages are copied while writers go on adding to
  // the log; the log is flushed before any page is copied.
  if (auto st = sql(db->exec("PRAGMA wal_checkpoint(PASSIVE);")); !st) return tl::unexpected(st.error());
  return corpus_stats_of(*db);
}

Res<std::unique_ptr<Registry>> open_registry_read_only(const fs::Path& dir) {
  auto db = sql(sqlite::Db::open(dir / kRegistryFile, sqlite::OpenMode::ReadOnly));
  if (!db) return tl::unexpected(db.error());
  if (auto st = sql(db->busy_timeout(5000)); !st) return tl::unexpected(st.error());
  auto reg = std::make_unique<Registry>(std::move(*db));
  reg->read_only = true;
  return reg;
}

std::pair<std::string, std::vector<std::string>> select_unit_ids_sql(const UnitFilter& filter) {
  std::string text = "SELECT id FROM units WHERE 1=1";
  std::vector<std::string> params;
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
  if (filter.native_ids && !filter.native_ids->empty()) {
    text += " AND native_id IN (";
    for (std::size_t i = 0; i < filter.native_ids->size(); ++i) {
      text += i == 0 ? "?" : ",?";
      params.push_back((*filter.native_ids)[i]);
    }
    text += ")";
  }
  text += " ORDER BY id";
  return {std::move(text), std::move(params)};
}

Res<std::vector<std::uint64_t>> select_unit_ids(Registry& reg, const UnitFilter& filter) {
  if (filter.native_ids && filter.native_ids->empty()) return std::vector<std::uint64_t>{};
  // Named members rather than a structured binding: the lambda reads them, and
  // clang (the fuzz build's compiler) cannot capture a binding.
  const auto query = select_unit_ids_sql(filter);
  const auto& text = query.first;
  const auto& params = query.second;
  return reading(reg, [&](sqlite::Db& db) -> Res<std::vector<std::uint64_t>> {
    auto st = sql(db.prepare(text));
    if (!st) return tl::unexpected(st.error());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto b = sql(st->bind_text(static_cast<int>(i + 1), params[i])); !b) return tl::unexpected(b.error());
    }
    return detail::read_unit_id_column(*st);
  });
}

Res<std::uint64_t> count_corpus_units(Registry& reg, Corpus corpus) {
  return reading(reg, [&](sqlite::Db& db) -> Res<std::uint64_t> {
    auto st = sql(db.prepare("SELECT COUNT(*) FROM units WHERE corpus = ?1"));
    if (!st) return tl::unexpected(st.error());
    if (auto b = sql(st->bind_text(1, corpus_name(corpus))); !b) return tl::unexpected(b.error());
    auto step = sql(st->step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Done) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st->column_int64(0));
  });
}

Res<std::optional<std::string>> first_unit_model(Registry& reg) {
  return reading(reg, [](sqlite::Db& db) -> Res<std::optional<std::string>> { return first_model_of(db); });
}

Res<CorpusStats> registry_corpus_stats(Registry& reg) {
  return reading(reg, [](sqlite::Db& db) { return corpus_stats_of(db); });
}

Status check_embedding_model(Registry& reg, std::string_view query_model, std::optional<Corpus> corpus) {
  std::vector<std::string> models;
  auto listed = reading(reg, [&](sqlite::Db& db) -> Status {
    // The usual answer, that every row holds the query's model, comes from
    // two index range probes per corpus (one EXISTS for each side: an OR of
    // the two ranges in one EXISTS reads every row of the corpus); over the
    // whole index, the corpora are walked in the same index, each found
    // from the one before it. The full list is read only for the refusal.
    auto probe = sql(db.prepare(
        corpus ? "SELECT EXISTS (SELECT 1 FROM units WHERE corpus = ?2 AND model < ?1)"
                 " OR EXISTS (SELECT 1 FROM units WHERE corpus = ?2 AND model > ?1)"
               : "WITH RECURSIVE corpora(name) AS ("
                 " SELECT MIN(corpus) FROM units"
                 " UNION ALL SELECT (SELECT MIN(corpus) FROM units WHERE corpus > name) FROM corpora"
                 " WHERE name IS NOT NULL)"
                 " SELECT EXISTS (SELECT 1 FROM corpora"
                 " WHERE EXISTS (SELECT 1 FROM units WHERE corpus = name AND model < ?1)"
                 " OR EXISTS (SELECT 1 FROM units WHERE corpus = name AND model > ?1))"));
    if (!probe) return tl::unexpected(probe.error());
    if (auto b = sql(probe->bind_text(1, query_model)); !b) return tl::unexpected(b.error());
    if (corpus) {
      if (auto b = sql(probe->bind_text(2, corpus_name(*corpus))); !b) return tl::unexpected(b.error());
    }
    auto row = sql(probe->step());
    if (!row) return tl::unexpected(row.error());
    if (*row == sqlite::StepResult::Row && probe->column_int64(0) == 0) return {};
    auto st = sql(db.prepare(corpus ? "SELECT DISTINCT model FROM units WHERE corpus = ?1"
                                    : "SELECT DISTINCT model FROM units"));
    if (!st) return tl::unexpected(st.error());
    if (corpus) {
      if (auto b = sql(st->bind_text(1, corpus_name(*corpus))); !b) return tl::unexpected(b.error());
    }
    for (;;) {
      auto step = sql(st->step());
      if (!step) return tl::unexpected(step.error());
      if (*step == sqlite::StepResult::Done) break;
      models.push_back(st->column_text(0));
    }
    return {};
  });
  if (!listed) return listed;
  std::sort(models.begin(), models.end());
  const bool all_same = std::all_of(models.begin(), models.end(), [&](const std::string& m) { return m == query_model; });
  if (all_same) return {};
  const std::string where = corpus ? fmt::format("`{}` corpus", corpus_name(*corpus)) : std::string("index");
  return failf(
      "embedding model mismatch: the {} holds vectors from [{}] but the query embedder is `{}`. Scores across "
      "different embedding spaces are meaningless, so this query is refused rather than answered wrongly. Repair "
      "it in place with `tamrow rag sync --corpus <name>`, which re-embeds every unit whose stored model differs "
      "from the current embedder. Alternatively set TAMROW_EMBEDDER to the model the index was built with.",
      where, fmt::join(models, ", "), query_model);
}

Res<std::vector<ScoredUnit>> fetch_scored_units(Registry& reg, const std::vector<std::uint64_t>& ids,
                                                const std::vector<float>& scores) {
  std::unordered_map<std::uint64_t, float> score_of;
  for (std::size_t i = 0; i < std::min(ids.size(), scores.size()); ++i) score_of[ids[i]] = scores[i];

  return reading(reg, [&](sqlite::Db& db) -> Res<std::vector<ScoredUnit>> {
    auto st = sql(db.prepare(
        "SELECT id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt, "
        "rerank_text FROM units WHERE id = ?1"));
    if (!st) return tl::unexpected(st.error());
    std::vector<ScoredUnit> out;
    out.reserve(ids.size());
    for (std::uint64_t id : ids) {
      st->reset();
      if (!st->bind_int64(1, to_sql_id(id))) continue;
      auto step = st->step();
      if (!step || *step == sqlite::StepResult::Done) continue;
      using sqlite::ColumnType;
      const bool readable = st->column_type(1) == ColumnType::Text && is_text_or_null(*st, 2) &&
                            st->column_type(3) == ColumnType::Text && st->column_type(4) == ColumnType::Text &&
                            st->column_type(5) == ColumnType::Integer && st->column_type(6) == ColumnType::Text &&
                            st->column_type(7) == ColumnType::Text && st->column_type(8) == ColumnType::Integer &&
                            st->column_type(9) == ColumnType::Integer && st->column_type(10) == ColumnType::Text &&
                            is_text_or_null(*st, 11);
      if (!readable) continue;
      ScoredUnit u;
      u.corpus = parse_corpus(st->column_text(1)).value_or(Corpus::Library);
      if (!st->column_is_null(2)) u.project = st->column_text(2);
      u.kind = st->column_text(3);
      u.native_id = st->column_text(4);
      u.ord = to_u32_or_zero(st->column_int64(5));
      u.excerpt = st->column_text(10);
      if (!st->column_is_null(11)) u.rerank_text = st->column_text(11);
      const auto it = score_of.find(id);
      u.score = it == score_of.end() ? 0.0f : it->second;
      out.push_back(std::move(u));
    }
    return out;
  });
}

Res<std::uint64_t> update_rerank_texts(Registry& reg,
                                       const std::vector<std::pair<std::uint64_t, std::string>>& texts) {
  if (texts.empty()) return std::uint64_t{0};
  if (auto st = refuse_read_only(reg); !st) return tl::unexpected(st.error());
  std::lock_guard lock(reg.mutex);
  sqlite::LogCopier::Writing writing(reg.log_copier.get());
  // The transaction object rolls back on every early return.
  auto tx = sql(sqlite::Transaction::begin(reg.db, sqlite::TxKind::Deferred));
  if (!tx) return tl::unexpected(tx.error());
  auto st = sql(reg.db.prepare("UPDATE units SET rerank_text = ?2 WHERE id = ?1"));
  if (!st) return tl::unexpected(st.error());
  std::uint64_t changed = 0;
  for (const auto& [id, text] : texts) {
    st->reset();
    if (auto b = sql(st->bind_int64(1, to_sql_id(id))); !b) return tl::unexpected(b.error());
    if (auto b = sql(st->bind_text(2, text)); !b) return tl::unexpected(b.error());
    if (auto step = sql(st->step()); !step) return tl::unexpected(step.error());
    changed += static_cast<std::uint64_t>(reg.db.changes());
  }
  if (auto c = sql(tx->commit()); !c) return tl::unexpected(c.error());
  return changed;
}

Status delete_unit_rows(Registry& reg, const std::vector<std::uint64_t>& ids) {
  if (auto st = refuse_read_only(reg); !st) return st;
  std::lock_guard lock(reg.mutex);
  auto st = kept_statement(reg.db, reg.delete_row, "DELETE FROM units WHERE id = ?1");
  if (!st) return tl::unexpected(st.error());
  sqlite::Stmt& remove = **st;
  Rewind rewind{remove};
  for (std::uint64_t id : ids) {
    remove.reset();
    if (auto b = sql(remove.bind_int64(1, to_sql_id(id))); !b) return tl::unexpected(b.error());
    if (auto step = sql(remove.step()); !step) return tl::unexpected(step.error());
  }
  return {};
}

Status upsert_unit_row(Registry& reg, const Unit& u) {
  if (auto st = refuse_read_only(reg); !st) return st;
  std::lock_guard lock(reg.mutex);
  auto prepared = kept_statement(reg.db, reg.upsert_row,
      "INSERT OR REPLACE INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, model_dim, "
      "model_ver, excerpt, rerank_text) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::Stmt* st = *prepared;
  Rewind rewind{*st};
  const Status binds[] = {
      sql(st->bind_int64(1, to_sql_id(u.id))),
      sql(st->bind_text(2, corpus_name(u.corpus))),
      bind_opt_text(*st, 3, u.project),
      sql(st->bind_text(4, u.kind)),
      sql(st->bind_text(5, u.native_id)),
      sql(st->bind_int64(6, u.ord)),
      sql(st->bind_text(7, u.content_sha)),
      sql(st->bind_text(8, u.model)),
      sql(st->bind_int64(9, u.model_dim)),
      sql(st->bind_int64(10, u.model_ver)),
      sql(st->bind_text(11, u.excerpt)),
      bind_opt_text(*st, 12, u.rerank_text),
  };
  for (const Status& b : binds) {
    if (!b) return b;
  }
  return sql(st->step()).map([](sqlite::StepResult) {});
}

namespace {

// The ids a fixed query of ours selects (never text from outside).
Res<std::unordered_set<std::uint64_t>> select_ids(Registry& reg, const char* query) {
  auto ids = reading(reg, [&](sqlite::Db& db) { return detail::select_unit_id_column(db, query); });
  if (!ids) return tl::unexpected(ids.error());
  return std::unordered_set<std::uint64_t>(ids->begin(), ids->end());
}

}  // namespace

Res<std::unordered_set<std::uint64_t>> all_unit_ids(Registry& reg) { return select_ids(reg, "SELECT id FROM units"); }

Res<std::unordered_set<std::uint64_t>> stored_unit_ids(Registry& reg, const std::vector<std::uint64_t>& ids) {
  std::unordered_set<std::uint64_t> out;
  if (ids.empty()) return out;
  // On the writer's connection: a write asks before it writes, and sees
  // what it wrote itself.
  std::lock_guard lock(reg.mutex);
  auto prepared = kept_statement(reg.db, reg.stored_row, "SELECT 1 FROM units WHERE id = ?1");
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::Stmt& st = **prepared;
  Rewind rewind{st};
  for (std::uint64_t id : ids) {
    st.reset();
    if (auto b = sql(st.bind_int64(1, to_sql_id(id))); !b) return tl::unexpected(b.error());
    auto step = sql(st.step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Row) out.insert(id);
  }
  return out;
}

Res<std::unordered_set<std::uint64_t>> unit_ids_with_rerank_text(Registry& reg) {
  return select_ids(reg, "SELECT id FROM units WHERE rerank_text IS NOT NULL");
}

}  // namespace tamrow::rag
