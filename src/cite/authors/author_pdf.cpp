/*
 * Downloads a paper's PDF and wraps that download in a callback that finds the link by DOI in a
 * prepared table; every failure comes out as an empty result.
 */
#include "cite/authors/author_pdf.hpp"

#include <memory>

namespace tamrow::cite::authors {

std::optional<std::string> download_open_access_pdf(http::Client& client, const std::string& url) {
  if (!http::check_url(url)) return std::nullopt;
  http::Request req;
  req.url = url;
  req.user_agent = openalex_author_user_agent();
  req.max_body_bytes = kMaxAuthorPdfBytes;
  auto reply = client.send(req);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  if (!reply->body.starts_with("%PDF")) return std::nullopt;
  return std::move(reply->body);
}

std::function<std::optional<std::string>(std::string_view doi)> open_access_pdf_fetcher(
    const std::vector<AuthorWork>& works) {
  // Shared ownership keeps the table alive in every copy of the callback after `works` is gone.
  // Nothing changes it once it is filled, so threads can look links up without a lock.
  auto links = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  // When a DOI is listed twice, emplace keeps the first link.
  for (const auto& w : works)
    if (w.pdf_url && !w.pdf_url->empty()) links->emplace(w.doi, *w.pdf_url);
  return [links](std::string_view doi) -> std::optional<std::string> {
    auto it = links->find(doi);
    if (it == links->end()) return std::nullopt;
    http::Client client;
    return download_open_access_pdf(client, it->second);
  };
}

}  // namespace tamrow::cite::authors
