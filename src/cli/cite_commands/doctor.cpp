// `cite doctor`: finds entries that hold the same work and, with --fix,
// merges them and moves the citations of the user's projects along.

#include "base/json.hpp"
#include "cite/doctor/doctor.hpp"
#include "cite/store/identity.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/envelope_text.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

CommandError plain(std::string text) { return CommandError(Error(std::move(text))); }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

}  // namespace

CmdStatus run_cite_doctor(const Path& library, const args::cite::Doctor& a, const CiteIo& io) {
  if (a.artefacts) return tl::unexpected(plain("doctor --artefacts: the PDF artefact check is not available yet"));
  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  auto report = cite::find_duplicate_entries(library);
  if (!report) return tl::unexpected(plain(fmt::format("doctor: {}", report.error().message())));

  const cite::DoctorPlan plan{report->groups, report->review_candidates, {}};
  std::optional<cite::DoctorOutcome> done;
  if (a.fix && !plan.groups.empty()) {
    auto r = cite::run_library_doctor(library, plan, a.root.value_or(Path()), a.allow_dirty);
    if (!r) return tl::unexpected(plain(fmt::format("doctor --fix: {}", r.error().message())));
    done = std::move(*r);
  }

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    w.key("deleted").begin_array();
    if (done)
      for (const auto& k : done->deleted) w.string(k);
    w.end_array();
    w.key("files_changed").begin_array();
    if (done)
      for (const auto& f : done->files_changed) w.string(f.string());
    w.end_array();
    w.key("fixed").boolean(done.has_value());
    w.key("groups").begin_array();
    for (const auto& g : plan.groups) {
      w.begin_object().key("losers").begin_array();
      for (const auto& k : g.losers) w.string(k);
      w.end_array().key("survivor").string(g.survivor).end_object();
    }
    w.end_array();
    w.key("review").begin_array();
    for (const auto& c : plan.review_candidates) {
      w.begin_object().key("keys").begin_array();
      for (const auto& k : c.keys) w.string(k);
      w.end_array().key("reason").string(c.reason).end_object();
    }
    w.end_array();
    w.key("unreadable").begin_array();
    for (const auto& u : report->unreadable)
      w.begin_object().key("error").string(u.error.message()).key("key").string(u.key).end_object();
    w.end_array();
    w.end_object();
    out = envelope_with_data("cite.doctor", data, io.deterministic);
  } else {
    for (const auto& g : plan.groups)
      out += fmt::format("duplicate: {} <- {}\n", g.survivor, join(g.losers, ", "));
    for (const auto& c : plan.review_candidates) out += fmt::format("review: {} ({})\n", join(c.keys, ", "), c.reason);
    for (const auto& u : report->unreadable) out += fmt::format("unreadable: {}: {}\n", u.key, u.error.message());
    if (done) {
      out += fmt::format("merged {} duplicate entries", done->deleted.size());
      out += fmt::format("; rewrote {} citing files", done->files_changed.size());
      if (!done->files_skipped_dirty.empty())
        out += fmt::format("; skipped {} with uncommitted changes", done->files_skipped_dirty.size());
      out += "\n";
    } else if (plan.groups.empty()) {
      out += "no duplicate entries\n";
    } else {
      out += fmt::format("{} duplicate groups; run with --fix to merge them\n", plan.groups.size());
    }
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
