#pragma once
// `tamrow check`: runs the nineteen style rules over the manuscript in the
// current directory, optionally fixes what can be fixed first, filters by
// check name and baseline, and answers in human text or the JSON envelope.
// `tamrow build` compiles the manuscript between two such runs.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/io/envelope.hpp"
#include "style-checks/style_check.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamrow::cli {
struct Check;
}

namespace tamrow::check {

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
  cli::io::EnvelopeMeta meta;   // the envelope meta of the JSON answer
};

// Every rule run on the project root, on a pool of worker threads, the
// findings joined back in registry order.
std::vector<style::StyleFinding> run_all_style_checks(const std::filesystem::path& project_root);

struct StyleCheckOutcome {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t infos = 0;
  bool wrote_baseline = false;
};

// The whole command below process-level concerns: writes its answer to
// `out` and reports the counts; the caller decides the exit status.
Res<StyleCheckOutcome> execute_style_check(const StyleCheckOptions& opts,
                                           const std::filesystem::path& project_root,
                                           const StyleCheckEnv& env, std::ostream& out);

// The findings' JSON envelope line (with its line feed).
std::string style_check_envelope(const std::vector<style::StyleFinding>& findings,
                                 const cli::io::EnvelopeMeta& meta);

// The human report: one line per finding, a blank line, the summary.
std::string style_check_human_report(const std::vector<style::StyleFinding>& findings,
                                     bool colour);

// The command as the program runs it: project root = current directory,
// output on standard output, and the process ends with status 10 when
// error findings remain.
cli::errors::CmdStatus run_style_check_command(const StyleCheckOptions& opts);

// `tamrow check` with its parsed arguments.
cli::errors::CmdStatus run_check_command(const cli::Check& args);

// `tamrow build`: checks, xelatex, biber, xelatex twice, checks again.
cli::errors::CmdStatus run_build_command();

}  // namespace tamrow::check
