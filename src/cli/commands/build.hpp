#pragma once
// `tamrow build`: the style checks as a gate, xelatex, biber, xelatex
// twice, and the checks again on the fresh log.

#include "cli/errors/fatal.hpp"
#include "output/envelope.hpp"
#include "style-checks/style_check.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cli::commands {

// Runs in the current directory, whose latex/ holds main.tex. The status is
// 10 when either check run finds errors (the passes do not start after a
// failing first run). In the JSON formats the progress lines and the
// compilers' output go to standard error and standard output carries one
// envelope (`build_envelope`).
Result<std::uint8_t, errors::CommandError> run_build_command();

// The envelope of a build: the findings of the run before the passes and of
// the run after them (null when the passes did not run), and the PDF when
// the build succeeded.
std::string build_envelope(const std::vector<style::StyleFinding>& pre,
                           const std::optional<std::vector<style::StyleFinding>>& post,
                           const std::optional<std::filesystem::path>& pdf, const output::EnvelopeMeta& meta);

}  // namespace tamrow::cli::commands
