#include "cli/cite_commands/check_project.hpp"

#include "base/json.hpp"
#include "check/citation_check.hpp"
#include "cli/cite_commands/envelope_text.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

CmdExit run_cite_check_project_with(const Path& library, const args::cite::CheckProject& a, const CiteIo& io,
                                    const std::function<Res<check::SupportScorer>()>& load_models) {
  auto locked = open_locked_library(library);
  if (!locked) return tl::unexpected(locked.error());
  // The models come first: a run that cannot score reads nothing.
  auto scorer = load_models();
  if (!scorer) return tl::unexpected(CommandError(std::move(scorer.error()).context("load citation models")));
  const Path root = a.path.value_or(Path("."));
  auto mains = check::find_main_tex_files(root);
  if (!mains) return tl::unexpected(CommandError(std::move(mains.error())));
  const check::CheckReport report = check::run_citation_check(*mains, library, *scorer);
  const bool problems = check::check_project_has_problems(report);

  std::string out;
  if (io.machine || a.json) {
    std::string data;
    json::Writer w(data);
    check::write_check_report(w, report);
    out = envelope_with_data("cite.check-project", data, io.deterministic,
                             problems ? io::Verdict::flagged() : io::Verdict::clean());
  } else {
    out = check::check_report_human(report);
  }
  if (auto st = io.out(out); !st) return tl::unexpected(CommandError(st.error()));
  return static_cast<std::uint8_t>(problems ? 1 : 0);
}

CmdExit run_cite_check_project(const Path& library, const args::cite::CheckProject& a, const CiteIo& io) {
  return run_cite_check_project_with(library, a, io, check::load_support_scorer);
}

}  // namespace tamrow::cli::cite_cmd
