/*
 * Looks up one cited court opinion with a single search request and decides whether the reply
 * holds it. The citation text comes from cite_text for both the query and the comparison with each
 * result, so the two stay in step. The reply is decoded by a Decode specialisation that accepts
 * two spellings of some keys. A result is returned if its case name holds the words of the cited
 * one; otherwise the answer is an empty optional, which is distinct from an error.
 */
#include "public-apis/legal/courtlistener.hpp"

#include "base/hash.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "public-apis/legal/results_reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace tamrow::public_apis::legal {

namespace {

// Sits in its own block ahead of the rest because Decode has to be specialised in tamrow::json
// before from_text is used on the reply. A key missing from the object leaves its member empty
// rather than failing.
struct OpinionResult {
  std::string absolute_url;
  std::string case_name;
  std::string date_filed;
  std::string court;
  std::vector<std::string> citation;
};

using OpinionReply = ResultsReply<OpinionResult>;

}  // namespace
}  // namespace tamrow::public_apis::legal

namespace tamrow::json {

// A result object: "caseName" and "dateFiled" fill the same members as
// their snake-case forms, and both spellings in one object are a duplicate.
template <>
struct Decode<public_apis::legal::OpinionResult> {
  struct V final : Visitor {
    public_apis::legal::OpinionResult& out;
    explicit V(public_apis::legal::OpinionResult& o) : out(o) {}
    std::string expecting() const override { return "struct ResultShape"; }
    JStatus visit_map(MapAccess& map) override {
      // The positions here, the `idx` values and the switch cases must agree. These names are also
      // the ones reported for duplicates, whichever spelling the reply used.
      static constexpr std::array<std::string_view, 5> kNames{"absolute_url", "case_name", "date_filed", "court",
                                                              "citation"};
      std::array<bool, 5> seen{};
      std::string key;
      for (;;) {
        auto more = map.next_key(key);
        if (!more) return jfail(more.error());
        if (!*more) return {};
        int idx = -1;
        if (key == "absolute_url") idx = 0;
        else if (key == "case_name" || key == "caseName") idx = 1;
        else if (key == "date_filed" || key == "dateFiled") idx = 2;
        else if (key == "court") idx = 3;
        else if (key == "citation") idx = 4;
        // `caseName` after `case_name` maps to the same index 1 and fails as a duplicate of
        // `case_name`. Unknown keys keep -1 and may repeat.
        if (idx >= 0 && seen[static_cast<std::size_t>(idx)]) return jfail(duplicate_field(kNames[static_cast<std::size_t>(idx)]));
        auto value = map.value();
        if (!value) return jfail(value.error());
        Source& s = **value;
        JStatus r;
        switch (idx) {
          case 0: r = decode(s, out.absolute_url); break;
          case 1: r = decode(s, out.case_name); break;
          case 2: r = decode(s, out.date_filed); break;
          case 3: r = decode(s, out.court); break;
          case 4: r = decode(s, out.citation); break;
          // The value of an unknown key still has to be read past before the next key can be.
          default: r = s.skip(); break;
        }
        if (!r) return r;
        if (idx >= 0) seen[static_cast<std::size_t>(idx)] = true;
      }
    }
  };
  static JStatus read(Source& s, public_apis::legal::OpinionResult& out) {
    V v(out);
    return s.map(v);
  }
};

}  // namespace tamrow::json

namespace tamrow::public_apis::legal {

namespace {

// Volume 410, reporter `U.S.` and page 113 give `410 U.S. 113`.
std::string cite_text(const OpinionCitation& c) { return fmt::format("{} {} {}", c.volume, c.reporter, c.first_page); }

// The words of one party, without the filler of "et al.".
std::set<std::string_view> party_words(std::string_view normalised) {
  std::set<std::string_view> out;
  for (std::string_view w : split_words(normalised))
    if (w != "et" && w != "al") out.insert(w);
  return out;
}

}  // namespace

CourtListenerClient new_courtlistener_client(std::string_view base) {
  return CourtListenerClient{make_legal_client(base, kCourtListenerHost, cite_agent())};
}

// For the citation above and `Roe v. Wade` the query is `"Roe v. Wade" "410 U.S. 113"`. It is
// percent-encoded as a whole, so quotes, spaces or an `&` in a case name stay inside `q`.
std::string courtlistener_search_url(std::string_view base, const OpinionCitation& cite) {
  const std::string query = fmt::format("\"{}\" \"{}\"", cite.case_name, cite_text(cite));
  return fmt::format("{}/api/rest/v4/search/?q={}&type=o", base, http::percent_encode(query));
}

// The test runs one way: extra words in the found name do no harm, but one missing word of the
// cited name fails it. Word order and repeats do not matter.
bool case_names_agree(std::string_view cited, std::string_view found) {
  const std::string c = normalise_words(cited);
  // A cited name with no words left after normalising gives nothing to compare, so it agrees with
  // any result.
  if (c.empty()) return true;
  const std::string f = normalise_words(found);
  const auto found_words = split_words(f);
  const std::set<std::string_view> have(found_words.begin(), found_words.end());
  // "Roe v. Wade" normalises to "roe v wade": every word of both parties
  // must be present; the "v" between them need not be.
  for (std::string_view w : party_words(c))
    if (w != "v" && w != "vs" && !have.contains(w)) return false;
  return true;
}

Lookup<CourtListenerHit> search_courtlistener_opinions(CourtListenerClient& client, const OpinionCitation& cite) {
  auto accepted = accept_reply(legal_get(client, courtlistener_search_url(client.base, cite)));
  if (!accepted) return tl::unexpected(std::move(accepted.error()));
  // An accepted reply without a response means no hit and is passed on as such, not as an error.
  if (!*accepted) return std::optional<CourtListenerHit>{};
  // Points into `accepted`, which therefore has to stay alive and unmoved until the end of the
  // function.
  const http::Response* reply = &**accepted;
  const std::string digest = hash::blake3_hex(reply->body);
  auto parsed = json::from_text<OpinionReply>(reply->body);
  if (!parsed) return tl::unexpected(json_error(parsed.error().message()));
  if (parsed->results.empty()) return std::optional<CourtListenerHit>{};

  const std::string wanted = cite_text(cite);
  // The first result is the fallback. The first one that lists the exact citation, ignoring ASCII
  // case, replaces it.
  const OpinionResult* pick = &parsed->results.front();
  for (const OpinionResult& r : parsed->results) {
    const bool lists = std::any_of(r.citation.begin(), r.citation.end(),
                                   [&](const std::string& c) { return text::ascii_iequals(c, wanted); });
    if (lists) {
      pick = &r;
      break;
    }
  }
  // The name is checked even when the citation matched. If it disagrees the lookup ends with no
  // hit; the remaining results are not tried.
  if (!case_names_agree(cite.case_name, pick->case_name)) return std::optional<CourtListenerHit>{};

  CourtListenerHit hit;
  // A path such as `/opinion/1/` is joined to the client's base. Other text, a full URL or an
  // empty string, is kept as it came.
  hit.url = !pick->absolute_url.empty() && pick->absolute_url.starts_with('/') ? client.base + pick->absolute_url
                                                                                : pick->absolute_url;
  hit.case_name = pick->case_name;
  hit.date_filed = pick->date_filed;
  hit.court = pick->court;
  hit.body_blake3 = digest;
  hit.fetched_at = client.clock->now();
  return std::optional<CourtListenerHit>{std::move(hit)};
}

}  // namespace tamrow::public_apis::legal
