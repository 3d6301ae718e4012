#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/embed_search.hpp"
#include "cli/cite_commands/ocr_command.hpp"
#include "cli/grammar/cite_library_root.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace tamrow::cli::cite_cmd {

namespace {

CmdExit status_only(CmdStatus s) {
  if (!s) return tl::unexpected(s.error());
  return std::uint8_t{0};
}

}  // namespace

CmdExit run_cite_with(const CiteArgs& args, const CiteIo& io) {
  auto root = find_cite_library_root(args.library);
  if (!root) return tl::unexpected(CommandError(root.error()));
  const Path& lib = *root;
  return std::visit(
      [&](const auto& c) -> CmdExit {
        using C = std::decay_t<decltype(c)>;
        namespace a = args::cite;
        if constexpr (std::is_same_v<C, a::Init>) return status_only(run_cite_init(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Add>) return status_only(run_cite_add_batch(lib, c, io));
        else if constexpr (std::is_same_v<C, a::List>) return status_only(run_cite_list(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Show>) return status_only(run_cite_show(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Status>) return status_only(run_cite_status(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Link>) return status_only(run_cite_link(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Reindex>) return status_only(run_cite_reindex(lib, io));
        else if constexpr (std::is_same_v<C, a::Collections>) return status_only(run_cite_collections(lib, c, io));
        else if constexpr (std::is_same_v<C, a::MarkNoDoi>) return run_cite_mark_no_doi(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Verify>) return run_cite_verify(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Render>) return status_only(run_cite_render(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Doctor>) return status_only(run_cite_doctor(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Backfill>) return status_only(run_cite_backfill(lib, c, io));
        else if constexpr (std::is_same_v<C, a::AddLocal>) return status_only(run_cite_add_local(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Ingest>) return status_only(import_bib_with_pdfs(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Embed>) return status_only(run_cite_embed(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Search>) return status_only(run_cite_search(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Ocr>) return status_only(run_cite_ocr(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Migrate>) {
          if (c.root) return status_only(discover_bib_sources(lib, c.yes, *c.root, io));
          auto home = paths::home_dir();
          if (!home) return tl::unexpected(CommandError(Error("could not resolve $HOME for migrate")));
          return status_only(discover_bib_sources(lib, c.yes, *home, io));
        }
        else return tl::unexpected(CommandError(Error("this cite subcommand is not available yet")));
      },
      args.command);
}

CmdStatus run_cite(const CiteArgs& args) {
  auto r = run_cite_with(args, process_cite_io());
  if (!r) return tl::unexpected(r.error());
  if (*r != 0) errors::exit_with_code(*r);
  return {};
}

}  // namespace tamrow::cli::cite_cmd
