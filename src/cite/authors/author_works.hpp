#pragma once
// The works of a resolved author: one request to the OpenAlex works
// endpoint for the author's most-cited works that have a DOI, each reduced
// to what the later steps act on without asking OpenAlex again (the bare
// DOI, an arXiv id, an open-access PDF link, how the author is printed on
// the work, and the co-authors' name keys).

#include "cite/authors/author_openalex.hpp"
#include "cite/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::authors {

// ---- reply records ----------------------------------------------------------------

struct OaLocation {
  bool is_oa = false;
  std::optional<std::string> landing_page_url;
  std::optional<std::string> pdf_url;
};
struct OaOpenAccess {
  std::optional<std::string> oa_url;
};
struct OaWorkAuthor {
  std::string id;
  std::string display_name;
};
struct OaAuthorship {
  OaWorkAuthor author;
  std::optional<std::string> raw_author_name;
  std::vector<OaInstitution> institutions;
};
struct OaWork {
  std::optional<std::string> doi;  // a resolver link
  std::optional<std::string> title;
  std::optional<std::uint32_t> publication_year;
  std::uint64_t cited_by_count = 0;
  std::optional<OaLocation> best_oa_location;
  std::optional<OaLocation> primary_location;
  std::vector<OaLocation> locations;
  std::optional<OaOpenAccess> open_access;
  std::vector<OaAuthorship> authorships;
};

const json::Record<OaLocation>& json_record(json::Tag<OaLocation>);
const json::Record<OaOpenAccess>& json_record(json::Tag<OaOpenAccess>);
const json::Record<OaWorkAuthor>& json_record(json::Tag<OaWorkAuthor>);
const json::Record<OaAuthorship>& json_record(json::Tag<OaAuthorship>);
const json::Record<OaWork>& json_record(json::Tag<OaWork>);

struct AuthorWork {
  std::string doi;  // without the resolver prefix; never empty
  std::string title;
  std::optional<std::uint32_t> publication_year;
  std::uint64_t cited_by_count = 0;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> pdf_url;
  std::optional<std::string> author_name_as_printed;
  std::vector<std::string> author_institutions;
  std::vector<std::string> coauthor_keys;
  friend bool operator==(const AuthorWork&, const AuthorWork&) = default;
};

// The page size asked for: `top` when 1..199, else 200.
std::uint32_t works_page_size(std::uint32_t top);

// The request address of the listing.
std::string openalex_works_url(const OpenAlexAuthorClient& client, std::string_view author_id, std::uint32_t top,
                               std::optional<std::uint32_t> since);

// The work as the later steps see it; none for a work without a DOI (or
// with only the resolver prefix). `author_key` is the listed author's short id.
std::optional<AuthorWork> reduce_openalex_work(OaWork work, std::string_view author_key);

// The arXiv id a link names ("https://arxiv.org/abs/2101.00001v2?x" gives
// "2101.00001v2"); none when it names none.
std::optional<std::string> arxiv_id_from_link(std::string_view link);

// The author's works in reply order. A reply whose status is not 2xx is an
// error (UpstreamUnavailable), never an empty list; Http "openalex request"
// / "openalex read body"; MalformedReply ("openalex", the URL) for a
// body that is not a works reply.
CiteResult<std::vector<AuthorWork>> list_openalex_author_works(const OpenAlexAuthorClient& client,
                                                              std::string_view author_id, std::uint32_t top,
                                                              std::optional<std::uint32_t> since);

}  // namespace tamrow::cite::authors
