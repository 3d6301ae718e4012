#pragma once
// SQLite results into the common error chain, for the registry and the
// full-text index, whose callers add the step.

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tamrow::rag::detail {

template <class T>
Res<T> sql(sqlite::SqlRes<T> r) {
  return std::move(r).map_error([](const sqlite::SqliteError& e) { return e.to_error(); });
}

}  // namespace tamrow::rag::detail
