#include "ml/model_cache.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "paths/paths.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tamrow::ml {

namespace {

constexpr std::string_view kCacheTarget = "tamrow::ml::model_cache";
constexpr std::string_view kBgeTarget = "tamrow::ml::bge";

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

WorkerError io_error(int err) { return WorkerError{worker_error::Io{OsError::from_errno(err)}}; }
WorkerError io_error(const Error& e) { return WorkerError{worker_error::Io{OsError::from(e)}}; }

}  // namespace

HubSettings hub_settings_from_env() {
  HubSettings s;
  if (auto v = non_empty_env(kModelHubEnv)) {
    while (!v->empty() && v->back() == '/') v->pop_back();
    s.base_url = *v;
  }
  return s;
}

std::string model_dir_name(std::string_view model_id) {
  std::string out;
  out.reserve(model_id.size() + 8);
  for (char c : model_id) {
    if (c == '/' || c == ':')
      out += "--";
    else
      out.push_back(c);
  }
  return out;
}

MlResult<Path> model_cache_root() {
  // An empty variable counts as unset: an empty path would put the cache in
  // whatever directory the program happens to run in.
  if (auto v = non_empty_env("TAMROW_MODEL_CACHE")) return Path(*v);
  if (auto v = non_empty_env("VORLANE_MODEL_CACHE")) return Path(*v);
  if (auto xdg = non_empty_env("XDG_CACHE_HOME"); xdg && Path(*xdg).is_absolute())
    return Path(*xdg) / "tamrow" / "models";
  if (auto home = paths::home_dir()) return *home / ".cache" / "tamrow" / "models";
  return tl::unexpected(WorkerError::protocol("no cache dir available"));
}

MlResult<Path> model_dir(std::string_view model_id) {
  auto root = model_cache_root();
  if (!root) return tl::unexpected(root.error());
  return *root / model_dir_name(model_id);
}

namespace {

// The extension of a file name: after its last ".", unless that dot starts
// the name; ".." has none.
std::optional<std::string> extension_of(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

Path fetch_tmp_path(const Path& target) {
  // With or without an extension the name gains ".tmp".
  return target.parent_path() / (target.filename().string() + ".tmp");
}

Path download_tmp_path(const Path& target) {
  const std::string name = target.filename().string();
  const auto ext = extension_of(name);
  if (!ext) return target.parent_path() / (name + ".part");
  return target.parent_path() / (name.substr(0, name.size() - ext->size()) + "part");
}

namespace {

struct Transfer {
  Path tmp;
  Path target;
  int fd = -1;
  bool target_appeared = false;  // another fetch finished while we waited for the lock
  long refused_status = 0;       // a status outside 200..299, seen before the body
  int write_errno = 0;
  std::uint64_t written = 0;
  hash::Sha256 sha;
  CURL* curl = nullptr;
  // Headers of the last response, and the hub's own size and digest, which
  // it sends on the redirect to the storage that serves large files.
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> linked_size;
  std::optional<std::string> linked_sha256;
  std::optional<std::string> etag_sha256;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> sha256_of_etag(std::string_view v) {
  v = text::trim(v);
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() != 64) return std::nullopt;
  for (char c : v)
    if (text::hex_digit_value(c) < 0) return std::nullopt;
  return text::ascii_lower(v);
}

std::optional<std::uint64_t> parse_size(std::string_view v) {
  v = text::trim(v);
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();
    t->etag_sha256.reset();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name = text::ascii_lower(line.substr(0, colon));
  const std::string_view value = text::trim(line.substr(colon + 1));
  if (name == "content-length") t->content_length = parse_size(value);
  if (name == "x-linked-size") t->linked_size = parse_size(value);
  if (name == "x-linked-etag") t->linked_sha256 = sha256_of_etag(value);
  if (name == "etag") t->etag_sha256 = sha256_of_etag(value);
  return size * n;
}

// Opens the temporary for this download, once the status says a body is
// coming. Holding a lock on it keeps a second fetch of the same file from
// writing into it at the same time; that fetch then finds the finished file.
bool open_tmp(Transfer& t) {
  t.fd = ::open(t.tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (t.fd < 0) {
    t.write_errno = errno;
    return false;
  }
  while (flock(t.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      t.write_errno = errno;
      return false;
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(t.target, ec))) {
    t.target_appeared = true;
    return false;
  }
  if (ftruncate(t.fd, 0) != 0) {
    t.write_errno = errno;
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->fd < 0) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = status;
      return 0;
    }
    if (!open_tmp(*t)) return 0;
  }
  std::size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  t->sha.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(data), len));
  t->written += len;
  return len;
}

