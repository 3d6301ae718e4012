/*
 * Renders the errors of the lower layers for people and for developers. For each error type,
 * debug_form builds the developer text, compact or pretty, and error_chain lists the error
 * followed by its causes, outermost first, as links of display text and compact debug text. Errors
 * that wrap other errors pass `pretty` down to the nested rendering, so both levels have the same
 * form. to_command_error folds the display texts of such a chain into one uncoded CommandError.
 */
#include "cli/errors/renderings/renderings.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "cli/errors/debug.hpp"

#include <cerrno>
#include <cstring>

namespace tamrow::cli::errors {

namespace {

using debug::quoted_text;

// Paths are shown as users read them: their bytes as UTF-8, bad sequences
// replaced, so a strange file name cannot break a log line.
std::string quoted_path(const std::filesystem::path& p) { return quoted_text(text::from_utf8_lossy(p.native())); }

// The payload must already be rendered, quotes included, and in the same form as `pretty`. The
// name Timeout with payload 1.5s gives Timeout(1.5s).
std::string tuple1(std::string_view name, std::string payload, bool pretty) {
  return debug::tuple(name, {std::move(payload)}, pretty);
}

// The portable category of an errno value, named as developers know them
// from the standard I/O error kinds.
std::string_view io_kind(int err) {
  // Case labels must have distinct values. On Linux EWOULDBLOCK equals EAGAIN, so adding it as a
  // further case there would not compile; the EAGAIN row already covers it.
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    // An errno without a row, EIO for example, still shows its number in the "code" field of
    // io_error_debug.
    default: return "Uncategorized";
  }
}

std::string_view http_kind_name(http::HttpErrorKind k) {
  using K = http::HttpErrorKind;
  // With no default, a compiler can warn about an enumerator that has no name here. The return
  // after the switch serves values that match no case.
  switch (k) {
    case K::InvalidUrl: return "InvalidUrl";
    case K::UnsupportedScheme: return "UnsupportedScheme";
    case K::InvalidHeader: return "InvalidHeader";
    case K::Connect: return "Connect";
    case K::Timeout: return "Timeout";
    case K::TooManyRedirects: return "TooManyRedirects";
    case K::Tls: return "Tls";
    case K::BodyRead: return "BodyRead";
    case K::BodyTooLarge: return "BodyTooLarge";
    case K::Transport: return "Transport";
    case K::Aborted: return "Aborted";
  }
  return "Transport";
}

// The kind is a bare variant name and only the detail is quoted, as in HttpError { kind: Timeout,
// detail: "slow", curl_code: 28 }.
std::string http_error_debug(const http::HttpError& e, bool pretty) {
  return debug::Struct("HttpError")
      .field("kind", std::string(http_kind_name(e.kind)))
      .field("detail", quoted_text(e.detail))
      .field("curl_code", debug::integer(e.curl_code))
      .str(pretty);
}

// Both codes are shown because SQLite's extended code refines the primary one, which sits in its
// low byte: 517 is 2 * 256 + 5, a special case of 5 (SQLITE_BUSY).
std::string sqlite_error_debug(const sqlite::SqliteError& e, bool pretty) {
  return debug::Struct("SqliteError")
      .field("code", debug::integer(e.code))
      .field("extended_code", debug::integer(e.extended_code))
      .field("message", quoted_text(e.message))
      .str(pretty);
}

// Whatever is not InvalidLength reads as InvalidChar, so a further enumerator would need its own
// branch here.
std::string_view ulid_error_name(ids::UlidError e) {
  return e == ids::UlidError::InvalidLength ? "InvalidLength" : "InvalidChar";
}

// The errno of a kit error and the text that stands for it.
std::string io_text(int sys_errno, std::string_view message) {
  // A nonzero errno wins and the message is then dropped: errno 2 gives the system's text for
  // ENOENT, while errno 0 with "short read" gives "short read". The strerror result is copied at
  // once, since a later call may overwrite its buffer.
  return sys_errno != 0 ? std::string(std::strerror(sys_errno)) : std::string(message);
}

// Both halves of the link come from the same errno and message, so the display text and the debug
// text describe the same failure. The debug half is in the compact form, as in the other link
// helpers.
ErrorLink io_link(int sys_errno, std::string_view message) {
  return {io_text(sys_errno, message), io_error_debug(sys_errno, message)};
}
ErrorLink json_link(const json::JsonError& e) { return {e.message(), json_error_debug(e)}; }
ErrorLink sqlite_link(const sqlite::SqliteError& e) { return {e.message, sqlite_error_debug(e, false)}; }

// A kit error as an I/O payload: its errno when it has one, its whole text
// otherwise.
std::string kit_io_debug(const Error& e, bool pretty) { return io_error_debug(e.sys_errno(), e.message(), pretty); }

}  // namespace

