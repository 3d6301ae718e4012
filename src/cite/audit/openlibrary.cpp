/*
 * Turns an ISBN into book metadata by asking Open Library, and compares a library entry with what
 * came back. A lookup normalises the ISBN, fetches one reply, reads it as a map of books and
 * accepts a book only if its own identifiers include the ISBN asked. The audit runs on that
 * lookup, so both share the same acceptance rules. The json_record functions tell the JSON reader
 * which keys fill the structs.
 */
#include "cite/audit/openlibrary.hpp"

#include "base/log.hpp"
#include "cite/audit/book_catalogue.hpp"
#include "cite/audit/books.hpp"

#include <fmt/format.h>

#include <map>

namespace tamrow::cite::audit {

// A function-local static: built on the first call, with thread-safe initialisation, and handed
// out by reference afterwards.
const json::Record<OlName>& json_record(json::Tag<OlName>) {
  static const auto r = json::Record<OlName>("OlAuthor").field("name", &OlName::name, json::MayBeAbsent);
  return r;
}
const json::Record<OlIdentifiers>& json_record(json::Tag<OlIdentifiers>) {
  static const auto r = json::Record<OlIdentifiers>("OlIdentifiers")
                            .field("isbn_13", &OlIdentifiers::isbn_13, json::MayBeAbsent)
                            .field("isbn_10", &OlIdentifiers::isbn_10, json::MayBeAbsent);
  return r;
}
const json::Record<OlBook>& json_record(json::Tag<OlBook>) {
  static const auto r = json::Record<OlBook>("OlBook")
                            .field("title", &OlBook::title, json::MayBeAbsent)
                            .field("subtitle", &OlBook::subtitle, json::MayBeAbsent)
                            .field("authors", &OlBook::authors, json::MayBeAbsent)
                            .field("publish_date", &OlBook::publish_date, json::MayBeAbsent)
                            .field("publishers", &OlBook::publishers, json::MayBeAbsent)
                            .field("identifiers", &OlBook::identifiers, json::MayBeAbsent);
  return r;
}

OpenLibraryClient new_openlibrary_client(std::optional<std::string_view> contact, std::string_view base_url) {
  return OpenLibraryClient{trim_base_url(base_url), new_registry_http(contact, kBookCatalogueTimeout)};
}

Metadata metadata_from_ol_book(const OlBook& book, std::string_view isbn13) {
  BookFields f;
  f.title = book.title;
  f.subtitle = book.subtitle;
  for (const auto& a : book.authors) f.authors.push_back(a.name);
  f.date = book.publish_date;
  // Only the first publisher is carried over; the check keeps front() off an empty list.
  if (!book.publishers.empty()) f.publisher = book.publishers.front().name;
  return metadata_from_book(f, isbn13);
}

LookupOutcome lookup_openlibrary_isbn(const OpenLibraryClient& client, std::string_view identifier,
                                      IdentifierKind kind) {
  if (kind != IdentifierKind::isbn) return LookupOutcome::not_found();
  const auto isbn13 = normalize_isbn13(identifier);
  if (!isbn13) return LookupOutcome::not_found();
  const std::string url = fmt::format("{}/api/books?bibkeys=ISBN:{}&format=json&jscmd=data", client.base_url,
                                      http::percent_encode(*isbn13));
  auto reply = detail::fetch_catalogue(client.client, url, "openlibrary", *isbn13);
  // Without a text, the helper has already put its verdict in `outcome`, which is passed on as it
  // is.
  if (!reply.text) return std::move(reply.outcome);

  auto books = json::from_text<std::map<std::string, OlBook>>(*reply.text);
  if (!books) {
    log::warn("tamrow::cite::audit::openlibrary", "malformed JSON", {{"isbn", *isbn13}});
    return LookupOutcome::not_found();
  }
  // The reply is keyed by the bibkey sent, so the key is rebuilt from the normalised ISBN, not
  // from `identifier` as typed.
  const auto it = books->find("ISBN:" + *isbn13);
  if (it == books->end() || !it->second.identifiers) return LookupOutcome::not_found();
  const OlIdentifiers& ids = *it->second.identifiers;
  // Listed values go through the same normaliser as the asked one, so both sides are compared in
  // one form. A listed text that gives nullopt cannot match, because `isbn13` holds a value here.
  for (const auto* list : {&ids.isbn_13, &ids.isbn_10}) {
    if (!*list) continue;
    for (const std::string& listed : **list)
      if (normalize_isbn13(listed) == isbn13)
        return LookupOutcome::found(metadata_from_ol_book(it->second, *isbn13), SourceOfTruth::open_library);
  }
  return LookupOutcome::not_found();
}

CiteResult<AuditOutcome> audit_isbn_openlibrary(const OpenLibraryClient& client, const Entry& entry) {
  if (!entry.metadata.isbn) return AuditOutcome::missing_identifier();
  const LookupOutcome o = lookup_openlibrary_isbn(client, *entry.metadata.isbn, IdentifierKind::isbn);
  // `metadata` is filled for Found only; going on with another kind would compare the entry with a
  // blank draft.
  if (o.kind != LookupOutcome::Kind::Found) return AuditOutcome::unreachable();
  return compare_book_metadata(entry.metadata, o.metadata);
}

}  // namespace tamrow::cite::audit
