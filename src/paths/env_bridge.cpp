/*
 * Reads both names of each pair in the suffix table and writes the winning value over the other
 * name, so the two agree for whoever reads them later. The legacy warning waits until the loop has
 * ended, so one line covers however many old names supplied a value.
 */
#include "paths/env_bridge.hpp"

#include "base/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace tamrow::paths {

namespace {

std::atomic<bool> g_warned{false};

std::optional<std::string> env_utf8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

void set_or_die(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) == 0) return;
  // Saved first, since fprintf may change errno.
  const int err = errno;
  // Nothing can run correctly with half a bridged environment, and logging
  // does not exist yet: say which variable, never its value, and stop.
  std::fprintf(stderr, "tamrow: fatal: cannot set environment variable %s: %s\n", name.c_str(),
               std::strerror(err));
  std::fflush(stderr);
  // _Exit runs no exit handlers and need not flush stdio, hence the flush before it.
  std::_Exit(70);
}

}  // namespace

void bridge_legacy_env_vars() {
  bool used_legacy = false;
  for (std::string_view suffix : kBridgedEnvSuffixes) {
    const std::string primary = "TAMROW_" + std::string(suffix);
    const std::string legacy = "VORLANE_" + std::string(suffix);
    const auto p = env_utf8(primary);
    const auto l = env_utf8(legacy);
    if (p && !p->empty()) {
      set_or_die(legacy, *p);
    } else if (l && !l->empty()) {
      set_or_die(primary, *l);
      used_legacy = true;
    }
  }
  if (used_legacy && !g_warned.exchange(true)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kLegacyEnvWarning.size()), kLegacyEnvWarning.data());
  }
}

}  // namespace tamrow::paths
