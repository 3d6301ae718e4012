/*
 * Sends a single GET and sorts its failure into one of the FetchFail kinds, so that a caller can
 * treat a failed body read apart from an address that gave nothing. The URL check comes first, and
 * a refused URL never reaches the client.
 */
#include "cite/acquire/fetch.hpp"

#include "cite/library/cite_http.hpp"

namespace tamrow::cite::acquire::detail {

std::string user_agent(const AcquireSettings& s) {
  return cite_user_agent(s.contact_email.empty() ? kPlaceholderContact : std::string_view(s.contact_email));
}

Fetched fetch(http::Client& client, const AcquireSettings& s, const std::string& url, std::size_t cap) {
  Fetched out;
  if (auto ok = http::check_url(url); !ok) {
    out.fail = FetchFail::Transport;
    out.error = ok.error();
    return out;
  }
  http::Request req;
  req.url = url;
  req.user_agent = user_agent(s);
  req.timeout = s.request_timeout;
  req.max_body_bytes = cap;
  auto reply = client.send(req);
  if (!reply) {
    const auto kind = reply.error().kind;
    out.fail = (kind == http::HttpErrorKind::BodyRead || kind == http::HttpErrorKind::BodyTooLarge)
                   ? FetchFail::Body
                   : FetchFail::Transport;
    out.error = reply.error();
    return out;
  }
  out.response = std::move(*reply);
  // On a 404, say, the response stays filled in while error stays empty, so error may only be
  // dereferenced for Transport and Body.
  if (out.response.status < 200 || out.response.status > 299) out.fail = FetchFail::Status;
  return out;
}

CiteError http_error(std::string operation, http::HttpError e) {
  return CiteError{CiteError::Value(cite_error::Http{std::move(operation), std::move(e)})};
}

bool looks_like_pdf(std::string_view body) { return body.size() >= 4 && body.starts_with("%PDF"); }

}  // namespace tamrow::cite::acquire::detail
