/*
 * Sends HTTP requests through a transfer library loaded at run time and turns each outcome into a
 * Response or a typed HttpError. A request first passes the URL check, then its headers and limits
 * are copied into a backend spec, and the transfer runs with two callbacks that write into one
 * Transfer record on the caller's stack. The header callback tracks which response in a redirect
 * chain is current, and the body callback collects the bytes or hands them to a sink. When the
 * transfer fails, that same record helps decide which error kind the caller sees. The rest is
 * support: header lookup, redacted log lines, charset decoding to UTF-8, percent encoding and
 * Retry-After parsing.
 */
#include "base/http.hpp"

#include "base/http_backend.hpp"
#include "base/program_library.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

namespace tamrow::http {

namespace {

using text::ascii_iequals;
using text::ascii_lower;

// The result is a view into the argument, so it must not outlive it. CR and LF count as blank,
// which is how on_header sees the bare line ending after the headers as an empty string.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- names and texts ----------------------------------------------------------

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can still warn when a new method is added without a name.
  return "GET";
}

std::string_view reason_phrase(long status) {
  // The IANA HTTP status code registry; codes it marks unused have no phrase.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Also the answer for 0 and for unassigned codes such as 306, so a caller always gets
    // printable text and never an empty view.
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string_view kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl: return "invalid URL";
    case HttpErrorKind::UnsupportedScheme: return "unsupported scheme";
    case HttpErrorKind::InvalidHeader: return "invalid header";
    case HttpErrorKind::Connect: return "connect failed";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::TooManyRedirects: return "too many redirects";
    case HttpErrorKind::Tls: return "TLS error";
    case HttpErrorKind::BodyRead: return "body read error";
    case HttpErrorKind::BodyTooLarge: return "body too large";
    case HttpErrorKind::Aborted: return "aborted by the receiver";
    case HttpErrorKind::Transport: return "transport error";
  }
  return "transport error";
}

// With no detail the kind stands alone, without a trailing colon. Client::perform relies on this
// for Aborted, whose detail it clears.
std::string HttpError::message() const {
  if (detail.empty()) return std::string(kind_text(kind));
  return fmt::format("{}: {}", kind_text(kind), detail);
}

// ---- headers --------------------------------------------------------------------

void Headers::add(std::string name, std::string value) {
  entries_.push_back(Header{std::move(name), std::move(value)});
}

// Hands back a copy, so the value stays valid after the list is changed or destroyed. A header
// present with an empty value gives an empty string, not nullopt.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

namespace {

// Matches a mark anywhere in the lower-cased name, so it leans towards hiding: "X-Api-Key" matches
// through "key", and "X-Author" is hidden too because it contains "auth". Both header names and
// query parameter names are tested here.
bool is_secret_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  static constexpr std::array<std::string_view, 6> kMarks = {"auth", "token", "key", "secret",
                                                              "password", "cookie"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return n.find(m) != std::string::npos; });
}

// Query parameters are another common place for API keys.
std::string redact_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  std::string_view fragment;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h);
    rest = rest.substr(0, h);
  }
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    // When there is no further '&', amp is npos and substr takes all that is left, so the last
    // pair goes through the same test before the loop ends.
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    // A parameter without '=' has no value to hide and is copied as it stands. For the others the
    // name and '=' are kept, so a log still shows that the parameter was sent.
    if (eq != std::string_view::npos && is_secret_name(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += "<redacted>";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out += fragment;
  return out;
}

}  // namespace

std::string debug_string(const Request& req) {
  std::string out = fmt::format("{} {}", method_name(req.method), redact_url(req.url));
  if (req.unix_socket) out += fmt::format(" via unix:{}", *req.unix_socket);
  out += " headers: [";
  bool first = true;
  for (const auto& h : req.headers.entries()) {
    if (!first) out += ", ";
    first = false;
    // The name is printed even when the value is hidden.
    out += fmt::format("{}: {}", h.name, is_secret_name(h.name) ? "<redacted>" : h.value);
  }
  out += "]";
  if (!req.user_agent.empty()) out += fmt::format(" user-agent: {}", req.user_agent);
  out += fmt::format(" body: {} bytes timeout: {} ms", req.body.size(), req.timeout.count());
  return out;
}

