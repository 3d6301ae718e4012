#pragma once
// `tamrow check`: runs the style-check engine over the manuscript in the
// current directory and answers in human text or the JSON envelope; its
// status is 10 when error findings remain.

#include "base/json.hpp"
#include "base/result.hpp"
#include "check/run.hpp"
#include "cli/errors/fatal.hpp"
#include "output/envelope.hpp"
#include "style-checks/engine.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamrow::cli {
struct Check;
}

namespace tamrow::cli::commands {

// The options of one run, as the `check` command line gives them.
struct StyleCheckOptions {
  std::vector<std::string> checks{};  // empty: keep every check's findings
  std::optional<std::filesystem::path> baseline{};
  std::optional<std::filesystem::path> write_baseline{};
  bool json = false;
  bool fix = false;
};

// What a run needs from its surroundings, so tests can pin it down.
struct StyleCheckEnv {
  bool machine_format = false;  // the global output format is json or ndjson
  bool colour = false;          // colour the human severity labels
  output::EnvelopeMeta meta;        // the envelope meta of the JSON answer
};

struct StyleCheckOutcome {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t infos = 0;
  bool wrote_baseline = false;
  // Entries that could not be read and were passed over, one message each.
  std::vector<std::string> skipped{};
  // Includes not followed because of where they point.
  std::vector<check::SkippedInclude> skipped_includes{};
  // Sources the rules could not read, and sources the fix did not write.
  std::vector<style::SkippedSource> skipped_sources{};
  std::vector<check::UnfixedSource> not_fixed{};
};

// The usage error for `--check` values that name no check (with the list of
// valid names), or nothing when every name is known.
std::optional<std::string> unknown_check_usage(const std::vector<std::string>& names);

// The whole command below process-level concerns: writes its answer to
// `out` and reports the counts; the caller decides the exit status.
Res<StyleCheckOutcome> execute_style_check(const StyleCheckOptions& opts,
                                           const std::filesystem::path& project_root,
                                           const StyleCheckEnv& env, std::ostream& out);

// The findings' JSON envelope line (with its line feed).
std::string style_check_envelope(const std::vector<style::StyleFinding>& findings,
                                 const output::EnvelopeMeta& meta);

// The human report: one line per finding, a blank line, the summary.
std::string style_check_human_report(const std::vector<style::StyleFinding>& findings,
                                     bool colour);

// The findings as the `data` object of a report: counts and each finding.
void write_style_findings_data(json::Writer& w, const std::vector<style::StyleFinding>& findings);

// One diagnostic per finding, pointing at its file and line.
std::vector<output::Diagnostic> style_findings_diagnostics(const std::vector<style::StyleFinding>& findings);

// 10 when error findings remain, else 11 when a source could not be
// checked, else 0.
std::uint8_t style_check_status(const StyleCheckOutcome& outcome);

// The command as the program runs it: project root = current directory,
// output on standard output; the status is 10 when error findings remain,
// else 11 when a source could not be checked, or 2 (before anything runs)
// when a `--check` value names no check. Without a LaTeX root the failure
// is a directory not found. Entries that could not be read are named on
// standard error.
Result<std::uint8_t, errors::CommandError> run_style_check_command(const StyleCheckOptions& opts);

// `tamrow check` with its parsed arguments.
Result<std::uint8_t, errors::CommandError> run_check_command(const Check& args);

}  // namespace tamrow::cli::commands
