/*
 * Turns a pending entry that has a web address into a verified one, using a page the caller has
 * already fetched. The entry is loaded afresh, tested for eligibility and for still having the
 * fetched address, and filled in memory from the page's metadata where it has gaps. Refusals
 * return before any write, so a half-filled copy is simply dropped. Only then is the transcript
 * written, if it may be replaced, and after it the entry with its audit event.
 */
#include "cite/upkeep/upkeep.hpp"

#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"
#include "cite/web/web_entry.hpp"

#include <fmt/format.h>

namespace tamrow::cite {

namespace {

// White space alone counts as empty, so a DOI of "  " does not block a promotion.
bool filled(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

// The entry's transcript may be replaced by the page's: it has none, or
// one made from a page before. A transcript of its PDF is kept.
CiteResult<bool> transcript_replaceable(const std::filesystem::path& library, std::string_view key) {
  auto path = ocr_transcript_path(library, key);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto held = read_ocr_transcript(*path);
  if (!held) return tl::unexpected(std::move(held.error()));
  // web_document gives a page's transcript the backend name "web"; any other name means it came
  // from elsewhere and is kept.
  return !*held || (*held)->header.backend == "web";
}

}  // namespace

std::string_view name_of(PromotionState s) {
  switch (s) {
    case PromotionState::promoted: return "promoted";
    case PromotionState::refused: return "refused";
    case PromotionState::unreachable: return "unreachable";
  }
  return "refused";
}

std::optional<std::string> url_promotion_refusal(const Entry& e) {
  const Metadata& m = e.metadata;
  // The first check that fails gives the reason, so an entry with both a DOI and an ISBN is
  // refused for the DOI.
  if (e.audit_status != AuditStatus::pending_doi)
    return "status is " + std::string(name_of(e.audit_status)) + ", not pending_doi";
  if (filled(m.doi)) return std::string("has a DOI");
  if (filled(m.arxiv_id)) return std::string("has an arXiv id");
  if (filled(m.isbn)) return std::string("has an ISBN");
  if (!filled(m.url)) return std::string("has no URL");
  return std::nullopt;
}

std::string promotion_url(const Entry& e) { return e.metadata.url ? std::string(text::trim(*e.metadata.url)) : ""; }

CiteResult<PromotionOutcome> promote_url_entry(const std::filesystem::path& library, std::string_view key,
                                               std::string_view url, const web::WebSource& page,
                                               const time::Clock& clock) {
  auto e = load_entry(library, key);
  if (!e) return cite_fail(std::move(e.error()));
  auto refused = [&](std::string why) { return PromotionOutcome{std::string(key), PromotionState::refused, std::move(why)}; };
  if (auto why = url_promotion_refusal(*e)) return refused(*why);
  // url must be in the form promotion_url gives, without outer blanks; an untrimmed one never
  // equals it and ends in a refusal.
  if (promotion_url(*e) != url) return refused(fmt::format("its URL changed while {} was fetched", url));
  if (!web::is_html_content_type(page.content_type))
    return refused(fmt::format("{} answered with {}, not an HTML page: nothing to read the work from", url,
                               page.content_type.empty() ? std::string("no content type") : page.content_type));

  // What the page says fills what the entry lacks; what the entry holds
  // (from a .bib record, or typed by its user) stays.
  const Metadata from_page = web::web_page_metadata(page, url);
  Metadata& m = e->metadata;
  // The status is listed from the start because every promotion changes it. Each filled field adds
  // its name, and the list ends up in the audit event.
  std::vector<std::string> changed = {"audit_status"};
  if (text::trim(m.title).empty() && !from_page.title.empty()) {
    m.title = from_page.title;
    changed.emplace_back("title");
  }
  if (m.authors.empty() && !from_page.authors.empty()) {
    m.authors = from_page.authors;
    changed.emplace_back("authors");
  }
  if (!m.year && from_page.year) {
    m.year = from_page.year;
    changed.emplace_back("year");
  }
  if (!filled(m.publisher) && from_page.publisher) {
    m.publisher = from_page.publisher;
    changed.emplace_back("publisher");
  }
  // Past the HTML check above, the page's type is online, so misc becomes online and any other
  // type is left alone.
  if (m.type == EntryType::misc) {
    m.type = from_page.type;
    changed.emplace_back("type");
  }
  // Tested after the filling, so a title from either side is enough.
  if (text::trim(m.title).empty()) return refused(fmt::format("neither the entry nor {} names a title", url));

  // Asked before the first write, so a transcript that cannot be read ends the call with the
  // library unchanged.
  auto replace_transcript = transcript_replaceable(library, key);
  if (!replace_transcript) return tl::unexpected(std::move(replace_transcript.error()));

  const auto now = clock.now();
  e->audit_status = AuditStatus::verified_non_doi;
  e->updated_at = now;
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = e->schema_version;
  ev.fields_matched = {"url"};
  ev.fields_changed = std::move(changed);
  ev.audit_hash = web::web_fetch_audit_hash("promote-url", url, page);
  e->audits.push_back(std::move(ev));
  // The transcript first: an entry called verified names a page whose text
  // the library holds.
  if (*replace_transcript)
    if (auto t = web::write_web_transcript(library, key, page, clock); !t) return tl::unexpected(std::move(t.error()));
  if (auto w = write_entry(library, *e); !w) return cite_fail(std::move(w.error()));
  return PromotionOutcome{std::string(key), PromotionState::promoted, std::string(url)};
}

}  // namespace tamrow::cite
