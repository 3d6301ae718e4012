#pragma once
// The arXiv query API answers with an Atom feed, one `entry` per requested
// identifier. The parser keeps what it needs of each entry. A reply that is
// not well-formed XML (cut off, damaged, empty, not XML at all) is an error,
// never a feed with fewer entries: the XML reader may drop entries it had
// read when it meets damage further on, and "no entry" would read as "no
// such paper". It reads no DTD, expands no entities of its own declaring and
// never touches the network.

#include "base/result.hpp"
#include "cite/audit/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

struct ArxivEntry {
  std::string title;
  std::string arxiv_id;  // without version
  std::vector<std::string> authors;
  std::optional<std::int32_t> published_year;
  std::optional<std::uint32_t> latest_version;  // the version arXiv returned
  bool withdrawn = false;                       // a comment mentions a withdrawal
  std::string summary;
  std::optional<std::string> comment;
  std::optional<std::string> license;
  std::optional<std::string> doi;
  std::optional<std::string> journal_ref;
  friend bool operator==(const ArxivEntry&, const ArxivEntry&) = default;
};

// The entries of a feed, in document order, or why the feed is not
// well-formed ("not well-formed XML at line 3, column 7", "empty reply").
Res<std::vector<ArxivEntry>> parse_arxiv_atom_feed(std::string_view feed);

// The lookup failure for a reply that did not parse as a feed: arXiv is
// unavailable for `subject`, and the detail says why. Never "not found".
CiteError malformed_arxiv_feed(std::string_view subject, const Error& why);

// The identifier of an entry's `id` link, without version:
// ".../abs/hep-th/9901001v1" -> "hep-th/9901001".
std::string arxiv_id_from_atom_id(std::string_view id);

// The Found draft of an entry: title, authors, year, DOI, type article with
// a DOI and preprint without, and the queried identifier with arXiv's
// version. Titles and abstracts have their white space folded to single
// spaces. The authors' journal reference is not read into fields: its
// forms are too many to take a volume or pages from it without guessing,
// and the year beside it would be the submission's, not the journal's.
LookupOutcome metadata_from_arxiv_entry(ArxivEntry entry, std::string queried);

}  // namespace tamrow::cite::audit
