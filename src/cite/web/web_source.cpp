/*
 * Fetches one address and turns the reply into a WebSource. Transport failures and statuses of 400
 * or more become errors; any other reply gives a record with status, content type and body hash.
 * Only an HTML reply goes on to the page reader, whose fields are moved into the record and whose
 * blocks become the transcript.
 */
#include "cite/web/web_source.hpp"

#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "cite/web/web_page.hpp"

#include <fmt/format.h>

namespace tamrow::cite::web {

namespace {

constexpr std::string_view kProjectLink = "https://github.com/tamrow/tamrow";
constexpr std::string_view kLogTarget = "tamrow::cite::web";

// One byte outside tab and printable ASCII empties the whole value. An emptied content type then
// fails the HTML test, so such a body is hashed but not parsed.
std::string visible_ascii_or_empty(const std::optional<std::string>& v) {
  if (!v) return {};
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return *v;
}

}  // namespace

bool is_html_content_type(std::string_view content_type) { return content_type.find("text/html") != std::string_view::npos; }

std::string web_user_agent() { return fmt::format("Mozilla/5.0 (compatible; tamrow-cite/0.1; +{})", kProjectLink); }

CiteResult<WebSource> fetch_web_source(std::string_view url, const WebFetchOptions& options) {
  http::Request req;
  req.url = std::string(url);
  req.user_agent = web_user_agent();
  req.timeout = options.timeout;
  req.max_body_bytes = options.max_body_bytes;
  req.follow_redirects = true;
  http::Client client;
  auto sent = client.send(req);
  if (!sent) {
    // The kind is read before the error is moved into the result below. It separates a failure
    // while reading the body from one before it.
    const bool body = sent.error().kind == http::HttpErrorKind::BodyRead ||
                      sent.error().kind == http::HttpErrorKind::BodyTooLarge;
    return cite_fail(cite_error::Http{body ? "url body" : "url fetch", std::move(sent.error())});
  }
  const http::Response& reply = *sent;
  if (reply.status >= 400)
    return cite_fail(cite_error::AuditFailed{"url-fetch", fmt::format("HTTP {} fetching {}", reply.status, url)});

  WebSource src;
  src.status = static_cast<std::uint16_t>(reply.status);
  src.content_type = visible_ascii_or_empty(reply.headers.get("Content-Type"));
  src.sha256 = hash::sha256_hex(reply.body);
  // A PDF, for example, returns here with its title, authors, year and document unset.
  if (!is_html_content_type(src.content_type)) return src;

  WebPage page = read_web_page(reply.body);
  src.title = std::move(page.title);
  src.site_name = std::move(page.site_name);
  src.authors = std::move(page.authors);
  src.year = page.year;
  // Counted before the blocks are moved out, since the log line below still needs the number.
  const std::size_t blocks = page.blocks.size();
  if (!page.blocks.empty()) {
    src.document = web_document(std::move(page.blocks));
    // Calling an empty std::function would throw, so the caller can pass one to keep the LaTeX as
    // read. The pages are changed in place.
    if (options.clean_math) options.clean_math(src.document->pages);
  }
  log::info(kLogTarget, "parsed web source",
            {{"url", std::string(url)},
             {"title", src.title.value_or("")},
             {"authors", std::to_string(src.authors.size())},
             {"year", src.year ? std::to_string(*src.year) : std::string()},
             {"blocks", std::to_string(blocks)},
             {"math_recovered", std::to_string(page.math_recovered)}});
  return src;
}

}  // namespace tamrow::cite::web
