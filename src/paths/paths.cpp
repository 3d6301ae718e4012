/*
 * Answers where data lives by combining environment values, the home directory and what exists on
 * disk at the moment of the call. The getters for paths below the data root go through
 * resolve_data_root and pass its error on, so merely asking for a path may rename the legacy
 * directory. A project's workspace is chosen separately, without consulting the root.
 * hold_data_dir first tests whether a folder belongs to the root, and that decides how it is
 * prepared.
 */
#include "paths/paths.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tamrow::paths {

namespace {

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<Path> home_from_user_db() {
  // sysconf may give -1 when there is no fixed limit, so the buffer then starts at 1024 bytes. Ten
  // doublings bring that to 1048576, which is still tried; ERANGE at that size ends the search
  // with no home.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    // pw_dir points into buf, so the text is copied into a Path before the buffer goes.
    return Path(found->pw_dir);
  }
}

Res<Path> under_root(std::string_view rel) {
  auto root = resolve_data_root();
  if (!root) return root;
  return *root / rel;
}

// A relative setting names a place under the current directory: it is made
// absolute once, so every message shows where the files really are.
Path resolved(std::string_view value) {
  std::error_code ec;
  Path p = std::filesystem::absolute(Path(value), ec);
  // Normalising works on the text alone: "../x" seen from /w/a becomes /w/x, and no link is
  // followed.
  return ec ? Path(value) : p.lexically_normal();
}

Res<Path> with_override(const char* primary, const char* legacy, std::string_view rel) {
  auto override_value = env_var_with_legacy(primary, legacy);
  // The root is resolved even when the override is set, so a machine without
  // a home directory fails the same way whatever the override says.
  auto root = resolve_data_root();
  if (!root) return root;
  if (override_value && !override_value->empty()) return resolved(*override_value);
  return *root / rel;
}

}  // namespace

std::optional<Path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return Path(h);
  return home_from_user_db();
}

bool env_flag_enabled(const std::optional<std::string>& value) {
  if (!value || !text::is_valid_utf8(*value)) return false;
  // Unicode white space, as the trim of the kit judges it.
  const std::string v = text::ascii_lower(text::trim(*value));
  // " No " is trimmed and lowered to "no" and is off; "off" is not in the list and so counts as
  // on.
  return !(v.empty() || v == "0" || v == "no" || v == "false");
}

std::optional<std::string> env_var_with_legacy(const char* primary, const char* legacy) {
  if (auto v = env_utf8(primary); v && !v->empty()) return v;
  return env_utf8(legacy);
}

Res<Path> resolve_data_root() {
  auto override_value = env_var_with_legacy("TAMROW_ROOT", "VORLANE_ROOT");
  auto home = home_dir();
  if (override_value && !override_value->empty()) return resolved(*override_value);
  if (!home) return fail(std::string(kNoDataRootMessage));

  const Path current = *home / ".tamrow";
  const Path legacy = *home / ".vorlane";
  // The current directory wins even when both exist. When neither does, its name is returned
  // without creating it.
  if (fs::path_exists(current)) return current;
  if (!fs::path_exists(legacy)) return current;
  if (::rename(legacy.c_str(), current.c_str()) == 0) return current;
  const int err = errno;
  std::fprintf(stderr, "tamrow: could not migrate %s to %s: %s; using legacy dir in place\n",
               legacy.c_str(), current.c_str(), std::strerror(err));
  return legacy;
}

Res<Path> resolve_config_path() { return with_override("TAMROW_CONFIG", "VORLANE_CONFIG", "config.toml"); }
Res<Path> resolve_library_root() { return with_override("TAMROW_LIBRARY", "VORLANE_LIBRARY", "library"); }
Res<Path> secrets_file_path() { return under_root("secrets.toml"); }
Res<Path> credentials_file_path() { return under_root("credentials.json"); }
Res<Path> daemon_port_path() { return under_root("daemon.port"); }
Res<Path> daemon_token_path() { return under_root("daemon.token"); }
Res<Path> daemon_pid_path() { return under_root("daemon.pid"); }
Res<Path> rag_dir() { return under_root("rag"); }
Res<Path> citation_graph_path() { return under_root("graph.sqlite"); }
Res<Path> pdf_ml_hf_cache_dir() { return under_root("pdf-ml/hf-cache"); }
Res<Path> pdf_ml_ready_marker_path() { return under_root("pdf-ml/.ready"); }
Res<Path> managed_bin_dir() { return under_root("bin"); }

