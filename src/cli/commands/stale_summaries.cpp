/*
 * Compares the PDFs in literature/ with their Markdown summaries by modification time and reports
 * what is absent or out of date. scan_stale_summaries produces a report of paths;
 * stale_summary_diagnostics turns it into diagnostics, and render_stale_summaries uses the number
 * of those to set the status and the verdict, so text and JSON agree on the outcome.
 * run_stale_summaries ties them together for the current directory. Paths stay in native form
 * until rendering, where human text replaces invalid UTF-8 and JSON refuses it.
 */
#include "cli/commands/stale_summaries.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cli/errors/codes.hpp"
#include "file-routines/file_routines.hpp"
#include "cli/support/terminal_style.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

namespace tamrow::cli::commands {

namespace {

namespace stdfs = std::filesystem;

// Keeps both the system's message and the number, so callers can still tell the cause.
Error io_error(const std::error_code& ec) { return Error(ec.message(), ec.value()); }

// The text after the name's last ".", unless that "." is the first byte.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
// "a.b.pdf" gives "a.b" and "pdf"; ".pdf" is all stem, with no extension; "notes." has an
// extension, but an empty one.
NameParts split_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// With base /w, the path /w/literature/a.pdf gives literature/a.pdf, while /work/a.pdf comes back
// whole, because "work" and "w" differ as components even though the characters match.
std::string relative_text(const stdfs::path& p, const stdfs::path& base) {
  // Component-wise prefix test; the whole path when it is not below `base`.
  auto pi = p.begin();
  // Both iterators advance together, so when the loop ends normally `pi` stands on the first
  // component after the base.
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator in `base`
    if (pi == p.end() || *pi != *bi) return text::from_utf8_lossy(p.native());
  }
  stdfs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return text::from_utf8_lossy(rest.native());
}

// JSON form of the report: paths as text.
struct JsonStale {
  std::string pdf;
  std::string summary;
  std::int64_t delta_seconds = 0;
};
// has_literature has no counterpart here, so in JSON an absent literature/ looks the same as one
// without PDFs: empty lists and scanned_pdfs 0.
struct JsonReport {
  std::vector<JsonStale> stale;
  std::vector<std::string> missing;
  std::uint64_t scanned_pdfs = 0;
};

const json::Record<JsonStale>& json_record(json::Tag<JsonStale>) {
  static const auto r = json::Record<JsonStale>("StaleSummary")
                            .field("pdf", &JsonStale::pdf)
                            .field("summary", &JsonStale::summary)
                            .field("delta_seconds", &JsonStale::delta_seconds);
  return r;
}
const json::Record<JsonReport>& json_record(json::Tag<JsonReport>) {
  static const auto r = json::Record<JsonReport>("StaleSummariesReport")
                            .field("stale", &JsonReport::stale)
                            .field("missing", &JsonReport::missing)
                            .field("scanned_pdfs", &JsonReport::scanned_pdfs);
  return r;
}

// Strict where the human output is lenient: replacing bytes would give a program a path that does
// not exist on disk.
Res<std::string> json_path(const stdfs::path& p) {
  if (!text::is_valid_utf8(p.native())) return fail("path contains invalid UTF-8 characters");
  return p.native();
}

// The first path that is not valid UTF-8 fails the whole conversion, so no partial list is handed
// out.
Res<JsonReport> to_json_report(const StaleSummariesReport& r) {
  JsonReport out;
  out.scanned_pdfs = r.scanned_pdfs;
  for (const auto& s : r.stale) {
    auto pdf = json_path(s.pdf);
    if (!pdf) return tl::unexpected(pdf.error());
    auto summary = json_path(s.summary);
    if (!summary) return tl::unexpected(summary.error());
    out.stale.push_back({std::move(*pdf), std::move(*summary), s.delta_seconds});
  }
  for (const auto& m : r.missing) {
    auto pdf = json_path(m);
    if (!pdf) return tl::unexpected(pdf.error());
    out.missing.push_back(std::move(*pdf));
  }
  return out;
}

}  // namespace

