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

const json::Record<OaInstitution>& json_record(json::Tag<OaInstitution>) {
  static const auto r =
      json::Record<OaInstitution>("OaInstitution").field("display_name", &OaInstitution::display_name, json::MayBeAbsent);
  return r;
}
const json::Record<OaAffiliation>& json_record(json::Tag<OaAffiliation>) {
  static const auto r = json::Record<OaAffiliation>("OaAffiliation").field("institution", &OaAffiliation::institution);
  return r;
}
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

OpenAlexAuthorClient new_openalex_author_client(std::optional<std::string_view> contact, std::string_view base_url) {
  // The address comes from the configuration; escaped so that it stays one
  // query value whatever it holds.
  return OpenAlexAuthorClient{audit::trim_base_url(base_url),
                              http::percent_encode(contact.value_or(kPlaceholderContact), "@+"),
                              audit::RegistryHttp(openalex_author_user_agent(), kOpenAlexAuthorTimeout)};
}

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
  if (!decoded) return cite_fail(cite_error::AuditFailed{"openalex", url});
  return std::move(*decoded);
}

}  // namespace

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
  names.erase(std::unique(names.begin(), names.end()), names.end());
  c.affiliations = std::move(names);
  c.display_name = std::move(a.display_name);
  c.orcid = std::move(a.orcid);
  c.works_count = a.works_count;
  c.cited_by_count = a.cited_by_count;
  return c;
}

bool affiliation_matches(const std::vector<std::string>& affiliations, std::string_view hint) {
  const std::string needle = text::to_lower(hint);
  return std::any_of(affiliations.begin(), affiliations.end(),
                     [&](const std::string& name) { return text::to_lower(name).find(needle) != std::string::npos; });
}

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

Res<AuthorCandidate> resolve_openalex_author(const OpenAlexAuthorClient& client, const AuthorQuery& q,
                                             std::ostream& listing) {
  if (q.orcid) {
    std::string_view bare = *q.orcid;
    while (bare.starts_with(kOrcidLinkPrefix)) bare.remove_prefix(kOrcidLinkPrefix.size());
    const std::string url =
        fmt::format("{}/authors?filter=orcid:{}&per_page=1&mailto={}", client.base_url,
                    http::percent_encode(bare, "/:"), client.mailto);
    auto results = fetch_openalex_author_results(client, url);
    if (!results) return failf("orcid lookup: {}", results.error().message());
    if (results->empty()) return failf("no OpenAlex author for ORCID {}", *q.orcid);
    return to_author_candidate(std::move(results->front()));
  }

  if (q.openalex_id) {
    const std::string url =
        fmt::format("{}/authors/{}?mailto={}", client.base_url,
                    http::percent_encode(last_path_segment(*q.openalex_id)), client.mailto);
    auto reply = openalex_get(client, url);
    if (!reply) return failf("id lookup: {}", reply.error().message());
    if (reply->status == 404) return failf("no OpenAlex author with id {}", *q.openalex_id);
    if (reply->status < 200 || reply->status > 299)
      return failf("id lookup: {}", openalex_status_error(url, reply->status).message());
    auto author = decode_reply<OaAuthor>(*reply, url);
    if (!author) return failf("id lookup: {}", author.error().message());
    if (author->id.empty()) return failf("no OpenAlex author with id {}", *q.openalex_id);
    return to_author_candidate(std::move(*author));
  }

  if (text::trim(q.name).empty()) return fail("supply an author name, --orcid, or --openalex-id");

  const std::string url = fmt::format("{}/authors?search={}&per_page=10&mailto={}", client.base_url,
                                      encode_search_text(q.name), client.mailto);
  auto results = fetch_openalex_author_results(client, url);
  if (!results) return failf("author search: {}", results.error().message());
  std::vector<AuthorCandidate> candidates;
  for (auto& a : *results) candidates.push_back(to_author_candidate(std::move(a)));
  if (candidates.empty()) return failf("no OpenAlex authors matched '{}'", q.name);

  if (q.affiliation) {
    const AuthorCandidate* only = nullptr;
    std::size_t matches = 0;
    for (const auto& c : candidates)
      if (affiliation_matches(c.affiliations, *q.affiliation)) {
        ++matches;
        only = &c;
      }
    if (matches == 1) return *only;
  }
  if (q.yes) return candidates.front();

  listing << fmt::format(
      "ambiguous author '{}'; pass --openalex-id <id> (or --orcid, or an --affiliation that uniquely matches):\n",
      q.name);
  for (std::size_t i = 0; i < candidates.size() && i < kListedCandidates; ++i) listing << candidate_line(candidates[i]);
  listing.flush();
  return fail("disambiguation required; re-run with --openalex-id");
}

}  // namespace tamrow::cite::authors
