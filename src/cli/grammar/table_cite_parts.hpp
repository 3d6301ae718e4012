#pragma once
// The `cite` family's 37 subcommands come from five tables, each in a
// source of its own, so that no one translation unit instantiates the
// option builders for every record of the family; table_cite.cpp joins
// them in the order of CiteCommand's alternatives.

#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"

#include <cstddef>
#include <variant>

namespace tamrow::cli::grammar {

// Where each part begins among CiteCommand's alternatives, and how many it
// holds; together they are every alternative once.
inline constexpr std::size_t kCiteLibraryFirst = 0, kCiteLibraryCount = 7;
inline constexpr std::size_t kCiteCatalogueFirst = kCiteLibraryFirst + kCiteLibraryCount, kCiteCatalogueCount = 7;
inline constexpr std::size_t kCiteUpkeepFirst = kCiteCatalogueFirst + kCiteCatalogueCount, kCiteUpkeepCount = 11;
inline constexpr std::size_t kCiteLinksFirst = kCiteUpkeepFirst + kCiteUpkeepCount, kCiteLinksCount = 5;
inline constexpr std::size_t kCiteReadingFirst = kCiteLinksFirst + kCiteLinksCount, kCiteReadingCount = 7;
static_assert(kCiteReadingFirst + kCiteReadingCount == std::variant_size_v<CiteCommand>);

// init to status: making, filling and rendering the library
// (table_cite_library.cpp).
extern const Alternative<CiteCommand> kCiteLibraryCommands[kCiteLibraryCount];
// list to ingest-author: listing, verification, acquisition and author
// ingest (table_cite_catalogue.cpp).
extern const Alternative<CiteCommand> kCiteCatalogueCommands[kCiteCatalogueCount];
// migrate to arxiv-diff: upkeep and arXiv sources (table_cite_upkeep.cpp).
extern const Alternative<CiteCommand> kCiteUpkeepCommands[kCiteUpkeepCount];
// arxiv-version-diff to zotero: links, supplements and Zotero
// (table_cite_links.cpp).
extern const Alternative<CiteCommand> kCiteLinksCommands[kCiteLinksCount];
// embed to check-project: search, OCR, fidelity, judging and project
// checks (table_cite_reading.cpp).
extern const Alternative<CiteCommand> kCiteReadingCommands[kCiteReadingCount];

template <auto make>
constexpr Alternative<CiteCommand> cite_sub() {
  return alternative<CiteCommand, make>();
}

// Whether `alts` are CiteCommand's alternatives from `first` on, in order.
template <std::size_t N>
constexpr bool cite_commands_from(std::size_t first, const Alternative<CiteCommand> (&alts)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (alts[i].index != first + i) return false;
  return true;
}

}  // namespace tamrow::cli::grammar
