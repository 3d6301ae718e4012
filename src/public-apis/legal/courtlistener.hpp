#pragma once
// US court opinions: finds the opinion a reporter citation names.
//
//   auto c = legal::new_courtlistener_client(configured_base);
//   auto got = legal::search_courtlistener_opinions(c, {"Roe v. Wade", 410, "U.S.", 113});
//   // error: got.error().message(); not found: !*got; else (*got)->url
//
// The search asks for the case name and the cite text as two phrases. Of
// the results, the first whose citation list holds the cite text is taken
// (else the first); it then has to carry the cited case name: every word
// of each party named in the citation must appear in the result's name, so
// "Roe v. Smith" never confirms "Roe v. Wade".

#include "public-apis/legal/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::public_apis::legal {

inline constexpr std::string_view kCourtListenerBase = "https://www.courtlistener.com";
inline constexpr std::string_view kCourtListenerHost = "www.courtlistener.com";

struct CourtListenerClient : LegalClient {};

CourtListenerClient new_courtlistener_client(std::string_view base = kCourtListenerBase);

// The parts of a reporter citation the search uses ("Roe v. Wade, 410
// U.S. 113 (1973)": case name, volume 410, reporter "U.S.", page 113).
struct OpinionCitation {
  std::string case_name;
  std::uint32_t volume = 0;
  std::string reporter;
  std::uint32_t first_page = 0;
};

struct CourtListenerHit {
  std::string url;  // the opinion's page; a site-relative path gets `base` in front
  std::string case_name;
  std::string date_filed;
  std::string court;
  std::string body_blake3;  // 64 hex digits of the reply body's BLAKE3
  time::UtcTime fetched_at;
  friend bool operator==(const CourtListenerHit&, const CourtListenerHit&) = default;
};

// "{base}/api/rest/v4/search/?q=%22{case name}%22%20%22{vol} {reporter} {page}%22&type=o".
std::string courtlistener_search_url(std::string_view base, const OpinionCitation& cite);

// Not found: 404, no results, or the picked result does not carry the
// cited name. Errors: transport, rate-limited (429, 503), status, body,
// json.
Lookup<CourtListenerHit> search_courtlistener_opinions(CourtListenerClient& client, const OpinionCitation& cite);

// The name guard: true when every word of each party of `cited` (split at
// " v. " / " v "; "et al." ignored) is a word of `found`, both read as
// normalised titles are. An empty cited name passes.
bool case_names_agree(std::string_view cited, std::string_view found);

}  // namespace tamrow::public_apis::legal
