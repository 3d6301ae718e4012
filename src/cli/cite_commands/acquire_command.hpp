#pragma once
// `cite acquire`: full texts for entries with a DOI and no PDF, through the
// open-access cascade. A dry run unless --commit is given.

#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

CmdStatus run_cite_acquire(const Path& library, const args::cite::Acquire& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