// ---- lower layers ----------------------------------------------------------------

std::string io_error_debug(int sys_errno, std::string_view message, bool pretty) {
  // Without an errno the message is all there is: "short read" becomes Custom { kind: Other,
  // error: "short read" }.
  if (sys_errno == 0)
    return debug::Struct("Custom").field("kind", "Other").field("error", quoted_text(message)).str(pretty);
  // With an errno the caller's message is not shown; the text comes from the system. Errno 2 gives
  // code 2 and kind NotFound.
  return debug::Struct("Os")
      .field("code", debug::integer(sys_errno))
      .field("kind", std::string(io_kind(sys_errno)))
      .field("message", quoted_text(std::strerror(sys_errno)))
      .str(pretty);
}

std::string json_error_debug(const json::JsonError& e, bool pretty) {
  // Line and column are passed as ready-made "name: value" items, since a tuple has no field
  // names: Error("bad token", line: 3, column: 7).
  return debug::tuple("Error",
                      {quoted_text(e.text), "line: " + debug::integer(e.line), "column: " + debug::integer(e.column)},
                      pretty);
}

// The wrapper keeps a schema kind apart from plain text, so an unknown kind "x" reads
// UnknownSchemaKind(SchemaKind("x")).
std::string schema_kind_debug(std::string_view kind, bool pretty) {
  return tuple1("SchemaKind", quoted_text(kind), pretty);
}

// ---- HypergraphError ---------------------------------------------------------------

std::string debug_form(const hypergraph::HypergraphError& e, bool pretty) {
  using K = hypergraph::HypergraphError::Kind;
  // The kind decides which member is read: `subject` for most, `detail` or `errors` for the schema
  // failures, `ulid_error` or `json_error` for wrapped causes. Nested renderings get `pretty` too,
  // or the outer form would wrap a one-line inner one.
  switch (e.kind) {
    case K::MalformedSchemaKind: return tuple1("MalformedSchemaKind", quoted_text(e.subject), pretty);
    case K::UnknownSchemaKind: return tuple1("UnknownSchemaKind", schema_kind_debug(e.subject, pretty), pretty);
    case K::SchemaCompile:
      return debug::Struct("SchemaCompile")
          .field("kind", schema_kind_debug(e.subject, pretty))
          .field("message", quoted_text(e.detail))
          .str(pretty);
    // Each message is quoted before it enters the list, so a comma or line break inside one cannot
    // be taken for a separator. With no messages the field reads errors: [].
    case K::SchemaValidation: {
      std::vector<std::string> items;
      for (const auto& s : e.errors) items.push_back(quoted_text(s));
      return debug::Struct("SchemaValidation")
          .field("kind", schema_kind_debug(e.subject, pretty))
          .field("errors", debug::list(items, pretty))
          .str(pretty);
    }
    case K::InvalidUlid: return tuple1("InvalidUlid", std::string(ulid_error_name(e.ulid_error)), pretty);
    case K::AppendOnlyViolation: return tuple1("AppendOnlyViolation", quoted_text(e.subject), pretty);
    case K::Storage: return tuple1("Storage", quoted_text(e.subject), pretty);
    // The printed name is Serialization, not the enumerator's name Json; the adapter and core
    // errors print theirs the same way.
    case K::Json: return tuple1("Serialization", json_error_debug(e.json_error, pretty), pretty);
  }
  return "Storage";
}

namespace {
// Appends to the caller's vector instead of returning a new one, so the adapter and core chains
// can continue with the same links. Just InvalidUlid and Json have a cause to add; the other kinds
// end after their own link.
void append_chain(std::vector<ErrorLink>& out, const hypergraph::HypergraphError& e) {
  using K = hypergraph::HypergraphError::Kind;
  out.push_back({e.text(), debug_form(e)});
  if (e.kind == K::InvalidUlid)
    out.push_back({std::string(ids::to_string(e.ulid_error)), std::string(ulid_error_name(e.ulid_error))});
  else if (e.kind == K::Json)
    out.push_back(json_link(e.json_error));
}
}  // namespace

