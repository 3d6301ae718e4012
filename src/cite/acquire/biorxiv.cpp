/*
 * Finds a preprint's PDF by following its DOI to the landing page and reading that page's meta
 * tags. The page has to name one of the two servers, and its DOI, if given, has to match, before a
 * PDF address is taken from a tag or derived from the final URL. Both downloads go through
 * get_with_retry, which separates a soft miss (none) from an unreadable body, and only the latter
 * becomes an error. The small parsers for tags, addresses and licences do no network work of their
 * own.
 */
#include "base/log.hpp"
#include "base/retry.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "cite/acquire/acquire.hpp"
#include "cite/acquire/fetch.hpp"

#include <gumbo.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tamrow::cite::acquire {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kSpacing = 1500ms;
constexpr std::chrono::nanoseconds kBackoffBase = 200ms;
constexpr std::chrono::nanoseconds kMaxDelay = 30s;
constexpr std::uint32_t kMaxRetries = 2;
constexpr std::string_view kBiorxivTarget = "tamrow_cite::acquire::biorxiv";

// The field is lowercased first, so the words listed here must be lower case. They match anywhere
// in it: "Cold Spring Harbor Laboratory" counts.
bool contains_any(const std::optional<std::string>& field) {
  if (!field) return false;
  const std::string low = text::ascii_lower(*field);
  for (std::string_view w : {"biorxiv", "medrxiv", "openrxiv", "cold spring harbor"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// A successful reply (body read, under the cap), or none once the retry
// budget is spent or the status is not worth retrying. A body that cannot
// be read comes back as fail Body for the caller to report. Transport
// failures and 5xx answers back off 200 ms doubled per try; 429 and 503
// wait what Retry-After says (5 s when it says nothing); no wait over 30 s.
std::optional<detail::Fetched> get_with_retry(http::Client& client, const AcquireSettings& s, const std::string& u,
                                              std::size_t cap) {
  using detail::FetchFail;
  using Got = std::optional<detail::Fetched>;
  const retry::Policy policy{kMaxRetries, kBackoffBase, kMaxDelay, s.sleeper};
  return retry::with_retries(policy, [&](std::uint32_t attempt) -> retry::Attempt<Got> {
    // Inside the retried function, so that repeated attempts are spaced as well as the first.
    if (s.throttle) s.throttle(url::host(u).value_or(""), kSpacing);
    auto got = detail::fetch(client, s, u, cap);
    if (got.fail == FetchFail::Transport) {
      if (attempt > kMaxRetries)
        log::event(log::Level::Debug, kBiorxivTarget, "biorxiv: transport failure, soft miss",
                   {{"url", u}, {"attempts", std::to_string(attempt)}, {"error", got.error->message()}});
      return retry::again<Got>(std::nullopt);
    }
    // A body that failed to read is not retried; it leaves here with its error still in `got`.
    if (got.fail != FetchFail::Status) return retry::done<Got>(std::move(got));  // success, or a body to report
    const long status = got.response.status;
    const auto retry_after = http::parse_retry_after_seconds(got.response.headers);
    // Tested before the 5xx range, which also covers 503; in the other order a 503 without
    // Retry-After would lose its 5 s wait.
    if (status == 429 || status == 503) {
      if (attempt > kMaxRetries)
        log::warn(kBiorxivTarget, "biorxiv: still throttled after the retry budget, soft miss",
                  {{"url", u}, {"attempts", std::to_string(attempt)}, {"status", std::to_string(status)}});
      return retry::again<Got>(std::nullopt, std::chrono::seconds(retry_after.value_or(5)));
    }
    if (status >= 500 && status <= 599) {
      // Left empty without a Retry-After, which leaves the wait to the policy's doubling backoff.
      std::optional<std::chrono::nanoseconds> wait;
      if (retry_after) wait = std::chrono::seconds(*retry_after);
      return retry::again<Got>(std::nullopt, wait);
    }
    // Other statuses, such as 404, end the lookup at once as a miss.
    return retry::done<Got>(std::nullopt);
  });
}

}  // namespace

// A broad test is enough: it only decides whether this source is tried, and lookup_biorxiv_pdf
// checks the landing page itself.
bool is_preprint_server_entry(const Entry& entry) {
  if (entry.metadata.doi) {
    const std::string doi = text::ascii_lower(text::trim(*entry.metadata.doi));
    if (doi.starts_with("10.1101/") || doi.starts_with("10.64898/")) return true;
  }
  return contains_any(entry.metadata.publisher) || contains_any(entry.metadata.journal);
}

std::optional<std::string> meta_content(std::string_view html, std::string_view name) {
  // The tree owns the strings the attributes point to and is freed on return, so the result has to
  // be a copy.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::vector<const GumboNode*> stack{out->root};
  // Document order: depth first, children in order.
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_META) {
      const GumboAttribute* nm = gumbo_get_attribute(&e.attributes, "name");
      const GumboAttribute* content = gumbo_get_attribute(&e.attributes, "content");
      // The tag's name is compared exactly, case included: "DC.Rights" does not find "dc.rights".
      if (nm != nullptr && content != nullptr && name == nm->value) {
        const std::string_view v = text::trim(content->value);
        if (v.empty()) return std::nullopt;
        return std::string(v);
      }
    }
    // Pushed last to first, so that the first child is popped next and document order holds.
    for (unsigned i = e.children.length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
  }
  return std::nullopt;
}

// Cuts the query, fragment and trailing slashes before looking at the ending. A path
// "/content/x/1v2.full?a=b" becomes "/content/x/1v2.full.pdf", and so does "/content/x/1v2/".
std::optional<std::string> biorxiv_pdf_url(std::string_view landing) {
  landing = landing.substr(0, landing.find_first_of("?#"));
  while (!landing.empty() && landing.back() == '/') landing.remove_suffix(1);
  if (landing.empty() || landing.find("/content/") == std::string_view::npos) return std::nullopt;
  if (landing.size() >= 4 && text::ascii_iequals(landing.substr(landing.size() - 4), ".pdf")) return std::string(landing);
  // Removed so that the suffix added below does not give ".full.full.pdf".
  if (landing.ends_with(".full")) landing.remove_suffix(5);
  return std::string(landing) + ".full.pdf";
}

// Takes the text from the licence mark up to the next comma, without closing full stops: "Under a
// CC BY 4.0, see below" gives "CC BY 4.0". The search is case-sensitive, and "CC " is preferred to
// "CC0" wherever each stands.
std::optional<std::string> license_from_rights(std::string_view rights) {
  std::size_t at = rights.find("CC ");
  if (at == std::string_view::npos) at = rights.find("CC0");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = rights.substr(at);
  rest = rest.substr(0, rest.find(','));
  rest = text::trim(rest);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

StepResult lookup_biorxiv_pdf(const AcquireSettings& s, std::string_view doi) {
  using detail::FetchFail;
  http::Client client;
  auto landing = get_with_retry(client, s, s.endpoints.doi_resolver + "/" + http::percent_encode(doi, "/"),
                                kMaxReplyBytes);
  if (!landing) return std::nullopt;
  if (landing->fail == FetchFail::Body)
    return cite_fail(detail::http_error("biorxiv landing read body", *landing->error));
  // The address after redirects, not the resolver's; the fallback below can derive a PDF address
  // only from the landing page's own path.
  const std::string final_url = landing->response.effective_url;
  const std::string page = landing->response.text();
  auto journal = meta_content(page, "citation_journal_title");
  if (!journal) return std::nullopt;
  const std::string server = text::ascii_lower(text::trim(*journal));
  if (server != "biorxiv" && server != "medrxiv") return std::nullopt;
  // A page that states no DOI passes. One that states another DOI is a miss, compared without
  // regard to case because DOIs are case-insensitive.
  if (auto page_doi = meta_content(page, "citation_doi"))
    if (!text::ascii_iequals(text::trim(*page_doi), text::trim(doi))) return std::nullopt;
  auto pdf_url = meta_content(page, "citation_pdf_url");
  if (!pdf_url) pdf_url = biorxiv_pdf_url(final_url);
  // Turns away a relative address in the tag, since nothing here resolves it against the page.
  if (!pdf_url || !pdf_url->starts_with("http")) return std::nullopt;
  std::optional<std::string> licence;
  if (auto rights = meta_content(page, "DC.Rights")) licence = license_from_rights(*rights);
  // The PDF address comes from the page: fetch() takes http(s) only.
  auto pdf = get_with_retry(client, s, *pdf_url, s.max_pdf_bytes);
  if (!pdf) return std::nullopt;
  if (pdf->fail == FetchFail::Body) return cite_fail(detail::http_error("biorxiv pdf download", *pdf->error));
  // A successful reply can still carry something other than a PDF, such as an HTML page; that
  // counts as a miss, not an error.
  if (!detail::looks_like_pdf(pdf->response.body)) return std::nullopt;
  return Candidate{std::move(pdf->response.body), std::move(licence)};
}

}  // namespace tamrow::cite::acquire
