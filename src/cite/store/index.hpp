#pragma once
// `<library>/index.sqlite`: a cache of a few fields of every entry, for fast
// look-up. The entry files stay the record; the index can be deleted at any
// time and is rebuilt from them by reindex_library. Writing an entry does
// not touch the index.

#include "base/sqlite.hpp"
#include "cite/error.hpp"

#include <filesystem>

namespace tamrow::cite {

class Index {
 public:
  // Opens (creating when missing) the library's index, creates any missing
  // table and adds columns that older indexes lack. Sqlite on failure.
  static CiteResult<Index> open(const std::filesystem::path& library);

  // The open connection, for statements of the holder's own.
  sqlite::Db& db() { return db_; }

 private:
  explicit Index(sqlite::Db db) : db_(std::move(db)) {}
  sqlite::Db db_;
};

// Brings the `entries` table in line with the entry files: rows whose file
// is gone are deleted, then one row per entry file is inserted or updated,
// keyed by the entry's own `key`. Stops at the first error (a damaged entry
// file included); what was done before it stays done.
CiteStatus reindex_library(const std::filesystem::path& library);

// The same through an index the caller holds open.
CiteStatus reindex_library(Index& index, const std::filesystem::path& library);

}  // namespace tamrow::cite
