#include "cli/cite_commands/check_project.hpp"

#include "base/json.hpp"
#include "base/files.hpp"
#include "check/citation_check.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/errors/codes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>

namespace tamrow::cli::cite_cmd {

namespace {

// The next step for the cited works whose text the library lacks, as the
// JSON report gives it with each such citation; said once, after the
// report.
std::string no_fulltext_remedy(const check::CheckReport& report) {
  std::set<std::string> keys;
  std::set<std::string> remedies;
  for (const auto& m : report.mains)
    for (const auto& c : m.citations) {
      if (c.reason != latex_bridge::UnresolvableReason::source_text_unavailable) continue;
      keys.insert(m.cite_key(c));
      if (const auto& detail = m.finding_of(c).detail) remedies.insert(*detail);
    }
  if (keys.empty() || remedies.empty()) return {};
  // The keys are listed above under "no full text"; what is said here is
  // the step for them.
  return fmt::format("\nnext step for the {} work{} without full text: {}\n", keys.size(), keys.size() == 1 ? "" : "s",
                     fmt::join(remedies, "; "));
}

}  // namespace

CmdExit run_cite_check_project_with(const Path& library, const args::cite::CheckProject& a, const CiteIo& io,
                                    const std::function<Res<check::SupportScorer>()>& load_models) {
  // The check only reads the library: it holds no lock while it checks, so
  // it runs beside a long writer such as `cite verify --all` (an index
  // behind the entry directory is brought in step first, under the lock,
  // only when no other command holds it).
  const Path root = a.path.value_or(Path("."));
  if (!fs::is_dir(root))
    return tl::unexpected(coded(errors::CodedKind::DirectoryNotFound,
                                fmt::format("no project directory at {}", fs::display(root))));
  std::vector<std::string> not_main;
  auto mains = check::find_main_tex_files(root, &not_main);
  if (!mains) return tl::unexpected(CommandError(std::move(mains.error())));
  // The sources are read and resolved first; the models are loaded only
  // for the first cited work with text, and a run without them still
  // reports everything that needs none.
  check::CheckReport report = check::run_citation_check(*mains, library, [&]() -> Res<check::SupportScorer> {
    auto scorer = load_models();
    if (!scorer) return tl::unexpected(std::move(scorer.error()).context("load citation models"));
    return scorer;
  });
  // What the search for mains passed over comes first; an include the
  // walk already named is not named again.
  for (auto& line : report.not_read)
    if (std::find(not_main.begin(), not_main.end(), line) == not_main.end()) not_main.push_back(std::move(line));
  report.not_read = std::move(not_main);
  const check::CheckOutcome outcome = check::check_project_outcome(report);
  using K = check::CheckOutcome::Kind;
  const output::Verdict verdict = outcome.kind == K::unknown   ? output::Verdict::unknown(outcome.reason)
                              : outcome.kind == K::flagged ? output::Verdict::flagged()
                                                           : output::Verdict::clean();

  if (io.machine || a.json) {
    const Status st =
        write_framed_envelope(envelope_frame("cite.check-project", io.deterministic, verdict), io.out,
                              [&](json::Writer& w) { check::write_check_report(w, report); });
    if (!st) return tl::unexpected(CommandError(st.error()));
  } else {
    std::string out = check::check_report_human(report);
    out += no_fulltext_remedy(report);
    if (outcome.kind == K::unknown) out += fmt::format("\nverdict: unknown: {}\n", outcome.reason);
    if (auto st = io.out(out); !st) return tl::unexpected(CommandError(st.error()));
  }
  using errors::ExitCode;
  return static_cast<std::uint8_t>(outcome.kind == K::unknown   ? ExitCode::VerifyUnknown
                                   : outcome.kind == K::flagged ? ExitCode::GenericError
                                                                : ExitCode::Success);
}

CmdExit run_cite_check_project(const Path& library, const args::cite::CheckProject& a, const CiteIo& io) {
  return run_cite_check_project_with(library, a, io, check::load_support_scorer);
}

}  // namespace tamrow::cli::cite_cmd
