#pragma once
// `cite check-fidelity` (every citation of a LaTeX bundle checked against
// its source) and `cite arxiv-version-diff` (the equations and figures of
// two versions of one e-print, item by item). Neither touches the library.

#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

CmdExit print_check_fidelity_report(const args::cite::CheckFidelity& a, const CiteIo& io);
CmdStatus run_cite_arxiv_version_diff(const args::cite::ArxivVersionDiff& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
