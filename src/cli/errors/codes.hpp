#pragma once
// The error-code taxonomy: 69 codes, each with a title, a one-paragraph
// explanation and the exit status a failure with that code ends with. The
// tables are compiled in; every listing (explain --list, schema) walks
// ERROR_CODES, which is in ascending order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::errors {

enum class ErrorCode : std::uint32_t {
  E0000 = 0, E0001 = 1, E0002 = 2, E0003 = 3, E0004 = 4, E0005 = 5,
  E1001 = 1001, E1002, E1003, E1004, E1005, E1006, E1007,
  E2001 = 2001, E2002, E2003, E2004, E2005, E2006, E2007, E2008,
  E3001 = 3001, E3002, E3003, E3004, E3005, E3006, E3007, E3008, E3009, E3010,
  E4001 = 4001, E4002, E4003, E4004, E4005, E4006, E4007, E4008,
  E5001 = 5001, E5002, E5003, E5004, E5005, E5006, E5007,
  E6001 = 6001, E6002, E6003, E6004, E6005, E6006, E6007,
  E7001 = 7001, E7002, E7003, E7004, E7005, E7006,
  E8101 = 8101, E8102, E8103,
  E9001 = 9001, E9002, E9003, E9004, E9005, E9006, E9007,
};

extern const std::array<ErrorCode, 69> ERROR_CODES;

inline std::uint32_t code_number(ErrorCode c) { return static_cast<std::uint32_t>(c); }
// The code with this number, when it is one of the 69.
std::optional<ErrorCode> error_code_from_number(std::uint32_t n);

// "E" and the number padded to four digits; longer numbers in full.
std::string format_error_code(std::uint32_t number);
inline std::string format_error_code(ErrorCode c) { return format_error_code(code_number(c)); }

std::string_view error_code_title(ErrorCode c);
std::string_view error_code_explanation(ErrorCode c);

// The documented exit statuses: every status a command or a failure ends
// the process with.
enum class ExitCode : std::uint8_t {
  Success = 0,
  GenericError = 1,
  UsageError = 2,
  VerifyFlagged = 10,
  VerifyUnknown = 11,
  NotFound = 20,
  ConflictDrift = 30,
  NetworkError = 40,
  SignInFailed = 51,
  DaemonError = 60,
  ComponentMissing = 61,
  InternalError = 70,
  Interrupted = 130,
};

struct ExitCodeRow {
  ExitCode code;
  std::string_view name;
  std::string_view meaning;
};
// The rows `schema` publishes, in order.
extern const std::array<ExitCodeRow, 13> EXIT_CODES;

// The status a failure with this code ends the process with.
std::uint8_t exit_code_for(ErrorCode c);

}  // namespace tamrow::cli::errors
