/*
 * Looks up a book by ISBN in Google Books and, for an audit, compares the result with the stored
 * entry. The lookup normalises the ISBN, fetches a search reply through the shared catalogue
 * helper, parses it into the Gb records and accepts the first volume only if that volume lists the
 * same ISBN. The volume is then copied into BookFields, from which metadata_from_book makes the
 * draft.
 */
#include "cite/audit/google_books.hpp"

#include "base/log.hpp"
#include "cite/audit/book_catalogue.hpp"
#include "cite/audit/books.hpp"

#include <fmt/format.h>

namespace tamrow::cite::audit {

const json::Record<GbIndustryId>& json_record(json::Tag<GbIndustryId>) {
  static const auto r = json::Record<GbIndustryId>("GbIndustryId")
                            .field("type", &GbIndustryId::type)
                            .field("identifier", &GbIndustryId::identifier);
  return r;
}
const json::Record<GbVolumeInfo>& json_record(json::Tag<GbVolumeInfo>) {
  static const auto r = json::Record<GbVolumeInfo>("GbVolumeInfo")
                            .field("title", &GbVolumeInfo::title, json::MayBeAbsent)
                            .field("subtitle", &GbVolumeInfo::subtitle, json::MayBeAbsent)
                            .field("authors", &GbVolumeInfo::authors, json::MayBeAbsent)
                            .field("publisher", &GbVolumeInfo::publisher, json::MayBeAbsent)
                            .field("publishedDate", &GbVolumeInfo::published_date, json::MayBeAbsent)
                            .field("industryIdentifiers", &GbVolumeInfo::industry_identifiers, json::MayBeAbsent);
  return r;
}
const json::Record<GbItem>& json_record(json::Tag<GbItem>) {
  static const auto r = json::Record<GbItem>("GbItem").field("volumeInfo", &GbItem::volume_info);
  return r;
}
// `items` may be absent because a search without hits leaves it out; that has to read as an empty
// list, not as malformed JSON.
const json::Record<GbEnvelope>& json_record(json::Tag<GbEnvelope>) {
  static const auto r = json::Record<GbEnvelope>("GbEnvelope").field("items", &GbEnvelope::items, json::MayBeAbsent);
  return r;
}

GoogleBooksClient new_google_books_client(std::optional<std::string_view> contact, std::string_view base_url) {
  return GoogleBooksClient{trim_base_url(base_url), new_registry_http(contact, kBookCatalogueTimeout)};
}

// The volume's own identifiers are not consulted here, so the caller must already have matched
// isbn13 against them.
Metadata metadata_from_gb_volume(const GbVolumeInfo& v, std::string_view isbn13) {
  BookFields f;
  f.title = v.title;
  f.subtitle = v.subtitle;
  f.authors = v.authors;
  f.date = v.published_date;
  f.publisher = v.publisher;
  return metadata_from_book(f, isbn13);
}

LookupOutcome lookup_google_books_isbn(const GoogleBooksClient& client, std::string_view identifier,
                                       IdentifierKind kind) {
  if (kind != IdentifierKind::isbn) return LookupOutcome::not_found();
  // An identifier that cannot be normalised ends as not found, without a request.
  const auto isbn13 = normalize_isbn13(identifier);
  if (!isbn13) return LookupOutcome::not_found();
  const std::string url = fmt::format("{}/books/v1/volumes?q=isbn:{}", client.base_url, http::percent_encode(*isbn13));
  auto reply = detail::fetch_catalogue(client.client, url, "google_books", *isbn13);
  // Without text the helper has already settled the outcome, which is passed on as it is.
  if (!reply.text) return std::move(reply.outcome);

  auto env = json::from_text<GbEnvelope>(*reply.text);
  if (!env) {
    log::warn("tamrow::cite::audit::google_books", "malformed JSON", {{"isbn", *isbn13}});
    return LookupOutcome::not_found();
  }
  if (env->items.empty()) return LookupOutcome::not_found();
  const GbVolumeInfo& v = env->items.front().volume_info;
  // Both sides go through normalize_isbn13, so they are compared in one form. An identifier that
  // cannot be normalised gives an empty optional, which never equals isbn13, known to hold a value
  // by now.
  for (const GbIndustryId& id : v.industry_identifiers) {
    if (id.type != "ISBN_13" && id.type != "ISBN_10") continue;
    if (normalize_isbn13(id.identifier) == isbn13)
      return LookupOutcome::found(metadata_from_gb_volume(v, *isbn13), SourceOfTruth::google_books);
  }
  return LookupOutcome::not_found();
}

CiteResult<AuditOutcome> audit_isbn_google_books(const GoogleBooksClient& client, const Entry& entry) {
  if (!entry.metadata.isbn) return AuditOutcome::missing_identifier();
  const LookupOutcome o = lookup_google_books_isbn(client, *entry.metadata.isbn, IdentifierKind::isbn);
  // A book not found and a failed request both end as unreachable, since there is no record to
  // compare.
  if (o.kind != LookupOutcome::Kind::Found) return AuditOutcome::unreachable();
  return compare_book_metadata(entry.metadata, o.metadata);
}

}  // namespace tamrow::cite::audit
