#include "base/json_read.hpp"
#include "cite/acquire/acquire.hpp"
#include "cite/acquire/fetch.hpp"

namespace tamrow::cite::acquire {

namespace openalex_wire {

// The reply of the work request, read through the typed record reader:
// keys not listed are skipped, a key given twice makes the reply unreadable
// (then it gives no address), and each object may also come as an array of
// its fields' values in order.
struct Location {
  std::optional<std::string> pdf_url;
};
struct OpenAccess {
  std::optional<std::string> oa_url;
};
struct Reply {
  std::optional<Location> best_oa_location;
  std::optional<OpenAccess> open_access;
};

const json::Record<Location>& json_record(json::Tag<Location>) {
  static const auto r = json::Record<Location>("OpenAlexOaLocation").field("pdf_url", &Location::pdf_url, json::MayBeAbsent);
  return r;
}
const json::Record<OpenAccess>& json_record(json::Tag<OpenAccess>) {
  static const auto r =
      json::Record<OpenAccess>("OpenAlexOpenAccess").field("oa_url", &OpenAccess::oa_url, json::MayBeAbsent);
  return r;
}
const json::Record<Reply>& json_record(json::Tag<Reply>) {
  static const auto r = json::Record<Reply>("OpenAlexOaReply")
                            .field("best_oa_location", &Reply::best_oa_location, json::MayBeAbsent)
                            .field("open_access", &Reply::open_access, json::MayBeAbsent);
  return r;
}

}  // namespace openalex_wire

std::optional<std::string> openalex_pdf_address(std::string_view reply_json) {
  auto reply = json::from_text<openalex_wire::Reply>(reply_json);
  if (!reply) return std::nullopt;  // a misfit reply counts as none
  if (reply->best_oa_location && reply->best_oa_location->pdf_url) return reply->best_oa_location->pdf_url;
  if (reply->open_access && reply->open_access->oa_url) return reply->open_access->oa_url;
  return std::nullopt;
}

StepResult lookup_openalex_oa_pdf(const AcquireSettings& s, std::string_view doi) {
  using detail::FetchFail;
  http::Client client;
  auto work = detail::fetch(client, s, s.endpoints.openalex + "/works/doi:" + std::string(doi), kMaxReplyBytes);
  if (work.fail == FetchFail::Transport || work.fail == FetchFail::Status) return std::nullopt;
  if (work.fail == FetchFail::Body) return cite_fail(detail::http_error("openalex acquire read body", *work.error));
  auto address = openalex_pdf_address(work.response.text());
  if (!address) return std::nullopt;
  // The address comes from the reply: fetch() refuses anything but
  // http(s), and the body is capped.
  auto pdf = detail::fetch(client, s, *address, s.max_pdf_bytes);
  if (pdf.fail == FetchFail::Transport || pdf.fail == FetchFail::Status) return std::nullopt;
  if (pdf.fail == FetchFail::Body) return cite_fail(detail::http_error("openalex pdf download", *pdf.error));
  if (!detail::looks_like_pdf(pdf.response.body)) return std::nullopt;
  return Candidate{std::move(pdf.response.body), std::nullopt};
}

}  // namespace tamrow::cite::acquire
