#pragma once
// Metadata sources that combine two registries of one identifier kind:
// DOIs go to Crossref, then DataCite; ISBNs to Open Library, then Google
// Books. The second registry is also asked when the first is unreachable;
// its Found then wins, otherwise the first registry's failure is answered.

#include "cite/audit/crossref.hpp"
#include "cite/audit/datacite.hpp"
#include "cite/audit/google_books.hpp"
#include "cite/audit/openlibrary.hpp"
#include "cite/audit/outcome.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace tamrow::cite::audit {

// One member lookup of a chain.
using MemberLookup = std::function<LookupOutcome(IdentifierKind, std::string_view)>;

// The combination rule, independent of the registries: `first`, then
// `second` when the first has no record or is unreachable.
LookupOutcome lookup_two_member_chain(IdentifierKind kind, std::string_view identifier, const MemberLookup& first,
                                      const MemberLookup& second);

class DoiChain final : public MetadataSource {
 public:
  DoiChain(CrossrefClient crossref, DataciteClient datacite)
      : crossref_(std::move(crossref)), datacite_(std::move(datacite)) {}
  SourceOfTruth source() const override { return SourceOfTruth::crossref; }
  bool supports(IdentifierKind kind) const override { return kind == IdentifierKind::doi; }
  LookupOutcome lookup(IdentifierKind kind, std::string_view doi) const override;

 private:
  CrossrefClient crossref_;
  DataciteClient datacite_;
};

class IsbnChain final : public MetadataSource {
 public:
  IsbnChain(std::shared_ptr<const OpenLibraryClient> open_library,
            std::shared_ptr<const GoogleBooksClient> google_books)
      : open_library_(std::move(open_library)), google_books_(std::move(google_books)) {}
  SourceOfTruth source() const override { return SourceOfTruth::open_library; }
  bool supports(IdentifierKind kind) const override { return kind == IdentifierKind::isbn; }
  LookupOutcome lookup(IdentifierKind kind, std::string_view isbn) const override;

 private:
  std::shared_ptr<const OpenLibraryClient> open_library_;
  std::shared_ptr<const GoogleBooksClient> google_books_;
};

LookupOutcome lookup_doi_chain(const DoiChain& chain, IdentifierKind kind, std::string_view doi);
LookupOutcome lookup_isbn_chain(const IsbnChain& chain, IdentifierKind kind, std::string_view isbn);

}  // namespace tamrow::cite::audit
