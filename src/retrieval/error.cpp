/*
 * Builds dense backend errors and renders both error types as text. Each factory starts from the
 * defaults and sets the kind with the fields that belong to it, so the kind has to be checked
 * before the other fields mean anything.
 */
#include "retrieval/error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tamrow::retrieval {

DenseBackendError DenseBackendError::dimension_mismatch(std::size_t index_dim, std::size_t given_dim) {
  DenseBackendError e;
  e.kind = Kind::DimensionMismatch;
  e.index_dim = index_dim;
  e.given_dim = given_dim;
  return e;
}

DenseBackendError DenseBackendError::duplicate_id(std::uint64_t id) {
  DenseBackendError e;
  e.kind = Kind::DuplicateId;
  e.id = id;
  return e;
}

DenseBackendError DenseBackendError::io(std::string text, int sys_errno) {
  DenseBackendError e;
  e.kind = Kind::Io;
  e.text = std::move(text);
  e.sys_errno = sys_errno;
  return e;
}

DenseBackendError DenseBackendError::message(std::string text) {
  DenseBackendError e;
  e.kind = Kind::Message;
  e.text = std::move(text);
  return e;
}

std::string DenseBackendError::display() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return fmt::format("dimension mismatch: index has {}, got {}", index_dim, given_dim);
    case Kind::DuplicateId:
      return fmt::format("id {} already present", id);
    // Carried text goes out without a prefix, so the kind can't be told from the string.
    case Kind::Io:
    case Kind::Message:
      return text;
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new kind lacks a case.
  return text;
}

bool RetrievalError::missing_file() const {
  // An Io error made without an errno keeps 0, which never equals ENOENT, so it doesn't count as
  // missing.
  return kind == Kind::Io && sys_errno == ENOENT;
}

std::string RetrievalError::display() const {
  switch (kind) {
    case Kind::Substrate: return fmt::format("substrate: {}", detail);
    case Kind::FullText: return fmt::format("{}: {}", kFullTextEngine, detail);
    case Kind::FullTextDirectory: return fmt::format("{} directory: {}", kFullTextEngine, detail);
    case Kind::QueryParser: return fmt::format("query parser: {}", detail);
    case Kind::Sqlite: return fmt::format("sqlite: {}", detail);
    case Kind::Ml: return fmt::format("ml: {}", detail);
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Invariant: return fmt::format("invariant: {}", detail);
  }
  // As above, an unlisted kind still yields its detail, without a prefix.
  return detail;
}

}  // namespace tamrow::retrieval
