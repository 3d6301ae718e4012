/*
 * Answers the `rust` subcommands by steering between the indexer library, the path resolver and
 * two output streams. run_rust_command settles the workspace root and then the data root, after
 * which the path splits: `index` goes on to read the toolchain environment and run the indexer,
 * while the other subcommands go to run_query, which opens the code store and picks a report by
 * the command's type. All text passes through write_all, which ignores write errors. Failures are
 * not printed here; they travel back to the caller as a CommandError.
 */
#include "cli/commands/rust.hpp"

#include "cite/library/entry_store.hpp"
#include "cli/grammar/cli.hpp"
#include "file-routines/file_routines.hpp"
#include "ml/ml_worker.hpp"
#include "ocr/provision.hpp"
#include "paths/paths.hpp"
#include "rust-indexer/index.hpp"
#include "rust-indexer/report.hpp"
#include "rust-indexer/semantic.hpp"

#include <fmt/format.h>

#include <variant>

namespace tamrow::cli::commands {

namespace {

namespace ri = rust_indexer;

// std::visit needs one return type for all alternatives, so each subcommand struct must carry a
// `workspace` member of the same type, or this stops compiling.
std::optional<std::filesystem::path> workspace_of(const RustCommand& c) {
  return std::visit([](const auto& a) { return a.workspace; }, c);
}

// The flush after the write makes progress lines appear at once, even when the stream is buffered.
void write_all(std::FILE* stream, std::string_view text) {
  // A closed stream turns into a failed write; the run goes on and the
  // store stays consistent, so there is nothing more to do about it here.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

errors::CmdStatus fail_with(const ri::IndexerError& e) { return tl::unexpected(errors::CommandError(e.to_error())); }

errors::CmdStatus fail_with(Error e) { return tl::unexpected(errors::CommandError(std::move(e))); }

// The query subcommands: open the indexed store, answer, print the whole
// answer at once (nothing when the query fails).
errors::CmdStatus run_query(const RustCommand& command, const std::filesystem::path& root,
                            const std::filesystem::path& data_root, std::FILE* results) {
  // The store lives in this frame for the whole visit, because the reports below read through a
  // reference to it.
  auto store = ri::open_code_store(data_root, root);
  if (!store) return fail_with(std::move(store.error()));
  // Takes a finished report or its error, so a report that fails halfway leaves no partial text on
  // `results`.
  auto print = [&](ri::IxResult<std::string> text) -> errors::CmdStatus {
    if (!text) return fail_with(std::move(text.error()));
    write_all(results, *text);
    return {};
  };
  // The branches are chosen at compile time by the alternative's type. The static_assert in the
  // last branch turns a newly added subcommand into a compile error until it gets a branch of its
  // own.
  return std::visit(
      [&](const auto& a) -> errors::CmdStatus {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, args::rust::FindSymbol>) {
          return print(ri::find_symbol_report(*store, a.name, a.kind, ri::wants_json(a.format)));
        } else if constexpr (std::is_same_v<A, args::rust::FindImpls>) {
          return print(ri::find_impls_report(*store, a.target, ri::wants_json(a.format)));
        } else if constexpr (std::is_same_v<A, args::rust::FindReferences>) {
          return print(ri::find_references_report(*store, a.target, ri::wants_json(a.format)));
        } else if constexpr (std::is_same_v<A, args::rust::Cites>) {
          // The rows are read from the store first, so a failing lookup ends the command before
          // the cite library is resolved or opened.
          auto rows = ri::citation_rows(*store, a.target);
          if (!rows) return fail_with(std::move(rows.error()));
          auto lib_root = paths::resolve_library_root();
          if (!lib_root) return fail_with(Error(fmt::format("cannot determine library root: {}", lib_root.error().message())));
          auto layout = file_routines::open_library_layout(*lib_root);
          if (!layout)
            return fail_with(Error(fmt::format("open cite library at {}: {}", lib_root->string(), layout.error().message())));
          // A title is an extra: when an entry cannot be loaded, the report gets no title for that
          // key and the command still succeeds.
          const auto title_of = [&](const std::string& key) -> std::optional<std::string> {
            auto entry = cite::load_entry(layout->root, key);
            if (!entry) return std::nullopt;
            return entry->metadata.title;
          };
          write_all(results, ri::cites_report(*rows, a.target, title_of, ri::wants_json(a.format)));
          return {};
        } else if constexpr (std::is_same_v<A, args::rust::SemanticSearch>) {
          // The worker starts with the first embedding and stops when the
          // command ends.
          const auto uv = ocr::locate_uv();
          // When no uv was located, the bare name `uv` is handed on in place of a path, so finding
          // the program is left to whoever starts it.
          const ml::MlWorker worker(ml::ml_worker_options_from_env(uv ? uv->native() : std::string("uv")));
          // The semantic base path is derived from the same data root and workspace root as the
          // store opened above; the two must keep matching, or hits would refer to another
          // workspace's code. The requested count passes through the clamp before the search sees
          // it.
          auto hits = ri::semantic_search(ri::semantic_base_path(ri::code_store_paths(data_root, root)), *store, worker,
                                          a.query, ri::clamp_semantic_k(a.k), a.kind);
          if (!hits) return fail_with(std::move(hits.error()));
          write_all(results, ri::semantic_search_report(*hits, a.query, ri::wants_json(a.format)));
          return {};
        } else if constexpr (std::is_same_v<A, args::rust::ListCrates>) {
          return print(ri::list_crates_report(*store));
        } else if constexpr (std::is_same_v<A, args::rust::Stats>) {
          return print(ri::stats_report(*store, root.string(), ri::code_store_paths(data_root, root).store));
        } else {
          // run_rust_command runs `index` itself and never hands it here.
          static_assert(std::is_same_v<A, args::rust::Index>);
          return fail_with(Error("`rust index` is not a query"));
        }
      },
      command);
}

}  // namespace

errors::CmdStatus run_rust_command(const Rust& args, std::FILE* progress, std::FILE* results) {
  // Null for a query subcommand. Otherwise it points into `args`, so it is valid as long as `args`
  // is.
  const auto* index = std::get_if<args::rust::Index>(&args.command);
  // Resolved ahead of the data root, so when both are bad the workspace error is the one reported.
  auto root = ri::resolve_workspace_root(workspace_of(args.command));
  if (!root) return tl::unexpected(errors::CommandError(root.error()));

  auto data_root = paths::resolve_data_root();
  if (!data_root)
    return tl::unexpected(
        errors::CommandError(Error(fmt::format("cannot resolve tamrow data root: {}", data_root.error().message()))));
  // Queries leave here, so they work without the toolchain environment, whose failure below can
  // stop `index` alone.
  if (index == nullptr) return run_query(args.command, *root, *data_root, results);

  auto toolchain = ri::toolchain_env_from_process();
  if (!toolchain) return tl::unexpected(errors::CommandError(toolchain.error()));

  const ri::IndexOptions options{index->force, *data_root, *toolchain};
  // The callbacks hold the stream pointers by value; both streams must stay open until run_index
  // returns.
  const ri::IndexOutput out{[progress](std::string_view t) { write_all(progress, t); },
                            [results](std::string_view t) { write_all(results, t); }};
  auto ran = ri::run_index(*root, options, out);
  if (!ran) return tl::unexpected(errors::CommandError(ran.error()));
  return {};
}

}  // namespace tamrow::cli::commands
