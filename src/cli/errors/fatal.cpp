/*
 * Carries a command's failure from its kind to the end of the process. The CommandError factories
 * pair a message with a kind, error_code_of turns the kind into an E-code, and coded_kind_of sorts
 * HTTP failures into the same kinds. The report takes the code as a separate argument, so a caller
 * works it out first and passes it with the error. Reporting ends in end_process, which flushes
 * the streams and drains the log before it leaves; nothing after that call runs.
 */
#include "cli/errors/fatal.hpp"

#include "base/log.hpp"
#include "output/context.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tamrow::cli::errors {

// The payload lands after a fixed prefix, so "bad key" reads "compat.json is malformed: bad key".
CommandError CommandError::malformed_compat_json(std::string payload) {
  return {CodedKind::MalformedCompatJson, "compat.json is malformed: " + payload};
}
CommandError CommandError::device_login_network_error(std::string message) {
  return {CodedKind::DeviceLoginNetworkError, std::move(message)};
}
CommandError CommandError::device_login_expired() {
  return {CodedKind::DeviceLoginExpired, "device code expired before it was approved. Run `tamrow login` again"};
}
CommandError CommandError::device_login_denied() { return {CodedKind::DeviceLoginDenied, "sign-in was denied"}; }
CommandError CommandError::not_signed_in(std::string message) {
  return {CodedKind::NotSignedIn, std::move(message)};
}

// Two kinds share E5003 (DeviceLoginNetworkError and NetworkHttpStatus), so a code cannot be
// turned back into its kind. The switch has no default, which lets a compiler warn when a new kind
// has no row; without a row it would end as E0000.
ErrorCode error_code_of(const CommandError& e) {
  switch (e.kind()) {
    case CodedKind::MalformedCompatJson: return ErrorCode::E9001;
    case CodedKind::DeviceLoginNetworkError: return ErrorCode::E5003;
    case CodedKind::DeviceLoginExpired: return ErrorCode::E8101;
    case CodedKind::DeviceLoginDenied: return ErrorCode::E8102;
    case CodedKind::NotSignedIn: return ErrorCode::E8103;
    case CodedKind::InvalidArgument: return ErrorCode::E0001;
    case CodedKind::NotImplemented: return ErrorCode::E0002;
    case CodedKind::TomlParse: return ErrorCode::E1001;
    case CodedKind::JsonParse: return ErrorCode::E1002;
    case CodedKind::BibParse: return ErrorCode::E1003;
    case CodedKind::FileNotFound: return ErrorCode::E2001;
    case CodedKind::PermissionDenied: return ErrorCode::E2002;
    case CodedKind::DirectoryNotFound: return ErrorCode::E2003;
    case CodedKind::PathOutsideWorkspace: return ErrorCode::E2004;
    case CodedKind::FilesystemIo: return ErrorCode::E2005;
    case CodedKind::KeyNotInLibrary: return ErrorCode::E3001;
    case CodedKind::IdentifierUnresolved: return ErrorCode::E3005;
    case CodedKind::ArxivIdMalformed: return ErrorCode::E3006;
    case CodedKind::StoreLocked: return ErrorCode::E4005;
    case CodedKind::RecordNotFound: return ErrorCode::E4008;
    case CodedKind::NetworkTimedOut: return ErrorCode::E5001;
    case CodedKind::NetworkDns: return ErrorCode::E5002;
    case CodedKind::NetworkHttpStatus: return ErrorCode::E5003;
    case CodedKind::NetworkTls: return ErrorCode::E5004;
    case CodedKind::NetworkGeoblocked: return ErrorCode::E5005;
    case CodedKind::NetworkRateLimited: return ErrorCode::E5006;
    case CodedKind::NetworkRefused: return ErrorCode::E5007;
    case CodedKind::DaemonUnreachable: return ErrorCode::E9003;
    case CodedKind::ComponentMissing: return ErrorCode::E9007;
    case CodedKind::None: break;
  }
  return ErrorCode::E0000;
}