// ---- text decoding --------------------------------------------------------------

namespace {

// Web content labelled Latin-1 or ASCII is in practice windows-1252, so those
// labels decode with its table (which maps every byte, unlike ICU's).
std::string decode_windows_1252(std::string_view bytes) {
  // Indexed by byte minus 0x80, so 0x80 reads entry 0 and 0x9F reads entry 31. The array must keep
  // exactly 32 entries in byte order.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Only a first guess: bytes from 0x80 up take two or three bytes in UTF-8, and the string still
  // grows if a quarter extra is not enough.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    if (b >= 0x80 && b < 0xA0) {
      text::append_utf8(out, kHigh[b - 0x80]);
    } else {
      // Outside 0x80 to 0x9F a byte's value is its code point, so 0xE9 becomes U+00E9 directly.
      text::append_utf8(out, b);
    }
  }
  return out;
}

// Decodes with an ICU converter; malformed input becomes U+FFFD. Returns
// nullopt only when ICU has no converter of that name.
std::optional<std::string> decode_icu(std::string_view bytes, const char* converter) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Tested after ucnv_open, so an unknown converter name gives nullopt even for empty input.
  if (bytes.empty()) {
    ucnv_close(conv);
    return std::string();
  }
  // ICU lengths are int32_t, and the buffer below holds twice the input plus one. At the limit of
  // 1073741823 bytes that is exactly 2147483647, the largest int32_t, so a longer input is turned
  // down with nullopt as well.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    ucnv_close(conv);
    return std::nullopt;
  }
  // Each input byte yields at most two UTF-16 units (a surrogate pair needs
  // at least four bytes; a substitution character one unit).
  std::u16string wide(bytes.size() * 2 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The returned length leaves out the terminating NUL, for which the buffer has one spare unit.
  // The resize below cuts the string down to the units really written.
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // Closed before the status is looked at, so the failure path releases the converter too.
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  wide.resize(static_cast<std::size_t>(n));

  std::string out;
  int32_t need = 0;
  status = U_ZERO_ERROR;
  // A measuring pass: with no destination ICU only reports the needed length and sets
  // U_BUFFER_OVERFLOW_ERROR, which is expected here and not treated as a failure.
  u_strToUTF8WithSub(nullptr, 0, &need, reinterpret_cast<const UChar*>(wide.data()), n, 0xFFFD, nullptr,
                     &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(need));
  // The reset is required, because ICU functions return at once when handed a status that already
  // holds an error.
  status = U_ZERO_ERROR;
  // The buffer has no room for a NUL, which ICU reports as a warning; U_FAILURE is false for
  // warnings. Unpaired surrogates become U+FFFD here.
  u_strToUTF8WithSub(out.data(), need, &need, reinterpret_cast<const UChar*>(wide.data()), n, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// The last resort of decode_text, which has no way to report an error, so a nullopt from
// decode_icu turns into an empty string.
std::string decode_utf8_lossy(std::string_view bytes) {
  auto r = decode_icu(bytes, "UTF-8");
  return r ? std::move(*r) : std::string();
}

// Compares exactly, so the label must already be trimmed and lower-cased, as decode_text does.
bool is_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii",       "cp1252",     "cp819",           "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100",  "iso8859-1",  "iso88591",        "iso_8859-1",  "iso_8859-1:1987",
      "l1",             "latin1",      "us-ascii",   "windows-1252",    "x-cp1252"};
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset) {
  // A byte-order mark outranks the declared charset.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8_lossy(bytes.substr(3));
  // The mark is cut off before decoding so that it does not show up as U+FEFF at the start of the
  // text. It also settles the byte order, so the converter with a fixed order is named.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    return decode_icu(bytes.substr(2), "UTF-16LE").value_or(std::string());
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    return decode_icu(bytes.substr(2), "UTF-16BE").value_or(std::string());
  }

  // An owned string rather than a view, because ICU is later given the label as a NUL-terminated
  // name.
  const std::string label = ascii_lower(trim(charset));
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") {
    return decode_utf8_lossy(bytes);
  }
  if (is_1252_label(label)) return decode_windows_1252(bytes);
  // Without a mark, plain "utf-16" is read as little-endian, as web browsers do, so the bytes 41
  // 00 give "A". ICU's own "UTF-16" converter would assume big-endian here.
  if (label == "utf-16" || label == "utf-16le") {
    return decode_icu(bytes, "UTF-16LE").value_or(std::string());
  }
  if (auto r = decode_icu(bytes, label.c_str())) return std::move(*r);
  // A name no converter knows falls back to UTF-8 rather than failing.
  return decode_utf8_lossy(bytes);
}

