#pragma once
// The reading of BibTeX values: the decoding of TeX accents and letters in
// personal names, the name list, years and numbers, the entry types, the
// test for a value that is a single brace group, and the match key under
// which a .bib record and a library entry are recognised as the same work.
// The import reads records with them, the store matches entries by them,
// and the writer reads a record's kept values back to see whether they
// still say what the entry holds. The mapping of a whole record into entry
// metadata is the import's (cite/ingest/bib_record).

#include "cite/library/entry.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// The entry type a BibTeX type stands for: "article", "book" (and the
// collections, proceedings and references), "inproceedings", "preprint"
// (and "unpublished"), "online", "thesis", "techreport" (and "report");
// `misc` for every other, letter case aside.
EntryType bib_entry_type(std::string_view bib_type);

// An unsigned 32-bit decimal with an optional leading plus sign, nothing
// else, blanks around it aside: the reading of an edition.
std::optional<std::uint32_t> parse_bib_number(std::string_view value);

// The year a year or date field gives: the whole value when it is a
// number, else the four digits it begins with ("2020-05-01", "2020a",
// "{2020}"); none for anything else.
std::optional<std::uint32_t> parse_bib_year(std::string_view value);

// The names of an author (or editor) value: split at the word "and"
// between blanks (of any kind, any letter case) outside braces, each piece
// trimmed, empty pieces dropped, the others decoded; a name braced whole
// (a body such as `{World Health Organization}`) stays as written; a
// protected family name of several words ("Jon {Van Dyke}") is written
// "Van Dyke, Jon" so it stays whole, and so is biblatex's extended form
// (`family=Heuvel, given=Charles, prefix=van den`: "van den Heuvel,
// Charles").
std::vector<std::string> split_bib_names(std::string_view value);

// One personal name with its TeX accents and letter commands turned into
// Unicode (NFC): `M{\"u}ller` becomes "Müller", `Stra\ss{}e` "Straße",
// `\&` "&". An unknown command followed by a brace group is replaced by
// its argument (`\textbf{Bold}` gives "Bold"); one without an argument
// stays as written (`\TeX{}`, `\LaTeX`), since it is text of the name. An
// accent with nothing to act on is dropped; other braces never remain.
std::string decode_latex_name(std::string_view name);

// A title (or any text value) as a reader sees it printed: its accents and
// letter commands decoded as decode_latex_name decodes a name, braces
// gone, a tie (`~`) a blank, `--` an en dash and `---` an em dash, white
// space made one blank. Mathematics (`$...$`, `\(...\)`) stays as
// written, braces and all: `S{\"a}mtliche Werke` reads "Sämtliche Werke",
// `The {$\alpha$}-Model` "The $\alpha$-Model". What is stored stays the
// value as written; this is what lists, shows and searches read.
std::string decode_latex_text(std::string_view value);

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
