/*
 * Builds the one-line JSON envelope around a command's data without parsing that data.
 * envelope_frame renders what stands before and after the data as two strings; envelope_with_data
 * joins them around a text held whole, and write_framed_envelope sends them around data produced
 * piece by piece. The remaining functions turn entries that could not be loaded into a data
 * member, diagnostics, lines on standard error and an exit status.
 */
#include "cli/cite_commands/envelope_text.hpp"

#include "base/log.hpp"
#include "cli/errors/codes.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tamrow::cli::cite_cmd {

EnvelopeFrame envelope_frame(std::string_view command, bool deterministic, const std::optional<output::Verdict>& verdict,
                             const std::vector<output::Diagnostic>& diagnostics, bool always_write_diagnostics,
                             bool failed) {
  // A command without a verdict counts as ok unless `failed` is set.
  const bool ok = !failed && !(verdict && verdict->kind == output::Verdict::Kind::Unknown);
  EnvelopeFrame frame;
  {
    json::Writer w(frame.head);
    w.begin_object();
    w.key("ok").boolean(ok);
    if (verdict) output::write_verdict_field(w, *verdict);
    // The null lets the writer place the key and the colon itself: `{"ok":true,"data":null}` loses
    // its last five characters below and ends at `"data":`.
    w.key("data").null();
    w.end_object();
  }
  // `head` ends in "null}"; the data text takes the place of the null.
  frame.head.resize(frame.head.size() - 5);
  std::string tail;
  {
    json::Writer w(tail);
    w.begin_object();
    if (always_write_diagnostics || !diagnostics.empty()) {
      w.key("diagnostics").begin_array();
      for (const auto& d : diagnostics) output::write_diagnostic(w, d);
      w.end_array();
    }
    output::write_meta_field(w, output::new_envelope_meta_at(command, time::utc_now(), deterministic));
    w.end_object();
  }
  frame.tail = ",";
  // The tail was written as an object of its own. Its opening brace is dropped and a comma stands
  // there instead, so `{"meta":...}` becomes `,"meta":...}` and its closing brace closes the
  // object that `head` opened.
  frame.tail.append(tail, 1, std::string::npos);
  frame.tail += '\n';
  return frame;
}

std::string envelope_with_data(std::string_view command, std::string_view data_json, bool deterministic,
                               const std::optional<output::Verdict>& verdict,
                               const std::vector<output::Diagnostic>& diagnostics, bool always_write_diagnostics,
                               bool failed) {
  const EnvelopeFrame frame =
      envelope_frame(command, deterministic, verdict, diagnostics, always_write_diagnostics, failed);
  std::string out = frame.head;
  out += data_json;
  out += frame.tail;
  return out;
}

Status write_framed_envelope(const EnvelopeFrame& frame, const std::function<Status(std::string_view)>& out,
                             const std::function<void(json::Writer&)>& write) {
  // Nothing takes back what `out` has accepted: a failure after the head leaves an unfinished line
  // behind.
  if (auto st = out(frame.head); !st) return st;
  if (auto st = json::write_in_pieces(json::Style::Compact, out, write); !st) return st;
  return out(frame.tail);
}

namespace {

// The error's one-line text: a TOML report's excerpt lines are left out.
std::string first_line(const cite::CiteError& e) {
  std::string m = e.message();
  if (const auto nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
  return m;
}

}  // namespace

void write_unreadable_member(json::Writer& w, const std::vector<cite::UnreadableEntry>& unreadable) {
  w.key("unreadable").begin_array();
  for (const auto& u : unreadable) w.begin_object().key("error").string(u.error.message()).key("key").string(u.key).end_object();
  w.end_array();
}

std::vector<output::Diagnostic> unreadable_diagnostics(const std::vector<cite::UnreadableEntry>& unreadable) {
  std::vector<output::Diagnostic> out;
  for (const auto& u : unreadable) {
    output::Diagnostic d;
    d.severity = output::DiagnosticSeverity::Warning;
    const auto* eio = u.error.as<cite::cite_error::Io>();
    // `eio` is null for errors of another type, so it is tested before its code is read. An Io
    // error with EILSEQ gives 1006, one with EACCES gives 2005.
    d.code = u.error.as<cite::cite_error::TomlParse>() ? 1001 : eio && eio->code == EILSEQ ? 1006 : 2005;
    d.source = "cite";
    d.message = fmt::format("entry `{}` left out: {}", u.key, first_line(u.error));
    out.push_back(std::move(d));
  }
  return out;
}

std::uint8_t unreadable_exit(const std::vector<cite::UnreadableEntry>& unreadable) {
  return unreadable.empty() ? 0 : static_cast<std::uint8_t>(errors::ExitCode::GenericError);
}

void warn_unreadable(const std::vector<cite::UnreadableEntry>& unreadable) {
  if (unreadable.empty()) return;
  std::string text;
  for (const auto& u : unreadable) text += fmt::format("warning: entry `{}` left out: {}\n", u.key, first_line(u.error));
  // The text is complete before the lock is taken, so the lines go out together and other holders
  // of the lock wait for one write only.
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tamrow::cli::cite_cmd
