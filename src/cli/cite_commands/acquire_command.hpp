#pragma once
// `cite acquire`: full texts for entries with a DOI and no PDF, through the
// open-access cascade. A dry run unless --commit is given.

#include "cite/acquire/acquire.hpp"
#include "cite/config/global_config.hpp"
#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

// The open-access sources as the configuration names them, with the run's
// clock, sleeper and the shared request spacing.
cite::acquire::AcquireSettings open_access_settings(const cite::config::GlobalConfig& config, const CiteIo& io);

CmdStatus run_cite_acquire(const Path& library, const args::cite::Acquire& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
