#pragma once
// Envelope lines whose `data` is JSON text already written by the command,
// in the members' order of the envelope: ok, verdict, data, diagnostics, meta.

#include "base/json.hpp"
#include "cite/library/entry_store.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::cite_cmd {

// `ok` is false for an Unknown verdict (true for Clean and Flagged), and
// false whenever `failed` is set: a command that did part of its work and
// reports the rest as failures.
std::string envelope_with_data(std::string_view command, std::string_view data_json, bool deterministic,
                               const std::optional<output::Verdict>& verdict = std::nullopt,
                               const std::vector<output::Diagnostic>& diagnostics = {},
                               bool always_write_diagnostics = false, bool failed = false);

// The same envelope around data too long to hold whole: the text before the
// data and the text after it (ending in "\n"), so that `head`, the data
// and `tail` written one after the other are envelope_with_data's line.
struct EnvelopeFrame {
  std::string head;
  std::string tail;
};
EnvelopeFrame envelope_frame(std::string_view command, bool deterministic,
                             const std::optional<output::Verdict>& verdict = std::nullopt,
                             const std::vector<output::Diagnostic>& diagnostics = {},
                             bool always_write_diagnostics = false, bool failed = false);

// Writes `frame.head`, then the data `write` produces through the writer it
// is given, handed to `out` in pieces as it grows, then `frame.tail`: a
// report of a hundred thousand citations reaches standard output without
// its text being held whole. The first failure of `out` is the answer.
Status write_framed_envelope(const EnvelopeFrame& frame, const std::function<Status(std::string_view)>& out,
                             const std::function<void(json::Writer&)>& write);

// Entry files a command passed over (a reindex that met files it could not
// load), reported three ways: the `unreadable` member of the command's data,
// one {"error", "key"} object each in key order;
void write_unreadable_member(json::Writer& w, const std::vector<cite::UnreadableEntry>& unreadable);
// one warning diagnostic each, naming the file and why;
std::vector<output::Diagnostic> unreadable_diagnostics(const std::vector<cite::UnreadableEntry>& unreadable);
// and for people, one "warning: " line each on standard error.
void warn_unreadable(const std::vector<cite::UnreadableEntry>& unreadable);
// The exit status of a command that did its work without them: 0 when none
// was left out, else 1, so that a script notices a library with a bad file.
std::uint8_t unreadable_exit(const std::vector<cite::UnreadableEntry>& unreadable);

}  // namespace tamrow::cli::cite_cmd
