#include "cli/commands/rust.hpp"

#include "cli/grammar/cli.hpp"
#include "paths/paths.hpp"
#include "rust-indexer/index.hpp"

#include <fmt/format.h>

#include <variant>

namespace tamrow::cli::commands {

namespace {

namespace ri = rust_indexer;

const char* subcommand_name(const RustCommand& c) {
  static constexpr const char* kNames[] = {"index", "find-symbol", "find-impls", "find-references",
                                           "cites", "semantic-search", "list-crates", "stats"};
  return kNames[c.index()];
}

std::optional<std::filesystem::path> workspace_of(const RustCommand& c) {
  return std::visit([](const auto& a) { return a.workspace; }, c);
}

void write_all(std::FILE* stream, std::string_view text) {
  // A closed stream turns into a failed write; the run goes on and the
  // store stays consistent, so there is nothing more to do about it here.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

errors::CmdStatus run_rust_command(const Rust& args, std::FILE* progress, std::FILE* results) {
  const auto* index = std::get_if<args::rust::Index>(&args.command);
  auto root = ri::resolve_workspace_root(workspace_of(args.command));
  if (!root) return tl::unexpected(errors::CommandError(root.error()));
  if (index == nullptr)
    return tl::unexpected(
        errors::CommandError(Error(fmt::format("`rust {}` is not implemented yet", subcommand_name(args.command)))));

  auto data_root = paths::resolve_data_root();
  if (!data_root)
    return tl::unexpected(
        errors::CommandError(Error(fmt::format("cannot resolve tamrow data root: {}", data_root.error().message()))));
  auto toolchain = ri::toolchain_env_from_process();
  if (!toolchain) return tl::unexpected(errors::CommandError(toolchain.error()));

  const ri::IndexOptions options{index->force, *data_root, *toolchain};
  const ri::IndexOutput out{[progress](std::string_view t) { write_all(progress, t); },
                            [results](std::string_view t) { write_all(results, t); }};
  auto ran = ri::run_index(*root, options, out);
  if (!ran) return tl::unexpected(errors::CommandError(ran.error()));
  return {};
}

}  // namespace tamrow::cli::commands
