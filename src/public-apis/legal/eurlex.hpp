#pragma once
// The EU-law portal: fetches a document page and reads its title.
//
// The caller forms the page address (from the client's `base`) and names
// the identifier (an ECLI or a CELEX number) it stands for; the record
// copies both. The page is fetched with a time limit and a size cap like
// every other lookup, so a portal that stalls or streams without end cannot
// hold the run.

#include "public-apis/legal/client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::public_apis::legal {

inline constexpr std::string_view kEurLexBase = "https://eur-lex.europa.eu";
inline constexpr std::string_view kEurLexHost = "eur-lex.europa.eu";
inline constexpr std::chrono::milliseconds kEurLexTimeout{60000};
inline constexpr std::size_t kMaxEurLexPageBytes = 32u << 20;

struct EurLexClient : LegalClient {};

// User agent "tamrow-cite/0.1" without a contact.
EurLexClient new_eurlex_client(std::string_view base = kEurLexBase);

struct EurLexPage {
  std::string url;
  std::string identifier;
  std::string body_blake3;  // 64 hex digits of the raw page
  std::optional<std::string> title;
  time::UtcTime fetched_at;
  friend bool operator==(const EurLexPage&, const EurLexPage&) = default;
};

// Not found: 404. A page without a usable title is still a record. Errors,
// in the portal's own wording: "rate-limited" (429, 503), "HTTP 403
// Forbidden", "transport: {}", "transport: body read failed: {}" (cut short
// or over the size cap).
Lookup<EurLexPage> read_eurlex_page_title(EurLexClient& client, std::string_view address, std::string_view identifier);

// The trimmed text of the leftmost <title>...</title> (tag in any letter
// case, no attributes; at least one character, no "<" inside); none when
// absent or only white space. Character references are left as they are.
std::optional<std::string> extract_html_title(std::string_view html);

}  // namespace tamrow::public_apis::legal
