/*
 * Runs the style checks over a project and reports what they find, as a JSON envelope or as text.
 * The command entry collects the working directory and terminal settings and then calls the
 * execution step, which optionally applies fixes, runs the checks in parallel, filters the
 * findings and either writes a baseline or prints the report. That step takes its root,
 * environment and output stream as arguments, so it does not depend on the process state. The exit
 * code is decided only after the report has been written.
 */
#include "check/command.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check/baseline.hpp"
#include "check/fix.hpp"
#include "cli/grammar/cli.hpp"
#include "cli/io/context.hpp"
#include "cli/support/terminal_style.hpp"
#include "style-checks/registry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace tamrow::check {
namespace {

constexpr std::uint32_t kVerificationFlagged = 7002;  // E7002

// The switch has no default, which lets a compiler warn when a severity is added. The return after
// it covers a value outside the enumerators and picks the strictest level.
cli::io::DiagnosticSeverity diagnostic_severity(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return cli::io::DiagnosticSeverity::Error;
    case style::StyleSeverity::Warn: return cli::io::DiagnosticSeverity::Warning;
    case style::StyleSeverity::Info: return cli::io::DiagnosticSeverity::Information;
  }
  return cli::io::DiagnosticSeverity::Error;
}

// Returns only the opening escape sequence; the caller must append the reset, or the colour runs
// on into the rest of the line.
std::string_view label_colour(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return "\x1b[1;31m";
    case style::StyleSeverity::Warn: return "\x1b[1;33m";
    case style::StyleSeverity::Info: return "\x1b[1;34m";
  }
  return "";
}

// File names may hold bytes that are not valid UTF-8, and both report forms need text.
std::string display(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

StyleCheckOutcome count(const std::vector<style::StyleFinding>& findings) {
  StyleCheckOutcome c;
  for (const auto& f : findings) {
    switch (f.severity) {
      case style::StyleSeverity::Error: ++c.errors; break;
      case style::StyleSeverity::Warn: ++c.warnings; break;
      case style::StyleSeverity::Info: ++c.infos; break;
    }
  }
  return c;
}

}  // namespace

// Shares the checks among threads but returns findings in registry order, since each check fills
// its own slot and the slots are joined in sequence. The output does not depend on which thread
// finishes first.
std::vector<style::StyleFinding> run_all_style_checks(const std::filesystem::path& project_root) {
  const auto checks = style::all_style_checks();
  std::vector<std::vector<style::StyleFinding>> per_check(checks.size());
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1. The
  // upper bound avoids idle threads: 8 cores and 3 checks give 3 workers. The clamp requires at
  // least one registered check.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, checks.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker only, so the slots can be written
    // without a lock. A slow check holds up just its own worker while the others take the rest.
    for (std::size_t i = next++; i < checks.size(); i = next++)
      per_check[i] = checks[i]->run(project_root);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  // Counting starts at 1 because the calling thread is itself a worker: 3 workers mean 2 new
  // threads.
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // All threads must end before the slots are read, and before the locals that the lambda holds by
  // reference go away.
  for (auto& t : pool) t.join();
  std::vector<style::StyleFinding> all;
  for (auto& list : per_check)
    std::move(list.begin(), list.end(), std::back_inserter(all));
  return all;
}

