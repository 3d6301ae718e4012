#pragma once
// The result envelope: the one JSON object a command answers with in the
// json and ndjson formats (both write the same single line), with its
// shared records: diagnostics, verdict, evidence stamp and meta.
//
//   auto meta = output::new_envelope_meta("cite.show");
//   output::Envelope<Entry> env{.ok = true, .data = &entry, .meta = meta};
//   if (output::ctx().machine()) return output::write_envelope_data(env);
//
// Everything goes through the JSON kit's writer: compact, members in the
// records' declared order, absent "left out" members not written at all.

#include "base/version.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tamrow::output {

inline constexpr const char* kSchemaVersion = "1";
inline constexpr const char* kTamrowVersion = ::tamrow::kProgramVersion;

struct EnvelopeMeta {
  std::string command;  // the dotted command name: "rag.sync", "explain.list"
  std::string schema_version = kSchemaVersion;
  std::string tamrow_version = kTamrowVersion;
  std::optional<std::uint64_t> elapsed_ms;  // only when the command timed itself
  std::optional<std::string> timestamp;     // UTC, whole seconds; none in deterministic mode
};

// The meta of `command` built now; no timestamp in deterministic mode.
EnvelopeMeta new_envelope_meta(std::string_view command);
EnvelopeMeta new_envelope_meta_at(std::string_view command, time::UtcTime now, bool deterministic);

// An E-code's text form: "E" and at least four digits (E0002, E2005, E12345).
std::string format_code(std::uint32_t code);

enum class DiagnosticSeverity { Error, Warning, Information, Hint };

struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};

struct SourceSpan {
  std::string file;
  Position start;
  Position end;
};

struct RelatedLocation {
  SourceSpan location;
  std::string message;
};

struct Diagnostic {
  std::optional<SourceSpan> range;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::uint32_t code = 0;
  std::string source;
  std::string message;
  std::vector<RelatedLocation> related;
};

// The outcome of a verification: {"kind":"clean"}, {"kind":"flagged"} or
// {"kind":"unknown","reason":"..."}.
struct Verdict {
  enum class Kind { Clean, Flagged, Unknown };
  Kind kind = Kind::Clean;
  std::string reason;  // only for Unknown

  static Verdict clean() { return {Kind::Clean, {}}; }
  static Verdict flagged() { return {Kind::Flagged, {}}; }
  static Verdict unknown(std::string reason) { return {Kind::Unknown, std::move(reason)}; }
};

// Which check and verifier produced a result, as one string
// "check:verifier:version" or "check:verifier:version@suffix".
struct EvidenceStamp {
  std::string check;
  std::string verifier;
  std::string version;
  std::optional<std::string> suffix;

  std::string text() const;
};
EvidenceStamp new_evidence_stamp(std::string check, std::string verifier);

// ---- member writers (also used by the failure report) ----------------------------
void write_kind_tag(json::Writer& w, std::string_view tag);
void write_verdict(json::Writer& w, const Verdict& v);
void write_diagnostic(json::Writer& w, const Diagnostic& d);
void write_meta(json::Writer& w, const EnvelopeMeta& m);
void write_verdict_field(json::Writer& w, const Verdict& v);
void write_diagnostics_field(json::Writer& w, const std::vector<Diagnostic>& ds);
void write_evidence_field(json::Writer& w, const EvidenceStamp& e);
void write_meta_field(json::Writer& w, const EnvelopeMeta& m);

// The data of an envelope that carries none.
struct NoData {};

// One command's answer. The envelope borrows the data record.
template <class T>
struct Envelope {
  bool ok = true;
  std::optional<Verdict> verdict{};
  const T* data = nullptr;
  std::vector<Diagnostic> diagnostics{};
  std::optional<EvidenceStamp> evidence{};
  EnvelopeMeta meta{};
};

// The envelope as one compact JSON line with its "\n".
template <class T>
std::string envelope_line(const Envelope<T>& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok").boolean(e.ok);
  if (e.verdict) write_verdict_field(w, *e.verdict);
  if constexpr (!std::is_same_v<T, NoData>) {
    if (e.data != nullptr) {
      w.key("data");
      json::encode(w, *e.data);
    }
  }
  if (!e.diagnostics.empty()) write_diagnostics_field(w, e.diagnostics);
  if (e.evidence) write_evidence_field(w, *e.evidence);
  write_meta_field(w, e.meta);
  w.end_object();
  out += '\n';
  return out;
}

// Held while a whole line goes to standard output; re-entrant.
std::recursive_mutex& stdout_lock();

// Writes `line` to `stream` under `lock` and flushes; the first failing
// write or flush is the error.
tamrow::Status write_line_locked(std::FILE* stream, std::recursive_mutex& lock, std::string_view line);
// The same on standard output under the standard-output lock.
tamrow::Status write_stdout_line(std::string_view line);

// Writes the envelope line on standard output and flushes.
template <class T>
tamrow::Status write_envelope_data(const Envelope<T>& e) {
  return write_stdout_line(envelope_line(e));
}

}  // namespace tamrow::output
