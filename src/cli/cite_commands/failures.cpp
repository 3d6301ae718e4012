#include "cli/cite_commands/failures.hpp"

#include "cite/store/index.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

errors::CmdStatus reindex_after_change(const std::filesystem::path& library) {
  if (auto r = cite::reindex_library(library); !r)
    return tl::unexpected(plain(fmt::format("reindex: {}", r.error().message())));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