// Walks the parameters after the media type, and the first one named charset wins. For 'text/html;
// Charset="UTF-8"' the part after ';' is trimmed and split at '=', the quotes are dropped, and the
// result is "utf-8".
std::string Response::charset() const {
  const auto ct = headers.get("Content-Type");
  if (!ct) return {};
  std::string_view rest(*ct);
  auto semi = rest.find(';');
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    // The next separator is found before the parameter is examined, so the continue below moves on
    // to the following parameter, or ends the loop after the last one.
    semi = rest.find(';');
    std::string_view param = trim(rest.substr(0, semi));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return ascii_lower(value);
  }
  return {};
}

std::string Response::text() const { return decode_text(body, charset()); }

// ---- the loaded transfer library ---------------------------------------------------

namespace {

// The code stays 0 for refusals made before a transfer ran; only the end of Client::perform passes
// a real one.
tl::unexpected<HttpError> refuse(HttpErrorKind kind, std::string detail, int curl_code = 0) {
  return tl::unexpected<HttpError>(HttpError{kind, std::move(detail), curl_code});
}

// The function-local static loads the library on first use, and concurrent first callers wait for
// that one load. The outcome is kept for the life of the process: when the load reports a problem,
// later calls see the same problem instead of trying again.
const ProgramApi<backend::Api>& loaded_backend() {
  static const auto backend = [] {
#ifdef TAMROW_HTTP_BUILD_LIBRARY
    const char* build_path = TAMROW_HTTP_BUILD_LIBRARY;
#else
    const char* build_path = nullptr;
#endif
    return load_program_api<backend::Api>(backend::kLibraryName, backend::kEntryPoint, build_path,
                                          "the HTTP library", backend::kVersion);
  }();
  return backend;
}

Result<const backend::Api*, HttpError> backend_api() {
  const auto& b = loaded_backend();
  if (!b.api) return refuse(HttpErrorKind::Transport, b.problem);
  return b.api;
}

}  // namespace

// ---- URL check --------------------------------------------------------------------

Result<void, HttpError> check_url(std::string_view url) {
  // A C string ends at its first NUL, so a URL containing one could be checked in one form and
  // fetched in another.
  if (url.find('\0') != std::string_view::npos) return refuse(HttpErrorKind::InvalidUrl, "URL contains a NUL byte");
  // The library does the parsing, so this check can also fail with Transport when the library is
  // not available, whatever the URL.
  auto api = backend_api();
  if (!api) return tl::unexpected(api.error());
  const std::string text(url);
  std::string scheme;
  std::string detail;
  switch ((*api)->url_scheme(text, scheme, detail)) {
    case backend::UrlStatus::Ok: break;
    case backend::UrlStatus::OutOfMemory: return refuse(HttpErrorKind::Transport, "out of memory");
    case backend::UrlStatus::Invalid:
      return refuse(HttpErrorKind::InvalidUrl, fmt::format("{}: {}", detail, text));
    case backend::UrlStatus::NoScheme: return refuse(HttpErrorKind::InvalidUrl, fmt::format("no scheme: {}", text));
  }
  const std::string s = ascii_lower(scheme);
  if (s != "http" && s != "https") {
    return refuse(HttpErrorKind::UnsupportedScheme, fmt::format("only http and https are allowed, not {}", s));
  }
  return {};
}

