/*
 * Builds the records of an envelope, writes them as JSON and sends finished lines to a stream.
 * Writers ending in _field add a key with its value to an object the caller has opened, while
 * write_verdict, write_diagnostic and write_meta write a whole object and need a key or an array
 * slot before them. envelope_line in the header calls the _field writers, and the order of those
 * calls is the order of the members. The resulting line reaches standard output through
 * write_stdout_line, which adds the shared lock to write_line_locked.
 */
#include "output/envelope.hpp"

#include "output/context.hpp"

#include <cerrno>

namespace tamrow::output {

// Clock and mode come in as arguments, so the result does not depend on the environment.
// elapsed_ms stays unset for the caller to fill.
EnvelopeMeta new_envelope_meta_at(std::string_view command, time::UtcTime now, bool deterministic) {
  EnvelopeMeta m;
  m.command = std::string(command);
  if (!deterministic) m.timestamp = time::format_rfc3339(now, time::Fraction::None);
  return m;
}

EnvelopeMeta new_envelope_meta(std::string_view command) {
  return new_envelope_meta_at(command, time::utc_now(), is_deterministic());
}

// Four is a minimum width: 42 becomes E0042, and longer codes are not cut.
std::string format_code(std::uint32_t code) { return fmt::format("E{:04}", code); }

std::string EvidenceStamp::text() const {
  // Tests presence, not content: a suffix that is present but empty still adds the "@".
  if (suffix) return fmt::format("{}:{}:{}@{}", check, verifier, version, *suffix);
  return fmt::format("{}:{}:{}", check, verifier, version);
}

EvidenceStamp new_evidence_stamp(std::string check, std::string verifier) {
  return {std::move(check), std::move(verifier), "v1", std::nullopt};
}

namespace {
std::string_view severity_name(DiagnosticSeverity s) {
  switch (s) {
    case DiagnosticSeverity::Error: return "error";
    case DiagnosticSeverity::Warning: return "warning";
    case DiagnosticSeverity::Information: return "information";
    case DiagnosticSeverity::Hint: return "hint";
  }
  return "error";
}

void write_position(json::Writer& w, const Position& p) {
  w.begin_object();
  w.key("line").unsigned_integer(p.line);
  w.key("character").unsigned_integer(p.character);
  w.end_object();
}

void write_span(json::Writer& w, const SourceSpan& s) {
  w.begin_object();
  w.key("file").string(s.file);
  w.key("start");
  write_position(w, s.start);
  w.key("end");
  write_position(w, s.end);
  w.end_object();
}
}  // namespace

// Adds a member, not an object, so the caller must have begun one; write_verdict does so before
// its switch.
void write_kind_tag(json::Writer& w, std::string_view tag) { w.key("kind").string(tag); }

void write_verdict(json::Writer& w, const Verdict& v) {
  w.begin_object();
  switch (v.kind) {
    case Verdict::Kind::Clean: write_kind_tag(w, "clean"); break;
    case Verdict::Kind::Flagged: write_kind_tag(w, "flagged"); break;
    case Verdict::Kind::Unknown:
      write_kind_tag(w, "unknown");
      // Written for Unknown even when empty; a reason set on the other two kinds is dropped.
      w.key("reason").string(v.reason);
      break;
  }
  w.end_object();
}

void write_diagnostic(json::Writer& w, const Diagnostic& d) {
  w.begin_object();
  // Only range and related can be left out. The other members are written even when their text is
  // empty or the code is 0.
  if (d.range) {
    w.key("range");
    write_span(w, *d.range);
  }
  w.key("severity").string(severity_name(d.severity));
  w.key("code").string(format_code(d.code));
  w.key("source").string(d.source);
  w.key("message").string(d.message);
  if (!d.related.empty()) {
    w.key("related").begin_array();
    for (const auto& r : d.related) {
      w.begin_object();
      w.key("location");
      write_span(w, r.location);
      w.key("message").string(r.message);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_meta(json::Writer& w, const EnvelopeMeta& m) {
  w.begin_object();
  w.key("command").string(m.command);
  w.key("schema_version").string(m.schema_version);
  w.key("tamrow_version").string(m.tamrow_version);
  // Presence decides, so a measured time of 0 is still written.
  if (m.elapsed_ms) w.key("elapsed_ms").unsigned_integer(*m.elapsed_ms);
  if (m.timestamp) w.key("timestamp").string(*m.timestamp);
  w.end_object();
}

void write_verdict_field(json::Writer& w, const Verdict& v) {
  w.key("verdict");
  write_verdict(w, v);
}

void write_diagnostics_field(json::Writer& w, const std::vector<Diagnostic>& ds) {
  // An empty list gives an empty array here; envelope_line avoids that by skipping the call when
  // there are no diagnostics.
  w.key("diagnostics").begin_array();
  for (const auto& d : ds) write_diagnostic(w, d);
  w.end_array();
}

void write_evidence_field(json::Writer& w, const EvidenceStamp& e) { w.key("evidence").string(e.text()); }

void write_meta_field(json::Writer& w, const EnvelopeMeta& m) {
  w.key("meta");
  write_meta(w, m);
}

std::recursive_mutex& stdout_lock() {
  // Allocated on first use and never deleted, so code that runs during static destruction at exit
  // can still take the lock.
  static auto* m = new std::recursive_mutex();
  return *m;
}

Status write_line_locked(std::FILE* stream, std::recursive_mutex& lock, std::string_view line) {
  std::lock_guard guard(lock);
  // fwrite and fflush need not set errno on failure. Clearing it first keeps an older error from
  // being reported, and EIO stands in when it is still 0.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
    // Saved before clearerr, which might change errno. Clearing the stream's sticky error flag
    // lets a later call start without this failure.
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    return fail_errno(err, "write output");
  }
  // fwrite may only fill the buffer, so an error such as a full disk can first show up here.
  if (std::fflush(stream) != 0) {
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    return fail_errno(err, "flush output");
  }
  return {};
}

Status write_stdout_line(std::string_view line) { return write_line_locked(stdout, stdout_lock(), line); }

}  // namespace tamrow::output
