/*
 * Checks an application number against the human-rights court's database and builds the address of
 * the case. The number is validated first, then placed in both the case address and the query. A
 * transport failure gives an unverified record, while each other failure is an error, and only a
 * non-empty result list sets the verified status. Items of that list are skipped undecoded, since
 * their number is all that counts.
 */
#include "public-apis/legal/hudoc.hpp"

#include "base/json_read.hpp"
#include "public-apis/legal/results_reply.hpp"

#include <fmt/format.h>

#include <vector>

namespace tamrow::public_apis::legal {

namespace {

// Any item of the result list; only whether there is one matters.
struct AnyItem {};

}  // namespace
}  // namespace tamrow::public_apis::legal

namespace tamrow::json {
template <>
struct Decode<public_apis::legal::AnyItem> {
  // Accepts an item of any shape by skipping it, so a change in the item's members cannot make the
  // reply unreadable. The list still grows by one element per item.
  static JStatus read(Source& s, public_apis::legal::AnyItem&) { return s.skip(); }
};
}  // namespace tamrow::json

namespace tamrow::public_apis::legal {

namespace {

using HudocReply = ResultsReply<AnyItem>;

// True for an empty string as well, so the caller has to check the length itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

HudocClient new_hudoc_client(std::string_view base) {
  return HudocClient{make_legal_client(base, kHudocHost, cite_agent())};
}

std::string_view hudoc_status_text(HudocStatus s) {
  return s == HudocStatus::Verified ? "constructed + verified via /app/query/results" : "constructed (no network)";
}

bool is_hudoc_application_number(std::string_view number) {
  // Splits at the first slash, which leaves any further slash in the tail, where the length or
  // digit check rejects it: "1/2/34" gives the tail "2/34", four characters long. "12345/67"
  // passes and "123456/78" fails on its head.
  const std::size_t slash = number.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view head = number.substr(0, slash);
  const std::string_view tail = number.substr(slash + 1);
  return !head.empty() && head.size() <= 5 && tail.size() == 2 && all_digits(head) && all_digits(tail);
}

std::string hudoc_case_url(std::string_view base, std::string_view number) {
  // The doubled braces are fmt's escape for literal ones. The number is inserted as it is, so
  // callers should pass one that is_hudoc_application_number accepts.
  return fmt::format("{}/eng#{{\"appno\":[\"{}\"]}}", base, number);
}

std::string hudoc_query_url(std::string_view base, std::string_view number) {
  const std::string query =
      fmt::format("{{\"documentcollectionid2\":[\"JUDGMENTS\",\"DECISIONS\"],\"contentsitemid\":[\"{}\"]}}", number);
  return fmt::format("{}/app/query/results?query={}&select=itemid&length=1", base, http::percent_encode(query));
}

Lookup<HudocHit> lookup_hudoc_application(HudocClient& client, std::string_view number) {
  // The number goes unescaped into the case address and into the query's
  // JSON: anything but the plain form could widen the query until any
  // answer "confirms" it.
  if (!is_hudoc_application_number(number))
    return tl::unexpected(invalid_input(fmt::format("`{}` is not an application number (d{{1,5}}/dd)", number)));
  // Address and number are filled in before the request because the unverified and the verified
  // record both carry them.
  HudocHit hit;
  hit.case_url = hudoc_case_url(client.base, number);
  hit.application_number = std::string(number);

  auto reply = legal_get(client, hudoc_query_url(client.base, number));
  // A body failure is let through to accept_reply: the database did answer then, so it becomes a
  // body error and not an unverified record.
  if (!reply && !is_body_failure(reply.error())) {
    // Unreachable: the address is still useful, but nothing was confirmed.
    hit.body_blake3 = blake3_hex16(number);
    // Callers have to ask verified() before relying on the record, since it arrives as a success
    // like a confirmed one.
    hit.status = HudocStatus::ConstructedNoNetwork;
    hit.fetched_at = client.clock->now();
    return std::optional<HudocHit>{std::move(hit)};
  }
  auto accepted = accept_reply(std::move(reply));
  if (!accepted) return tl::unexpected(std::move(accepted.error()));
  if (!*accepted) return std::optional<HudocHit>{};
  const std::string digest = blake3_hex16((*accepted)->body);
  auto parsed = json::from_text<HudocReply>((*accepted)->body);
  if (!parsed) return tl::unexpected(json_error(parsed.error().message()));
  if (parsed->results.empty()) return std::optional<HudocHit>{};
  hit.body_blake3 = digest;
  hit.status = HudocStatus::Verified;
  hit.fetched_at = client.clock->now();
  return std::optional<HudocHit>{std::move(hit)};
}

}  // namespace tamrow::public_apis::legal
