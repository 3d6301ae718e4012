/*
 * Asks two registries in turn and decides whose answer counts. Each chain first refuses identifier
 * kinds it does not serve, then hands its two registry lookups to the shared rule, which calls
 * them one after the other.
 */
#include "cite/audit/chains.hpp"

namespace tamrow::cite::audit {

// A Found from the first registry ends the lookup without a second request. After its NotFound the
// second answer stands whatever it is, so a failure there is not hidden as "no such work".
LookupOutcome lookup_two_member_chain(IdentifierKind kind, std::string_view identifier, const MemberLookup& first,
                                      const MemberLookup& second) {
  LookupOutcome a = first(kind, identifier);
  if (a.kind == LookupOutcome::Kind::Found) return a;
  LookupOutcome b = second(kind, identifier);
  if (a.kind == LookupOutcome::Kind::NotFound) return b;
  // The first registry failed: the second one's record is still good, but
  // its "not found" or failure says less than the first one's failure.
  if (b.kind == LookupOutcome::Kind::Found) return b;
  // First unreachable and second NotFound therefore gives unreachable: the record may still exist
  // in the registry that did not answer.
  return a;
}

LookupOutcome DoiChain::lookup(IdentifierKind kind, std::string_view doi) const {
  if (kind != IdentifierKind::doi) return LookupOutcome::not_found();
  return lookup_two_member_chain(
      kind, doi, [this](IdentifierKind k, std::string_view d) { return lookup_crossref_work(crossref_, k, d); },
      [this](IdentifierKind k, std::string_view d) { return lookup_datacite_doi(datacite_, k, d); });
}

// Both client pointers are dereferenced without a test, so the chain must be built with non-null
// ones.
LookupOutcome IsbnChain::lookup(IdentifierKind kind, std::string_view isbn) const {
  if (kind != IdentifierKind::isbn) return LookupOutcome::not_found();
  return lookup_two_member_chain(
      kind, isbn,
      [this](IdentifierKind, std::string_view i) {
        return lookup_openlibrary_isbn(*open_library_, i, IdentifierKind::isbn);
      },
      [this](IdentifierKind k, std::string_view i) { return lookup_google_books_isbn(*google_books_, i, k); });
}

LookupOutcome lookup_doi_chain(const DoiChain& chain, IdentifierKind kind, std::string_view doi) {
  return chain.lookup(kind, doi);
}
LookupOutcome lookup_isbn_chain(const IsbnChain& chain, IdentifierKind kind, std::string_view isbn) {
  return chain.lookup(kind, isbn);
}

}  // namespace tamrow::cite::audit
