#pragma once
// SQLite results into the common error chain, for the registry and the
// full-text index, whose callers add the step; and the id column of a query.

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "rag/unit.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tamrow::rag::detail {

template <class T>
Res<T> sql(sqlite::SqlRes<T> r) {
  return std::move(r).map_error([](const sqlite::SqliteError& e) { return e.to_error(); });
}

// The unit ids in the first column of the rows `st` gives, in row order.
inline Res<std::vector<std::uint64_t>> read_unit_id_column(sqlite::Stmt& st) {
  std::vector<std::uint64_t> ids;
  for (;;) {
    auto step = sql(st.step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Done) break;
    ids.push_back(from_sql_id(st.column_int64(0)));
  }
  return ids;
}

// The statement in `slot`, prepared on `db` on its first use and kept there
// for the connection's life; the caller holds the connection's mutex and
// rewinds it when done (Rewind), so no kept statement holds a snapshot of
// the file.
inline Res<sqlite::Stmt*> kept_statement(sqlite::Db& db, std::optional<sqlite::Stmt>& slot, const char* text) {
  if (!slot) {
    auto st = sql(db.prepare(text));
    if (!st) return tl::unexpected(st.error());
    slot.emplace(std::move(*st));
  }
  return &*slot;
}

struct Rewind {
  sqlite::Stmt& st;
  ~Rewind() { st.reset(); }
};

// The same for a fixed query of ours (never text from outside).
inline Res<std::vector<std::uint64_t>> select_unit_id_column(sqlite::Db& db, const char* query) {
  auto st = sql(db.prepare(query));
  if (!st) return tl::unexpected(st.error());
  return read_unit_id_column(*st);
}

}  // namespace tamrow::rag::detail
