#pragma once
// `cite embed` and `cite search`: the library's per-entry vectors.

#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

// Embeds the chosen entries (keys as typed, else every entry with --all),
// writing each entry whose stamp changed; one plain line in every format.
CmdStatus run_cite_embed(const Path& library, const args::cite::Embed& a, const CiteIo& io);

// Ranks the library's entries by their stored vectors against the query.
CmdStatus run_cite_search(const Path& library, const args::cite::Search& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
