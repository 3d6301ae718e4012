#pragma once
// Fetching one web page into a record the library can build an entry from:
// status, content type, the body's SHA-256 and, for HTML, the page's title,
// site name, authors, year and readable body as a one-page transcript.
//
// The address comes from the user, so the fetch speaks http and https only,
// gives up after a time limit (a server that never answers must not hang the
// command) and refuses bodies past a size cap.

#include "cite/error.hpp"
#include "ocr/document.hpp"
#include "ocr/numbering.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::web {

inline constexpr std::chrono::milliseconds kWebFetchTimeout{60000};
inline constexpr std::size_t kWebMaxBodyBytes = 32 * 1024 * 1024;

// "Mozilla/5.0 (compatible; tamrow-cite/0.1; +<project link>)".
std::string web_user_agent();

struct WebSource {
  std::uint16_t status = 0;  // below 400 in a returned record
  std::string content_type;  // empty when missing or not visible ASCII
  std::string sha256;        // of the raw body, lower-case hex
  std::optional<std::string> title;
  std::optional<std::string> site_name;
  std::vector<std::string> authors;
  std::optional<std::uint32_t> year;
  std::optional<ocr::OcrDocument> document;  // only when the body gave a block
  std::optional<std::filesystem::path> pdf_path;  // never set here; the caller's
};

struct WebFetchOptions {
  std::chrono::milliseconds timeout = kWebFetchTimeout;
  std::size_t max_body_bytes = kWebMaxBodyBytes;
  // Normalises the LaTeX of the transcript's blocks and labels its
  // numbered statements, equations and figures, as OCR output is; left
  // alone when empty.
  std::function<void(std::vector<ocr::OcrPage>&)> clean_math = ocr::clean_and_label_pages;
};

// Whether a Content-Type names an HTML page: it holds "text/html", letter
// case as written ("TEXT/HTML" does not).
bool is_html_content_type(std::string_view content_type);

// Errors: Http "url fetch" (refused address, no reply, time-out), Http
// "url body" (body cut or over the cap), AuditFailed ("url-fetch", "HTTP
// <status> fetching <url>") for a status of 400 or more.
CiteResult<WebSource> fetch_web_source(std::string_view url, const WebFetchOptions& options = {});

}  // namespace tamrow::cite::web