// ---- client ---------------------------------------------------------------------

namespace {

// Per-transfer state the callbacks fill in.
struct Transfer {
  // Points at the Response local to Client::perform; its body is filled only when there is no
  // sink.
  Response* response = nullptr;
  const BodySink* sink = nullptr;  // set for stream(): the body goes there
  std::vector<Header> headers;     // of the response being received
  // Empty means the body is not limited.
  std::optional<std::size_t> cap;
  std::size_t received = 0;  // body bytes of the final response so far
  bool follow = true;
  bool too_large = false;
  bool sink_refused = false;
  // Taken from the status line by on_header; 0 until a line with a code has been read.
  long status = 0;
  bool final_headers_done = false;  // the reply we will return has sent all headers
};

// Returning false stops the transfer, and the flag set just before tells classify why. The cap is
// tested before the chunk is used, so nothing past it gets through: with a cap of 100 and 90
// received, a chunk of 20 is refused whole, while one of 10 still fits.
bool on_body(void* user, std::string_view chunk) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cap && t->received + chunk.size() > *t->cap) {
    t->too_large = true;
    return false;
  }
  t->received += chunk.size();
  if (t->sink) {
    if (!t->sink->on_body(chunk)) {
      t->sink_refused = true;
      return false;
    }
    return true;
  }
  t->response->body.append(chunk);
  return true;
}

// The end of one response's headers: works out whether it is the one the
// caller gets, and shows it to a stream's sink.
bool end_of_head(Transfer& t) {
  const bool interim = t.status >= 100 && t.status < 200;
  const bool has_location = std::any_of(t.headers.begin(), t.headers.end(),
                                        [](const Header& h) { return ascii_iequals(h.name, "Location"); });
  // A 3xx without Location, such as a plain 304, leads nowhere and is therefore the final reply.
  // With following switched off, a 302 with Location is final too.
  const bool followed = t.follow && t.status >= 300 && t.status < 400 && has_location;
  // Set before the early return below, because classify needs it for send() as well, where there
  // is no sink.
  t.final_headers_done = !interim && !followed;
  if (interim || !t.sink || !t.sink->on_head) return true;
  ResponseHead head;
  head.status = t.status;
  // Copied rather than moved: Client::perform still takes these headers for the returned Response.
  for (const auto& h : t.headers) head.headers.add(h.name, h.value);
  head.final = !followed;
  if (!t.sink->on_head(head)) {
    t.sink_refused = true;
    return false;
  }
  return true;
}

// Expects one header line per call and sorts it by form: a status line, the blank line that ends
// the headers, a folded continuation, or a "name: value" pair.
bool on_header(void* user, std::string_view line) {
  auto* t = static_cast<Transfer*>(user);
  std::vector<Header>& headers = t->headers;
  if (line.substr(0, 5) == "HTTP/") {
    // Each response in a redirect chain (and each 1xx) starts afresh.
    headers.clear();
    t->final_headers_done = false;
    t->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      // A non-digit drives the value negative and later digits cannot bring it back: "2x0" goes 2,
      // -1000, -10000. Such a status matches neither the 1xx nor the 3xx test in end_of_head.
      for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
      t->status = v;
    }
    return true;
  }
  const std::string_view content = trim(line);
  if (content.empty()) return end_of_head(*t);
  // front() is valid here because non-empty content means a non-empty line. The untrimmed line has
  // to be tested, since trimming removes the leading blank that marks a continuation.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& last = headers.back();
    last.value += ' ';
    last.value += content;
    return true;
  }
  const auto colon = content.find(':');
  // A line without a colon is skipped and the transfer goes on.
  if (colon == std::string_view::npos) return true;
  headers.push_back(Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return true;
}

// CR or LF would end the header line early and let the rest pass as another header. NUL is
// searched for separately because the "\r\n" literal, read as a C string, cannot include it.
bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos; }

