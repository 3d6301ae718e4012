#pragma once
// What a fetched page gives the library entry of its address: the entry's
// metadata, the text that records the fetch in the entry's audit trail, and
// the page's transcript.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/web/web_source.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::cite::web {

// The page was read: it is HTML and names its title. Only such a page
// vouches for the entry built from it; a PDF, a plain text or an HTML page
// without a title leaves the entry waiting for a source (pending_doi).
bool page_was_read(const WebSource& page);

// The draft of the entry for the page at `url`: the address and, for an
// HTML page, the type online, the title, the authors, the year and the
// site name as the publisher. A page that is not HTML gives the address
// alone.
Metadata web_page_metadata(const WebSource& page, std::string_view url);

// "<prefix>:<url>:status=<status>:type=<content type>:sha=<sha256>", the
// evidence an audit event keeps of one fetch ("url" when the entry was
// built from the page, "promote-url" when it was promoted by it).
std::string web_fetch_audit_hash(std::string_view prefix, std::string_view url, const WebSource& page);

// The number of blocks of the page's transcript; 0 without one.
std::size_t web_transcript_blocks(const WebSource& page);

// Writes the page's transcript as the entry's (`ocr/<key>.jsonl`), its
// header naming the page's digest as the source and `clock`'s time. Does
// nothing when the page gave no transcript.
CiteStatus write_web_transcript(const std::filesystem::path& library, std::string_view key, const WebSource& page,
                                const time::Clock& clock);

}  // namespace tamrow::cite::web