Res<StaleSummariesReport> scan_stale_summaries(const stdfs::path& cwd) {
  StaleSummariesReport report;
  const auto literature = cwd / "literature";
  const auto summaries = cwd / "summaries";
  if (!fs::path_exists(literature)) {
    report.has_literature = false;
    return report;
  }
  std::error_code ec;
  // The error_code overload reports a directory that cannot be opened as a value instead of
  // throwing.
  stdfs::directory_iterator it(literature, ec);
  if (ec) return tl::unexpected(io_error(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(io_error(ec));
    // Directories are not told apart from files: a directory named x.pdf
    // is examined like one.
    const auto pdf = literature / it->path().filename();
    const auto parts = split_name(it->path().filename().native());
    // The comparison is exact, so "paper.PDF" is skipped and not counted.
    if (!parts.extension || *parts.extension != "pdf") continue;
    const std::string stem = text::is_valid_utf8(parts.stem) ? parts.stem : std::string();
    const auto summary = summaries / (stem + ".md");
    // Counted before the summary is looked up, so the total covers missing, stale and current ones
    // alike.
    ++report.scanned_pdfs;
    if (!fs::path_exists(summary)) {
      report.missing.push_back(pdf);
      continue;
    }
    // An unreadable time ends the scan with an error; skipping the file would let it pass as up to
    // date.
    auto pdf_time = file_routines::file_mtime(pdf);
    if (!pdf_time) return tl::unexpected(pdf_time.error());
    auto summary_time = file_routines::file_mtime(summary);
    if (!summary_time) return tl::unexpected(summary_time.error());
    // A PDF at 1000 and a summary at 940 give 60, which is stale. Equal times give 0 and a newer
    // summary a negative number, and neither is reported.
    const std::int64_t delta = *pdf_time - *summary_time;
    if (delta > 0) report.stale.push_back({pdf, summary, delta});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check can run. Without this test a listing cut short would pass as complete.
  if (ec) return tl::unexpected(io_error(ec));
  return report;
}

std::vector<output::Diagnostic> stale_summary_diagnostics(const StaleSummariesReport& r, const stdfs::path& cwd) {
  const auto code = errors::code_number(errors::ErrorCode::E2008);
  std::vector<output::Diagnostic> out;
  // The findings concern whole files, so the span carries a file name and zero positions.
  auto at = [](std::string file) { return output::SourceSpan{std::move(file), {0, 0}, {0, 0}}; };
  // Both kinds share one code and are told apart by severity. A missing summary is filed under the
  // PDF, since there is no other file to name; a stale one is filed under the summary, the file
  // that needs work.
  for (const auto& pdf : r.missing) {
    const auto rel = relative_text(pdf, cwd);
    out.push_back({at(rel), output::DiagnosticSeverity::Error, code, "stale-summaries",
                   fmt::format("PDF has no matching summary: {}", rel), {}});
  }
  for (const auto& s : r.stale) {
    out.push_back({at(relative_text(s.summary, cwd)), output::DiagnosticSeverity::Warning, code, "stale-summaries",
                   fmt::format("summary is older than PDF by {} sec; re-read recommended", s.delta_seconds), {}});
  }
  return out;
}

Res<StaleSummariesOutput> render_stale_summaries(const StaleSummariesReport& r, const stdfs::path& cwd,
                                                 output::OutputFormat format, bool styled,
                                                 const output::EnvelopeMeta& meta) {
  using support::Paint;
  using support::paint;
  const std::string where = text::from_utf8_lossy(cwd.native());
  auto diagnostics = stale_summary_diagnostics(r, cwd);
  StaleSummariesOutput out;
  // Taken from the diagnostics before they are moved into the envelope below; the verdict is
  // computed ahead of that move for the same reason.
  out.status = diagnostics.empty() ? 0 : 10;

  if (format != output::OutputFormat::Human) {
    auto data = to_json_report(r);
    if (!data) return tl::unexpected(data.error());
    output::Envelope<JsonReport> env;
    // Findings do not make the command a failure: `ok` stays true and the verdict says flagged.
    env.ok = true;
    env.verdict = diagnostics.empty() ? output::Verdict::clean() : output::Verdict::flagged();
    // The envelope holds a pointer to the local `data`, which must stay alive until envelope_line
    // has run.
    env.data = &*data;
    env.diagnostics = std::move(diagnostics);
    env.evidence = output::new_evidence_stamp("freshness", "pdf-vs-summary");
    env.meta = meta;
    out.text = output::envelope_line(env);
    return out;
  }

  auto shown = [](const stdfs::path& p) { return text::from_utf8_lossy(p.native()); };
  // Both lists are empty in this case, so the status is already 0. The early return keeps the "all
  // up to date" line from being printed for a directory that was not scanned.
  if (!r.has_literature) {
    out.text = fmt::format("[tamrow] no literature/ directory at {}\n", where);
    return out;
  }
  if (!r.missing.empty()) {
    out.text += paint("PDFs with no summary:", Paint::BoldRed, styled) + "\n";
    for (const auto& pdf : r.missing) out.text += fmt::format("  - {}\n", shown(pdf));
  }
  if (!r.stale.empty()) {
    out.text += paint("stale summaries (PDF newer):", Paint::BoldYellow, styled) + "\n";
    for (const auto& s : r.stale)
      out.text += fmt::format("  - {}\n      summary: {}\n      delta: +{} sec\n", shown(s.pdf), shown(s.summary),
                              s.delta_seconds);
  }
  if (r.missing.empty() && r.stale.empty())
    out.text = paint("[tamrow]", Paint::Green, styled) + fmt::format(" all summaries up to date in {}\n", where);
  return out;
}

Result<std::uint8_t, errors::CommandError> run_stale_summaries() {
  std::error_code ec;
  const auto cwd = stdfs::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(io_error(ec)));
  auto report = scan_stale_summaries(cwd);
  if (!report) return tl::unexpected(errors::CommandError(report.error()));
  // Read once, so the rendering and the handling of a failed write below follow the same format.
  const auto format = output::ctx().format;
  auto out = render_stale_summaries(*report, cwd, format, support::styling_enabled(),
                                    output::new_envelope_meta("stale-summaries"));
  if (!out) return tl::unexpected(errors::CommandError(out.error()));
  auto written = output::write_stdout_line(out->text);
  if (!written) {
    // In the JSON formats a failed write is the command's failure; the
    // human text is best effort, like any terminal output.
    if (format != output::OutputFormat::Human) return tl::unexpected(errors::CommandError(written.error()));
  }
  return out->status;
}

}  // namespace tamrow::cli::commands
