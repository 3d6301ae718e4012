#pragma once
// Tending the entries of a library the caller holds locked. Each operation
// changes only what it reports, and every entry it rewrites gets an audit
// event saying what changed.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/citekey.hpp"
#include "cite/web/web_source.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// ---- stubs -------------------------------------------------------------------

// An entry with nothing to recover a work from: a blank title, no author,
// no year, no PDF, no supplement and no identifier or address at all (DOI,
// ISBN, ISSN, arXiv id, URL, record identifier, locator, eid).
bool is_stub_entry(const Entry& entry);

struct StubScan {
  std::vector<std::string> stubs;         // key order
  std::vector<UnreadableEntry> unreadable;  // never counted as stubs
};

// Reads every entry; changes nothing. Fails only when the entries cannot
// be listed.
CiteResult<StubScan> find_stub_entries(const std::filesystem::path& library);

// Deletes the entry files of `keys` (each checked again to be a stub; one
// that no longer is, or is gone, is left out) and then brings the index in
// line, so no row outlives its file. Returns the keys deleted. A failure to
// delete ends the call after re-indexing what was deleted before it.
CiteResult<std::vector<std::string>> prune_stub_entries(const std::filesystem::path& library,
                                                        const std::vector<std::string>& keys);

// ---- PDF digests -------------------------------------------------------------

// file_missing: pdfs/<key>.pdf is absent or cannot be read.
enum class PdfDigestState { matches, differs, file_missing };
std::string_view name_of(PdfDigestState s);

struct PdfDigestCheck {
  std::string key;
  std::optional<std::string> recorded;  // the entry's pdf.sha256
  std::optional<std::string> actual;    // lower-case hex; none when the file is missing
  PdfDigestState state = PdfDigestState::matches;
  std::uint64_t size_bytes = 0;         // of the file, when it was read
};

// Every entry that says it has a PDF, in key order, with the SHA-256 of
// pdfs/<key>.pdf. Unreadable entries are listed apart. The files are only
// read.
struct PdfDigestScan {
  std::vector<PdfDigestCheck> checks;
  std::vector<UnreadableEntry> unreadable;
};
CiteResult<PdfDigestScan> check_pdf_digests(const std::filesystem::path& library);

// Stores `actual` as the entry's digest (and the file's size), with an
// audit event "pdf.sha256:<old>-><new>".
CiteStatus correct_pdf_digest(const std::filesystem::path& library, std::string_view key, const std::string& actual,
                              std::uint64_t size_bytes, const time::Clock& clock);

// ---- supplements -------------------------------------------------------------

// The media type recorded for a supplement, from its file name's extension.
std::string supplement_media_type(std::string_view filename);

// Copies each file into supplements/<key>/<file name> through a temporary
// and a rename, and records it on the entry (path relative to the library,
// media type, label, SHA-256, size, time) with one audit event. Checked for
// every file before anything is copied: the entry exists; the name is a
// plain file name that stays inside supplements/<key>/ (no "..", no
// separator, no link there pointing elsewhere); the source is a readable
// regular file; and no supplement of that name exists yet unless `force`.
// A refusal copies nothing. A copy that fails part-way leaves the entry as
// it was; files already copied stay and are named in the error.
CiteResult<std::vector<Supplement>> attach_supplements(const std::filesystem::path& library, std::string_view key,
                                                       const std::vector<std::filesystem::path>& files,
                                                       const std::string& label, bool force,
                                                       const time::Clock& clock);

// ---- URL promotion -----------------------------------------------------------

// Why an entry cannot be promoted, or none when it can: it must be
// pending_doi, carry a URL, and have no DOI, arXiv id or ISBN.
std::optional<std::string> url_promotion_refusal(const Entry& entry);

enum class PromotionState { promoted, refused, unreachable };
std::string_view name_of(PromotionState s);

struct PromotionOutcome {
  std::string key;
  PromotionState state = PromotionState::refused;
  std::string detail;
};

// The address a promotion fetches: the entry's URL, trimmed.
std::string promotion_url(const Entry& entry);

// Promotes the entry with the page fetched from `url`, which the caller
// fetched before taking the library's lock. The entry is read again: one
// no longer eligible, or whose address is no longer `url`, is refused; so
// is a page that is not HTML, or an entry left without a title, and the
// entry stays as it was. Otherwise the fields the entry lacks are filled
// from the page (title, authors, year, the site name as publisher, the
// type online for a misc entry), the status becomes verified_non_doi, one
// audit event records the fetch ("promote-url:<url>:status=…:type=…:sha=…",
// matching "url", changing "audit_status" and the fields filled), and the
// page's transcript becomes the entry's unless the entry has one that
// another backend made from its PDF. EntryNotFound and library failures
// are errors.
CiteResult<PromotionOutcome> promote_url_entry(const std::filesystem::path& library, std::string_view key,
                                               std::string_view url, const web::WebSource& page,
                                               const time::Clock& clock);

}  // namespace tamrow::cite
