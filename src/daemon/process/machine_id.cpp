#include "daemon/process/machine_id.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <cstdlib>

namespace tamrow::daemon {

namespace {
constexpr const char* kMachineIdTarget = "tamrow_daemon";
}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> process_utf8_env(const char* name) { return utf8_env(process_env, name); }

std::string ephemeral_machine_id(const EnvLookup& env) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env(name); v && text::is_valid_utf8(*v)) return "ephemeral-" + *v;
  }
  return "ephemeral-unknown";
}

std::string load_or_create_machine_id(const Res<std::filesystem::path>& data_root, const EnvLookup& env) {
  if (!data_root) {
    log::warn(kMachineIdTarget, "home directory unknown; using ephemeral machine-id");
    return ephemeral_machine_id(env);
  }
  const auto file = *data_root / "machine-id";
  auto stored = [&file]() -> std::optional<std::string> {
    auto text = fs::read_file(file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view id = text::trim(*text);
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
  };
  if (auto id = stored()) return *id;
  if (auto made = fs::create_private_dirs(*data_root); !made) {
    log::warn(kMachineIdTarget, "could not create ~/.tamrow for machine-id; using ephemeral id",
              {{"error", made.error().message()}});
    return ephemeral_machine_id(env);
  }
  // Several first calls at once (the heartbeat and the start-up report of
  // one daemon, or two programs) must agree on one id: it is made under a
  // lock, after a second look. Without the lock (a directory that takes no
  // new file) the write below fails and says so.
  auto lock = fs::lock_exclusive_transient(*data_root / ".machine-id.lock");
  if (lock) {
    if (auto id = stored()) return *id;
  }
  const std::string id = ids::Uuid::generate_v4().to_string();
  // Written whole through a temporary: a crash mid-write never leaves a
  // torn id that a later call would take for the machine's name.
  if (auto wrote = fs::write_file_atomic(file, id + "\n"); !wrote) {
    log::warn(kMachineIdTarget, "could not write machine-id file; using ephemeral id", {{"error", wrote.error().message()}});
    return ephemeral_machine_id(env);
  }
  return id;
}

std::string load_or_create_machine_id() { return load_or_create_machine_id(paths::resolve_data_root()); }

}  // namespace tamrow::daemon
