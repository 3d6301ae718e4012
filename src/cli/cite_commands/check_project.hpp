#pragma once
// `tamrow cite check-project`.

#include "cli/cite_commands/cite_commands.hpp"
#include "check/citation_support.hpp"

#include <functional>

namespace tamrow::cli::cite_cmd {

// Checks every main .tex under the project directory (default: the current
// one) and prints the report. The status is 11 (verdict unknown) when the
// run measured no citation's support (models unavailable, nothing to
// check), else 1 when a main failed, the mains diverge or a citation could
// not be scored, else 0.
CmdExit run_cite_check_project(const Path& library, const args::cite::CheckProject& a, const CiteIo& io);

// The same with the models given by the caller.
CmdExit run_cite_check_project_with(const Path& library, const args::cite::CheckProject& a, const CiteIo& io,
                                    const std::function<Res<check::SupportScorer>()>& load_models);

}  // namespace tamrow::cli::cite_cmd
