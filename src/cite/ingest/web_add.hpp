#pragma once
// Adding a web page to the library from what fetching it gave: the entry of
// its address built from the page, with the fetch in its audit trail and
// the page's text as its transcript.

#include "cite/error.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/store/library_handle.hpp"
#include "cite/web/web_source.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tamrow::cite::ingest {

struct WebAddOutcome {
  AddOutcome add;               // Added or Existing
  bool read = false;            // the page was read (HTML with a title)
  std::size_t blocks = 0;       // blocks of the transcript stored
};

// Existing (nothing written) when an entry already has the address. Else
// a new entry from the page's metadata, verified_non_doi when the page was
// read and pending_doi otherwise, with one audit event (by manual,
// matching "url", its hash "url:<url>:status=…:type=…:sha=…") written with
// it; then the page's transcript, and the local PDF `page.pdf_path` names
// when it names one. A transcript or PDF that cannot be stored is an
// error, the entry staying written.
CiteResult<WebAddOutcome> add_entry_from_web_page(LibraryHandle& library, std::string_view url,
                                                  const web::WebSource& page,
                                                  const AddContext& ctx = {});

}  // namespace tamrow::cite::ingest
