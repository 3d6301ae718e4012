#pragma once
// The errors of the dense-vector layer and of the retrieval index as a whole.
//
// DenseBackendError is what a dense backend answers; RetrievalError is what
// users of the retrieval layer report. The variants that wrap another
// component's failure (the workspace graph store, the ML worker) keep that
// failure's display text rather than its type, so this layer does not pull
// those components in.

#include "base/result.hpp"

#include <cstdint>
#include <string>

namespace tamrow::retrieval {

struct DenseBackendError {
  enum class Kind { DimensionMismatch, DuplicateId, Io, Message };

  Kind kind = Kind::Message;
  std::size_t index_dim = 0;  // DimensionMismatch
  std::size_t given_dim = 0;  // DimensionMismatch
  std::uint64_t id = 0;       // DuplicateId
  std::string text;           // Io: the I/O error's text; Message: the message
  int sys_errno = 0;          // Io: the errno behind the text, when there is one

  static DenseBackendError dimension_mismatch(std::size_t index_dim, std::size_t given_dim);
  static DenseBackendError duplicate_id(std::uint64_t id);
  static DenseBackendError io(std::string text, int sys_errno = 0);
  static DenseBackendError message(std::string text);

  // "dimension mismatch: index has 384, got 383", "id 7 already present",
  // or the carried text.
  std::string display() const;
};

struct RetrievalError {
  enum class Kind { Substrate, FullText, FullTextDirectory, QueryParser, Sqlite, Ml, Io, Invariant };

  Kind kind = Kind::Invariant;
  std::string detail;  // the wrapped error's text, or the invariant's message
  int sys_errno = 0;   // Io: the errno behind the text, when there is one

  static RetrievalError invariant(std::string message) { return {Kind::Invariant, std::move(message)}; }
  static RetrievalError io(std::string text, int sys_errno = 0) { return {Kind::Io, std::move(text), sys_errno}; }
  static RetrievalError fulltext(std::string text) { return {Kind::FullText, std::move(text)}; }

  // An I/O failure because a file is not there (ENOENT): what callers report
  // as "not available" rather than as broken. Decided by the errno, never by
  // the text, which a path in it could imitate.
  bool missing_file() const;

  // "substrate: …", "fts5: …", "fts5 directory: …", "query parser: …",
  // "sqlite: …", "ml: …", "io: …", "invariant: …".
  std::string display() const;
  Error to_error() const { return Error(display()); }
};

// The full-text engine's name, as the FullText texts and the full-text
// directory's name ("lexical.fts5") spell it.
inline constexpr const char* kFullTextEngine = "fts5";

}  // namespace tamrow::retrieval
