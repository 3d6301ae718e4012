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
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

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
// once per finding, before any thread reads it.
class ShownFiles {
 public:
  explicit ShownFiles(const style::FindingTable& t) {
    shown_.reserve(t.files.size());
    for (const auto& f : t.files) shown_.push_back(display(f));
  }
  const std::string& operator()(std::uint32_t file) const { return shown_[file]; }

 private:
  std::vector<std::string> shown_;
};

// Findings per piece of text that one thread makes at a time.
constexpr std::size_t kPieceFindings = 2048;

// The text of findings [0, n): `piece(begin, end, text)` appends that of
// findings [begin, end). Pieces are made on the usable cores a round at a
// time and handed to `emit` in order, so the text is the same as one
// thread would make and no more than one round of it is held at once.
void format_in_pieces(std::size_t n,
                      const std::function<void(std::size_t, std::size_t, std::string&)>& piece,
                      const std::function<void(std::string&)>& emit) {
  const std::size_t pieces = (n + kPieceFindings - 1) / kPieceFindings;
  const std::size_t threads = std::clamp<std::size_t>(style::usable_cores(), 1, std::max<std::size_t>(pieces, 1));
  std::vector<std::string> texts(threads);
  for (std::size_t first = 0; first < pieces; first += threads) {
    const std::size_t round = std::min(threads, pieces - first);
    auto make = [&](std::size_t k) {
      const std::size_t begin = (first + k) * kPieceFindings;
      texts[k].clear();
      piece(begin, std::min(n, begin + kPieceFindings), texts[k]);
    };
    std::vector<std::thread> pool;
    pool.reserve(round - 1);
    for (std::size_t k = 1; k < round; ++k) pool.emplace_back(make, k);
    make(0);
    for (auto& t : pool) t.join();
    for (std::size_t k = 0; k < round; ++k) emit(texts[k]);
  }
}

// One finding as an object of the "raw" array.
void write_raw_finding(json::Writer& w, const style::FindingView& f, const ShownFiles& shown) {
  w.begin_object();
  w.key("check").string(f.check);
  w.key("severity").string(style::severity_word(f.severity));
  w.key("file").string(shown(f.file_index));
  if (f.line) w.key("line").unsigned_integer(*f.line);
  else w.key("line").null();
  w.key("message").string(f.message);
  w.end_object();
}

// The `data` object. With `buf` (the string `w` writes to) the findings are
// made in pieces on every usable core and `buf` is handed to `out` as it
// grows; without it they are written through `w` one by one.
void write_findings_data(json::Writer& w, const style::FindingTable& findings,
                         const check::StyleCheckCounts& c, std::string* buf, std::ostream* out) {
  const ShownFiles shown(findings);
  w.begin_object();
  w.key("errors").unsigned_integer(c.errors);
  w.key("warnings").unsigned_integer(c.warnings);
  w.key("infos").unsigned_integer(c.infos);
  w.key("raw").begin_array();
  if (buf == nullptr) {
    for (std::size_t i = 0; i < findings.size(); ++i) write_raw_finding(w, findings[i], shown);
  } else {
    // Each finding is a value of its own, written as the array would
    // write it: the pieces are joined with the commas between them.
    format_in_pieces(
        findings.size(),
        [&](std::size_t begin, std::size_t end, std::string& text) {
          for (std::size_t i = begin; i < end; ++i) {
            if (i > 0) text.push_back(',');
            json::Writer one(text);
            write_raw_finding(one, findings[i], shown);
          }
        },
        [&](std::string& text) {
          *buf += text;
          drain(*buf, out);
        });
  }
  w.end_array();
  w.end_object();
}

io::Diagnostic finding_diagnostic(const style::FindingView& f, const ShownFiles& shown) {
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

// The envelope, written to `out` piece by piece as it is made.
void write_envelope(std::ostream& out, const style::FindingTable& findings,
                    const io::EnvelopeMeta& meta) {
  const auto c = check::count_style_findings(findings);
  std::string buf;
  json::Writer w(buf);
  w.begin_object();
  w.key("ok").boolean(true);
  io::write_verdict_field(w, c.errors + c.warnings > 0 ? io::Verdict::flagged() : io::Verdict::clean());
  w.key("data");
  write_findings_data(w, findings, c, &buf, &out);
  if (!findings.empty()) {
    const ShownFiles shown(findings);
    w.key("diagnostics").begin_array();
    format_in_pieces(
        findings.size(),
        [&](std::size_t begin, std::size_t end, std::string& text) {
          for (std::size_t i = begin; i < end; ++i) {
            if (i > 0) text.push_back(',');
            json::Writer one(text);
            io::write_diagnostic(one, finding_diagnostic(findings[i], shown));
          }
        },
        [&](std::string& text) {
          buf += text;
          drain(buf, &out);
        });
    w.end_array();
  }
  io::write_evidence_field(w, io::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  io::write_meta_field(w, meta);
  w.end_object();
  buf.push_back('\n');
  drain(buf, &out, true);
}

void write_human_report(std::ostream& out, const style::FindingTable& findings, bool colour) {
  const ShownFiles shown(findings);
  std::string buf;
  format_in_pieces(
      findings.size(),
      [&](std::size_t begin, std::size_t end, std::string& text) {
        auto it = std::back_inserter(text);
        for (std::size_t i = begin; i < end; ++i) {
          const auto f = findings[i];
          const auto label = style::severity_label(f.severity);
          if (colour) fmt::format_to(it, "{}{}\x1b[0m", label_colour(f.severity), label);
          else text.append(label);
          const auto& file = shown(f.file_index);
          if (f.line) fmt::format_to(it, " [{}] {}:{} -- {}\n", f.check, file, *f.line, f.message);
          else fmt::format_to(it, " [{}] {} -- {}\n", f.check, file, f.message);
        }
      },
      [&](std::string& text) {
        buf += text;
        drain(buf, &out);
      });
  if (!findings.empty()) buf += '\n';
  const auto c = check::count_style_findings(findings);
  fmt::format_to(std::back_inserter(buf), "{} errors, {} warnings\n", c.errors, c.warnings);
  drain(buf, &out, true);
}

}  // namespace

void write_style_findings_data(json::Writer& w, const std::vector<style::StyleFinding>& findings) {
  const auto table = style::to_table(findings);
  write_findings_data(w, table, check::count_style_findings(table), nullptr, nullptr);
}

std::vector<io::Diagnostic> style_findings_diagnostics(const std::vector<style::StyleFinding>& findings) {
  const auto table = style::to_table(findings);
  const ShownFiles shown(table);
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
