#pragma once
// Identifiers as users type them (a DOI as a resolver link, an ISBN with
// hyphens, an arXiv id with its "arXiv:" label) turned into the one form the
// library stores, and the search for an entry that already carries one.

#include "cite/audit/outcome.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/library_handle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::ingest {

using audit::IdentifierKind;

// The kind of an identifier as a user typed it for `cite add`: a DOI (a
// resolver link, a "doi:" label or a bare "10." prefix), an arXiv id (an
// "arXiv:" label, an arxiv.org link, or a bare number such as "2101.00001v2"
// or "hep-th/9901001"), an ISBN (anything audit::normalize_isbn13 reads, so
// only with a valid check digit), else an address. arXiv ids are tried
// before ISBNs. Prefixes are matched ignoring ASCII case, after trimming.
IdentifierKind classify_identifier(std::string_view text);

// Whether text that classify_identifier takes for an address is one: an
// http or https link with a host. Anything else ("notanid", a file name, a
// bare word) names no work and is refused before the library is touched.
bool is_web_address(std::string_view text);

// The forms `cite add` accepts, for the message that refuses another.
inline constexpr std::string_view kAcceptedIdentifierForms =
    "a DOI (10.1145/3292500.3330701, https://doi.org/10.…), an arXiv id (2303.12345, arXiv:2303.12345v2, "
    "hep-th/9901001), an ISBN (978-0-262-03384-8) or a web address (https://…)";

// The stored form of `text` for its kind:
//   doi    trimmed, ASCII lower-cased, one resolver prefix ("https://doi.org/",
//          "http://dx.doi.org/", ...) or a "doi:" label removed;
//   arxiv  the printed form of the parsed id (version kept), else the
//          trimmed text without its "arXiv:" label;
//   isbn   audit::normalize_isbn13, none when the text is no ISBN;
//   url    the text unchanged.
std::optional<std::string> normalize_identifier(std::string_view text, IdentifierKind kind);


// The ASCII digits of `text`, in order (an X check character is dropped).
std::string isbn_digits(std::string_view text);

// The key of the first entry, in key order, that carries the identifier:
// DOIs equal ignoring ASCII case, arXiv ids naming the same work whatever
// their versions, ISBN digits equal to `text`, URLs byte-equal. Answered
// from the library's index through the command's handle, reading only the
// entry files this command wrote; an entry whose file cannot be read is
// passed over (the index holds no row of it), as every filing command
// passes it over.
CiteResult<std::optional<std::string>> find_entry_by_identifier(LibraryHandle& library, std::string_view text,
                                                                 IdentifierKind kind);

// Puts the identifier into a registry's draft. For an arXiv id the version
// the user wrote wins over the one the registry reported, so that asking for
// "…v2" pins v2 and not arXiv's latest; without a written version the
// draft's is kept.
void apply_identifier_to_draft(Metadata& draft, IdentifierKind kind, std::string_view text);

// "doi", "arxiv", "isbn", "url".
std::string_view kind_name(IdentifierKind kind);

// ---- whose work a registry's record describes -------------------------------

// The DOI a registry's record names when it is not `asked`, both taken in
// the stored form above (so letter case and a resolver prefix do not
// count); none when the record names `asked` or names no DOI. A registry
// (or a proxy in front of it) may answer with another work's record, and
// that record must not be filed or compared under the asked DOI.
std::optional<std::string> record_names_another_doi(const audit::LookupOutcome& found, std::string_view asked);

// The version an arXiv record describes when the identifier asked for
// another (`2101.00001v2` answered by the entry of v1); none when the
// identifier names no version or the record names none or the same. Such
// a record is another version's: its text must not be filed under this one.
std::optional<std::uint32_t> record_names_another_version(const audit::LookupOutcome& found, std::string_view asked);

// Whether a found record is of the entry's own work: it names the entry's
// DOI, or (for a record naming another DOI or none) its title and first
// author agree with the entry's as the audit matcher decides them.
bool record_is_entrys_work(const Metadata& entry, const audit::LookupOutcome& found);

}  // namespace tamrow::cite::ingest
