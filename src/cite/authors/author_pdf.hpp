#pragma once
// The open-access PDF of an author's work, from the link OpenAlex gave for
// it, for the PDF pass of the works ingest.

#include "base/http.hpp"
#include "cite/authors/author_works.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::authors {

// Larger bodies are not taken as a paper's PDF.
inline constexpr std::size_t kMaxAuthorPdfBytes = 100u << 20;

// The body at `url` when the server answers 2xx with bytes that begin as a
// PDF does ("%PDF"); none for anything else. Only http and https links.
std::optional<std::string> download_open_access_pdf(http::Client& client, const std::string& url);

// The fetcher the ingest asks per DOI: the PDF link of the listed work with
// that DOI, downloaded; none for a work without a link. Each call uses its
// own connection, as the ingest asks from several threads.
std::function<std::optional<std::string>(std::string_view doi)> open_access_pdf_fetcher(
    const std::vector<AuthorWork>& works);

}  // namespace tamrow::cite::authors
