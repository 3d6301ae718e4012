#pragma once
// CiteError: the one error type of the citation library. Every library
// operation reports a failure as one of these values; the message() text is
// what users see (usually behind a command's own context), and the
// diagnostic form is the variant with its fields for logs and debugging.
//
// Values own all their data. Six variants wrap the error of a lower layer
// (the operating system, the TOML reader and writer, SQLite, the HTTP
// client, JSON) and expose it as their cause; the wrapped TOML reader error
// is kept as its rendered text, so a caller that reads a credentials file
// decides once whether the offending line may be shown.

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::cite {

namespace cite_error {

// The operating-system error: its errno (0 when it did not come from one)
// and its own text, without any path.
struct Io {
  int code = 0;
  std::string message;
};
struct TomlParse {
  std::filesystem::path path;
  std::string source;  // the TOML reader's rendered report
};
struct TomlSerialise {
  std::string message;
};
struct Sqlite {
  sqlite::SqliteError source;
};
struct Http {
  std::string operation;  // a fixed text naming what was being done
  http::HttpError source;
};
struct EntryNotFound {
  std::string key;
};
struct EntryExists {
  std::string key;
};
struct PdfAlreadyLinked {
  std::string key;
};
struct SupplementAlreadyAttached {
  std::string key;
  std::string filename;
};
struct AuditFailed {
  std::string verifier;
  std::string identifier;
};
struct UpstreamUnavailable {
  std::string service;
  std::string identifier;
  std::uint32_t attempts = 0;
  std::string detail;
  // What the last attempt ran into, kept typed for the command's exit
  // status: the transport failure, or the reply's HTTP status.
  std::optional<http::HttpError> transport;
  std::optional<long> status;
};
struct InvalidCitekey {
  std::string reason;
};
struct LibraryLocked {
  // Who holds it, as the holder wrote it into the lock file ("pid 4242:
  // tamrow cite verify --all"); empty when it could not be read.
  std::string holder;
};
struct NotImplementedYet {
  std::string feature;
};
struct ZoteroUnauthorised {};
struct ZoteroRateLimited {
  std::uint64_t retry_after_seconds = 0;
};
struct ArxivRateLimited {
  std::uint64_t retry_after_seconds = 0;
};
struct ZoteroConflict {
  std::uint64_t server_version = 0;
};
struct ZoteroMalformed {
  std::string reason;
};
struct Json {
  json::JsonError source;
};
struct ZoteroCredentialsMissing {
  std::string api_key_env;
  std::string user_id_env;
  std::filesystem::path secrets_path;
};
struct SecretsPermissionDenied {
  std::filesystem::path path;
};
struct InvalidArxivId {
  std::string raw;
  std::string reason;
};
// A registry answered with a body that is not the reply it sends (not
// JSON, or JSON of another shape): what it said is unknown, not "no record".
struct MalformedReply {
  std::string service;     // "crossref", "datacite", "openalex"
  std::string identifier;  // what was asked for: a DOI, or the request's URL
};

}  // namespace cite_error

// The variants, in declaration order; kind() gives the one a value holds.
enum class CiteErrorKind {
  Io,
  TomlParse,
  TomlSerialise,
  Sqlite,
  Http,
  EntryNotFound,
  EntryExists,
  PdfAlreadyLinked,
  SupplementAlreadyAttached,
  AuditFailed,
  UpstreamUnavailable,
  InvalidCitekey,
  LibraryLocked,
  NotImplementedYet,
  ZoteroUnauthorised,
  ZoteroRateLimited,
  ArxivRateLimited,
  ZoteroConflict,
  ZoteroMalformed,
  Json,
  ZoteroCredentialsMissing,
  SecretsPermissionDenied,
  InvalidArxivId,
  MalformedReply,
};

std::string_view kind_name(CiteErrorKind k);

struct CiteError {
  using Value = std::variant<
      cite_error::Io, cite_error::TomlParse, cite_error::TomlSerialise, cite_error::Sqlite,
      cite_error::Http, cite_error::EntryNotFound, cite_error::EntryExists,
      cite_error::PdfAlreadyLinked, cite_error::SupplementAlreadyAttached, cite_error::AuditFailed,
      cite_error::UpstreamUnavailable, cite_error::InvalidCitekey, cite_error::LibraryLocked,
      cite_error::NotImplementedYet, cite_error::ZoteroUnauthorised, cite_error::ZoteroRateLimited,
      cite_error::ArxivRateLimited, cite_error::ZoteroConflict, cite_error::ZoteroMalformed,
      cite_error::Json, cite_error::ZoteroCredentialsMissing, cite_error::SecretsPermissionDenied,
      cite_error::InvalidArxivId, cite_error::MalformedReply>;

  Value value;

  CiteErrorKind kind() const { return static_cast<CiteErrorKind>(value.index()); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // The one-line text users see.
  std::string message() const;
  // The wrapped lower-layer error's message, for the six wrapping variants.
  std::optional<std::string> cause() const;
  // Variant name and fields: `EntryNotFound { key: "smith2020" }`.
  std::string debug() const;
  // Whether a registry never answered (no name, no route, no reply in
  // time), as opposed to answering with an error or a refusal.
  bool is_transport_failure() const;

  // Constructors for the wrapping variants.
  // The text of errno `err` alone (no path).
  static CiteError io_errno(int err);
  // From a kit error: the errno's own text when it carries one (the kit's
  // "read /p: ..." steps are dropped, the variant's message never names a
  // path), else the whole message.
  static CiteError io(const Error& e);
  static CiteError toml_parse(std::filesystem::path path, std::string rendered_source);
  static CiteError toml_serialise(std::string message);

  Error to_error() const { return Error(message()); }
};

template <class T>
using CiteResult = Result<T, CiteError>;
using CiteStatus = Result<void, CiteError>;

template <class V>
tl::unexpected<CiteError> cite_fail(V variant) {
  return tl::unexpected<CiteError>(CiteError{CiteError::Value(std::move(variant))});
}
inline tl::unexpected<CiteError> cite_fail(CiteError e) {
  return tl::unexpected<CiteError>(std::move(e));
}

}  // namespace tamrow::cite

template <>
struct fmt::formatter<tamrow::cite::CiteError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::cite::CiteError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
