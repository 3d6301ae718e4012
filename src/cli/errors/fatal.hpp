#pragma once
// A command's failure as it reaches the top of `tamrow`, its E-code, and
// the failure report that ends the process.
//
// A failure carries a code other than E0000 only when it was raised as one
// of the coded kinds below. Context steps added on the way up keep the
// kind; an error merely built from another's text does not inherit it.

#include "base/http.hpp"
#include "base/result.hpp"
#include "cli/errors/codes.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::errors {

enum class CodedKind {
  None,
  MalformedCompatJson,      // E9001
  DeviceLoginNetworkError,  // E5003
  DeviceLoginExpired,       // E8101
  DeviceLoginDenied,        // E8102
  NotSignedIn,              // E8103
  InvalidArgument,          // E0001
  NotImplemented,           // E0002
  TomlParse,                // E1001
  JsonParse,                // E1002
  BibParse,                 // E1003
  FileNotFound,             // E2001
  PermissionDenied,         // E2002
  DirectoryNotFound,        // E2003
  PathOutsideWorkspace,     // E2004
  FilesystemIo,             // E2005
  KeyNotInLibrary,          // E3001
  IdentifierUnresolved,     // E3005
  ArxivIdMalformed,         // E3006
  StoreLocked,              // E4005
  RecordNotFound,           // E4008
  NetworkTimedOut,          // E5001
  NetworkDns,               // E5002
  NetworkHttpStatus,        // E5003
  NetworkTls,               // E5004
  NetworkGeoblocked,        // E5005
  NetworkRateLimited,       // E5006
  NetworkRefused,           // E5007
  DaemonUnreachable,        // E9003
  ComponentMissing,         // E9007
};

class CommandError {
 public:
  // Any plain failure: uncoded, E0000.
  CommandError(Error e) : error_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  static CommandError malformed_compat_json(std::string payload);
  static CommandError device_login_network_error(std::string message);
  static CommandError device_login_expired();
  static CommandError device_login_denied();
  static CommandError not_signed_in(std::string message);
  // A failure of one of the kinds above, raised where the kind is known
  // (error_code_of holds the one table from kind to code).
  static CommandError of_kind(CodedKind kind, Error e) { return CommandError(kind, std::move(e)); }
  // A component the command needs is absent (a worker the daemon lacks,
  // say): E9007, and the process ends with ComponentMissing (61).
  static CommandError component_missing(Error e) { return CommandError(CodedKind::ComponentMissing, std::move(e)); }

  CommandError& context(std::string step) & {
    error_.context(std::move(step));
    return *this;
  }
  CommandError&& context(std::string step) && {
    error_.context(std::move(step));
    return std::move(*this);
  }

  CodedKind kind() const { return kind_; }
  // The status the process ends with when it is not the code's own.
  std::optional<std::uint8_t> exit_status() const { return exit_status_; }
  const Error& error() const { return error_; }
  // The outermost step, then each cause after ": ".
  std::string message() const { return error_.message(); }

 private:
  CommandError(CodedKind kind, std::string text) : error_(std::move(text)), kind_(kind) {}
  CommandError(CodedKind kind, Error e) : error_(std::move(e)), kind_(kind) {}
  Error error_;
  CodedKind kind_ = CodedKind::None;
  std::optional<std::uint8_t> exit_status_;
};

using CmdStatus = Result<void, CommandError>;

// The kind's code; E0000 for every uncoded failure.
ErrorCode error_code_of(const CommandError& e);

// The coded kind of a failed HTTP exchange (refused, DNS, timeout, TLS, ...).
CodedKind coded_kind_of(const http::HttpError& e);

// A model that could not be fetched: of the network's kind (exit 40) when
// the hub was not reached, else uncoded. The message says which model,
// where the cache is, and that its files can be put there by hand.
CommandError model_fetch_failure(std::string step, std::string message, const http::HttpError* transport);

// The failure diagnostic: severity error, the code, `command` as source,
// the whole message; no range, nothing related.
output::Diagnostic build_error_diagnostic(std::string_view command, ErrorCode code, const CommandError& e);

// What the report writes on standard error: "Error: <message>\n" when
// `machine` is false, else the failure envelope line (ok false, the one
// diagnostic, the meta of `command`).
std::string fatal_report_text(bool machine, std::string_view command, ErrorCode code, const CommandError& e,
                              const output::EnvelopeMeta& meta);

// Reports the failure in the active format on standard error (human when
// the output context does not exist yet) and ends the process with the
// error's own exit status, else the code's. A failure to write the report
// changes nothing.
[[noreturn]] void report_fatal_error(std::string_view command, ErrorCode code, const CommandError& e);

// Ends the process at once with `status`, after flushing standard output
// and giving queued log lines their bounded chance to reach the file.
[[noreturn]] void exit_with_code(std::uint8_t status);

}  // namespace tamrow::cli::errors
