#include "cli/commands/check.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check/run.hpp"
#include "style-checks/registry.hpp"
#include "cli/grammar/cli.hpp"
#include "output/context.hpp"
#include "cli/support/terminal_style.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>

#include <ext/stdio_sync_filebuf.h>

namespace tamrow::cli::commands {
namespace {

constexpr std::uint32_t kVerificationFlagged = 7002;  // E7002

output::DiagnosticSeverity diagnostic_severity(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return output::DiagnosticSeverity::Error;
    case style::StyleSeverity::Warn: return output::DiagnosticSeverity::Warning;
    case style::StyleSeverity::Info: return output::DiagnosticSeverity::Information;
  }
  return output::DiagnosticSeverity::Error;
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

// The shown form of each file of a table, made once per file rather than
// once per finding, before any thread reads it: without "." and ".."
// steps (a LaTeX root of "." would otherwise show as ".../paper/./a.tex"),
// and relative to `base` when one is given and the file lies under it.
std::string shown_path(const std::filesystem::path& f, const std::filesystem::path& base) {
  auto rel = base.empty() ? std::filesystem::path() : f.lexically_normal().lexically_relative(base);
  const bool under = !rel.empty() && *rel.begin() != ".." && rel != ".";
  return display(under ? rel : f.lexically_normal());
}

class ShownFiles {
 public:
  explicit ShownFiles(const style::FindingTable& t, const std::filesystem::path& base = {}) {
    shown_.reserve(t.files.size());
    for (const auto& f : t.files) shown_.push_back(shown_path(f, base));
  }
  const std::string& operator()(std::uint32_t file) const { return shown_[file]; }
  std::size_t size() const { return shown_.size(); }

 private:
  std::vector<std::string> shown_;
};

// Findings per piece of text that one thread makes at a time.
constexpr std::size_t kPieceFindings = 512;

// Room for the text of most pieces: findings hold a few hundred bytes.
constexpr std::size_t kPieceBytes = kPieceFindings * 1024;

std::size_t pieces_of(std::size_t findings) {
  return (findings + kPieceFindings - 1) / kPieceFindings;
}

// Makes pieces [0, n) of a text, `make(i, text)` appending piece i to an
// emptied `text`, on up to `threads` threads started once for all of them,
// and hands each to `emit(i, text)` on the calling thread in order. At most
// two pieces per thread are held at once, however many there are, and a
// held piece's buffer is reused for a later one.
void make_in_order(std::size_t n, std::size_t threads,
                   const std::function<void(std::size_t, std::string&)>& make,
                   const std::function<void(std::size_t, const std::string&)>& emit) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text.clear();
      make(i, text);
      emit(i, text);
    }
    return;
  }
  const std::size_t slots = 2 * threads;
  std::vector<std::string> texts(slots);
  // Room a piece rarely outgrows, taken once: a buffer that grew piece by
  // piece would be copied and touched afresh each time it doubled.
  for (auto& t : texts) t.reserve(kPieceBytes);
  // Per slot, 1 + the piece it holds once that piece is made (0: none yet).
  std::vector<std::atomic<std::size_t>> made(slots);
  std::atomic<std::size_t> next{0};     // the next piece to take; taken in order
  std::atomic<std::size_t> emitted{0};  // pieces handed on; their slots are free
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      // Piece i - slots (in the same slot) must have been handed on.
      for (std::size_t done = emitted.load(std::memory_order_acquire); i >= done + slots;
           done = emitted.load(std::memory_order_acquire))
        emitted.wait(done, std::memory_order_acquire);
      auto& text = texts[i % slots];
      text.clear();
      make(i, text);
      made[i % slots].store(i + 1, std::memory_order_release);
      made[i % slots].notify_one();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t k = 0; k < threads; ++k) pool.emplace_back(work);
  for (std::size_t i = 0; i < n; ++i) {
    // Pieces are taken in order, so piece i is being made: this wait ends.
    auto& slot = made[i % slots];
    for (std::size_t at = slot.load(std::memory_order_acquire); at != i + 1;
         at = slot.load(std::memory_order_acquire))
      slot.wait(at, std::memory_order_acquire);
    emit(i, texts[i % slots]);
    emitted.store(i + 1, std::memory_order_release);
    emitted.notify_all();
  }
  for (auto& t : pool) t.join();
}

