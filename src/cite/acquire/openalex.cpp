#include "base/json_value.hpp"
#include "cite/acquire/acquire.hpp"
#include "cite/acquire/fetch.hpp"

namespace tamrow::cite::acquire {

namespace {

// An optional location object (or a one-element array standing for it)
// holding an optional text field. None for null, an absent key or a null
// field; an error (nullopt outer) for any other shape.
std::optional<std::optional<std::string>> read_location(const json::ordered_json& v, const char* field) {
  if (v.is_null()) return std::optional<std::string>{};
  const json::ordered_json* value = nullptr;
  if (v.is_object()) {
    auto it = v.find(field);
    if (it == v.end()) return std::optional<std::string>{};
    value = &*it;
  } else if (v.is_array() && v.size() == 1) {
    value = &v[0];
  } else {
    return std::nullopt;
  }
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace

std::optional<std::string> openalex_pdf_address(std::string_view reply_json) {
  auto parsed = json::parse(reply_json);
  if (!parsed) return std::nullopt;
  const auto& root = *parsed;
  const json::ordered_json null_value;
  const json::ordered_json* best = &null_value;
  const json::ordered_json* open = &null_value;
  if (root.is_object()) {
    if (auto it = root.find("best_oa_location"); it != root.end()) best = &*it;
    if (auto it = root.find("open_access"); it != root.end()) open = &*it;
  } else if (root.is_array() && root.size() == 2) {
    best = &root[0];
    open = &root[1];
  } else {
    return std::nullopt;
  }
  auto pdf_url = read_location(*best, "pdf_url");
  auto oa_url = read_location(*open, "oa_url");
  if (!pdf_url || !oa_url) return std::nullopt;  // a misfit reply counts as none
  if (*pdf_url) return **pdf_url;
  if (*oa_url) return **oa_url;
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