Status check_relative(std::string_view file) {
  const Path p(file);
  if (file.empty() || p.is_absolute()) return fail(fmt::format("model file name {} is not a relative path", json::debug_quoted(file)));
  for (const auto& part : p)
    if (part == "..") return fail(fmt::format("model file name {} leaves the model directory", json::debug_quoted(file)));
  return {};
}

MlResult<Path> fetch(std::string_view model_id, std::string_view file, const Path& dir, const HubSettings& hub,
                     bool part_names) {
  if (auto ok = check_relative(file); !ok) return tl::unexpected(WorkerError::protocol(ok.error().message()));
  const Path target = dir / Path(file);
  if (!part_names) {
    if (auto r = fs::create_dirs(dir); !r) return tl::unexpected(io_error(r.error()));
  } else if (target.has_parent_path()) {
    if (auto r = fs::create_dirs(target.parent_path()); !r) return tl::unexpected(io_error(r.error()));
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return target;

  const std::string url = fmt::format("{}/{}/resolve/main/{}", hub.base_url, model_id, file);
  log::info(part_names ? kCacheTarget : kBgeTarget, fmt::format("downloading {}", file), {{"url", url}});

  Transfer t;
  t.tmp = part_names ? download_tmp_path(target) : fetch_tmp_path(target);
  t.target = target;
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* curl = curl_ready ? curl_easy_init() : nullptr;
  if (curl == nullptr) return tl::unexpected(WorkerError::protocol(fmt::format("hf download {}: cannot start the HTTP client", url)));
  t.curl = curl;
  const std::string agent = fmt::format("tamrow/{}", kProgramVersion);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, http::kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hub.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((hub.stall_timeout.count() + 999) / 1000)));
  if (hub.total_timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(hub.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (t.target_appeared) return target;
  if (t.refused_status != 0 || (rc == CURLE_OK && (status < 200 || status > 299)))
    return tl::unexpected(WorkerError::protocol(fmt::format("hf {} returned {}", url, http::status_text(status))));
  if (t.write_errno != 0) return tl::unexpected(io_error(t.write_errno));
  if (rc != CURLE_OK) {
    const std::string cause = curl_easy_strerror(rc);
    if (t.fd >= 0) return tl::unexpected(WorkerError::protocol(fmt::format("download chunk: {}", cause)));
    return tl::unexpected(WorkerError::protocol(fmt::format("hf download {}: {}", url, cause)));
  }
  if (t.fd < 0 && !open_tmp(t)) {  // an empty body
    if (t.target_appeared) return target;
    return tl::unexpected(io_error(t.write_errno));
  }
  // Only a complete, intact file becomes the model file.
  const auto expected_size = t.linked_size ? t.linked_size : t.content_length;
  if (expected_size && *expected_size != t.written)
    return tl::unexpected(WorkerError::protocol(
        fmt::format("hf {}: received {} bytes, expected {}", url, t.written, *expected_size)));
  const auto expected_sha = t.linked_sha256 ? t.linked_sha256 : t.etag_sha256;
  if (expected_sha) {
    const auto got = hash::to_hex(t.sha.finish());
    if (got != *expected_sha)
      return tl::unexpected(WorkerError::protocol(
          fmt::format("hf {}: SHA-256 {} differs from the published {}", url, got, *expected_sha)));
  }
  if (fsync(t.fd) != 0) return tl::unexpected(io_error(errno));
  if (std::rename(t.tmp.c_str(), target.c_str()) != 0) return tl::unexpected(io_error(errno));
  return target;
}

}  // namespace

MlResult<std::string> read_model_text(const Path& path) {
  auto text = fs::read_file(path);
  if (!text) return tl::unexpected(io_error(text.error()));
  return std::move(*text);
}

MlResult<Path> fetch_model_file(std::string_view model_id, std::string_view file, const Path& dir,
                                const HubSettings& hub) {
  return fetch(model_id, file, dir, hub, false);
}

MlResult<Path> download_model_files(std::string_view model_id, std::string_view file, const Path& dir,
                                    const HubSettings& hub) {
  return fetch(model_id, file, dir, hub, true);
}

}  // namespace tamrow::ml
