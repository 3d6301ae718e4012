/*
 * Turns an author query into one OpenAlex profile, by ORCID, by OpenAlex id or by name search.
 * Each route builds a URL, sends it through openalex_get, checks the status, decodes the JSON by
 * the json_record tables and verifies that the reply describes an author; to_author_candidate then
 * reshapes the record. The first two routes accept only the person asked for, while a search can
 * leave several candidates, which the affiliation hint, the yes flag or a printed listing settles.
 * Failures leave as AuthorLookupError: request_fail keeps the underlying CiteError, lookup_fail
 * carries text alone.
 */
#include "cite/authors/author_openalex.hpp"

#include "base/json_read.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "cite/library/cite_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace tamrow::cite::authors {

namespace {

constexpr std::string_view kOrcidLinkPrefix = "https://orcid.org/";
constexpr std::size_t kListedCandidates = 8;

}  // namespace

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. The other json_record overloads work the same way and are told apart by their Tag
// type.
const json::Record<OaInstitution>& json_record(json::Tag<OaInstitution>) {
  static const auto r =
      json::Record<OaInstitution>("OaInstitution").field("display_name", &OaInstitution::display_name, json::MayBeAbsent);
  return r;
}
const json::Record<OaAffiliation>& json_record(json::Tag<OaAffiliation>) {
  static const auto r = json::Record<OaAffiliation>("OaAffiliation").field("institution", &OaAffiliation::institution);
  return r;
}
// A record can decode without an id or a name, so successful decoding does not prove that an
// author came back; the resolver tests the id itself.
const json::Record<OaAuthor>& json_record(json::Tag<OaAuthor>) {
  static const auto r = json::Record<OaAuthor>("OaAuthor")
                            .field("id", &OaAuthor::id, json::MayBeAbsent)
                            .field("display_name", &OaAuthor::display_name, json::MayBeAbsent)
                            .field("orcid", &OaAuthor::orcid)
                            .field("works_count", &OaAuthor::works_count, json::MayBeAbsent)
                            .field("cited_by_count", &OaAuthor::cited_by_count, json::MayBeAbsent)
                            .field("affiliations", &OaAuthor::affiliations)
                            .field("last_known_institutions", &OaAuthor::last_known_institutions);
  return r;
}

namespace {

struct OaAuthorPage {
  std::vector<OaAuthor> results;
};

const json::Record<OaAuthorPage>& json_record(json::Tag<OaAuthorPage>) {
  static const auto r =
      json::Record<OaAuthorPage>("OaAuthorPage").field("results", &OaAuthorPage::results, json::MayBeAbsent);
  return r;
}

}  // namespace

std::string openalex_author_user_agent() { return fmt::format("tamrow-cite/0.1 ({}; mailto:tamrow)", kProjectLink); }

// The URLs below append "/authors" straight to base_url, so it must not end in a slash. The
// contact is escaped once here and inserted as it stands later; escaping it again would garble its
// percent signs.
OpenAlexAuthorClient new_openalex_author_client(std::optional<std::string_view> contact, std::string_view base_url) {
  // The address comes from the configuration; escaped so that it stays one
  // query value whatever it holds.
  return OpenAlexAuthorClient{audit::trim_base_url(base_url),
                              http::percent_encode(contact.value_or(kPlaceholderContact), "@+"),
                              audit::RegistryHttp(openalex_author_user_agent(), kOpenAlexAuthorTimeout)};
}

