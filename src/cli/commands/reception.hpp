#pragma once
// `tamrow reception lookup|refresh`: the signed aggregate of how one work is
// cited, from the reception lookup's cache or the service, printed as a
// short summary or, with `--json`, as the whole record. `refresh` drops the
// cached copy first. The command writes its own output; the global
// `--format` does not change it.

#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <optional>
#include <string>

namespace tamrow::daemon::reception {
struct ReceptionBlob;
}

namespace tamrow::cli::commands {

errors::CmdStatus run_reception(const ReceptionCommand& cmd);

// Looks the identifier up and prints the record (`json`) or its summary.
errors::CmdStatus run_reception_command(const std::string& canonical_id, bool json,
                                        const std::optional<std::string>& base_url);

// The human summary, line by line; `styled` paints the headings, the
// subject's id and the citing ids. Text from the service is shown with its
// control characters escaped.
std::string reception_summary(const daemon::reception::ReceptionBlob& blob, bool styled);

}  // namespace tamrow::cli::commands
