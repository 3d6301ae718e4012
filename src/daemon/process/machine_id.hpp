#pragma once
// The machine id: a random UUID made once and kept in
// "<data root>/machine-id", so that it survives restarts and updates. When
// it cannot be kept, an ephemeral id named after the host stands in, with a
// warning on every call while the cause lasts.

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamrow::daemon {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// `env`'s value of `name`, a value that is not UTF-8 read as unset.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name);
// The same on the process environment.
std::optional<std::string> process_utf8_env(const char* name);

// "ephemeral-" and COMPUTERNAME, else HOSTNAME (an empty value counts),
// else "unknown".
std::string ephemeral_machine_id(const EnvLookup& env = process_env);

// The stored id (the file's text without surrounding white space), or a
// new one stored for next time. Never fails: every failure ends in the
// ephemeral id.
std::string load_or_create_machine_id(const Res<std::filesystem::path>& data_root,
                                      const EnvLookup& env = process_env);
// The same on the resolved data root.
std::string load_or_create_machine_id();

}  // namespace tamrow::daemon
