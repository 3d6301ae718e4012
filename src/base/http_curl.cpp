// The transfers of the HTTP client, carried by libcurl. Built as its own
// shared library (libtamrow_http.so) that the client opens on first use, so
// that libcurl and its TLS stack are loaded only by runs that reach the
// network. See base/http_backend.hpp for the division of work.

#include "base/http_backend.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tamrow::http::backend {
namespace {

// Both curl callbacks get a pointer to this as their user data. `aborted` records that the
// client's own callback refused to go on, which failure_of needs because curl's error code alone
// does not tell who stopped the transfer.
struct Callbacks {
  const Transfer* transfer = nullptr;
  bool aborted = false;
};

// curl passes `size * nmemb` bytes with no terminating zero, hence the view with an explicit
// length. The transfer's `on_body` is called without a null check, so the client must set it
// before perform.
std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  const std::size_t n = size * nmemb;
  if (!cb->transfer->on_body(cb->transfer->context, std::string_view(data, n))) {
    cb->aborted = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  return n;
}

// When redirects are followed, this runs for the headers of each response in the chain, so the
// client can see several status lines in one transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  const std::size_t n = size * nmemb;
  if (!cb->transfer->on_header(cb->transfer->context, std::string_view(data, n))) {
    cb->aborted = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  return n;
}

bool is_tls_code(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The order of the tests matters. A refusal by our own callback reaches curl as a write error,
// which the switch below would turn into Other, so `aborted` is tested before the code is sorted
// any further.
Failure failure_of(CURLcode c, bool aborted) {
  if (c == CURLE_FILESIZE_EXCEEDED) return Failure::TooLarge;
  if (aborted) return Failure::WriteAborted;
  if (is_tls_code(c)) return Failure::Tls;
  switch (c) {
    case CURLE_URL_MALFORMAT: return Failure::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::UnsupportedScheme;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return Failure::TooManyRedirects;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING: return Failure::BodyRead;
    case CURLE_RECV_ERROR: return Failure::Receive;
    default: return Failure::Other;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    // On failure curl_slist_append returns null and leaves the old list as it was. Replacing
    // `list` only on success keeps the earlier lines reachable for the destructor.
    if (!next) return false;
    list = next;
    return true;
  }
};

void global_init() {
  // curl_global_init is not thread-safe in every libcurl build; the once flag keeps two threads
  // that open their first handles together from running it at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void* open_handle() {
  global_init();
  return curl_easy_init();
}

void close_handle(void* handle) {
  if (handle) curl_easy_cleanup(static_cast<CURL*>(handle));
}

Outcome perform(void* handle, const Transfer& t) {
  Outcome out;
  SList headers;
  for (const auto& line : t.header_lines) {
    if (!headers.append(line)) {
      out.failure = Failure::Other;
      out.detail = "out of memory";
      return out;
    }
  }

  CURL* h = static_cast<CURL*>(handle);
  // Puts the options back to their defaults so that nothing set for the previous request carries
  // over; live connections and the DNS cache stay with the handle.
  curl_easy_reset(h);
  Callbacks cb{&t};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so a Location header cannot lead the transfer to
  // another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (t.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.timeout_ms);
  if (t.stall_timeout_ms > 0) {
    // curl measures a stall in whole seconds: fewer than one byte a second
    // for that long.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up so the wait is not cut short: 1500 ms gives (1500 + 999) / 1000 = 2 seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (t.stall_timeout_ms + 999) / 1000));
  }
  // Passed on even when 0, which libcurl takes as its built-in default connect timeout rather than
  // as no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, t.max_redirects);
  if (!t.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, t.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (!t.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, t.unix_socket.c_str());
  if (t.max_body_bytes >= 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body_bytes));
  }
  if (t.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (t.custom_method.empty() && !t.sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (t.sends_body) {
    // The explicit size lets the body hold zero bytes and do without a terminator. curl keeps the
    // POSTFIELDS pointer without copying, so the bytes behind `t.body` must stay alive until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
  }
  // Replaces only the verb sent on the request line. A PUT with a body is therefore carried by
  // curl's POST handling under another name.
  if (!t.custom_method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.custom_method.c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &cb);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &cb);

  const CURLcode rc = curl_easy_perform(h);
  // The handle keeps pointers to our locals only until the next reset; drop
  // the ones to stack buffers now so nothing dangles between requests.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc != CURLE_OK) {
    out.failure = failure_of(rc, cb.aborted);
    out.code = static_cast<int>(rc);
    // `errbuf` starts zeroed, so an empty first byte means curl wrote no details and the general
    // text for the code is used.
    out.detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // curl owns this string and ties it to the handle, so it is copied before the handle is used
  // again.
  out.effective_url = effective ? effective : t.url;
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

UrlStatus url_scheme(const std::string& url, std::string& scheme, std::string& detail) {
  UrlHandle u;
  if (!u.h) return UrlStatus::OutOfMemory;
  // The flag lets a URL with a scheme unknown to curl parse, so the caller gets the scheme's name
  // instead of a parse error.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    detail = curl_url_strerror(rc);
    return UrlStatus::Invalid;
  }
  char* text = nullptr;
  rc = curl_url_get(u.h, CURLUPART_SCHEME, &text, 0);
  if (rc != CURLUE_OK || !text) return UrlStatus::NoScheme;
  scheme = text;
  curl_free(text);
  return UrlStatus::Ok;
}

// The initialisers are positional and must keep the order of the members of Api. The table has
// static storage, so the pointer handed out below stays valid while the library is loaded.
constexpr Api kApi{kVersion, open_handle, close_handle, perform, url_scheme};

}  // namespace
}  // namespace tamrow::http::backend

extern "C" __attribute__((visibility("default"))) const tamrow::http::backend::Api* tamrow_http_backend() {
  return &tamrow::http::backend::kApi;
}