void write_text(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void append_number(std::string& out, std::uint32_t v) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The message of row `r`, as FindingTable::operator[] gives it.
std::string_view message_of(const style::FindingTable& t, const style::FindingRow& r) {
  return std::string_view(t.texts[r.text]).substr(r.message_at, r.message_size);
}

constexpr std::size_t kSeverities = 3;

std::size_t severity_slot(style::StyleSeverity s) {
  switch (s) {
    case style::StyleSeverity::Error: return 0;
    case style::StyleSeverity::Warn: return 1;
    case style::StyleSeverity::Info: return 2;
  }
  return 0;
}

constexpr std::array<style::StyleSeverity, kSeverities> kAllSeverities = {
    style::StyleSeverity::Error, style::StyleSeverity::Warn, style::StyleSeverity::Info};

// Appends a finding's message as a quoted JSON string. A rule gives the same
// message on many findings in a row, and the table keeps such a message once
// (the same text, place and size): its quoted form is then copied from where
// it was last written in this piece instead of being escaped again.
class QuotedMessages {
 public:
  void start_piece() { has_last_ = false; }
  void append(std::string& out, const style::FindingRow& r, std::string_view message) {
    if (has_last_ && r.text == text_ && r.message_at == at_ && r.message_size == size_) {
      out.reserve(out.size() + quoted_size_);  // the copy reads from `out` itself
      out.append(out, quoted_at_, quoted_size_);
      return;
    }
    quoted_at_ = out.size();
    json::append_quoted(out, message);
    quoted_size_ = out.size() - quoted_at_;
    text_ = r.text;
    at_ = r.message_at;
    size_ = r.message_size;
    has_last_ = true;
  }

 private:
  bool has_last_ = false;
  std::uint32_t text_ = 0;
  std::uint64_t at_ = 0;
  std::uint32_t size_ = 0;
  std::size_t quoted_at_ = 0;
  std::size_t quoted_size_ = 0;
};

// The JSON text every finding of a table shares with others, made once per
// file, per rule and severity: everything of a finding but its line and its
// message is one of these.
struct JsonFragments {
  std::vector<std::string> files;      // the shown path, quoted
  std::vector<char> has_file;          // the finding's path is not empty
  std::vector<std::string> raw_heads;  // {"check":…,"severity":…,"file":   per rule and severity
  std::vector<std::string> diagnostic_heads;  // "severity":…,"message":   per rule and severity

  JsonFragments(const style::FindingTable& t, const ShownFiles& shown) {
    for (std::size_t f = 0; f < t.files.size(); ++f) {
      files.push_back(json::quote(shown(static_cast<std::uint32_t>(f))));
      has_file.push_back(t.files[f].empty() ? 0 : 1);
    }
    for (const auto& check : t.checks) {
      for (const auto severity : kAllSeverities) {
        std::string raw = "{\"check\":";
        json::append_quoted(raw, check);
        raw += ",\"severity\":";
        json::append_quoted(raw, style::severity_word(severity));
        raw += ",\"file\":";
        raw_heads.push_back(std::move(raw));

        // The diagnostic as the envelope writes it, with an empty message
        // and no range: its members between the brace and the message.
        output::Diagnostic d;
        d.severity = diagnostic_severity(severity);
        d.code = kVerificationFlagged;
        d.source = "style-checks/" + check;
        std::string whole;
        json::Writer w(whole);
        output::write_diagnostic(w, d);
        constexpr std::string_view kEnd = "\"\"}";
        diagnostic_heads.push_back(whole.substr(1, whole.size() - 1 - kEnd.size()));
      }
    }
  }

  std::size_t head(const style::FindingRow& r) const {
    return r.check * kSeverities + severity_slot(r.severity);
  }
};

// Findings [begin, end) as members of the "raw" array, each after a comma
// but the very first.
void append_raw_findings(std::string& text, const style::FindingTable& t, const JsonFragments& j,
                         std::size_t begin, std::size_t end) {
  QuotedMessages messages;
  t.each_row(begin, end, [&](std::size_t i, const style::FindingRow& r) {
    if (i > 0) text.push_back(',');
    text += j.raw_heads[j.head(r)];
    text += j.files[r.file];
    text += ",\"line\":";
    if (r.has_line) append_number(text, r.line);
    else text += "null";
    text += ",\"message\":";
    messages.append(text, r, message_of(t, r));
    text.push_back('}');
  });
}

// Findings [begin, end) as diagnostics: a range at the start of the
// finding's line (when it has a file), its severity, code, rule and message.
void append_diagnostics(std::string& text, const style::FindingTable& t, const JsonFragments& j,
                        std::size_t begin, std::size_t end) {
  QuotedMessages messages;
  t.each_row(begin, end, [&](std::size_t i, const style::FindingRow& r) {
    if (i > 0) text.push_back(',');
    text.push_back('{');
    if (j.has_file[r.file] != 0) {
      const std::uint32_t line = r.has_line && r.line > 0 ? r.line - 1 : 0;
      text += "\"range\":{\"file\":";
      text += j.files[r.file];
      text += ",\"start\":{\"line\":";
      append_number(text, line);
      text += ",\"character\":0},\"end\":{\"line\":";
      append_number(text, line);
      text += ",\"character\":0}},";
    }
    text += j.diagnostic_heads[j.head(r)];
    messages.append(text, r, message_of(t, r));
    text.push_back('}');
  });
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

// The `data` object written through `w`, finding by finding.
void write_findings_data(json::Writer& w, const style::FindingTable& findings,
                         const check::StyleCheckCounts& c) {
  const ShownFiles shown(findings);
  w.begin_object();
  w.key("errors").unsigned_integer(c.errors);
  w.key("warnings").unsigned_integer(c.warnings);
  w.key("infos").unsigned_integer(c.infos);
  w.key("raw").begin_array();
  for (std::size_t i = 0; i < findings.size(); ++i) write_raw_finding(w, findings[i], shown);
  w.end_array();
  w.end_object();
}

output::Diagnostic finding_diagnostic(const style::FindingView& f, const ShownFiles& shown) {
  output::Diagnostic d;
  d.severity = diagnostic_severity(f.severity);
  d.code = kVerificationFlagged;
  d.source = fmt::format("style-checks/{}", f.check);
  d.message = std::string(f.message);
  if (!f.file->empty()) {
    const std::uint32_t line = f.line && *f.line > 0 ? *f.line - 1 : 0;
    d.range = output::SourceSpan{shown(f.file_index), {line, 0}, {line, 0}};
  }
  return d;
}

// The envelope, written to `out` piece by piece as it is made: the same
// bytes as one json::Writer over the data object and the diagnostics would
// give. The findings' pieces (first the data's "raw" array, then the
// diagnostics) are made on every usable core.
// The `skipped_includes` member of the data, written only when there is one.
void write_skipped_includes(json::Writer& w, const std::vector<check::SkippedInclude>& skipped) {
  if (skipped.empty()) return;
  w.key("skipped_includes").begin_array();
  for (const auto& s : skipped)
    w.begin_object().key("file").string(display(s.file.lexically_normal())).key("reason").string(s.reason).key("target").string(s.target).end_object();
  w.end_array();
}

// One notice line per include not followed, for people.
std::string skipped_include_notices(const std::vector<check::SkippedInclude>& skipped) {
  std::string text;
  for (const auto& s : skipped)
    text += fmt::format("notice: not followed: include of `{}` in {} ({})\n", s.target, display(s.file.lexically_normal()), s.reason);
  return text;
}

// What the run left out besides includes: the sources the rules could not
// read, and those the fix pass did not write.
struct LeftOut {
  const std::vector<style::SkippedSource>& unread;
  const std::vector<check::UnfixedSource>& unfixed;
};

// Why a run with no findings is still not clean, or nothing.
std::optional<std::string> not_clean_reason(const std::vector<style::SkippedSource>& unread) {
  if (unread.empty()) return std::nullopt;
  return unread.size() == 1 ? std::string("1 source could not be checked")
                            : fmt::format("{} sources could not be checked", unread.size());
}

// `key`: [{"file":…,"reason":…}, …], written only when there is one.
template <class Item>
void write_file_reasons(json::Writer& w, std::string_view key, const std::vector<Item>& items) {
  if (items.empty()) return;
  w.key(key).begin_array();
  for (const auto& i : items)
    w.begin_object().key("file").string(display(i.file.lexically_normal())).key("reason").string(i.reason).end_object();
  w.end_array();
}

// The notices of what was left out, for people, and the verdict when the
// findings alone would read as clean.
std::string left_out_notices(const LeftOut& left, const check::StyleCheckCounts& c,
                             const std::filesystem::path& base) {
  std::string text;
  for (const auto& s : left.unread) text += fmt::format("notice: not checked: {} ({})\n", shown_path(s.file, base), s.reason);
  for (const auto& s : left.unfixed) text += fmt::format("notice: not fixed: {} ({})\n", shown_path(s.file, base), s.reason);
  if (auto why = not_clean_reason(left.unread); why && c.errors + c.warnings == 0)
    text += fmt::format("verdict: unknown: {}\n", *why);
  return text;
}

const std::vector<style::SkippedSource> kNoneUnread;
const std::vector<check::UnfixedSource> kNoneUnfixed;

void write_envelope(std::ostream& out, const style::FindingTable& findings, const output::EnvelopeMeta& meta,
                    const std::vector<check::SkippedInclude>& skipped_includes = {},
                    const LeftOut& left = {kNoneUnread, kNoneUnfixed}) {
  const auto c = check::count_style_findings(findings);
  const ShownFiles shown(findings);
  const JsonFragments fragments(findings, shown);
  std::string buf;
  json::Writer w(buf);
  w.begin_object();
  w.key("ok").boolean(true);
  // Findings flag the manuscript; with none, a source the rules could not
  // read still keeps it from being called clean.
  const auto unclean = not_clean_reason(left.unread);
  output::write_verdict_field(w, c.errors + c.warnings > 0 ? output::Verdict::flagged()
                                 : unclean                 ? output::Verdict::unknown(*unclean)
                                                           : output::Verdict::clean());
  w.key("data").begin_object();
  w.key("errors").unsigned_integer(c.errors);
  w.key("warnings").unsigned_integer(c.warnings);
  w.key("infos").unsigned_integer(c.infos);
  w.key("raw").begin_array();
  write_text(out, buf);
  buf.clear();

  // Between the two arrays: the end of the data, the start of the diagnostics.
  bool data_done = false;
  auto end_data = [&] {
    w.end_array();
    write_skipped_includes(w, skipped_includes);
    write_file_reasons(w, "skipped_sources", left.unread);
    write_file_reasons(w, "not_fixed", left.unfixed);
    w.end_object();
    if (!findings.empty()) w.key("diagnostics").begin_array();
    write_text(out, buf);
    buf.clear();
    data_done = true;
  };
  const std::size_t raw_pieces = pieces_of(findings.size());
  make_in_order(
      2 * raw_pieces, proc::usable_cores(),
      [&](std::size_t i, std::string& text) {
        const bool raw = i < raw_pieces;
        const std::size_t begin = (raw ? i : i - raw_pieces) * kPieceFindings;
        const std::size_t end = std::min(findings.size(), begin + kPieceFindings);
        if (raw) append_raw_findings(text, findings, fragments, begin, end);
        else append_diagnostics(text, findings, fragments, begin, end);
      },
      [&](std::size_t i, const std::string& text) {
        if (i == raw_pieces) end_data();
        write_text(out, text);
      });
  if (!data_done) end_data();
  if (!findings.empty()) w.end_array();
  output::write_evidence_field(w, output::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt});
  output::write_meta_field(w, meta);
  w.end_object();
  buf.push_back('\n');
  write_text(out, buf);
}

void write_human_report(std::ostream& out, const style::FindingTable& findings, bool colour,
                        const std::filesystem::path& base = {}) {
  const ShownFiles shown(findings, base);
  // "LABEL [rule] " per rule and severity.
  std::vector<std::string> heads;
  for (const auto& check : findings.checks) {
    for (const auto severity : kAllSeverities) {
      std::string head;
      if (colour) head = fmt::format("{}{}\x1b[0m", label_colour(severity), style::severity_label(severity));
      else head = std::string(style::severity_label(severity));
      fmt::format_to(std::back_inserter(head), " [{}] ", check);
      heads.push_back(std::move(head));
    }
  }
  make_in_order(
      pieces_of(findings.size()), proc::usable_cores(),
      [&](std::size_t piece, std::string& text) {
        const std::size_t begin = piece * kPieceFindings;
        const std::size_t end = std::min(findings.size(), begin + kPieceFindings);
        findings.each_row(begin, end, [&](std::size_t, const style::FindingRow& r) {
          text += heads[r.check * kSeverities + severity_slot(r.severity)];
          text += shown(r.file);
          if (r.has_line) {
            text.push_back(':');
            append_number(text, r.line);
          }
          text += " -- ";
          text += message_of(findings, r);
          text.push_back('\n');
        });
      },
      [&](std::size_t, const std::string& text) { write_text(out, text); });
  std::string tail;
  if (!findings.empty()) tail += '\n';
  const auto c = check::count_style_findings(findings);
  fmt::format_to(std::back_inserter(tail), "{} errors, {} warnings\n", c.errors, c.warnings);
  write_text(out, tail);
}

}  // namespace

