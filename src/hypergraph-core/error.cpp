/*
 * Builds HypergraphError values and renders them as messages. Each factory goes through make and
 * then fills the extra fields its kind needs; text() later switches on the kind and reads those
 * fields. Validation errors are quoted one by one through debug_quote, which decodes UTF-8,
 * escapes what would not show and encodes the rest again.
 */
#include "hypergraph-core/error.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

namespace tamrow::hypergraph {

namespace {

// Sets only the kind and subject; the other fields keep their defaults until a factory fills them.
HypergraphError make(HypergraphError::Kind kind, std::string subject) {
  HypergraphError e;
  e.kind = kind;
  e.subject = std::move(subject);
  return e;
}

// Decodes one UTF-8 sequence at `i`; an ill-formed byte comes back as itself.
char32_t next_code_point(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a continuation byte. Every path below moves i forward by at least one, so the caller's loop
  // ends. i must be below s.size() on entry.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask drops the length bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For c3 a9
  // this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
  char32_t cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh and a valid
      // character among them is not lost.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  // These are invisible or layout-changing characters, among them the soft hyphen, zero-width
  // spaces, direction marks, line separators and the byte order mark. Printed raw, they would hide
  // in a message or disturb it.
  if (cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
      (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb))
    return false;
  // Surrogates have no valid UTF-8 form, so they must be escaped and never reach append_utf8.
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  return true;
}

// Picks the shortest encoding for cp: 0xe9 becomes c3 a9, and 0x20ac becomes e2 82 ac.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The short escapes are the shared ones; what prints is measured here by a
// fixed list rather than json::debug_quoted's Unicode categories, and a
// byte that is not UTF-8 stands as the character of its number, so these
// messages read as they always have.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (tamrow::json::append_debug_escape(out, cp)) continue;
    if (printable(cp)) append_utf8(out, cp);
    else out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  }
  out += "\"";
  return out;
}

}  // namespace

HypergraphError HypergraphError::malformed_schema_kind(std::string text) {
  return make(Kind::MalformedSchemaKind, std::move(text));
}
HypergraphError HypergraphError::unknown_schema_kind(std::string kind) {
  return make(Kind::UnknownSchemaKind, std::move(kind));
}
HypergraphError HypergraphError::schema_compile(std::string kind, std::string message) {
  auto e = make(Kind::SchemaCompile, std::move(kind));
  e.detail = std::move(message);
  return e;
}
HypergraphError HypergraphError::schema_validation(std::string kind, std::vector<std::string> errors) {
  auto e = make(Kind::SchemaValidation, std::move(kind));
  e.errors = std::move(errors);
  return e;
}
HypergraphError HypergraphError::invalid_ulid(ids::UlidError cause) {
  auto e = make(Kind::InvalidUlid, {});
  e.ulid_error = cause;
  return e;
}
HypergraphError HypergraphError::append_only_violation(std::string text) {
  return make(Kind::AppendOnlyViolation, std::move(text));
}
HypergraphError HypergraphError::storage(std::string text) { return make(Kind::Storage, std::move(text)); }
HypergraphError HypergraphError::storage(std::string text, int sys_errno) {
  // sys_errno travels beside the message for callers to inspect; text() does not show it.
  auto e = make(Kind::Storage, std::move(text));
  e.sys_errno = sys_errno;
  return e;
}
HypergraphError HypergraphError::json(json::JsonError error) {
  auto e = make(Kind::Json, {});
  e.json_error = std::move(error);
  return e;
}

// An empty list gives "[]"; two errors a and b give ["a", "b"], so a comma inside one error cannot
// be taken for the separator.
std::string render_error_list(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(errors[i]);
  }
  return out + "]";
}

std::string HypergraphError::text() const {
  switch (kind) {
    case Kind::MalformedSchemaKind:
      return fmt::format("schema kind '{}' is malformed; expected 'namespace.local-name'", subject);
    case Kind::UnknownSchemaKind:
      return fmt::format("schema kind '{}' is not registered and registry is closed-world", subject);
    case Kind::SchemaCompile:
      return fmt::format("failed to compile JSON Schema for kind '{}': {}", subject, detail);
    case Kind::SchemaValidation:
      return fmt::format("schema validation failed for kind '{}': {}", subject, render_error_list(errors));
    case Kind::InvalidUlid:
      return fmt::format("invalid ULID: {}", ids::to_string(ulid_error));
    case Kind::AppendOnlyViolation:
      return fmt::format("append-only invariant violated: {}", subject);
    case Kind::Storage:
      return fmt::format("storage error: {}", subject);
    case Kind::Json:
      return fmt::format("serde error: {}", json_error.message());
  }
  // Reached only if kind holds a value outside the cases above.
  return subject;
}

}  // namespace tamrow::hypergraph