std::vector<ErrorLink> error_chain(const hypergraph::HypergraphError& e) {
  std::vector<ErrorLink> out;
  append_chain(out, e);
  return out;
}

// ---- AdapterError ------------------------------------------------------------------

std::string debug_form(const core::AdapterError& e, bool pretty) {
  using K = core::AdapterError::Kind;
  // `name` has several roles: a schema kind for WrongNamespace, an attribute for MissingAttr and
  // InvalidAttr, an edge kind for UnknownEdgeKind. MissingKind and NotAnObject carry no payload
  // and print as the bare name in both forms.
  switch (e.kind) {
    case K::Hypergraph: return tuple1("Hypergraph", debug_form(e.hypergraph, pretty), pretty);
    case K::WrongNamespace: return tuple1("WrongNamespace", schema_kind_debug(e.name, pretty), pretty);
    case K::MissingKind: return "MissingKind";
    case K::NotAnObject: return "NotAnObject";
    case K::MissingAttr: return tuple1("MissingAttr", quoted_text(e.name), pretty);
    case K::InvalidAttr:
      return debug::Struct("InvalidAttr")
          .field("name", quoted_text(e.name))
          .field("message", quoted_text(e.message))
          .str(pretty);
    case K::UnknownEdgeKind: return tuple1("UnknownEdgeKind", quoted_text(e.name), pretty);
    case K::Json: return tuple1("Serialization", json_error_debug(e.json_error, pretty), pretty);
  }
  return "MissingKind";
}

namespace {
// A wrapped hypergraph error goes to the overload above, which adds its own cause as well. An
// adapter error around a hypergraph error around a JSON error thus gives three links in that
// order.
void append_chain(std::vector<ErrorLink>& out, const core::AdapterError& e) {
  using K = core::AdapterError::Kind;
  out.push_back({e.text(), debug_form(e)});
  if (e.kind == K::Hypergraph)
    append_chain(out, e.hypergraph);
  else if (e.kind == K::Json)
    out.push_back(json_link(e.json_error));
}
}  // namespace

std::vector<ErrorLink> error_chain(const core::AdapterError& e) {
  std::vector<ErrorLink> out;
  append_chain(out, e);
  return out;
}

// ---- CoreError ---------------------------------------------------------------------

std::string debug_form(const core::CoreError& e, bool pretty) {
  using K = core::CoreError::Kind;
  // These kinds share one member, `subject`, and differ only in the field name it is printed
  // under: CitationMissingPdf { key: "smith2020" } but ClaimMissingProvenance { id: "c1" }. The
  // lambda refers to `e` and `pretty` by reference and must not outlive this call.
  auto keyed = [&](std::string_view name, std::string_view field) {
    return debug::Struct(std::string(name)).field(std::string(field), quoted_text(e.subject)).str(pretty);
  };
  switch (e.kind) {
    case K::WorkspaceNotFound: return tuple1("WorkspaceNotFound", quoted_text(e.subject), pretty);
    case K::NodeNotFound: return tuple1("NodeNotFound", quoted_text(e.subject), pretty);
    case K::CitationMissingPdf: return keyed("CitationMissingPdf", "key");
    case K::CitationMissingSummary: return keyed("CitationMissingSummary", "key");
    case K::ClaimMissingProvenance: return keyed("ClaimMissingProvenance", "id");
    case K::AppendOnlyViolation: return keyed("AppendOnlyViolation", "entity");
    case K::Io: return tuple1("Io", kit_io_debug(e.io, pretty), pretty);
    case K::Sqlite: return tuple1("Sqlite", sqlite_error_debug(e.sqlite, pretty), pretty);
    case K::Json: return tuple1("Serialization", json_error_debug(e.json_error, pretty), pretty);
    case K::Hypergraph: return tuple1("Hypergraph", debug_form(e.hypergraph, pretty), pretty);
    case K::Adapter: return tuple1("Adapter", debug_form(e.adapter, pretty), pretty);
  }
  return "Io";
}

std::vector<ErrorLink> error_chain(const core::CoreError& e) {
  using K = core::CoreError::Kind;
  // The first link is the core error itself, whatever its kind. The longest chain built here has
  // four links: core, adapter, hypergraph, JSON.
  std::vector<ErrorLink> out{{e.text(), debug_form(e)}};
  switch (e.kind) {
    // The display is the error's whole message, while the debug text shows the system's wording
    // when there is an errno, so the two can differ.
    case K::Io: out.push_back({e.io.message(), kit_io_debug(e.io, false)}); break;
    case K::Sqlite: out.push_back(sqlite_link(e.sqlite)); break;
    case K::Json: out.push_back(json_link(e.json_error)); break;
    case K::Hypergraph: append_chain(out, e.hypergraph); break;
    case K::Adapter: append_chain(out, e.adapter); break;
    // The remaining kinds hold a subject but no cause, so the chain stays at one link. A new kind
    // that wraps an error needs its own case, or its cause is silently left out.
    default: break;
  }
  return out;
}