std::optional<Path> legacy_data_root() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".vorlane";
}

namespace {

bool same_directory(const Path& a, const Path& b) {
  struct stat sa {}, sb {};
  // Device and inode together identify a directory, whatever link or spelling led to it. If either
  // stat fails, the paths themselves are compared, with links resolved in the part that exists.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const Path wa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
  const Path wb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
  return !ea && !eb && wa.lexically_normal() == wb.lexically_normal();
}

}  // namespace

bool is_data_root(const Path& dir) {
  if (auto root = resolve_data_root(); root && same_directory(dir, *root)) return true;
  // The existence test matters after a take-over: without it, a legacy path that is gone would
  // still equal itself in the comparison by path.
  if (auto legacy = legacy_data_root(); legacy && fs::path_exists(*legacy) && same_directory(dir, *legacy)) return true;
  return false;
}

namespace {

// `p` absolute and without "." or ".." or a trailing separator.
Path tidy(const Path& p, bool resolve_links) {
  std::error_code ec;
  Path out = resolve_links ? std::filesystem::weakly_canonical(p, ec) : std::filesystem::absolute(p, ec);
  if (ec) return {};
  out = out.lexically_normal();
  // "/a/b/" ends in an empty file name, and its parent is "/a/b". The bare "/" has no relative
  // part and stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool lies_within(const Path& dir, const Path& top) {
  // tidy returns an empty path when it fails, and that must not count as a match.
  if (dir.empty() || top.empty()) return false;
  const Path rel = dir.lexically_relative(top);
  // Below /r, /r/a gives "a" and /r itself gives ".", so both are within; /rx gives "../rx" and is
  // not, although the text starts alike.
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Status hold_data_dir(const Path& dir, DataUse use) {
  const auto missing = use == DataUse::Write ? fs::MissingDirs::Create : fs::MissingDirs::Leave;
  if (auto root = resolve_data_root()) {
    // Each pass tidies both paths in the same way, so like is compared with like. The pass that
    // follows links is needed only when the spelling alone does not put the folder inside the
    // root.
    for (bool resolve_links : {false, true}) {
      const Path top = tidy(*root, resolve_links);
      const Path path = tidy(dir, resolve_links);
      if (lies_within(path, top)) return fs::hold_private_tree(top, path, missing);
    }
  }
  if (use == DataUse::Write) return fs::create_private_dirs(dir);
  return {};
}

void migrate_legacy_project_files(const Path& project) {
  const std::pair<const char*, const char*> pairs[] = {{".vorlane", ".tamrow"},
                                                       {".vorlane.toml", ".tamrow.toml"}};
  for (const auto& [legacy_name, current_name] : pairs) {
    const Path legacy = project / legacy_name;
    const Path current = project / current_name;
    // rename would replace an existing .tamrow.toml, so the current name must be absent first.
    if (!fs::path_exists(current) && fs::path_exists(legacy)) {
      // A failure leaves the legacy name in place; the readers then fall
      // back to it where they can.
      (void)::rename(legacy.c_str(), current.c_str());
    }
  }
}

Path resolve_workspace_dir(const Path& project) {
  migrate_legacy_project_files(project);
  const Path current = project / ".tamrow";
  const Path legacy = project / ".vorlane";
  // Both directories can remain, because the take-over is skipped when .tamrow/ exists. An empty
  // .tamrow/ beside a .vorlane/ with workspace.json therefore yields .vorlane/.
  if (fs::path_exists(current / "workspace.json")) return current;
  if (fs::path_exists(legacy / "workspace.json")) return legacy;
  if (fs::path_exists(current)) return current;
  if (fs::path_exists(legacy)) return legacy;
  return current;
}

}  // namespace tamrow::paths
