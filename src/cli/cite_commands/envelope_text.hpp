#pragma once
// Envelope lines whose `data` is JSON text already written by the command,
// in the members' order of the envelope: ok, verdict, data, diagnostics, meta.

#include "cli/io/envelope.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::cite_cmd {

// `ok` is false for an Unknown verdict (true for Clean and Flagged), and
// false whenever `failed` is set: a command that did part of its work and
// reports the rest as failures.
std::string envelope_with_data(std::string_view command, std::string_view data_json, bool deterministic,
                               const std::optional<io::Verdict>& verdict = std::nullopt,
                               const std::vector<io::Diagnostic>& diagnostics = {},
                               bool always_write_diagnostics = false, bool failed = false);

}  // namespace tamrow::cli::cite_cmd
