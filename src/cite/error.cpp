/*
 * Turns a CiteError value into text for three readers: message() writes the sentence for users,
 * cause() hands out the text of a wrapped lower-layer error, and debug() writes the variant name
 * with its fields for logs. Each of them dispatches on the alternative held in `value`; debug()
 * also takes the name through kind() and kind_name(), so the variant list, the CiteErrorKind
 * enumerators and the name table must stay in one order. The static constructors build the Io and
 * TOML variants, and is_transport_failure() sorts out failures where no reply came.
 */
#include "cite/error.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"

#include <array>
#include <cstring>

namespace tamrow::cite {

namespace {

// Indexed by the enumerator's number, which is also the alternative's index in CiteError::Value:
// Http is 4 in all three lists. A name inserted in the wrong place still compiles and makes
// debug() print another variant's name. The size is written out, so when a variant is added it
// must be raised too; a size raised without a name leaves an empty string at the end.
constexpr std::array<std::string_view, 24> kKindNames = {
    "Io",
    "TomlParse",
    "TomlSerialise",
    "Sqlite",
    "Http",
    "EntryNotFound",
    "EntryExists",
    "PdfAlreadyLinked",
    "SupplementAlreadyAttached",
    "AuditFailed",
    "UpstreamUnavailable",
    "InvalidCitekey",
    "LibraryLocked",
    "NotImplementedYet",
    "ZoteroUnauthorised",
    "ZoteroRateLimited",
    "ArxivRateLimited",
    "ZoteroConflict",
    "ZoteroMalformed",
    "Json",
    "ZoteroCredentialsMissing",
    "SecretsPermissionDenied",
    "InvalidArxivId",
    "MalformedReply",
};

// Strings go through here before they are placed in debug text, so that their ends stay visible
// among the braces and commas around them.
std::string dq(std::string_view s) { return json::debug_quoted(s); }

}  // namespace

// at() checks the range: an enumerator without a row in the table throws std::out_of_range instead
// of reading past the end.
std::string_view kind_name(CiteErrorKind k) { return kKindNames.at(static_cast<std::size_t>(k)); }

// The fmt formatter and to_error() both go through this text, so a change here shows wherever a
// CiteError is printed. The six wrapping variants already include their lower-layer text, so
// printing cause() next to it says the same thing twice.
std::string CiteError::message() const {
  namespace ce = cite_error;
  // There is one handler per alternative and no catch-all, so a new variant does not compile until
  // it is given a text here. std::visit also needs one return type from all handlers, which is why
  // the fixed texts are wrapped in std::string.
  return std::visit(
      overloaded{
          [](const ce::Io& e) { return fmt::format("library I/O error: {}", e.message); },
          [](const ce::TomlParse& e) {
            // The source is inserted as it was stored, so any line of the file that the caller
            // left in the report reaches the user.
            return fmt::format("TOML parse error in {}: {}", fs::display(e.path), e.source);
          },
          [](const ce::TomlSerialise& e) { return fmt::format("TOML serialise error: {}", e.message); },
          [](const ce::Sqlite& e) { return fmt::format("SQLite error: {}", e.source.message); },
          [](const ce::Http& e) {
            return fmt::format("HTTP error during {}: {}", e.operation, e.source.message());
          },
          [](const ce::EntryNotFound& e) { return fmt::format("entry not found: {}", e.key); },
          [](const ce::EntryExists& e) {
            return fmt::format("entry already exists: {} (use reconciliation policy)", e.key);
          },
          [](const ce::PdfAlreadyLinked& e) {
            return fmt::format(
                "entry already has a linked PDF: {} (re-run with --force to overwrite)", e.key);
          },
          [](const ce::SupplementAlreadyAttached& e) {
            return fmt::format(
                "entry {} already has a supplement named {} (re-run with --force to overwrite)",
                e.key, e.filename);
          },
          [](const ce::AuditFailed& e) {
            return fmt::format("audit failed: {} could not verify {}", e.verifier, e.identifier);
          },
          [](const ce::UpstreamUnavailable& e) {
            // Only `detail` tells what went wrong; the typed `transport` and `status` fields are
            // not printed. Service "crossref", 3 attempts and detail "timed out" end in "after 3
            // attempt(s): timed out".
            return fmt::format("{} upstream unavailable for {} after {} attempt(s): {}", e.service,
                               e.identifier, e.attempts, e.detail);
          },
          [](const ce::InvalidCitekey& e) { return fmt::format("invalid citekey: {}", e.reason); },
          [](const ce::LibraryLocked& e) {
            // Name the holder, so the user knows what to wait for or stop;
            // the lock dies with its process, so a retry is all it takes.
            if (e.holder.empty())
              return std::string("library is locked by another process; retry when it has finished");
            return fmt::format("library is locked by another process ({}); retry when it has finished", e.holder);
          },
          [](const ce::NotImplementedYet& e) {
            return fmt::format("not implemented yet (v1 stub): {}", e.feature);
          },
          [](const ce::ZoteroUnauthorised&) {
            return std::string("Zotero rejected the request (401 Unauthorised)");
          },
          [](const ce::ZoteroRateLimited& e) {
            // The wait is printed in whole seconds, as held in the field; nothing is rounded or
            // converted here.
            return fmt::format("Zotero rate-limited the request (retry after {}s)",
                               e.retry_after_seconds);
          },
          [](const ce::ArxivRateLimited& e) {
            // The number shown is the same field that probe_arxiv_metadata_with_retry sleeps for
            // before it asks again.
            return fmt::format(
                "arXiv rate-limited the request (no Retry-After sent by arXiv; respect the 3 "
                "req/9s polite-pool \u2014 wait {}s and retry)",
                e.retry_after_seconds);
          },
          [](const ce::ZoteroConflict& e) {
            return fmt::format("Zotero push conflict: server is at version {}, refresh and retry",
                               e.server_version);
          },
          [](const ce::ZoteroMalformed& e) {
            return fmt::format("Zotero response malformed: {}", e.reason);
          },
          [](const ce::Json& e) {
            return fmt::format("JSON (de)serialise error: {}", e.source.message());
          },
          [](const ce::ZoteroCredentialsMissing& e) {
            // The first two fields are printed as the names of the variables, so they must hold
            // names and not the values read from them.
            return fmt::format(
                "Zotero credentials missing. Checked env vars {} and {}, and secrets file {}. Run "
                "`tamrow cite zotero login` to set them, or export the env vars.",
                e.api_key_env, e.user_id_env, fs::display(e.secrets_path));
          },
          [](const ce::SecretsPermissionDenied& e) {
            // The mode in the text is fixed advice; the file's actual mode is not looked up here.
            return fmt::format("permission denied reading {}; check the file mode (expected 0600)",
                               fs::display(e.path));
          },
          [](const ce::InvalidArxivId& e) {
            // The identifier is quoted because it is the text as given: an empty one or one with
            // blanks at its ends would otherwise be invisible in the sentence.
            return fmt::format("unparseable arXiv identifier {}: {}", dq(e.raw), e.reason);
          },
          [](const ce::MalformedReply& e) {
            return fmt::format("the {} reply for {} does not parse", e.service, e.identifier);
          },
      },
      value);
}

std::optional<std::string> CiteError::cause() const {
  namespace ce = cite_error;
  // The typed handlers win over the generic one for their own variants, and the rest fall through
  // to nullopt. Unlike in message(), a new wrapping variant compiles without a handler and then
  // reports no cause, so it has to be added by hand. The return types are spelled out because a
  // string and nullopt would otherwise deduce differently.
  return std::visit(overloaded{
                        [](const ce::Io& e) -> std::optional<std::string> { return e.message; },
                        [](const ce::TomlParse& e) -> std::optional<std::string> { return e.source; },
                        [](const ce::TomlSerialise& e) -> std::optional<std::string> {
                          return e.message;
                        },
                        [](const ce::Sqlite& e) -> std::optional<std::string> {
                          return e.source.message;
                        },
                        [](const ce::Http& e) -> std::optional<std::string> {
                          return e.source.message();
                        },
                        [](const ce::Json& e) -> std::optional<std::string> {
                          return e.source.message();
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    value);
}

std::string CiteError::debug() const {
  namespace ce = cite_error;
  const std::string name(kind_name(kind()));
  // Joins the pairs as `Name { a: x, b: y }`. Values are written as they come, so callers quote
  // strings with dq() and pass numbers bare: a wait of 3 gives `ArxivRateLimited {
  // retry_after_seconds: 3 }`.
  auto fields = [&name](std::initializer_list<std::pair<std::string_view, std::string>> fs) {
    std::string out = name + " { ";
    bool first = true;
    for (const auto& [k, v] : fs) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", k, v);
    }
    return out + " }";
  };
  // As in message(), each alternative has its own handler and a new one must be added here to
  // compile. Variants that wrap a single text use the form `Name("...")` instead of the braces
  // made by `fields`.
  return std::visit(
      overloaded{
          [&](const ce::Io& e) {
            // A non-zero code means the error came from errno: code 2 gives `Io(Os { code: 2,
            // message: ... })`, code 0 gives `Io(Custom { message: ... })`. The doubled braces are
            // how fmt writes a literal brace.
            if (e.code != 0)
              return fmt::format("{}(Os {{ code: {}, message: {} }})", name, e.code,
                                 dq(e.message));
            return fmt::format("{}(Custom {{ message: {} }})", name, dq(e.message));
          },
          [&](const ce::TomlParse& e) {
            return fields({{"path", dq(fs::display(e.path))}, {"source", dq(e.source)}});
          },
          [&](const ce::TomlSerialise& e) { return fmt::format("{}({})", name, dq(e.message)); },
          [&](const ce::Sqlite& e) {
            // Both SQLite codes are kept here, while message() and cause() give the message text
            // alone.
            return fmt::format("{}(SqliteError {{ code: {}, extended_code: {}, message: {} }})", name,
                               e.source.code, e.source.extended_code, dq(e.source.message));
          },
          [&](const ce::Http& e) {
            return fields({{"operation", dq(e.operation)}, {"source", dq(e.source.message())}});
          },
          [&](const ce::EntryNotFound& e) { return fields({{"key", dq(e.key)}}); },
          [&](const ce::EntryExists& e) { return fields({{"key", dq(e.key)}}); },
          [&](const ce::PdfAlreadyLinked& e) { return fields({{"key", dq(e.key)}}); },
          [&](const ce::SupplementAlreadyAttached& e) {
            return fields({{"key", dq(e.key)}, {"filename", dq(e.filename)}});
          },
          [&](const ce::AuditFailed& e) {
            return fields({{"verifier", dq(e.verifier)}, {"identifier", dq(e.identifier)}});
          },
          [&](const ce::UpstreamUnavailable& e) {
            return fields({{"service", dq(e.service)},
                           {"identifier", dq(e.identifier)},
                           {"attempts", std::to_string(e.attempts)},
                           {"detail", dq(e.detail)}});
          },
          [&](const ce::InvalidCitekey& e) { return fields({{"reason", dq(e.reason)}}); },
          [&](const ce::LibraryLocked&) { return name; },
          [&](const ce::NotImplementedYet& e) { return fields({{"feature", dq(e.feature)}}); },
          [&](const ce::ZoteroUnauthorised&) { return name; },
          [&](const ce::ZoteroRateLimited& e) {
            return fields({{"retry_after_seconds", std::to_string(e.retry_after_seconds)}});
          },
          [&](const ce::ArxivRateLimited& e) {
            return fields({{"retry_after_seconds", std::to_string(e.retry_after_seconds)}});
          },
          [&](const ce::ZoteroConflict& e) {
            return fields({{"server_version", std::to_string(e.server_version)}});
          },
          [&](const ce::ZoteroMalformed& e) { return fields({{"reason", dq(e.reason)}}); },
          [&](const ce::Json& e) { return fmt::format("{}({})", name, dq(e.source.message())); },
          [&](const ce::ZoteroCredentialsMissing& e) {
            return fields({{"api_key_env", dq(e.api_key_env)},
                           {"user_id_env", dq(e.user_id_env)},
                           {"secrets_path", dq(fs::display(e.secrets_path))}});
          },
          [&](const ce::SecretsPermissionDenied& e) {
            return fields({{"path", dq(fs::display(e.path))}});
          },
          [&](const ce::InvalidArxivId& e) {
            return fields({{"raw", dq(e.raw)}, {"reason", dq(e.reason)}});
          },
          [&](const ce::MalformedReply& e) {
            return fields({{"service", dq(e.service)}, {"identifier", dq(e.identifier)}});
          },
      },
      value);
}

// strerror() may reuse its buffer on a later call, so the text is copied into the value at once.
// `err` should not be 0, since debug() reads code 0 as an error without an errno.
CiteError CiteError::io_errno(int err) {
  return CiteError{cite_error::Io{err, std::strerror(err)}};
}

CiteError CiteError::io(const Error& e) {
  // With no errno, code 0 is stored next to the kit's whole message, and that zero is what makes
  // debug() choose its Custom form.
  if (e.sys_errno() != 0) return io_errno(e.sys_errno());
  return CiteError{cite_error::Io{0, e.message()}};
}

// The report is stored unchanged and comes out again through message(), cause() and debug(), so a
// line that must not be shown has to be removed before this call.
CiteError CiteError::toml_parse(std::filesystem::path path, std::string rendered_source) {
  return CiteError{cite_error::TomlParse{std::move(path), std::move(rendered_source)}};
}

CiteError CiteError::toml_serialise(std::string message) {
  return CiteError{cite_error::TomlSerialise{std::move(message)}};
}

// An Http error counts in every case, an UpstreamUnavailable only when `transport` was filled in.
// A last attempt that timed out and set `transport` gives true; one that ended in a 503 and set
// only `status` gives false. The other variants, rate limits and malformed replies among them,
// give false.
bool CiteError::is_transport_failure() const {
  if (kind() == CiteErrorKind::Http) return true;
  if (const auto* u = as<cite_error::UpstreamUnavailable>()) return u->transport.has_value();
  return false;
}

}  // namespace tamrow::cite
