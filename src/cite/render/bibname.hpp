#pragma once
// From BibTeX into the library: the `Metadata` of one parsed .bib record,
// the decoding of TeX accents and letters in personal names, the test for a
// value that is a single brace group, and the match key under which a .bib
// record and a library entry are recognised as the same work.
//
// Only this direction exists here: accented letters written as TeX commands
// become Unicode letters; nothing in this file writes BibTeX.

#include "cite/library/entry.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// Fills every field from the record's own field of the same meaning, or
// its biblatex name (`journaltitle`, `location`, the year of `date`); TeX is
// decoded only in the names. Never fails: an unusable year or edition is
// simply absent.
Metadata bib_record_to_metadata(const latex_bridge::BibEntry& record);

// The records of one file with what each inherits filled in: first the
// fields of the `@xdata` records its `xdata` names, then the missing fields
// of its `crossref` parent, where a part takes its container's title as its
// `booktitle` (never as its own title). `@set` and `@xdata` records are not
// works and are left out. Keys are matched without regard to letter case.
std::vector<latex_bridge::BibEntry> resolve_bib_inheritance(std::vector<latex_bridge::BibEntry> records);

// The record's arXiv identifier: its `eprint` when `eprinttype` (or
// `archiveprefix`) says arXiv, or, when neither is given, when the eprint
// has the form of an arXiv identifier. A HAL or PubMed eprint is none.
std::optional<std::string> bib_arxiv_id(const latex_bridge::BibEntry& record);

// "2101.00001", "2101.00001v2", "arXiv:1501.0001", "hep-th/9901001".
bool looks_like_arxiv_id(std::string_view text);

// The names of an author (or editor) value: split at the word "and"
// between blanks (of any kind, any letter case) outside braces, each piece
// trimmed, empty pieces dropped, brace-wrapped corporate names kept as
// written, the others decoded; a protected family name of several words
// ("Jon {Van Dyke}") is written "Van Dyke, Jon" so it stays whole.
std::vector<std::string> split_bib_names(std::string_view value);

// One personal name with its TeX accents and letter commands turned into
// Unicode (NFC): `M{\"u}ller` becomes "Müller", `Stra\ss{}e` "Straße".
// Unknown commands are replaced by their argument; braces are dropped.
std::string decode_latex_name(std::string_view name);

// The argument of a command whose name ends just before `pos` in `chars`
// (positions count code points): a brace group, decoded, or one character
// as it stands. Returns the argument and the position just after it.
struct LatexArgument {
  std::string text;
  std::size_t next = 0;
};
LatexArgument read_latex_argument(const std::u32string& chars, std::size_t pos);

// True for a trimmed value that is exactly one brace group: `{World Health
// Organization}` or `{}`, not `{A}{B}` or `{A} B`.
bool is_fully_braced(std::string_view value);

// How a library entry and a .bib record are matched without a shared
// identifier: normalised title, normalised first-author surname, and year.
struct EntryMatchKey {
  std::string title;
  std::string surname;
  std::optional<std::uint32_t> year;
  friend bool operator==(const EntryMatchKey&, const EntryMatchKey&) = default;
};

EntryMatchKey entry_match_key(const Metadata& metadata);

// TeX markup, maths delimiters and braces removed, lower-cased, then only
// ASCII letters and digits kept, every other run becoming one blank:
// `{\"U}ber {D}eep $\alpha$-Nets` gives "uber deep nets".
std::string normalise_match_key_text(std::string_view text);

}  // namespace tamrow::cite