// "authors/A123" and "A123" both give "A123", while "A123/" gives an empty view. The result points
// into the argument and must not outlive it.
std::string_view last_path_segment(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

CiteError openalex_status_error(const std::string& url, long status) {
  return CiteError{cite_error::UpstreamUnavailable{"openalex", url, 1, fmt::format("status {}", http::status_text(status))}};
}

namespace {

// The reply of one OpenAlex GET whose status is 2xx.
CiteResult<http::Response> openalex_get(const OpenAlexAuthorClient& client, const std::string& url) {
  // Only a failed exchange is an error here. A reply is handed on whatever its status, so each
  // caller must check the status before decoding; the id lookup relies on this to tell 404 from
  // other failures.
  auto sent = client.http.get(url);
  if (!sent) {
    const char* op = audit::is_body_failure(sent.error()) ? "openalex read body" : "openalex request";
    return cite_fail(cite_error::Http{op, std::move(sent.error())});
  }
  return std::move(*sent);
}

template <class T>
CiteResult<T> decode_reply(const http::Response& reply, const std::string& url) {
  auto decoded = json::from_text<T>(reply.text());
  if (!decoded) return cite_fail(cite_error::MalformedReply{"openalex", url});
  return std::move(*decoded);
}

}  // namespace

// An empty vector is a success that means the page listed no authors; the caller decides whether
// that is a failure.
CiteResult<std::vector<OaAuthor>> fetch_openalex_author_results(const OpenAlexAuthorClient& client,
                                                                const std::string& url) {
  auto reply = openalex_get(client, url);
  if (!reply) return cite_fail(std::move(reply.error()));
  // An error page must not read as "nobody matched".
  if (reply->status < 200 || reply->status > 299) return cite_fail(openalex_status_error(url, reply->status));
  auto page = decode_reply<OaAuthorPage>(*reply, url);
  if (!page) return cite_fail(std::move(page.error()));
  return std::move(page->results);
}

// Takes the record by value and moves its strings out. The id is cut to its last path segment, so
// candidates carry the short form that a user can pass back.
AuthorCandidate to_author_candidate(OaAuthor a) {
  AuthorCandidate c;
  c.id = std::string(last_path_segment(a.id));
  std::vector<std::string> names;
  if (a.affiliations)
    for (auto& aff : *a.affiliations)
      if (aff.institution && !aff.institution->display_name.empty())
        names.push_back(std::move(aff.institution->display_name));
  if (a.last_known_institutions)
    for (auto& inst : *a.last_known_institutions)
      if (!inst.display_name.empty()) names.push_back(std::move(inst.display_name));
  // The names are not sorted first, so affiliations stay ahead of last known institutions and only
  // neighbouring repeats go: A, A, B, A becomes A, B, A.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  c.affiliations = std::move(names);
  c.display_name = std::move(a.display_name);
  c.orcid = std::move(a.orcid);
  c.works_count = a.works_count;
  c.cited_by_count = a.cited_by_count;
  return c;
}

// A plain substring test without regard to case, so the hint "mit" is found in "Smith College" as
// well. An empty hint matches any author with at least one affiliation, and an author with none
// never matches.
bool affiliation_matches(const std::vector<std::string>& affiliations, std::string_view hint) {
  const std::string needle = text::to_lower(hint);
  return std::any_of(affiliations.begin(), affiliations.end(),
                     [&](const std::string& name) { return text::to_lower(name).find(needle) != std::string::npos; });
}

// Letters, digits, "-", "." and "_" pass unchanged and a space becomes "+". Everything else is
// escaped byte by byte in UTF-8, so a real plus sign becomes "%2B" and cannot be taken for a
// space.
std::string encode_search_char(char32_t c) {
  if (c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return std::string(1, static_cast<char>(c));
  if (c == ' ') return "+";
  std::string utf8;
  text::append_utf8(utf8, c);
  std::string out;
  for (unsigned char b : utf8) out += fmt::format("%{:02X}", b);
  return out;
}

// "J. Müller" becomes "J.+M%C3%BCller". Bytes that are not valid UTF-8 are escaped as they are, so
// a lone FF byte becomes "%FF" and the search text still forms one query value.
std::string encode_search_text(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto d = text::decode_next(name, pos);
    if (d.valid) {
      out += encode_search_char(d.cp);
    } else {
      for (std::size_t i = 0; i < d.length; ++i)
        out += fmt::format("%{:02X}", static_cast<unsigned char>(name[pos + i]));
    }
    pos += d.length;
  }
  return out;
}

// Shows at most two affiliations. The column widths are minimums, so a longer name shifts the rest
// of its line instead of being cut.
std::string candidate_line(const AuthorCandidate& c) {
  std::string affil = "[";
  for (std::size_t i = 0; i < c.affiliations.size() && i < 2; ++i) {
    if (i > 0) affil += ", ";
    affil += json::debug_quoted(c.affiliations[i]);
  }
  affil += "]";
  return fmt::format("  {:<13} {:<30} works={:<5} cited={:<7} affil={}\n", c.id, c.display_name, c.works_count,
                     c.cited_by_count, affil);
}

// Accepts a full link or a bare id: "A123" and "a123" pass, while "A" alone, "W123" and "A12b" do
// not.
bool is_openalex_author_id(std::string_view id) {
  const std::string_view seg = last_path_segment(id);
  return seg.size() > 1 && (seg[0] == 'A' || seg[0] == 'a') &&
         std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

using LookupKind = AuthorLookupError::Kind;

tl::unexpected<AuthorLookupError> lookup_fail(LookupKind kind, std::string text) {
  return tl::unexpected<AuthorLookupError>(AuthorLookupError{kind, std::move(text), std::nullopt});
}

// A request that failed: "{step}: {why}", with the failure kept for its kind.
tl::unexpected<AuthorLookupError> request_fail(std::string_view step, CiteError cause) {
  // The text is built before cause is moved into the error on the next line; the other way round
  // would read a moved-from object.
  std::string text = fmt::format("{}: {}", step, cause.message());
  return tl::unexpected<AuthorLookupError>(AuthorLookupError{LookupKind::lookup, std::move(text), std::move(cause)});
}

// An ORCID as OpenAlex or a user writes it, without its link prefix and
// with the check character in upper case.
std::string bare_orcid(std::string_view orcid) {
  orcid = text::trim(orcid);
  // The prefixes are matched without regard to case, and a doubled prefix is removed completely.
  for (std::string_view prefix : {kOrcidLinkPrefix, std::string_view("http://orcid.org/")})
    while (orcid.size() >= prefix.size() && text::ascii_iequals(orcid.substr(0, prefix.size()), prefix))
      orcid.remove_prefix(prefix.size());
  std::string out(orcid);
  for (char& c : out)
    if (c == 'x') c = 'X';
  return out;
}

// What a reply record is, for a failure that names it.
std::string describe_record(const OaAuthor& a) {
  // The tests run from least to most complete, so the ORCID is dereferenced only once it is known
  // to be present.
  if (a.id.empty()) return "a record without an id";
  if (!is_openalex_author_id(a.id)) return fmt::format("{}, which is not an author", a.id);
  if (!a.orcid || text::trim(*a.orcid).empty()) return fmt::format("author {}, who has no ORCID", a.id);
  return fmt::format("author {} with ORCID {}", a.id, *a.orcid);
}

}  // namespace

// An ORCID wins over an OpenAlex id, and either wins over the name; the affiliation hint and the
// yes flag matter only for a name search. The listing stream is written to only when the choice
// stays open.
Result<AuthorCandidate, AuthorLookupError> resolve_openalex_author(const OpenAlexAuthorClient& client,
                                                                   const AuthorQuery& q, std::ostream& listing) {
  if (q.orcid) {
    std::string_view bare = *q.orcid;
    while (bare.starts_with(kOrcidLinkPrefix)) bare.remove_prefix(kOrcidLinkPrefix.size());
    const std::string url =
        fmt::format("{}/authors?filter=orcid:{}&per_page=1&mailto={}", client.base_url,
                    http::percent_encode(bare, "/:"), client.mailto);
    auto results = fetch_openalex_author_results(client, url);
    if (!results) return request_fail("orcid lookup", std::move(results.error()));
    if (results->empty()) return lookup_fail(LookupKind::not_found, fmt::format("no OpenAlex author for ORCID {}", *q.orcid));
    // A filter the server ignored, or a proxy's wrong answer, must not make
    // someone else (or a work) the author whose papers are filed.
    OaAuthor& first = results->front();
    // Both sides go through bare_orcid, so a link prefix or a lower-case x cannot cause a false
    // mismatch. The presence test must come before the dereference.
    if (!is_openalex_author_id(first.id) || !first.orcid || bare_orcid(*first.orcid) != bare_orcid(bare))
      return lookup_fail(LookupKind::not_found, fmt::format("OpenAlex answered the lookup of ORCID {} with {}",
                                                            *q.orcid, describe_record(first)));
    return to_author_candidate(std::move(first));
  }

  if (q.openalex_id) {
    // The user may give a link or a bare id; the same short form serves for the request and for
    // the comparison with the reply.
    const std::string_view asked = last_path_segment(*q.openalex_id);
    const std::string url =
        fmt::format("{}/authors/{}?mailto={}", client.base_url, http::percent_encode(asked), client.mailto);
    auto reply = openalex_get(client, url);
    if (!reply) return request_fail("id lookup", std::move(reply.error()));
    // Tested before the general status check, so an unknown id is reported as not found and not as
    // an upstream failure.
    if (reply->status == 404)
      return lookup_fail(LookupKind::not_found, fmt::format("no OpenAlex author with id {}", *q.openalex_id));
    if (reply->status < 200 || reply->status > 299)
      return request_fail("id lookup", openalex_status_error(url, reply->status));
    auto author = decode_reply<OaAuthor>(*reply, url);
    if (!author) return request_fail("id lookup", std::move(author.error()));
    if (author->id.empty())
      return lookup_fail(LookupKind::not_found, fmt::format("no OpenAlex author with id {}", *q.openalex_id));
    // Case is ignored, so asking for "a123" accepts "A123", but a record with any other id is
    // refused.
    if (!is_openalex_author_id(author->id) || !text::ascii_iequals(last_path_segment(author->id), asked))
      return lookup_fail(LookupKind::not_found, fmt::format("OpenAlex answered the lookup of author {} with {}",
                                                            *q.openalex_id, describe_record(*author)));
    return to_author_candidate(std::move(*author));
  }

  // A blank name stops here, before any request is sent.
  if (text::trim(q.name).empty()) return lookup_fail(LookupKind::other, "supply an author name, --orcid, or --openalex-id");

  const std::string url = fmt::format("{}/authors?search={}&per_page=10&mailto={}", client.base_url,
                                      encode_search_text(q.name), client.mailto);
  auto results = fetch_openalex_author_results(client, url);
  if (!results) return request_fail("author search", std::move(results.error()));
  // One record that is not an author rejects the whole page. This runs before the conversion
  // below, which moves the strings out of the records that describe_record needs.
  for (const auto& a : *results)
    if (!is_openalex_author_id(a.id))
      return lookup_fail(LookupKind::not_found,
                         fmt::format("OpenAlex answered the author search for '{}' with {}", q.name, describe_record(a)));
  std::vector<AuthorCandidate> candidates;
  for (auto& a : *results) candidates.push_back(to_author_candidate(std::move(a)));
  if (candidates.empty()) return lookup_fail(LookupKind::not_found, fmt::format("no OpenAlex authors matched '{}'", q.name));

  if (q.affiliation) {
    // The pointer refers into candidates, which must not change until it is used.
    const AuthorCandidate* only = nullptr;
    std::size_t matches = 0;
    for (const auto& c : candidates)
      if (affiliation_matches(c.affiliations, *q.affiliation)) {
        ++matches;
        only = &c;
      }
    // The hint decides only when exactly one candidate matches. With none or several it is
    // dropped, and the steps below work on the full list again.
    if (matches == 1) return *only;
  }
  // Takes the first candidate in the order OpenAlex returned them; the list is known not to be
  // empty here.
  if (q.yes) return candidates.front();

  listing << fmt::format(
      "ambiguous author '{}'; pass --openalex-id <id> (or --orcid, or an --affiliation that uniquely matches):\n",
      q.name);
  // The search asks for up to ten authors, but at most eight are printed.
  for (std::size_t i = 0; i < candidates.size() && i < kListedCandidates; ++i) listing << candidate_line(candidates[i]);
  // Flushed so that the choices are out before the caller can report the error returned next.
  listing.flush();
  return lookup_fail(LookupKind::other, "disambiguation required; re-run with --openalex-id");
}

}  // namespace tamrow::cite::authors
