#pragma once
// The seam between the HTTP client (base/http.cpp) and the library that
// carries its transfers (base/http_curl.cpp, built as its own shared object
// and opened on first network use). libcurl and the TLS stack behind it run
// set-up code when they are loaded; a program that links them pays that at
// every start, even for commands that never reach the network.
//
// The loaded side does curl plumbing only: it is handed prepared request
// pieces and hands back raw header lines, body chunks and a class of
// failure; framing checks, header parsing and error wording stay in the
// client. Both sides are built from this header in one build, so passing
// standard-library types across is safe; `kVersion` guards against a stale
// library beside a newer program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::http::backend {

inline constexpr int kVersion = 2;

// The file name of the loadable library.
inline constexpr std::string_view kLibraryName = "libtamrow_http.so";
// Its entry point: `const Api* tamrow_http_backend()`, with C linkage.
inline constexpr const char* kEntryPoint = "tamrow_http_backend";

// How a URL parse ended.
enum class UrlStatus { Ok, Invalid, NoScheme, OutOfMemory };

// How a transfer ended, in the terms the client's error kinds need.
enum class Failure {
  None,
  TooLarge,          // the size cap announced by the server was exceeded
  Tls,
  InvalidUrl,
  UnsupportedScheme,
  Connect,           // name resolution or connection
  Timeout,
  TooManyRedirects,
  BodyRead,          // partial body or bad content encoding
  Receive,           // a receive error, before or during the body
  WriteAborted,      // our header or body callback refused to go on
  Other,
};

struct Transfer {
  std::string url;
  std::string custom_method;  // empty: GET, HEAD or POST by the flags below
  bool head = false;
  bool sends_body = false;
  std::string_view body;
  std::string user_agent;                // empty: none
  std::vector<std::string> header_lines;  // "Name: value", "Name;" or "Name:"
  long timeout_ms = 1;                   // 0: no limit on the whole exchange
  long connect_timeout_ms = 1;
  long stall_timeout_ms = 0;             // 0: none; else fail after no byte moved for this long
  bool follow_redirects = true;
  long max_redirects = 0;
  std::int64_t max_body_bytes = -1;  // -1: no cap
  std::string unix_socket;           // empty: the URL's host

  // Called with each raw header line (status lines included) and each body
  // chunk as they arrive; either returning false aborts the transfer.
  void* context = nullptr;
  bool (*on_header)(void* context, std::string_view line) = nullptr;
  bool (*on_body)(void* context, std::string_view chunk) = nullptr;
};

struct Outcome {
  Failure failure = Failure::None;
  int code = 0;        // the library's own code, 0 on success
  std::string detail;  // its text for a failure
  long status = 0;
  std::string effective_url;
};

struct Api {
  int version;
  // A reusable transfer handle (keeps connections), or null.
  void* (*open)();
  void (*close)(void* handle);
  Outcome (*perform)(void* handle, const Transfer& transfer);
  // Parses `url`; on Ok `scheme` holds its scheme as written, otherwise
  // `detail` says why it failed.
  UrlStatus (*url_scheme)(const std::string& url, std::string& scheme, std::string& detail);
};

}  // namespace tamrow::http::backend
