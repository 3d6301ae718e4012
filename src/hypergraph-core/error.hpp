#pragma once
// HypergraphError: the one error type of the graph layer (records, kind
// schemas, the store). Callers choose their reaction by `kind` and show the
// error through `text()`.

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <string>
#include <vector>

namespace tamrow::hypergraph {

struct HypergraphError {
  enum class Kind {
    MalformedSchemaKind,  // subject: the offending text
    UnknownSchemaKind,    // subject: the kind
    SchemaCompile,        // subject: the kind; detail: the compiler's message
    SchemaValidation,     // subject: the kind; errors: the validator's texts
    InvalidUlid,          // ulid_error
    AppendOnlyViolation,  // subject: the database's text
    Storage,              // subject: the text
    Json,                 // json_error
  };

  Kind kind = Kind::Storage;
  std::string subject;
  std::string detail;
  std::vector<std::string> errors;
  ids::UlidError ulid_error = ids::UlidError::InvalidLength;
  json::JsonError json_error;
  // A storage failure for want of a descriptor (EMFILE, ENFILE): the store
  // may open once others are closed.
  bool descriptor_shortage = false;
  // For Storage: the operating system's error behind it, ENOSPC for a full
  // disk; 0 when there was none or it is not known.
  int sys_errno = 0;

  static HypergraphError malformed_schema_kind(std::string text);
  static HypergraphError unknown_schema_kind(std::string kind);
  static HypergraphError schema_compile(std::string kind, std::string message);
  static HypergraphError schema_validation(std::string kind, std::vector<std::string> errors);
  static HypergraphError invalid_ulid(ids::UlidError cause);
  static HypergraphError append_only_violation(std::string text);
  static HypergraphError storage(std::string text);
  static HypergraphError storage(std::string text, int sys_errno);
  static HypergraphError json(json::JsonError error);

  std::string text() const;
};

template <class T>
using HgResult = Result<T, HypergraphError>;
using HgStatus = Result<void, HypergraphError>;

inline tl::unexpected<HypergraphError> hg_fail(HypergraphError e) {
  return tl::unexpected<HypergraphError>(std::move(e));
}

// The bracketed list of validation texts: ["a", "b"], each text quoted with
// \", \\, \0, \t, \r, \n and \u{..} escapes.
std::string render_error_list(const std::vector<std::string>& errors);

}  // namespace tamrow::hypergraph

template <>
struct fmt::formatter<tamrow::hypergraph::HypergraphError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::hypergraph::HypergraphError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
