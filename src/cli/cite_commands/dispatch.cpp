/*
 * Turns a parsed `cite` invocation into one handler call and its exit status. run_cite supplies
 * the process's streams and hands over to run_cite_with, which first serves the subcommands that
 * need no library. For the others it settles the library root, checks that the root may be used
 * and, unless the subcommand may create a library, that one exists; only then does it pick the
 * handler by the type of the parsed arguments. Handlers that report only success or failure go
 * through status_only, so that every path ends in the same result type.
 */
#include "cli/cite_commands/acquire_command.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "cli/cite_commands/check_project.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/embed_search.hpp"
#include "cli/cite_commands/fidelity_commands.hpp"
#include "cli/cite_commands/ocr_command.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/library_upkeep.hpp"
#include "cli/cite_commands/graph_commands.hpp"
#include "cli/grammar/cite_library_root.hpp"
#include "cli/grammar/spec.hpp"
#include "base/files.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <variant>

namespace tamrow::cli::cite_cmd {

namespace {

// The subcommand's name as the table spells it; the table lists the
// subcommands in CiteCommand's order.
std::string cite_subcommand_name(const CiteCommand& c) { return grammar::cite_command().subcommands.at(c.index()).name; }

// The subcommands that may bring a library into being (they file works).
// Every other one works on a library that exists and refuses to make one,
// as git refuses outside a repository; `check-project` too, whose answer
// without a library would be every cited work "not in the library".
bool may_run_without_library(const CiteCommand& c) {
  namespace a = args::cite;
  // Goes by the subcommand alone, not by its options. A new subcommand that files works has to be
  // added here, or run_cite_with refuses it wherever entries/ does not exist yet.
  return std::holds_alternative<a::Init>(c) || std::holds_alternative<a::Add>(c) ||
         std::holds_alternative<a::AddLocal>(c) || std::holds_alternative<a::Ingest>(c) ||
         std::holds_alternative<a::SyncZotero>(c) || std::holds_alternative<a::IngestAuthor>(c) ||
         std::holds_alternative<a::Migrate>(c) || std::holds_alternative<a::Zotero>(c);
}

// Gives a handler without an exit status of its own the status 0 on success and passes its error
// on unchanged. A handler that can succeed with another status has to return CmdExit and be called
// without this.
CmdExit status_only(CmdStatus s) {
  if (!s) return tl::unexpected(s.error());
  return std::uint8_t{0};
}

}  // namespace

// The order of the steps matters: a subcommand that needs no library must be answered before the
// root is looked for, or it would fail for want of one, and the checks on the root must pass
// before a handler opens it.
CmdExit run_cite_with(const CiteArgs& args, const CiteIo& io) {
  // The judge exchange and the graph view touch no library.
  if (const auto* j = std::get_if<args::cite::LlmJudge>(&args.command)) return run_llm_judge(*j, io);
  if (const auto* v = std::get_if<args::cite::SourceView>(&args.command)) return status_only(run_cite_source_view(*v, io));
  // The fidelity commands read the e-print cache and the graph, never the library.
  if (const auto* f = std::get_if<args::cite::CheckFidelity>(&args.command)) return print_check_fidelity_report(*f, io);
  // The subcommands answered up to here have no branch in the visit below. If one of these early
  // returns were taken out, its subcommand would end in the "not implemented" error.
  if (const auto* d = std::get_if<args::cite::ArxivVersionDiff>(&args.command))
    return status_only(run_cite_arxiv_version_diff(*d, io));
  // `lib` refers into `root`, which lives until the handler has returned.
  auto root = find_cite_library_root(args.library);
  if (!root) return tl::unexpected(CommandError(root.error()));
  const Path& lib = *root;
  // A library in the data root that another account made or may change is
  // neither read nor written: its entries would be taken for the user's.
  if (auto held = paths::hold_data_dir(lib, paths::DataUse::Read); !held)
    return tl::unexpected(coded(errors::CodedKind::PermissionDenied,
                                fmt::format("open library at {}: {}", fs::display(lib), held.error().message())));
  // Looks for entries/ and not just for the root, so a directory that exists but holds no library
  // is refused too: there `cite list` fails, while `cite add` goes on. Opening a library creates
  // its missing directories, so without this check a mistyped --library would leave an empty
  // library behind and report on that.
  if (!may_run_without_library(args.command) && !fs::is_dir(lib / "entries"))
    return tl::unexpected(coded(errors::CodedKind::DirectoryNotFound,
                                fmt::format("no library at {}; run `tamrow cite init` to create one, or name "
                                            "another with --library",
                                            fs::display(lib))));
  // The lambda is compiled once for each subcommand type, and `if constexpr` drops the branches
  // that do not match, so each handler call only has to compile for its own arguments. A type
  // without a branch still compiles and reaches the last else, so a forgotten one shows only when
  // it is run.
  return std::visit(
      [&](const auto& c) -> CmdExit {
        using C = std::decay_t<decltype(c)>;
        namespace a = args::cite;
        // Whether a call is wrapped follows from the handler's return type. Those that return
        // CmdExit, such as doctor with its conflict status, are returned as they are, so their
        // status reaches the process.
        if constexpr (std::is_same_v<C, a::Init>) return status_only(run_cite_init(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Add>) return run_cite_add_batch(lib, c, io);
        else if constexpr (std::is_same_v<C, a::List>) return run_cite_list(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Show>) return status_only(run_cite_show(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Status>) return status_only(run_cite_status(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Link>) return status_only(run_cite_link(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Reindex>) return run_cite_reindex(lib, io);
        else if constexpr (std::is_same_v<C, a::Collections>) return status_only(run_cite_collections(lib, c, io));
        else if constexpr (std::is_same_v<C, a::MarkNoDoi>) return run_cite_mark_no_doi(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Verify>) return run_cite_verify(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Render>) return status_only(run_cite_render(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Doctor>) return run_cite_doctor(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Acquire>) return status_only(run_cite_acquire(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Backfill>) return run_cite_backfill(lib, c, io);
        else if constexpr (std::is_same_v<C, a::AddLocal>) return status_only(run_cite_add_local(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Ingest>) return import_bib_with_pdfs(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Embed>) return status_only(run_cite_embed(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Search>) return status_only(run_cite_search(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Ocr>) return status_only(run_cite_ocr(lib, c, io));
        else if constexpr (std::is_same_v<C, a::ArxivFetch>) return run_cite_arxiv_fetch(lib, c, io);
        else if constexpr (std::is_same_v<C, a::ArxivBuild>) return status_only(run_cite_arxiv_build(lib, c, io));
        else if constexpr (std::is_same_v<C, a::ArxivDiff>) return status_only(run_cite_arxiv_diff(lib, c, io));
        else if constexpr (std::is_same_v<C, a::CheckProject>) return run_cite_check_project(lib, c, io);
        else if constexpr (std::is_same_v<C, a::MigrateArxivVersion>)
          return status_only(run_cite_migrate_arxiv_version(lib, c, io));
        else if constexpr (std::is_same_v<C, a::SyncZotero>) return run_cite_sync_zotero(lib, c, io);
        else if constexpr (std::is_same_v<C, a::Zotero>) return status_only(run_cite_zotero(c, io));
        else if constexpr (std::is_same_v<C, a::IngestAuthor>) return status_only(run_cite_ingest_author(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Drift>) return status_only(run_cite_drift(lib, c, io));
        else if constexpr (std::is_same_v<C, a::AttachSupplement>)
          return status_only(run_cite_attach_supplement(lib, c, io));
        else if constexpr (std::is_same_v<C, a::PromoteUrl>) return run_cite_promote_url(lib, c, io);
        else if constexpr (std::is_same_v<C, a::PruneStubs>) return status_only(run_cite_prune_stubs(lib, io));
        else if constexpr (std::is_same_v<C, a::MigratePdfDigest>)
          return status_only(run_cite_migrate_pdf_digest(lib, c, io));
        else if constexpr (std::is_same_v<C, a::Migrate>) {
          // The directory given is the place searched for .bib files; the library they go into is
          // still `lib`. Without --yes the files are only listed.
          if (c.root) return status_only(discover_bib_sources(lib, c.yes, *c.root, io));
          // The home directory is looked up only when no directory was given, so a missing $HOME
          // does not stop a `migrate` that names one.
          auto home = paths::home_dir();
          if (!home) return tl::unexpected(CommandError(Error("could not resolve $HOME for migrate")));
          return status_only(discover_bib_sources(lib, c.yes, *home, io));
        }
        else return tl::unexpected(coded(errors::CodedKind::NotImplemented,
                                         fmt::format("`cite {}` is not implemented yet", cite_subcommand_name(args.command))));
      },
      args.command);
}

// A closed output turns into status 0 whatever the handler would have returned. Backfill, for
// example, prints its report before it returns its status, so a reader that has gone away hides a
// not-found status; the entries it wrote by then stay written.
CmdExit run_cite(const CiteArgs& args) {
  auto r = run_cite_with(args, process_cite_io());
  // A reader that went away (`tamrow cite list | head`) is no failure of
  // the command: it ends quietly, as other Unix tools do.
  if (!r && r.error().error().sys_errno() == EPIPE) return std::uint8_t{0};
  // Any other error, and any status a handler returned, goes to the caller unchanged.
  return r;
}

}  // namespace tamrow::cli::cite_cmd
