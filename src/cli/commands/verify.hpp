#pragma once
// `tamrow verify <path> [--entry ENTRY]`: one formal artefact checked by the
// backend its extension selects, the verdict printed and recorded in the
// workspace graph as a theorem, a proof and a runtime attestation.
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "verifier-api/verifier.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cli::commands {

// The lower-cased extension of the path's last component; none for a name
// without a dot, a hidden name whose only dot leads, "." and "..", and an
// extension that is not UTF-8.
std::optional<std::string> artefact_extension(const std::filesystem::path& path);

// The result line, version and hash lines and the output blocks.
std::string render_verify_report(const verifier::VerificationRecord& record, const std::string& path_text,
                                 bool styled);

errors::CmdStatus run_verify(const Verify& args);

}  // namespace tamrow::cli::commands
