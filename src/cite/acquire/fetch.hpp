#pragma once
// The one request shape of the acquisition steps.

#include "base/http.hpp"
#include "cite/acquire/acquire.hpp"

#include <optional>
#include <string>

namespace tamrow::cite::acquire::detail {

enum class FetchFail { None, Transport, Status, Body };

struct Fetched {
  FetchFail fail = FetchFail::None;
  http::Response response;             // status and headers set unless Transport
  std::optional<http::HttpError> error;  // Transport and Body
};

// GET `url` (http/https only, refused otherwise as a transport failure),
// with the settings' time limit, the cascade's user agent and a body cap.
// A body over the cap, or cut short, is a Body failure.
Fetched fetch(http::Client& client, const AcquireSettings& s, const std::string& url, std::size_t cap);

std::string user_agent(const AcquireSettings& s);

CiteError http_error(std::string operation, http::HttpError e);

bool looks_like_pdf(std::string_view body);

}  // namespace tamrow::cite::acquire::detail
