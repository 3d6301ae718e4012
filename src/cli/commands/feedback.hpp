#pragma once
// `tamrow feedback`: files a bug report, an issue, a feature request or a
// suggestion with the account service for the signed-in user, with a
// context object that describes this installation. It keeps no state and
// writes no file.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace tamrow::cli::commands {

// The most of a context file that is read; a larger one (or a device
// without end) fails as unreadable.
inline constexpr std::size_t kMaxContextFileBytes = std::size_t{1} << 20;

// The request body: compact JSON with the members of every object in byte
// order (body, context, dedup_key only when given, kind, title). The
// context is tamrow_version, os and arch, then every member of the context
// file, a file member replacing a default. Fails as the command does for a
// context file that cannot be read (1 MiB at most, pipes included), is not
// JSON or is not an object.
Result<std::string, errors::CommandError> feedback_request_body(const FeedbackCmd& args);

errors::CmdStatus run_feedback_command(const FeedbackCmd& args);

}  // namespace tamrow::cli::commands
