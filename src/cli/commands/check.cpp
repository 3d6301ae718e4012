#include "cli/commands/check.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check/run.hpp"
#include "style-checks/registry.hpp"
#include "cli/grammar/cli.hpp"
#include "cli/io/context.hpp"
#include "cli/support/terminal_style.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <iterator>
#include <sstream>
#include <mutex>

namespace tamrow::cli::commands {
namespace {

constexpr std::uint32_t kVerificationFlagged = 7002;  // E7002

io::DiagnosticSeverity diagnostic_severity(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return io::DiagnosticSeverity::Error;
    case style::StyleSeverity::Warn: return io::DiagnosticSeverity::Warning;
    case style::StyleSeverity::Info: return io::DiagnosticSeverity::Information;
  }
  return io::DiagnosticSeverity::Error;
}

std::string_view label_colour(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return "\x1b[1;31m";
    case style::StyleSeverity::Warn: return "\x1b[1;33m";
    case style::StyleSeverity::Info: return "\x1b[1;34m";
  }
  return "";
}

using fs::display;

StyleCheckOutcome outcome_of(const check::StyleCheckCounts& c) {
  StyleCheckOutcome o;
  o.errors = c.errors;
  o.warnings = c.warnings;
  o.infos = c.infos;
  return o;
}

}  // namespace

namespace {

// The report goes out in pieces of about this size, so that a run with
// hundreds of thousands of findings never holds its whole answer as text.
constexpr std::size_t kFlushAt = std::size_t{1} << 16;

// Hands what `buf` holds to `out` once it has grown past kFlushAt (or
// always, when `force`); a null `out` keeps everything in `buf`.
void drain(std::string& buf, std::ostream* out, bool force = false) {
  if (out == nullptr || (!force && buf.size() < kFlushAt)) return;
  out->write(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.clear();
}

// The shown form of each file of a table, made once per file rather than
// once per finding.
class ShownFiles {
 public:
  explicit ShownFiles(const style::FindingTable& t) : table_(t), shown_(t.files.size()) {}
  const std::string& operator()(std::uint32_t file) {
    auto& s = shown_[file];
    if (!s) s = display(table_.files[file]);
    return *s;
  }

 private:
  const style::FindingTable& table_;
  std::vector<std::optional<std::string>> shown_;
};

void write_findings_data(json::Writer& w, const style::FindingTable& findings,
                         const check::StyleCheckCounts& c, std::string& buf, std::ostream* out) {
  ShownFiles shown(findings);
  w.begin_object();
  w.key("errors").unsigned_integer(c.errors);
  w.key("warnings").unsigned_integer(c.warnings);
  w.key("infos").unsigned_integer(c.infos);
  w.key("raw").begin_array();
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto f = findings[i];
    w.begin_object();
    w.key("check").string(f.check);
    w.key("severity").string(style::severity_word(f.severity));
    w.key("file").string(shown(f.file_index));
    if (f.line) w.key("line").unsigned_integer(*f.line);
    else w.key("line").null();
    w.key("message").string(f.message);
    w.end_object();
    drain(buf, out);
  }
  w.end_array();
  w.end_object();
}

io::Diagnostic finding_diagnostic(const style::FindingView& f, ShownFiles& shown) {
  io::Diagnostic d;
  d.severity = diagnostic_severity(f.severity);
  d.code = kVerificationFlagged;
  d.source = fmt::format("style-checks/{}", f.check);
  d.message = std::string(f.message);
  if (!f.file->empty()) {
    const std::uint32_t line = f.line && *f.line > 0 ? *f.line - 1 : 0;
    d.range = io::SourceSpan{shown(f.file_index), {line, 0}, {line, 0}};
  }
  return d;
}

// The envelope, written to `out` piece by piece as it is made; each
// finding's diagnostic is made, written and dropped in turn.
void write_envelope(std::ostream& out, const style::FindingTable& findings,
                    const io::EnvelopeMeta& meta) {
  const auto c = check::count_style_findings(findings);
  std::string buf;
  json::Writer w(buf);
  w.begin_object();
  w.key("ok").boolean(true);
  io::write_verdict_field(w, c.errors + c.warnings > 0 ? io::Verdict::flagged() : io::Verdict::clean());
  w.key("data");
  write_findings_data(w, findings, c, buf, &out);
  if (!findings.empty()) {
    ShownFiles shown(findings);
    w.key("diagnostics").begin_array();
    for (std::size_t i = 0; i < findings.size(); ++i) {
      io::write_diagnostic(w, finding_diagnostic(findings[i], shown));
      drain(buf, &out);
    }
    w.end_array();
  }
  io::write_evidence_field(w, io::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  io::write_meta_field(w, meta);
  w.end_object();
  buf.push_back('\n');
  drain(buf, &out, true);
}

void write_human_report(std::ostream& out, const style::FindingTable& findings, bool colour) {
  ShownFiles shown(findings);
  std::string buf;
  auto it = std::back_inserter(buf);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto f = findings[i];
    const auto label = style::severity_label(f.severity);
    if (colour) fmt::format_to(it, "{}{}\x1b[0m", label_colour(f.severity), label);
    else buf.append(label);
    const auto& file = shown(f.file_index);
    if (f.line) fmt::format_to(it, " [{}] {}:{} -- {}\n", f.check, file, *f.line, f.message);
    else fmt::format_to(it, " [{}] {} -- {}\n", f.check, file, f.message);
    drain(buf, &out);
  }
  if (!findings.empty()) buf += '\n';
  const auto c = check::count_style_findings(findings);
  fmt::format_to(it, "{} errors, {} warnings\n", c.errors, c.warnings);
  drain(buf, &out, true);
}

}  // namespace

