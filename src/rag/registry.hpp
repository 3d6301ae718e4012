#pragma once
// The unit registry: `registry.sqlite` in the store directory, one row per
// retrieval unit. It is the authority on which units exist; the full-text
// and dense indexes hold only ids.
//
// Unit ids are unsigned 64-bit numbers stored as the signed 64-bit integer
// with the same bits, so ids with the top bit set sort first in SQL.

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/sqlite_log.hpp"
#include "rag/unit.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tamrow::rag {

// One row of `units`.
struct Unit {
  std::uint64_t id = 0;
  Corpus corpus = Corpus::Library;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string content_sha;
  std::string model;
  std::uint32_t model_dim = 0;
  std::uint32_t model_ver = 0;
  std::string excerpt;
  std::optional<std::string> rerank_text;
};

// One search hit as read back from the registry.
struct ScoredUnit {
  Corpus corpus = Corpus::Library;
  std::optional<std::string> project;
  std::string kind;
  std::string native_id;
  std::uint32_t ord = 0;
  std::string excerpt;
  std::optional<std::string> rerank_text;
  float score = 0.0f;
};

struct CorpusStats {
  std::vector<std::pair<Corpus, std::uint64_t>> per_corpus;  // all five, in corpus order
  std::optional<std::string> model;
  std::uint64_t total = 0;
};

// The open registry: the writer's connection, used by one thread at a time
// under `mutex`, and beside a write-ahead log a connection for the searches
// and reports under `reader_mutex`, which reads the last commit while a
// write is under way and keeps its pages cached for itself. A registry
// without a log, or opened read-only, reads on its one connection.
struct Registry {
  explicit Registry(sqlite::Db connection) : db(std::move(connection)) {}
  sqlite::Db db;
  // Copies the log back into the file on a thread and connection of its
  // own, so no commit of `db` pays for a copy (none for a read-only one).
  std::unique_ptr<sqlite::LogCopier> log_copier;
  fs::Path file;  // the database the connection opened
  std::mutex mutex;
  // Set for a store opened read-only: the writing operations refuse.
  std::atomic<bool> read_only{false};

  std::optional<sqlite::Db> reader;
  std::mutex reader_mutex;

  // The statements each write runs, prepared on `db` once (after it, so
  // they are finalised before it closes); guarded by `mutex`.
  std::optional<sqlite::Stmt> upsert_row;
  std::optional<sqlite::Stmt> delete_row;
  std::optional<sqlite::Stmt> stored_row;
};

inline constexpr const char* kRegistryFile = "registry.sqlite";

// Opens or creates `registry.sqlite` in `dir`, creates the table and its
// indexes when missing, and adds `rerank_text` to a table made before it.
Res<std::unique_ptr<Registry>> open_registry(const fs::Path& dir);
// Copies the write-ahead log into the database file and flushes both to
// disk, so every commit made so far survives a power cut, and returns the
// statistics of the rows then. Both through a connection of its own, opened
// for the call and without waiting for a writer: the registry's connection,
// which writes and searches share, stays free while the pages are copied.
// A read-only registry is read, not flushed.
Res<CorpusStats> checkpoint_registry(Registry& reg);
// Opens the `registry.sqlite` that exists in `dir` for reading only: no file
// is created, no schema applied, and the writing operations refuse. For
// callers that report on a store without changing it.
Res<std::unique_ptr<Registry>> open_registry_read_only(const fs::Path& dir);

// Filters the rows; absent filters do not restrict. Ids ascending in their
// stored (signed) order. An empty native-id list matches nothing and runs
// no query.
struct UnitFilter {
  std::optional<Corpus> corpus;
  std::optional<std::string> project;
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> native_ids;
};
Res<std::vector<std::uint64_t>> select_unit_ids(Registry& reg, const UnitFilter& filter);

// The statement text select_unit_ids runs for a filter (no empty native-id
// list), with its parameters in binding order.
std::pair<std::string, std::vector<std::string>> select_unit_ids_sql(const UnitFilter& filter);

Res<CorpusStats> registry_corpus_stats(Registry& reg);
Res<std::uint64_t> count_corpus_units(Registry& reg, Corpus corpus);
// The model of one row, or nothing when the table is empty or unreadable.
Res<std::optional<std::string>> first_unit_model(Registry& reg);

// Refuses a query whose embedder differs from the model any stored row (of
// `corpus`, when given) was embedded with.
Status check_embedding_model(Registry& reg, std::string_view query_model, std::optional<Corpus> corpus);

// One hit per id with a readable row, in id order; scores pair with ids by
// position (missing scores are 0; an id listed twice takes its last score).
Res<std::vector<ScoredUnit>> fetch_scored_units(Registry& reg, const std::vector<std::uint64_t>& ids,
                                                const std::vector<float>& scores);

// Sets rerank_text of each listed row in one transaction; returns how many
// rows changed. All or nothing.
Res<std::uint64_t> update_rerank_texts(Registry& reg,
                                       const std::vector<std::pair<std::uint64_t, std::string>>& texts);

// One DELETE per id, no enclosing transaction: the first failure stops and
// the deletions before it stay.
Status delete_unit_rows(Registry& reg, const std::vector<std::uint64_t>& ids);

// Inserts the row, replacing any row with the same id.
Status upsert_unit_row(Registry& reg, const Unit& unit);

Res<std::unordered_set<std::uint64_t>> all_unit_ids(Registry& reg);
// Those of `ids` that have a row.
Res<std::unordered_set<std::uint64_t>> stored_unit_ids(Registry& reg, const std::vector<std::uint64_t>& ids);
// The ids of the units that carry a rerank text.
Res<std::unordered_set<std::uint64_t>> unit_ids_with_rerank_text(Registry& reg);

}  // namespace tamrow::rag