// ---- CiteError ---------------------------------------------------------------------

std::string debug_form(const cite::CiteError& e, bool pretty) {
  namespace ce = cite::cite_error;
  // The variant name comes from the kind, so the arms below give only the payload. `st` starts a
  // fresh Struct for each use; field() returns a reference to that temporary, so str() has to be
  // called in the same expression.
  const std::string name(cite::kind_name(e.kind()));
  auto st = [&]() { return debug::Struct(name); };
  auto q = [](std::string_view s) { return quoted_text(s); };
  // There is no catch-all arm, so a new alternative of the variant does not compile until it has a
  // rendering here. std::visit also needs the same return type from each arm, here std::string.
  return std::visit(
      overloaded{
          [&](const ce::Io& v) { return tuple1(name, io_error_debug(v.code, v.message, pretty), pretty); },
          [&](const ce::TomlParse& v) {
            // The path is made valid UTF-8 before quoting; the parser's report is plain text and
            // is quoted as it is.
            return st().field("path", quoted_path(v.path)).field("source", q(v.source)).str(pretty);
          },
          [&](const ce::TomlSerialise& v) { return tuple1(name, q(v.message), pretty); },
          [&](const ce::Sqlite& v) { return tuple1(name, sqlite_error_debug(v.source, pretty), pretty); },
          [&](const ce::Http& v) {
            // `source` is itself a rendered struct, so it is not quoted again; in the pretty form
            // its lines move four spaces deeper under this one.
            return st().field("operation", q(v.operation)).field("source", http_error_debug(v.source, pretty)).str(pretty);
          },
          [&](const ce::EntryNotFound& v) { return st().field("key", q(v.key)).str(pretty); },
          [&](const ce::EntryExists& v) { return st().field("key", q(v.key)).str(pretty); },
          [&](const ce::PdfAlreadyLinked& v) { return st().field("key", q(v.key)).str(pretty); },
          [&](const ce::SupplementAlreadyAttached& v) {
            return st().field("key", q(v.key)).field("filename", q(v.filename)).str(pretty);
          },
          [&](const ce::AuditFailed& v) {
            return st().field("verifier", q(v.verifier)).field("identifier", q(v.identifier)).str(pretty);
          },
          [&](const ce::UpstreamUnavailable& v) {
            return st()
                .field("service", q(v.service))
                .field("identifier", q(v.identifier))
                .field("attempts", debug::integer(v.attempts))
                .field("detail", q(v.detail))
                .str(pretty);
          },
          [&](const ce::InvalidCitekey& v) { return st().field("reason", q(v.reason)).str(pretty); },
          [&](const ce::LibraryLocked&) { return name; },
          [&](const ce::NotImplementedYet& v) { return st().field("feature", q(v.feature)).str(pretty); },
          [&](const ce::ZoteroUnauthorised&) { return name; },
          [&](const ce::ZoteroRateLimited& v) {
            // The number is printed without quotes or a unit, which the field name supplies: a
            // wait of 30 gives retry_after_seconds: 30.
            return st().field("retry_after_seconds", debug::integer(v.retry_after_seconds)).str(pretty);
          },
          [&](const ce::ArxivRateLimited& v) {
            return st().field("retry_after_seconds", debug::integer(v.retry_after_seconds)).str(pretty);
          },
          [&](const ce::ZoteroConflict& v) {
            return st().field("server_version", debug::integer(v.server_version)).str(pretty);
          },
          [&](const ce::ZoteroMalformed& v) { return st().field("reason", q(v.reason)).str(pretty); },
          [&](const ce::Json& v) { return tuple1(name, json_error_debug(v.source, pretty), pretty); },
          [&](const ce::ZoteroCredentialsMissing& v) {
            return st()
                .field("api_key_env", q(v.api_key_env))
                .field("user_id_env", q(v.user_id_env))
                .field("secrets_path", quoted_path(v.secrets_path))
                .str(pretty);
          },
          [&](const ce::SecretsPermissionDenied& v) { return st().field("path", quoted_path(v.path)).str(pretty); },
          [&](const ce::InvalidArxivId& v) { return st().field("raw", q(v.raw)).field("reason", q(v.reason)).str(pretty); },
          [&](const ce::MalformedReply& v) {
            return st().field("service", q(v.service)).field("identifier", q(v.identifier)).str(pretty);
          },
      },
      e.value);
}