void write_style_findings_data(json::Writer& w, const std::vector<style::StyleFinding>& findings) {
  const auto table = style::to_table(findings);
  write_findings_data(w, table, check::count_style_findings(table));
}

std::vector<output::Diagnostic> style_findings_diagnostics(const std::vector<style::StyleFinding>& findings) {
  const auto table = style::to_table(findings);
  const ShownFiles shown(table);
  std::vector<output::Diagnostic> diagnostics;
  diagnostics.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    diagnostics.push_back(finding_diagnostic(table[i], shown));
  return diagnostics;
}

std::string style_check_envelope(const std::vector<style::StyleFinding>& findings,
                                 const output::EnvelopeMeta& meta) {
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

  const LeftOut left{run->skipped_sources, run->not_fixed};
  if (json_output) {
    write_envelope(out, run->findings, env.meta, run->skipped_includes, left);
  } else {
    write_human_report(out, run->findings, env.colour, project_root.lexically_normal());
    write_text(out, skipped_include_notices(run->skipped_includes));
    write_text(out, left_out_notices(left, check::count_style_findings(run->findings), project_root.lexically_normal()));
  }
  out.flush();
  if (!out) return fail("writing the check report to standard output failed");
  auto done = outcome_of(check::count_style_findings(run->findings));
  done.skipped = std::move(run->skipped);
  done.skipped_includes = std::move(run->skipped_includes);
  done.skipped_sources = std::move(run->skipped_sources);
  done.not_fixed = std::move(run->not_fixed);
  return done;
}