namespace {
// curl's own codes for the failures that the HTTP kinds lump together.
constexpr int kCurlCouldNotResolveProxy = 5;
constexpr int kCurlCouldNotResolveHost = 6;
}  // namespace

CodedKind coded_kind_of(const http::HttpError& e) {
  switch (e.kind) {
    case http::HttpErrorKind::Connect:
      // Curl code 6 or 5 (host or proxy name not resolved) gives NetworkDns and so E5002. Any
      // other connect failure, such as curl's 7, counts as refused and gives E5007.
      if (e.curl_code == kCurlCouldNotResolveHost || e.curl_code == kCurlCouldNotResolveProxy)
        return CodedKind::NetworkDns;
      return CodedKind::NetworkRefused;
    case http::HttpErrorKind::Timeout:
      return CodedKind::NetworkTimedOut;
    case http::HttpErrorKind::Tls:
      return CodedKind::NetworkTls;
    // These three concern the request itself rather than the network, so they end as E0001.
    case http::HttpErrorKind::InvalidUrl:
    case http::HttpErrorKind::UnsupportedScheme:
    case http::HttpErrorKind::InvalidHeader:
      return CodedKind::InvalidArgument;
    default:
      // A reply that broke off or could not be read: still the network's.
      return CodedKind::NetworkHttpStatus;
  }
}


// A null transport leaves the failure uncoded, hence E0000. The step becomes the outer context:
// step "load model" and message "no file" read "load model: no file". The transport is only read
// during the call, and its own text is not added.
CommandError model_fetch_failure(std::string step, std::string message, const http::HttpError* transport) {
  Error e(std::move(message));
  e.context(std::move(step));
  return CommandError::of_kind(transport != nullptr ? coded_kind_of(*transport) : CodedKind::None, std::move(e));
}

output::Diagnostic build_error_diagnostic(std::string_view command, ErrorCode code, const CommandError& e) {
  output::Diagnostic d;
  d.severity = output::DiagnosticSeverity::Error;
  // The bare number is stored, 8103 for E8103, not the padded text.
  d.code = code_number(code);
  d.source = std::string(command);
  d.message = e.message();
  return d;
}

std::string fatal_report_text(bool machine, std::string_view command, ErrorCode code, const CommandError& e,
                              const output::EnvelopeMeta& meta) {
  // The human form shows neither the code nor the command, and leaves `meta` unread.
  if (!machine) return "Error: " + e.message() + "\n";
  output::Envelope<output::NoData> env;
  env.ok = false;
  env.diagnostics.push_back(build_error_diagnostic(command, code, e));
  env.meta = meta;
  return output::envelope_line(env);
}

namespace {
// std::_Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
// output and queued log lines must go out before it.
[[noreturn]] void end_process(std::uint8_t status) {
  std::fflush(stdout);
  std::fflush(stderr);
  log::drain_before_exit();
  std::_Exit(status);
}
}  // namespace

void report_fatal_error(std::string_view command, ErrorCode code, const CommandError& e) {
  const output::OutputCtx* c = output::try_ctx();
  const bool machine = c != nullptr && c->machine();
  // The text is complete before the stderr lock is requested, and envelope meta is made only for
  // machine output.
  const std::string text =
      fatal_report_text(machine, command, code, e,
                        machine ? output::new_envelope_meta(command) : output::EnvelopeMeta{});
  // Whatever was printed before the failure goes out first, whole.
  std::fflush(stdout);
  // The report's own failure (closed stream, full disk) is ignored: the
  // status depends on the code alone.
  (void)output::write_line_locked(stderr, log::stderr_lock(), text);
  end_process(e.exit_status().value_or(exit_code_for(code)));
}

// Prints no report; for a command that has already said what it had to.
void exit_with_code(std::uint8_t status) { end_process(status); }

}  // namespace tamrow::cli::errors
