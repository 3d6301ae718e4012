#pragma once
// The European Court of Human Rights' case-law database: checks that an
// application number ("12345/67") is known to it.
//
// When the database cannot be reached at all, the lookup still answers
// with a record holding the locally built case address, marked
// `HudocStatus::ConstructedNoNetwork`: such a record says where the case
// would be, not that it exists, and `verified()` is false for it. Only an
// answer listing at least one judgment or decision makes a verified record.

#include "public-apis/legal/client.hpp"

#include <string>
#include <string_view>

namespace tamrow::public_apis::legal {

inline constexpr std::string_view kHudocBase = "https://hudoc.echr.coe.int";
inline constexpr std::string_view kHudocHost = "hudoc.echr.coe.int";

struct HudocClient : LegalClient {};

HudocClient new_hudoc_client(std::string_view base = kHudocBase);

enum class HudocStatus { Verified, ConstructedNoNetwork };

// "constructed + verified via /app/query/results", "constructed (no network)".
std::string_view hudoc_status_text(HudocStatus s);

struct HudocHit {
  std::string case_url;  // {base}/eng#{"appno":["12345/67"]}
  std::string application_number;
  // 16 hex digits: of the reply body, or of the number itself when the
  // database was not reached.
  std::string body_blake3;
  HudocStatus status = HudocStatus::ConstructedNoNetwork;
  time::UtcTime fetched_at;

  bool verified() const { return status == HudocStatus::Verified; }
  friend bool operator==(const HudocHit&, const HudocHit&) = default;
};

// One to five ASCII digits, "/", two ASCII digits: the only form that is
// put into the case address and the query.
bool is_hudoc_application_number(std::string_view number);

std::string hudoc_case_url(std::string_view base, std::string_view number);
std::string hudoc_query_url(std::string_view base, std::string_view number);

// Not found: 404 or an empty result list. Errors: "invalid: " for a number
// not of the form above (nothing is sent), rate-limited, status, body, json;
// never transport (that is the unverified record).
Lookup<HudocHit> lookup_hudoc_application(HudocClient& client, std::string_view application_number);

}  // namespace tamrow::public_apis::legal