namespace {

// Standard output as a stream that writes through stdio as std::cout does,
// built on first use: <iostream> in any file of the program constructs the
// standard streams at every start, whatever the command.
std::ostream& standard_output() {
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdout);
  static std::ostream out(&buffer);
  return out;
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::uint8_t, errors::CommandError> run_style_check_command(const StyleCheckOptions& opts) {
  // A misspelt check name would otherwise keep nothing and read as clean.
  if (auto usage = unknown_check_usage(opts.checks)) {
    write_stderr(*usage);
    return static_cast<std::uint8_t>(errors::ExitCode::UsageError);
  }
  std::error_code ec;
  auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  if (auto missing = check::missing_latex_root(root))
    return tl::unexpected(errors::CommandError::of_kind(errors::CodedKind::DirectoryNotFound, std::move(*missing)));
  const auto& ctx = output::ctx();
  StyleCheckEnv env{ctx.machine(), support::styling_enabled(), output::new_envelope_meta("check")};
  Res<StyleCheckOutcome> outcome;
  {
    // The answer is written whole under the standard-output lock.
    std::lock_guard<std::recursive_mutex> lock(output::stdout_lock());
    outcome = execute_style_check(opts, root, env, standard_output());
  }
  if (!outcome) return tl::unexpected(errors::CommandError(std::move(outcome.error())));
  for (const auto& skipped : outcome->skipped) write_stderr(fmt::format("warning: not checked: {}\n", skipped));
  return style_check_status(*outcome);
}

std::uint8_t style_check_status(const StyleCheckOutcome& outcome) {
  if (outcome.errors > 0) return static_cast<std::uint8_t>(errors::ExitCode::VerifyFlagged);
  // A source the rules could not read: the manuscript was not checked whole.
  if (!outcome.wrote_baseline && !outcome.skipped_sources.empty())
    return static_cast<std::uint8_t>(errors::ExitCode::VerifyUnknown);
  return 0;
}

Result<std::uint8_t, errors::CommandError> run_check_command(const Check& args) {
  return run_style_check_command(StyleCheckOptions{args.check, args.baseline, args.write_baseline,
                                                   args.json, args.fix});
}

}  // namespace tamrow::cli::commands