HttpErrorKind classify(backend::Failure f, const Transfer& t) {
  using backend::Failure;
  // Our own flags come before the library's verdict: a transfer stopped by a callback reports some
  // general failure, and only the flags know the cause.
  if (t.too_large || f == Failure::TooLarge) return HttpErrorKind::BodyTooLarge;
  if (t.sink_refused) return HttpErrorKind::Aborted;
  switch (f) {
    case Failure::Tls: return HttpErrorKind::Tls;
    case Failure::InvalidUrl: return HttpErrorKind::InvalidUrl;
    case Failure::UnsupportedScheme: return HttpErrorKind::UnsupportedScheme;
    case Failure::Connect: return HttpErrorKind::Connect;
    case Failure::Timeout: return HttpErrorKind::Timeout;
    case Failure::TooManyRedirects: return HttpErrorKind::TooManyRedirects;
    case Failure::BodyRead: return HttpErrorKind::BodyRead;
    // The same broken connection means two things: after the final headers the reply had begun and
    // only its body is incomplete, while before them there is no usable reply at all.
    case Failure::Receive: return t.final_headers_done ? HttpErrorKind::BodyRead : HttpErrorKind::Transport;
    default: return HttpErrorKind::Transport;
  }
}

}  // namespace

// Owns the backend handle, which is kept between requests. The api pointer is stored next to it
// because the destructor needs it to close the handle.
struct Client::Impl {
  const backend::Api* api = nullptr;
  void* handle = nullptr;  // made on the first request
  ~Impl() {
    if (api && handle) api->close(handle);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is complete; unique_ptr cannot delete the type that the header only
// declares.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

HttpRes<Response> Client::send(const Request& req) { return perform(req, nullptr); }

HttpRes<Response> Client::stream(const Request& req, const BodySink& sink) {
  // Calling an empty std::function throws, and that would happen in the middle of a transfer.
  // on_head may be empty, because end_of_head tests it.
  if (!sink.on_body) return refuse(HttpErrorKind::Transport, "a stream needs a body sink");
  return perform(req, &sink);
}

HttpRes<Response> Client::perform(const Request& req, const BodySink* sink) {
  if (auto ok = check_url(req.url); !ok) return tl::unexpected(ok.error());
  // Only a moved-from Client has no Impl.
  if (!impl_) return refuse(HttpErrorKind::Transport, "could not create a curl handle");
  // A failed open leaves the handle null, so the next request tries again.
  if (!impl_->handle) {
    auto api = backend_api();
    if (!api) return tl::unexpected(api.error());
    impl_->api = *api;
    impl_->handle = impl_->api->open();
    if (!impl_->handle) return refuse(HttpErrorKind::Transport, "could not create a curl handle");
  }
  // Checked apart from the headers because it travels in its own field of the spec.
  if (has_crlf(req.user_agent)) return refuse(HttpErrorKind::InvalidHeader, "user agent contains a line break");

  backend::Transfer spec;
  bool has_content_type = false;
  for (const auto& h : req.headers.entries()) {
    // A colon inside a name would move the point where the name ends once the line is joined as
    // "Name: value". The first malformed header refuses the whole request before anything is sent.
    if (h.name.empty() || has_crlf(h.name) || h.name.find(':') != std::string::npos || has_crlf(h.value)) {
      return refuse(HttpErrorKind::InvalidHeader, fmt::format("header '{}' is malformed", h.name));
    }
    if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;
    // curl drops "Name:" with nothing after it; "Name;" sends an empty value.
    spec.header_lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // POST, PUT and PATCH count as sending a body even when it is empty, DELETE only when it has
  // one. A body set on a GET or HEAD request is left out.
  const bool sends_body =
      req.method == Method::Post || req.method == Method::Put || req.method == Method::Patch ||
      (req.method == Method::Delete && !req.body.empty());
  // No invented form content type, and no 100-continue round trip that some
  // servers never answer.
  if (sends_body && !has_content_type) spec.header_lines.emplace_back("Content-Type:");
  // A name followed by a bare colon makes curl leave out the header it would add itself.
  spec.header_lines.emplace_back("Expect:");

  Response response;
  // The spec holds a pointer to this record, and the record points to the response, so both must
  // stay in place until the backend call returns.
  Transfer transfer;
  transfer.response = &response;
  transfer.sink = sink;
  transfer.cap = req.max_body_bytes;
  transfer.follow = req.follow_redirects;

  spec.url = req.url;
  spec.head = req.method == Method::Head;
  spec.sends_body = sends_body;
  if (sends_body) spec.body = req.body;
  // The other methods need no name: head marks HEAD, sends_body without a custom method means
  // POST, and neither means GET.
  if (req.method == Method::Put || req.method == Method::Patch || req.method == Method::Delete) {
    spec.custom_method = std::string(method_name(req.method));
  }
  spec.user_agent = req.user_agent;
  // A zero would mean "no limit" to the transfer library; only a request
  // with a stall limit may go without a total one.
  const bool unlimited = req.timeout.count() == 0 && req.stall_timeout.count() > 0;
  // A timeout of 0 with a stall limit of 5000 passes 0, no total limit. A timeout of 0 without a
  // stall limit passes 1 ms, and so does a negative timeout in either case.
  spec.timeout_ms = unlimited ? 0 : static_cast<long>(std::max<long long>(1, req.timeout.count()));
  spec.stall_timeout_ms = static_cast<long>(std::max<long long>(0, req.stall_timeout.count()));
  // Raised to at least 1 because curl reads a zero connect limit as its own long default.
  spec.connect_timeout_ms = static_cast<long>(std::max<long long>(1, req.connect_timeout.count()));
  spec.follow_redirects = req.follow_redirects;
  spec.max_redirects = kMaxRedirects;
  // The cap goes to the library as well as to on_body; whichever trips first, classify reports
  // BodyTooLarge.
  if (req.max_body_bytes) spec.max_body_bytes = static_cast<std::int64_t>(*req.max_body_bytes);
  if (req.unix_socket) spec.unix_socket = *req.unix_socket;
  spec.context = &transfer;
  spec.on_header = on_header;
  spec.on_body = on_body;

  backend::Outcome outcome = impl_->api->perform(impl_->handle, spec);
  // On failure the local response is dropped, so send() never returns part of a body. A stream's
  // sink may already have received some pieces.
  if (outcome.failure != backend::Failure::None) {
    const HttpErrorKind kind = classify(outcome.failure, transfer);
    std::string detail = std::move(outcome.detail);
    if (kind == HttpErrorKind::BodyTooLarge) {
      detail = fmt::format("more than {} bytes", req.max_body_bytes.value_or(0));
    } else if (kind == HttpErrorKind::Aborted) {
      // The library's text would only describe a stopped callback, so the kind's own wording is
      // left to stand alone.
      detail.clear();
    }
    return refuse(kind, std::move(detail), outcome.code);
  }

  // on_header clears the list at each status line, so what remains belongs to the last response
  // and not to the redirects before it.
  for (auto& hd : transfer.headers) response.headers.add(std::move(hd.name), std::move(hd.value));
  response.status = outcome.status;
  response.reason = std::string(reason_phrase(outcome.status));
  response.effective_url = std::move(outcome.effective_url);
  return response;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: U+00E9 gives "%C3%A9". A
// '%' is escaped too unless kept, so encoding twice changes the text: "%20" becomes "%2520".
std::string percent_encode(std::string_view s, std::string_view keep) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Bytes from 0x80 up are escaped even when keep lists them, so the output is plain ASCII.
    if (unreserved || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after_seconds(const Headers& headers) {
  const auto value = headers.get("Retry-After");
  if (!value) return std::nullopt;
  // Control characters other than tab, and bytes above 0x7E, rule the value out before it is
  // parsed. The unsigned type matters: as signed values, bytes from 0x80 up would be negative.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // Only blanks and tabs are left to trim once the value is printable.
  return setting::parse_unsigned(*value, {.allow_plus = true, .trim_blanks = true});
}

}  // namespace tamrow::http