void write_style_findings_data(json::Writer& w, const std::vector<style::StyleFinding>& findings) {
  std::string unused;
  const auto table = style::to_table(findings);
  write_findings_data(w, table, check::count_style_findings(table), unused, nullptr);
}

std::vector<io::Diagnostic> style_findings_diagnostics(const std::vector<style::StyleFinding>& findings) {
  const auto table = style::to_table(findings);
  ShownFiles shown(table);
  std::vector<io::Diagnostic> diagnostics;
  diagnostics.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    diagnostics.push_back(finding_diagnostic(table[i], shown));
  return diagnostics;
}

std::string style_check_envelope(const std::vector<style::StyleFinding>& findings,
                                 const io::EnvelopeMeta& meta) {
  std::ostringstream out;
  write_envelope(out, style::to_table(findings), meta);
  return std::move(out).str();
}

std::string style_check_human_report(const std::vector<style::StyleFinding>& findings,
                                     bool colour) {
  std::ostringstream out;
  write_human_report(out, style::to_table(findings), colour);
  return std::move(out).str();
}

std::optional<std::string> unknown_check_usage(const std::vector<std::string>& names) {
  const auto unknown = check::unknown_check_names(names);
  if (unknown.empty()) return std::nullopt;
  const auto known = style::style_check_names();
  return fmt::format(
      "error: invalid value '{}' for '--check <CHECK>'\n  [possible values: {}]\n\nFor more "
      "information, try '--help'.\n",
      unknown.front(), fmt::join(known, ", "));
}

Res<StyleCheckOutcome> execute_style_check(const StyleCheckOptions& opts,
                                           const std::filesystem::path& project_root,
                                           const StyleCheckEnv& env, std::ostream& out) {
  const bool json_output = opts.json || env.machine_format;
  const check::StyleCheckRequest request{opts.checks, opts.baseline, opts.write_baseline, opts.fix};
  auto run = check::run_style_check_table(request, project_root, [&](std::size_t fixed) {
    if (!json_output)
      out << fmt::format("[tamrow check --fix] applied {} auto-fixes; re-running rules...\n",
                         fixed)
          << std::flush;
  });
  if (!run) return tl::unexpected(std::move(run.error()));
  if (run->baseline_entries) {
    if (!json_output)
      out << fmt::format("[tamrow check] wrote baseline with {} entries to {}\n",
                         *run->baseline_entries, display(*opts.write_baseline))
          << std::flush;
    StyleCheckOutcome done;
    done.wrote_baseline = true;
    done.skipped = std::move(run->skipped);
    return done;
  }

  if (json_output) write_envelope(out, run->findings, env.meta);
  else write_human_report(out, run->findings, env.colour);
  out.flush();
  if (!out) return fail("writing the check report to standard output failed");
  auto done = outcome_of(check::count_style_findings(run->findings));
  done.skipped = std::move(run->skipped);
  return done;
}

Result<std::uint8_t, errors::CommandError> run_style_check_command(const StyleCheckOptions& opts) {
  // A misspelt check name would otherwise keep nothing and read as clean.
  if (auto usage = unknown_check_usage(opts.checks)) {
    std::cerr << *usage << std::flush;
    return static_cast<std::uint8_t>(errors::ExitCode::UsageError);
  }
  std::error_code ec;
  auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  const auto& ctx = io::ctx();
  StyleCheckEnv env{ctx.machine(), support::styling_enabled(), io::new_envelope_meta("check")};
  Res<StyleCheckOutcome> outcome;
  {
    // The answer is written whole under the standard-output lock.
    std::lock_guard<std::recursive_mutex> lock(io::stdout_lock());
    outcome = execute_style_check(opts, root, env, std::cout);
  }
  if (!outcome) return tl::unexpected(errors::CommandError(std::move(outcome.error())));
  for (const auto& skipped : outcome->skipped)
    std::cerr << fmt::format("warning: not checked: {}\n", skipped);
  std::cerr << std::flush;
  return style_check_status(*outcome);
}

std::uint8_t style_check_status(const StyleCheckOutcome& outcome) {
  return outcome.errors > 0 ? static_cast<std::uint8_t>(errors::ExitCode::VerifyFlagged) : 0;
}

Result<std::uint8_t, errors::CommandError> run_check_command(const Check& args) {
  return run_style_check_command(StyleCheckOptions{args.check, args.baseline, args.write_baseline,
                                                   args.json, args.fix});
}

}  // namespace tamrow::cli::commands
