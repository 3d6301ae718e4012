#pragma once
// OpenAlex author resolution: turning what the user typed (an ORCID, an
// OpenAlex author id, or a name with an optional affiliation hint) into the
// one author whose works the library takes in. A name search never picks an
// author by itself: it succeeds only when the hint singles out one candidate
// or the user asked for the top hit; otherwise the candidates are listed and
// the user is told what to pass instead.
//
// The client is shared by the works listing of the same command.

#include "base/json_read.hpp"
#include "base/result.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/error.hpp"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::authors {

inline constexpr std::string_view kOpenAlexApiRoot = "https://api.openalex.org";
inline constexpr std::string_view kProjectLink = "https://github.com/tamrow/tamrow";
inline constexpr std::chrono::milliseconds kOpenAlexAuthorTimeout{30000};

// "tamrow-cite/0.1 (<project link>; mailto:tamrow)", whatever the contact.
std::string openalex_author_user_agent();

struct OpenAlexAuthorClient {
  std::string base_url;  // no trailing "/"
  std::string mailto;    // sent unencoded as the `mailto` query value
  audit::RegistryHttp http;
};

// Without a contact the placeholder address is the `mailto`.
OpenAlexAuthorClient new_openalex_author_client(std::optional<std::string_view> contact,
                                                std::string_view base_url = kOpenAlexApiRoot);

// ---- reply records --------------------------------------------------------------

struct OaInstitution {
  std::string display_name;
};
struct OaAffiliation {
  std::optional<OaInstitution> institution;
};
struct OaAuthor {
  std::string id;  // a link whose last segment is the short id
  std::string display_name;
  std::optional<std::string> orcid;
  std::uint64_t works_count = 0;
  std::uint64_t cited_by_count = 0;
  std::optional<std::vector<OaAffiliation>> affiliations;
  std::optional<std::vector<OaInstitution>> last_known_institutions;
};

// Readers of the records above (keys not listed are ignored; a repeated
// key makes the reply undecodable).
const json::Record<OaInstitution>& json_record(json::Tag<OaInstitution>);
const json::Record<OaAffiliation>& json_record(json::Tag<OaAffiliation>);
const json::Record<OaAuthor>& json_record(json::Tag<OaAuthor>);

struct AuthorCandidate {
  std::string id;  // short id, e.g. "A5024681357"
  std::string display_name;
  std::optional<std::string> orcid;  // a full link, as OpenAlex writes it
  std::uint64_t works_count = 0;
  std::uint64_t cited_by_count = 0;
  std::vector<std::string> affiliations;
  friend bool operator==(const AuthorCandidate&, const AuthorCandidate&) = default;
};

// What the user passed to pick the author.
struct AuthorQuery {
  std::string name;
  std::optional<std::string> orcid;
  std::optional<std::string> openalex_id;
  std::optional<std::string> affiliation;  // the hint
  bool yes = false;                        // take the top search hit
};

// The text after the last "/" (the whole text without one).
std::string_view last_path_segment(std::string_view s);

// The `results` of an author search reply. A reply whose status is not 2xx
// is an error (UpstreamUnavailable), never an empty list; Http "openalex
// request" / "openalex read body" for transport and body failures;
// MalformedReply ("openalex", the URL) for a body that is not a reply
// object.
CiteResult<std::vector<OaAuthor>> fetch_openalex_author_results(const OpenAlexAuthorClient& client,
                                                                const std::string& url);

AuthorCandidate to_author_candidate(OaAuthor author);

// Case-insensitive substring test of the hint against every name.
bool affiliation_matches(const std::vector<std::string>& affiliations, std::string_view hint);

// "-", ".", "_", ASCII letters and digits as they are; a space as "+";
// anything else as "%XX" per UTF-8 byte.
std::string encode_search_char(char32_t c);
// The search text of a name, character by character (bytes that are not
// UTF-8 are written as "%XX" each).
std::string encode_search_text(std::string_view name);

// One line of the ambiguity listing, with its line end.
std::string candidate_line(const AuthorCandidate& c);

// Whether an OpenAlex id names an author ("https://openalex.org/A123" or
// "A123"), not a work, source or institution.
bool is_openalex_author_id(std::string_view id);

// Why no author was picked.
struct AuthorLookupError {
  enum class Kind {
    not_found,  // no such author, or the reply is not the asked author
    lookup,     // the request failed; `cause` says how
    other,      // nothing to look up, or the name needs disambiguation
  };
  Kind kind = Kind::other;
  std::string text;
  std::optional<CiteError> cause;  // lookup only
  const std::string& message() const { return text; }
};

// Picks the author; the ambiguity listing goes to `listing`. The error
// texts tell the user what to pass ("orcid lookup: ...", "no OpenAlex
// author for ORCID ...", "disambiguation required; re-run with
// --openalex-id", ...). A reply is taken only for the author asked for: a
// lookup by ORCID or id answered by another kind of record, or by an author
// with another ORCID or id, is not_found, naming what came back; so is a
// name search whose results are not all authors.
Result<AuthorCandidate, AuthorLookupError> resolve_openalex_author(const OpenAlexAuthorClient& client,
                                                                   const AuthorQuery& query, std::ostream& listing);

// Every non-2xx reply of an OpenAlex request, as an error naming the URL.
CiteError openalex_status_error(const std::string& url, long status);

}  // namespace tamrow::cite::authors
