#pragma once
// Failure helpers shared by the cite command handlers.

#include "cli/errors/fatal.hpp"

#include <filesystem>
#include <string>

namespace tamrow::cli::cite_cmd {

// A failure with no E-code of its own (reported as E0000).
inline errors::CommandError plain(std::string text) { return errors::CommandError(Error(std::move(text))); }

// Rebuilds index.sqlite after a handler changed entry files; the failure
// reads "reindex: <cause>".
errors::CmdStatus reindex_after_change(const std::filesystem::path& library);

}  // namespace tamrow::cli::cite_cmd