std::vector<ErrorLink> error_chain(const cite::CiteError& e) {
  namespace ce = cite::cite_error;
  std::vector<ErrorLink> out{{e.message(), debug_form(e)}};
  // The last arm takes every alternative without a wrapped cause, and the typed arms win over it
  // because overload resolution prefers a non-template on an equal match. Unlike debug_form, this
  // still compiles when an alternative is added, so one that carries a cause must be given an arm
  // by hand.
  std::visit(overloaded{
                 [&](const ce::Io& v) { out.push_back(io_link(v.code, v.message)); },
                 // The TOML reader's report is kept as text; it is its own debug form.
                 [&](const ce::TomlParse& v) { out.push_back({v.source, quoted_text(v.source)}); },
                 [&](const ce::TomlSerialise& v) { out.push_back({v.message, quoted_text(v.message)}); },
                 [&](const ce::Sqlite& v) { out.push_back(sqlite_link(v.source)); },
                 [&](const ce::Http& v) { out.push_back({v.source.message(), http_error_debug(v.source, false)}); },
                 [&](const ce::Json& v) { out.push_back(json_link(v.source)); },
                 [](const auto&) {},
             },
             e.value);
  return out;
}

// ---- WorkerError -------------------------------------------------------------------

std::string debug_form(const ml::WorkerError& e, bool pretty) {
  namespace we = ml::worker_error;
  // The worker's name only shapes the display text: the ML and OCR clients'
  // errors render identically here.
  return std::visit(
      overloaded{
          [&](const we::Spawn& v) {
            // The cause is nested as an I/O payload, in the Os form with an errno and the Custom
            // form without, next to the path that could not be started.
            return debug::Struct("Spawn")
                .field("path", quoted_path(v.path))
                .field("source", io_error_debug(v.source.code, v.source.message, pretty))
                .str(pretty);
          },
          [&](const we::Io& v) { return tuple1("Io", io_error_debug(v.source.code, v.source.message, pretty), pretty); },
          [&](const we::Timeout& v) { return tuple1("Timeout", debug::duration(v.limit), pretty); },
          [&](const we::Remote& v) { return tuple1("Remote", quoted_text(v.message), pretty); },
          [&](const we::Protocol& v) { return tuple1("Protocol", quoted_text(v.message), pretty); },
          [&](const we::Serialisation& v) { return tuple1("Serialization", json_error_debug(v.source, pretty), pretty); },
          [&](const we::Download& v) { return tuple1("Download", quoted_text(v.message), pretty); },
      },
      e.value);
}

std::vector<ErrorLink> error_chain(const ml::WorkerError& e) {
  namespace we = ml::worker_error;
  std::vector<ErrorLink> out{{e.message(), debug_form(e)}};
  // Timeout, Remote, Protocol and Download have no lower error to add; their own text is the whole
  // chain. Spawn and Io add the system's text when an errno is set, the stored message otherwise.
  std::visit(overloaded{
                 [&](const we::Spawn& v) { out.push_back(io_link(v.source.code, v.source.message)); },
                 [&](const we::Io& v) { out.push_back(io_link(v.source.code, v.source.message)); },
                 [&](const we::Serialisation& v) { out.push_back(json_link(v.source)); },
                 [](const auto&) {},
             },
             e.value);
  return out;
}

// ---- conversion ------------------------------------------------------------------

CommandError to_command_error(const std::vector<ErrorLink>& chain) {
  // An empty chain has no innermost link, and back() on an empty vector is undefined, so this
  // check must come first.
  if (chain.empty()) return CommandError(Error("unknown error"));
  // Works from the root cause outwards, because each context() call puts its step in front of what
  // is there. Links A, B, C start as C, then become "B: C" and "A: B: C". A chain of one link
  // skips the loop.
  Error err(chain.back().display);
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) err.context(it->display);
  // Just the display texts survive; the debug texts are not carried along. This constructor leaves
  // the kind at None, so error_code_of gives E0000; a caller that knows the kind has to build the
  // failure with of_kind instead.
  return CommandError(std::move(err));
}

}  // namespace tamrow::cli::errors
