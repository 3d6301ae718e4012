#include "ml/model_cache.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "paths/paths.hpp"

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
  long refused_status = 0;       // a final status outside 200..299
  int write_errno = 0;
  std::uint64_t written = 0;
  hash::Sha256 sha;
  // The final response's size and digest, and the hub's own, which it sends
  // on the redirect to the storage that serves large files.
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

// Opens the temporary for this download, once the status says a body is
// coming. Holding a lock on it keeps a second fetch of the same file from
// writing into it at the same time; that fetch then finds the finished file.
bool open_tmp(Transfer& t) {
  t.fd = ::open(t.tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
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

// Takes in one response's head; the final one opens the temporary when its
// status says the file is coming, and stops the transfer otherwise.
bool on_head(Transfer& t, const http::ResponseHead& head) {
  if (auto v = head.headers.get("X-Linked-Size")) t.linked_size = parse_size(*v);
  if (auto v = head.headers.get("X-Linked-Etag")) t.linked_sha256 = sha256_of_etag(*v);
  if (!head.final) return true;
  const auto length = head.headers.get("Content-Length");
  t.content_length = length ? parse_size(*length) : std::nullopt;
  const auto etag = head.headers.get("ETag");
  t.etag_sha256 = etag ? sha256_of_etag(*etag) : std::nullopt;
  if (head.status < 200 || head.status > 299) {
    t.refused_status = head.status;
    return false;
  }
  return t.fd >= 0 || open_tmp(t);
}

bool on_body(Transfer& t, std::string_view chunk) {
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t w = ::write(t.fd, chunk.data() + done, chunk.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.write_errno = errno;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  t.sha.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  t.written += chunk.size();
  return true;
}

Status check_relative(std::string_view file) {
  const Path p(file);
  if (file.empty() || p.is_absolute()) return fail(fmt::format("model file name {} is not a relative path", json::debug_quoted(file)));
  for (const auto& part : p)
    if (part == "..") return fail(fmt::format("model file name {} leaves the model directory", json::debug_quoted(file)));
  return {};
}

// The highest directory from `dir` up that does not exist yet; none when
// `dir` exists.
std::optional<Path> first_missing_dir(const Path& dir) {
  std::optional<Path> top;
  std::error_code ec;
  for (Path p = dir; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
    top = p;
    if (!p.has_relative_path()) break;
  }
  return top;
}

// Removes `deepest` and its parents up to `top` while each is empty; a
// directory another fetch has put a file in meanwhile stays, and so do all
// above it.
void remove_empty_dirs(const Path& deepest, const Path& top) {
  for (Path p = deepest; ::rmdir(p.c_str()) == 0 && p != top; p = p.parent_path()) {
  }
}

MlResult<Path> fetch_file(std::string_view model_id, std::string_view file, const Path& dir, const HubSettings& hub,
                          bool part_names) {
  if (auto ok = check_relative(file); !ok) return tl::unexpected(WorkerError::protocol(ok.error().message()));
  const Path target = dir / Path(file);
  if (!part_names) {
    if (auto r = fs::create_private_dirs(dir); !r) return tl::unexpected(io_error(r.error()));
  } else if (target.has_parent_path()) {
    if (auto r = fs::create_private_dirs(target.parent_path()); !r) return tl::unexpected(io_error(r.error()));
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return target;

  const std::string url = fmt::format("{}/{}/resolve/main/{}", hub.base_url, model_id, file);
  log::info(part_names ? kCacheTarget : kBgeTarget, fmt::format("downloading {}", file), {{"url", url}});

  Transfer t;
  t.tmp = part_names ? download_tmp_path(target) : fetch_tmp_path(target);
  t.target = target;
  http::Request req;
  req.url = url;
  req.user_agent = fmt::format("tamrow/{}", kProgramVersion);
  req.connect_timeout = hub.connect_timeout;
  req.stall_timeout = hub.stall_timeout;
  // Model files run to gigabytes: without a total limit the stall limit
  // alone ends a dead transfer.
  req.timeout = hub.total_timeout;
  http::BodySink sink;
  sink.on_head = [&t](const http::ResponseHead& head) { return on_head(t, head); };
  sink.on_body = [&t](std::string_view chunk) { return on_body(t, chunk); };
  http::Client client;
  auto reply = client.stream(req, sink);

  if (t.target_appeared) return target;
  if (t.refused_status != 0)
    return tl::unexpected(WorkerError::download(fmt::format("hf {} returned {}", url, http::status_text(t.refused_status))));
  if (t.write_errno != 0) return tl::unexpected(io_error(t.write_errno));
  if (!reply) {
    const std::string cause = reply.error().message();
    if (t.fd >= 0) return tl::unexpected(WorkerError::download(fmt::format("download chunk: {}", cause)));
    // Offline: say which model it was and how to do without the hub.
    return tl::unexpected(WorkerError::unreachable_hub(
        fmt::format("hf download {}: {}; {}", url, cause, missing_model_text(model_id, dir, file)),
        reply.error()));
  }
  if (t.fd < 0) {  // no final head reached the sink; not expected, but never a silent success
    return tl::unexpected(WorkerError::download(fmt::format("hf download {}: no response", url)));
  }
  // Only a complete, intact file becomes the model file.
  const auto expected_size = t.linked_size ? t.linked_size : t.content_length;
  if (expected_size && *expected_size != t.written)
    return tl::unexpected(WorkerError::download(
        fmt::format("hf {}: received {} bytes, expected {}", url, t.written, *expected_size)));
  const auto expected_sha = t.linked_sha256 ? t.linked_sha256 : t.etag_sha256;
  if (expected_sha) {
    const auto got = hash::to_hex(t.sha.finish());
    if (got != *expected_sha)
      return tl::unexpected(WorkerError::download(
          fmt::format("hf {}: SHA-256 {} differs from the published {}", url, got, *expected_sha)));
  }
  if (fsync(t.fd) != 0) return tl::unexpected(io_error(errno));
  if (std::rename(t.tmp.c_str(), target.c_str()) != 0) return tl::unexpected(io_error(errno));
  return target;
}

// A fetch that fails takes back the directories it made for the file
// while they are still empty: a model the hub never delivered leaves no
// folder that looks like a cached model.
MlResult<Path> fetch(std::string_view model_id, std::string_view file, const Path& dir, const HubSettings& hub,
                     bool part_names) {
  std::optional<Path> made_from;
  Path deepest = dir;
  if (check_relative(file)) {
    if (part_names) deepest = (dir / Path(file)).parent_path();
    made_from = first_missing_dir(deepest);
  }
  auto got = fetch_file(model_id, file, dir, hub, part_names);
  if (!got && made_from) remove_empty_dirs(deepest, *made_from);
  return got;
}

}  // namespace

MlResult<std::string> read_model_text(const Path& path) {
  auto text = fs::read_file(path);
  if (!text) return tl::unexpected(io_error(text.error()));
  return std::move(*text);
}

std::string missing_model_text(std::string_view model_id, const Path& dir, std::string_view file) {
  return fmt::format("model {} is not in the model cache at {}: fetch it where the hub is reachable, or put its files "
                     "({} among them) there by hand (TAMROW_MODEL_CACHE moves the cache)",
                     model_id, fs::display(dir), file);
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
