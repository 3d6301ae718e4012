#pragma once
// `tamrow stale-summaries`: PDFs in literature/ without a summary in
// summaries/<stem>.md, and summaries older than their PDF. Reads file-system
// metadata only. Finding anything makes the status 10 so that CI
// jobs and agents can branch on it.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::cli::commands {

struct StaleSummary {
  std::filesystem::path pdf;
  std::filesystem::path summary;
  std::int64_t delta_seconds = 0;  // PDF time minus summary time, > 0
};

struct StaleSummariesReport {
  std::vector<StaleSummary> stale;
  std::vector<std::filesystem::path> missing;
  std::uint64_t scanned_pdfs = 0;
  // False when there is no literature/ directory at all.
  bool has_literature = true;
};

// Examines <cwd>/literature against <cwd>/summaries, in directory-listing
// order. A missing literature/ is an empty report, not a failure.
Res<StaleSummariesReport> scan_stale_summaries(const std::filesystem::path& cwd);

// The diagnostics: one error per missing summary, then one warning per
// stale one, with paths relative to `cwd`.
std::vector<output::Diagnostic> stale_summary_diagnostics(const StaleSummariesReport& r,
                                                      const std::filesystem::path& cwd);

struct StaleSummariesOutput {
  std::string text;          // what goes to standard output
  std::uint8_t status = 0;   // 10 when anything was found
};

// The answer in `format`: human lines (styled words when `styled`) or one
// envelope line. Fails when a path cannot be written as JSON text.
Res<StaleSummariesOutput> render_stale_summaries(const StaleSummariesReport& r, const std::filesystem::path& cwd,
                                                 output::OutputFormat format, bool styled,
                                                 const output::EnvelopeMeta& meta);

// The command: scans the current directory, writes the answer and returns
// the status, 10 when something was found.
Result<std::uint8_t, errors::CommandError> run_stale_summaries();

}  // namespace tamrow::cli::commands
