// The `cite` family: the level and its 37 subcommands, joined from the five
// parts that declare them (table_cite_parts.hpp), and the reading of a parsed
// `cite` level into CiteArgs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

// ---- the family -----------------------------------------------------------

// Declaration order is help order and the order of CiteCommand's
// alternatives; each part checks its own, from where it begins. The parts
// are constant tables, set before this one is joined from them.
struct CiteSubcommands {
  Alternative<CiteCommand> alts[kCiteLibraryCount + kCiteCatalogueCount + kCiteUpkeepCount + kCiteLinksCount +
                                 kCiteReadingCount];
};

CiteSubcommands joined_parts() {
  CiteSubcommands out{};
  Alternative<CiteCommand>* at = std::copy(std::begin(kCiteLibraryCommands), std::end(kCiteLibraryCommands), out.alts);
  at = std::copy(std::begin(kCiteCatalogueCommands), std::end(kCiteCatalogueCommands), at);
  at = std::copy(std::begin(kCiteUpkeepCommands), std::end(kCiteUpkeepCommands), at);
  at = std::copy(std::begin(kCiteLinksCommands), std::end(kCiteLinksCommands), at);
  std::copy(std::begin(kCiteReadingCommands), std::end(kCiteReadingCommands), at);
  return out;
}

const CiteSubcommands kJoined = joined_parts();
const auto& kSubcommands = kJoined.alts;

// The subcommands' names in the same order: a command line is matched
// against them to build only the subcommand it names. The whole table is
// checked against them whenever it is built.
constexpr std::string_view kSubcommandNames[] = {
    "init", "add", "add-local", "sync-zotero", "ingest", "render", "status", "list", "collections", "show",
    "verify", "backfill", "acquire", "ingest-author", "migrate", "reindex", "prune-stubs", "mark-no-doi",
    "doctor", "drift", "migrate-pdf-digest", "migrate-arxiv-version", "arxiv-fetch", "arxiv-build",
    "arxiv-diff", "arxiv-version-diff", "link", "attach-supplement", "promote-url", "zotero", "embed",
    "search", "ocr", "check-fidelity", "llm-judge", "source-view", "check-project",
};
static_assert(std::size(kSubcommandNames) == std::extent_v<decltype(CiteSubcommands::alts)>);

// The `cite` level without its subcommands.
Form<CiteArgs> cite_level() {
  using Record = CiteArgs;
  return Form<Record>("cite", "Canonical citation library: add, render, sync, status, ...")
      .arg(option(FIELD(library)).glob().about("Override the library root (default: `~/.tamrow/library`)"));
}

Form<CiteArgs> cite_form() { return cite_level().subcommands(&CiteArgs::command, kSubcommands); }

}  // namespace

Command cite_command() {
  Command cite = cite_form().build();
  for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
    if (cite.subcommands[i].name == kSubcommandNames[i]) continue;
    std::fprintf(stderr, "fatal: the cite subcommand '%s' is listed as '%.*s'\n", cite.subcommands[i].name.c_str(),
                 static_cast<int>(kSubcommandNames[i].size()), kSubcommandNames[i].data());
    std::abort();
  }
  return cite;
}

Command cite_command_for(const std::vector<std::string>& argv) {
  auto word = std::find(argv.begin(), argv.end(), "cite");
  if (word != argv.end()) ++word;
  for (; word != argv.end(); ++word) {
    for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
      if (*word != kSubcommandNames[i]) continue;
      Command cite = cite_level().build().needs_subcommand();
      cite.subcommands.push_back(kSubcommands[i].build());
      return cite;
    }
  }
  // A level without subcommands would not ask for one.
  return cite_command();
}

tl::expected<CiteArgs, std::string> parse_cite_args(const Matches& m) {
  // The level's table may hold the chosen subcommand alone, so its reader
  // is found by name rather than by its place in the table.
  auto args = cite_level().read(m);
  if (!args) return args;
  const Matches* sub = m.subcommand();
  if (!sub) return tl::unexpected(std::string("a subcommand is required but one was not provided"));
  const std::string& name = m.subcommand_name();
  for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
    if (kSubcommandNames[i] != name) continue;
    auto chosen = kSubcommands[i].read(*sub);
    if (!chosen) return tl::unexpected(std::move(chosen.error()));
    args->command = std::move(*chosen);
    return args;
  }
  return tl::unexpected("the subcommand '" + name + "' wasn't recognized");
}

std::vector<Probe<CiteArgs>> cite_fields() { return cite_form().probes(); }

CiteArgs fill_cite(const Matches& m) {
  auto args = parse_cite_args(m);
  if (!args) {
    std::fprintf(stderr, "fatal: the cite table and its reader disagree: %s\n", args.error().c_str());
    std::abort();
  }
  return std::move(*args);
}

}  // namespace tamrow::cli::grammar
