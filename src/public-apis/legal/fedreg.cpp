/*
 * Asks the Federal Register's document API about a volume and page and returns the first result
 * that proves to be the cited document. The citation is formatted once as text, which serves both
 * the query and the comparison with each result. The reply is sorted by status, decoded into a
 * plain list and then filtered, so a reply full of near misses ends as "not found". The decoded
 * shape and the requested fields belong together and have to change together.
 */
#include "public-apis/legal/fedreg.hpp"

#include "base/hash.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <vector>

namespace tamrow::public_apis::legal {

namespace {

struct FrResult {
  std::string title;
  std::string document_number;
  std::string html_url;
  std::string publication_date;
  // Where the document sits in the Register; asked for with fields[].
  std::optional<std::string> citation;
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> start_page;
  std::optional<std::uint32_t> end_page;
};

struct FrReply {
  std::vector<FrResult> results;
};

const json::Record<FrResult>& json_record(json::Tag<FrResult>) {
  // Built on the first call and shared afterwards. The four strings are marked as allowed to be
  // absent and then stay empty; the position members are optionals, so the check can tell a
  // missing page from page 0.
  static const auto r = json::Record<FrResult>("ResultShape")
                            .field("title", &FrResult::title, json::MayBeAbsent)
                            .field("document_number", &FrResult::document_number, json::MayBeAbsent)
                            .field("html_url", &FrResult::html_url, json::MayBeAbsent)
                            .field("publication_date", &FrResult::publication_date, json::MayBeAbsent)
                            .field("citation", &FrResult::citation)
                            .field("volume", &FrResult::volume)
                            .field("start_page", &FrResult::start_page)
                            .field("end_page", &FrResult::end_page);
  return r;
}

const json::Record<FrReply>& json_record(json::Tag<FrReply>) {
  static const auto r = json::Record<FrReply>("ResponseShape").field("results", &FrReply::results, json::MayBeAbsent);
  return r;
}

std::string cite_text(const FederalRegisterCitation& c) { return fmt::format("{} FR {}", c.volume, c.page); }

// "85  fr 100" reads as "85 FR 100".
std::string canonical_cite(std::string_view text) {
  // Joins the words with single blanks and lower-cases them. Both sides of the comparison pass
  // through here, so only equality matters and the result is not shown to users.
  std::string out;
  for (std::string_view w : text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += text::ascii_lower(w);
  }
  return out;
}

// The result is the cited document: it says so in its citation, or the
// cited page lies within its pages of the cited volume.
bool is_cited_document(const FrResult& r, const FederalRegisterCitation& cite) {
  if (r.citation && canonical_cite(*r.citation) == canonical_cite(cite_text(cite))) return true;
  // Without a volume and a start page there is nothing to compare, so the result is rejected
  // rather than assumed to match.
  if (!r.volume || !r.start_page || *r.volume != cite.volume) return false;
  // With no end page the document counts as one page long. For volume 85, pages 100 to 120, a
  // citation of 85 FR 110 is accepted and 85 FR 121 is not; with only start page 100 known, 110
  // fails too.
  const std::uint32_t last = r.end_page.value_or(*r.start_page);
  return *r.start_page <= cite.page && cite.page <= last;
}

}  // namespace

FedRegClient new_fedreg_client(std::string_view base) {
  return FedRegClient{make_legal_client(base, kFederalRegisterHost, cite_agent())};
}

std::string fedreg_search_url(std::string_view base, const FederalRegisterCitation& cite) {
  // Only the citation text is percent-encoded; the brackets are sent as they stand. Leaving out
  // volume, start_page or end_page here would starve the page check, and citations into the middle
  // of a document would stop matching.
  return fmt::format(
      "{}/api/v1/documents.json?conditions[citation]={}"
      "&fields[]=citation&fields[]=document_number&fields[]=end_page&fields[]=html_url"
      "&fields[]=publication_date&fields[]=start_page&fields[]=title&fields[]=volume",
      base, http::percent_encode(cite_text(cite)));
}

Lookup<FedRegHit> lookup_federal_register_citation(FedRegClient& client, const FederalRegisterCitation& cite) {
  auto accepted = accept_reply(legal_get(client, fedreg_search_url(client.base, cite)));
  if (!accepted) return tl::unexpected(std::move(accepted.error()));
  // The outer layer held the error; an empty inner optional is the 404.
  if (!*accepted) return std::optional<FedRegHit>{};
  // Points into `accepted`, which therefore has to stay alive and unmoved while the body is read.
  const http::Response* reply = &**accepted;
  const std::string digest = hash::blake3_hex(reply->body);
  auto parsed = json::from_text<FrReply>(reply->body);
  if (!parsed) return tl::unexpected(json_error(parsed.error().message()));
  for (FrResult& r : parsed->results) {
    if (!is_cited_document(r, cite)) continue;
    FedRegHit hit;
    // Moving out of the result is fine because the function returns before the list is looked at
    // again.
    hit.html_url = std::move(r.html_url);
    hit.title = std::move(r.title);
    hit.document_number = std::move(r.document_number);
    hit.publication_date = std::move(r.publication_date);
    hit.body_blake3 = digest;
    hit.fetched_at = client.clock->now();
    return std::optional<FedRegHit>{std::move(hit)};
  }
  return std::optional<FedRegHit>{};
}

}  // namespace tamrow::public_apis::legal