std::string style_check_envelope(const std::vector<style::StyleFinding>& findings,
                                 const cli::io::EnvelopeMeta& meta) {
  const auto c = count(findings);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok").boolean(true);
  // Errors and warnings flag the result, infos do not. The ok member stays true either way: it
  // says that the command ran, not that the project passed.
  cli::io::write_verdict_field(w, c.errors + c.warnings > 0 ? cli::io::Verdict::flagged()
                                                            : cli::io::Verdict::clean());
  w.key("data").begin_object();
  w.key("errors").unsigned_integer(c.errors);
  w.key("warnings").unsigned_integer(c.warnings);
  w.key("infos").unsigned_integer(c.infos);
  w.key("raw").begin_array();
  for (const auto& f : findings) {
    w.begin_object();
    w.key("check").string(f.check);
    w.key("severity").string(style::severity_word(f.severity));
    w.key("file").string(display(f.file));
    if (f.line) w.key("line").unsigned_integer(*f.line);
    else w.key("line").null();
    w.key("message").string(f.message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The diagnostics field is left out when there are no findings, whereas the raw array above is
  // written even if empty.
  if (!findings.empty()) {
    std::vector<cli::io::Diagnostic> diagnostics;
    diagnostics.reserve(findings.size());
    for (const auto& f : findings) {
      cli::io::Diagnostic d;
      d.severity = diagnostic_severity(f.severity);
      d.code = kVerificationFlagged;
      d.source = fmt::format("style-checks/{}", f.check);
      d.message = f.message;
      // A finding without a file gets no range, as there is nothing to point at.
      if (!f.file.empty()) {
        const std::uint32_t line = f.line && *f.line > 0 ? *f.line - 1 : 0;
        d.range = cli::io::SourceSpan{display(f.file), {line, 0}, {line, 0}};
      }
      diagnostics.push_back(std::move(d));
    }
    cli::io::write_diagnostics_field(w, diagnostics);
  }
  cli::io::write_evidence_field(w, cli::io::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  cli::io::write_meta_field(w, meta);
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string style_check_human_report(const std::vector<style::StyleFinding>& findings,
                                     bool colour) {
  std::string out;
  for (const auto& f : findings) {
    std::string label(style::severity_label(f.severity));
    if (colour) label = fmt::format("{}{}\x1b[0m", label_colour(f.severity), label);
    std::string location =
        f.line ? fmt::format("{}:{}", display(f.file), *f.line) : display(f.file);
    out += fmt::format("{} [{}] {} -- {}\n", label, f.check, location, f.message);
  }
  if (!findings.empty()) out += '\n';
  const auto c = count(findings);
  // Infos are listed above but left out of this summary, so a report may show lines and still end
  // in zero counts.
  out += fmt::format("{} errors, {} warnings\n", c.errors, c.warnings);
  return out;
}

// The order of steps matters: fixes come first so that the checks see the corrected files, and
// both filters come before the baseline is written or the findings are counted.
Res<StyleCheckOutcome> execute_style_check(const StyleCheckOptions& opts,
                                           const std::filesystem::path& project_root,
                                           const StyleCheckEnv& env, std::ostream& out) {
  const bool json_output = opts.json || env.machine_format;
  if (opts.fix) {
    // Only the project root is passed on, so the list of selected checks does not limit which
    // fixes are applied.
    auto fixed = apply_style_fixes(project_root);
    if (!fixed) return tl::unexpected(std::move(fixed.error()));
    // Progress lines go to the same stream as the report and would spoil the JSON for a program
    // reading it.
    if (!json_output)
      out << fmt::format("[tamrow check --fix] applied {} auto-fixes; re-running rules...\n",
                         *fixed)
          << std::flush;
  }

  auto findings = run_all_style_checks(project_root);
  // An empty selection means all checks. The filter works on findings after every check has run,
  // so selecting one does not shorten the run.
  if (!opts.checks.empty()) {
    std::erase_if(findings, [&](const style::StyleFinding& f) {
      return std::find(opts.checks.begin(), opts.checks.end(), f.check) == opts.checks.end();
    });
  }
  if (opts.baseline) {
    auto baseline = read_style_baseline(*opts.baseline);
    if (!baseline) return tl::unexpected(std::move(baseline.error()));
    // Keeps what the baseline does not cover, so known findings affect neither the report nor the
    // exit code.
    std::erase_if(findings, [&](const style::StyleFinding& f) {
      return !is_outside_baseline(*baseline, f);
    });
  }
  if (opts.write_baseline) {
    std::size_t keys = 0;
    // Records the findings left after the filters above, so a selection of checks also narrows the
    // new baseline.
    auto text = render_style_baseline(findings, &keys);
    auto written = fs::write_file_atomic(*opts.write_baseline, text);
    if (!written)
      return tl::unexpected(std::move(
          written.error().context(fmt::format("writing baseline {}", opts.write_baseline->string()))));
    if (!json_output)
      out << fmt::format("[tamrow check] wrote baseline with {} entries to {}\n", keys,
                         display(*opts.write_baseline))
          << std::flush;
    // Returns without counts, so recording existing errors does not make the command exit as
    // flagged.
    StyleCheckOutcome done;
    done.wrote_baseline = true;
    return done;
  }

  auto outcome = count(findings);
  if (json_output) {
    out << style_check_envelope(findings, env.meta);
  } else {
    out << style_check_human_report(findings, env.colour);
  }
  out.flush();
  // Checked after the flush, because a full disk or closed pipe may show only once buffered output
  // is pushed out.
  if (!out) return fail("writing the check report to standard output failed");
  return outcome;
}

cli::errors::CmdStatus run_style_check_command(const StyleCheckOptions& opts) {
  std::error_code ec;
  auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(cli::errors::CommandError(Error(ec.message(), ec.value())));
  const auto& ctx = cli::io::ctx();
  StyleCheckEnv env{ctx.machine(), cli::support::styling_enabled(),
                    cli::io::new_envelope_meta("check")};
  Res<StyleCheckOutcome> outcome;
  {
    // The answer is written whole under the standard-output lock.
    std::lock_guard<std::recursive_mutex> lock(cli::io::stdout_lock());
    // The lock covers the whole run, progress lines included, and is released before the outcome
    // is examined.
    outcome = execute_style_check(opts, root, env, std::cout);
  }
  if (!outcome) return tl::unexpected(cli::errors::CommandError(std::move(outcome.error())));
  // Only errors change the exit code. Warnings alone flag the JSON verdict, yet the command still
  // returns success.
  if (outcome->errors > 0)
    cli::errors::exit_with_code(static_cast<std::uint8_t>(cli::errors::ExitCode::VerifyFlagged));
  return {};
}

cli::errors::CmdStatus run_check_command(const cli::Check& args) {
  // The fields are filled by position, so this order must follow the declaration of the options
  // struct.
  return run_style_check_command(StyleCheckOptions{args.check, args.baseline, args.write_baseline,
                                                   args.json, args.fix});
}

}  // namespace tamrow::check
