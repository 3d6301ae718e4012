/*
 * Gives the machine a name that lasts: an id stored under the data root is reused, else a new UUID
 * is written there and returned. When the root is unknown or the file cannot be written, a name
 * built from the host's environment stands in, so the caller gets a string in each case.
 */
#include "daemon/lib/machine_id.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <cstdlib>

namespace tamrow::daemon {

namespace {
constexpr const char* kTarget = "tamrow_daemon";
}  // namespace

// A variable that is set but empty comes back as an empty string, not as none.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ephemeral_machine_id(const EnvLookup& env) {
  // The first name that is set and valid UTF-8 wins; an invalid value passes the turn to the next.
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env(name); v && text::is_valid_utf8(*v)) return "ephemeral-" + *v;
  }
  return "ephemeral-unknown";
}

std::string load_or_create_machine_id(const Res<std::filesystem::path>& data_root, const EnvLookup& env) {
  if (!data_root) {
    log::warn(kTarget, "home directory unknown; using ephemeral machine-id");
    return ephemeral_machine_id(env);
  }
  const auto file = *data_root / "machine-id";
  if (auto text = fs::read_file(file); text && text::is_valid_utf8(*text)) {
    // Trimming drops the newline written below. A blank file falls through and is replaced with a
    // new id.
    const std::string_view id = text::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  const std::string id = ids::Uuid::generate_v4().to_string();
  if (auto made = fs::create_dirs(*data_root); !made) {
    log::warn(kTarget, "could not create ~/.tamrow for machine-id; using ephemeral id",
              {{"error", made.error().message()}});
    return ephemeral_machine_id(env);
  }
  // Written whole through a temporary: a crash mid-write never leaves a
  // torn id that a later call would take for the machine's name.
  if (auto wrote = fs::write_file_atomic(file, id + "\n"); !wrote) {
    log::warn(kTarget, "could not write machine-id file; using ephemeral id", {{"error", wrote.error().message()}});
    return ephemeral_machine_id(env);
  }
  return id;
}

std::string load_or_create_machine_id() { return load_or_create_machine_id(paths::resolve_data_root()); }

}  // namespace tamrow::daemon
