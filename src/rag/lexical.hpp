#pragma once
// The lexical (full-text) half of the retrieval index: one document per unit
// in an SQLite FTS5 table, in a database of its own under `lexical.fts5/`.
//
// A document's rowid is the unit id (as the signed integer with the same
// bits); `corpus`, `project` and `kind` are stored unindexed and serve as
// exact filters beside the user's words, never inside the MATCH expression;
// `text` is indexed by the unicode61 word tokenizer (lower-cased) and ranked
// by BM25.
//
// Writes go through one writer per directory across processes (a file lock
// taken when the writer is first needed and held for the life of the index
// object) inside one open transaction, so they become visible together at
// commit_lexical. Searches read through a separate connection that sees the
// last commit.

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
#include <vector>

namespace tamrow::rag {

inline constexpr const char* kLexicalDirName = "lexical.fts5";
inline constexpr const char* kLexicalDbFile = "index.sqlite";
inline constexpr const char* kLexicalLockFile = "writer.lock";
// The fewest pages of merging a commit that changed anything does; it
// does one more for every two documents it changed.
inline constexpr std::uint64_t kMergePagesPerCommit = 16;
// Recorded in the index at creation; an index with any other marker is
// refused rather than read with the wrong columns.
inline constexpr const char* kLexicalSchema = "tamrow lexical 1: fts5(text; corpus, project, kind unindexed) unicode61";

enum class LexicalAccess { ReadOnly, ReadWrite };

// Whether its transaction is open is SQLite's to say (Db::in_transaction):
// a failed write may have ended it.
struct LexicalWriter {
  sqlite::Db db;
  fs::FileLock lock;
  // Copies the log back on a thread and connection of its own, so no
  // commit of `db` pays for a copy; attached once the writer has its place.
  std::unique_ptr<sqlite::LogCopier> log_copier;
  // The statements every write runs, prepared once for the writer's life
  // (after `db`, so they are finalised before it closes).
  std::optional<sqlite::Stmt> insert_document;
  std::optional<sqlite::Stmt> delete_document;
  std::optional<sqlite::Stmt> merge_step;
  // Documents written or deleted since the last commit.
  std::uint64_t changes_pending = 0;
};

struct LexicalIndex {
  LexicalIndex(fs::Path directory, LexicalAccess mode, sqlite::Db read_connection)
      : dir(std::move(directory)), access(mode), reader(std::move(read_connection)) {}

  fs::Path dir;
  std::atomic<LexicalAccess> access{LexicalAccess::ReadWrite};  // changed under writer_mutex

  std::mutex reader_mutex;
  sqlite::Db reader;

  // The writer slot: empty until the first write.
  std::mutex writer_mutex;
  std::optional<LexicalWriter> writer;
};

// Creates `dir` when missing and the index in it when it holds none; refuses
// a directory whose index carries another schema marker, or that holds
// files but no index of ours, and changes nothing in it then.
Res<std::unique_ptr<LexicalIndex>> open_lexical_index(const fs::Path& dir,
                                                      LexicalAccess access = LexicalAccess::ReadWrite);

// Replaces the unit's document; visible after the next commit_lexical.
Status index_lexical_unit(LexicalIndex& index, std::uint64_t id, const UnitDraft& unit);
// Removes the unit's document, if any; visible after the next commit.
Status delete_lexical_unit(LexicalIndex& index, std::uint64_t id);
// The ids of every unit the index holds a document for, as of the last
// commit, in rowid order.
Res<std::vector<std::uint64_t>> lexical_unit_ids(LexicalIndex& index);
// Makes every change since the last commit visible, with a bounded step of
// merging the index's segments (kMergePagesPerCommit, and more for a commit
// of many changes): the merges run evenly, a little at every commit, never
// as one long burst inside a single commit. A commit that fails
// takes back every change since the last one, so the next write starts
// from the last commit (a full disk that is freed again needs no restart).
// The commit lands in a
// write-ahead log that is flushed to disk at checkpoints: a power cut may
// take back the latest commits whole (the start-up index sync writes them
// again), never leave part of one.
Status commit_lexical(LexicalIndex& index);
// Takes back every change since the last commit (after a failed write of
// a batch, so the next commit carries none of it).
Status rollback_lexical(LexicalIndex& index);
// Copies the log into the index file and flushes both: every commit so far
// survives a power cut. Nothing to do before this process's first write.
// Through a connection of its own, opened for the call and without waiting
// for a writer, so writes go on while the pages are copied.
Status checkpoint_lexical(LexicalIndex& index);

struct LexicalFilter {
  std::optional<Corpus> corpus;
  std::optional<std::string> project;  // "" matches units without a project
  std::optional<std::string> kind;
};

struct LexicalHit {
  std::uint64_t id = 0;
  float score = 0.0f;  // BM25, higher is better
};

// Up to `limit` units matching the user's query text, best first (equal
// scores by stored id). A query with no searchable word finds nothing.
Res<std::vector<LexicalHit>> search_lexical(LexicalIndex& index, std::string_view query, std::size_t limit,
                                            const LexicalFilter& filter = {});

// The MATCH expression for a user's query text. Every word becomes a quoted
// string, so no character of the text is read as FTS5 syntax; text between
// double quotes stays one phrase; a trailing `*` asks for a prefix; AND, OR
// and NOT (in capitals) are operators when they stand between two terms and
// ordinary words elsewhere; parentheses are ignored; words without a letter
// or digit are dropped. Empty when nothing searchable is left.
std::string match_expression(std::string_view query);

}  // namespace tamrow::rag
