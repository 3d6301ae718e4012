#pragma once
// The components manifest that ships beside the programs (manifest.json,
// the same shape as the updater's release manifest latest.json) and the
// locator that finds the worker components: an explicit override, the
// manifest, the program's directory, the search path, a source tree.
// Also the small checks the update path shares: digest comparison, hex,
// base-URL joining and Ed25519 signature verification.

#include "base/json.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::paths {

enum class ComponentKind { Binary, PythonCrate };     // "binary", "python_crate"
enum class ComponentSubsystem { Ocr, Ml, Pdf };       // "ocr", "ml", "pdf"

struct TargetArtifact {
  std::string tarball;  // relative to the release base URL
  std::string sig;      // detached Ed25519 signature, relative to the base URL
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const TargetArtifact&, const TargetArtifact&) = default;
};

struct ComponentEntry {
  std::string name;
  // Relative to the manifest's directory (absolute used unchanged); for a
  // Python package, a file inside the package directory.
  std::string path;
  std::string sha256;
  ComponentKind kind = ComponentKind::Binary;
  ComponentSubsystem subsystem = ComponentSubsystem::Ocr;
  friend bool operator==(const ComponentEntry&, const ComponentEntry&) = default;
};

struct Manifest {
  std::string version;
  std::string git_sha;
  std::map<std::string, TargetArtifact> targets;  // a repeated key keeps its last value
  std::vector<ComponentEntry> components;         // absent: empty
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The worker tree a python_crate component's path lies in: its first
// component, "/" for an absolute path, "." or ".." when it starts with one;
// none when the path is empty or its first name is not UTF-8. The updater
// refuses "/", "." and ".." on top of this, since it writes each tree under
// its install directory.
std::optional<std::string> worker_tree_of_path(std::string_view path);

// Reads a manifest document (unknown keys skipped, duplicate fields and
// unknown kinds refused, nothing but whitespace after it).
json::JResult<Manifest> parse_manifest(std::string_view text);

// <parent of exe>/manifest.json when it can be read and parsed; an absent
// and a broken manifest look the same.
std::optional<Manifest> load_component_manifest(const std::optional<std::filesystem::path>& exe);

struct ComponentLocator {
  std::optional<std::filesystem::path> exe;
  std::optional<Manifest> manifest;
  // PATH's directories in order, then <HOME>/.local/bin.
  std::vector<std::filesystem::path> search_dirs;
};

// Builds the locator for the program at `exe` (none when its path cannot
// be had). Empty PATH pieces are skipped: read as the current directory
// they would let whatever directory a command runs in supply a worker.
ComponentLocator new_component_locator(const std::optional<std::filesystem::path>& exe);

// The path of a component. Overrides (non-empty) are used unchanged. A
// manifest entry for `subsystem` is handed out only when its file matches
// the manifest's SHA-256 (an entry without a digest is taken as listed);
// one that does not is passed over and the search goes on. Then the
// program's directory, the search directories, a source tree above the
// program ("Cargo.toml" beside "crates/<name>"), and finally the program's
// directory (or the bare name) whether the file exists or not. Never fails.
std::filesystem::path locate_component(const ComponentLocator& locator,
                                       const std::optional<std::string>& override_value,
                                       const std::optional<std::string>& legacy_override,
                                       ComponentSubsystem subsystem, std::string_view name);

struct ComponentCheckError {
  enum class Kind { Missing, Mismatch };
  Kind kind = Kind::Missing;
  std::string name;
  std::filesystem::path path;
  std::string expected;  // Mismatch: the manifest's text as written
  std::string actual;    // Mismatch: 64 lower-case hex digits
  // "component `{}` missing at {}" / "component `{}` at {} has sha256 {}, manifest expects {}"
  std::string message() const;
};

// Reads <manifest_dir>/<entry.path> whole and compares its digest.
Result<void, ComponentCheckError> check_component_file(const ComponentEntry& entry,
                                                       const std::filesystem::path& manifest_dir);

// SHA-256 of `bytes` against a hex text, ignoring surrounding white space
// and letter case.
bool sha256_hex_matches(std::span<const std::uint8_t> bytes, std::string_view expected_hex);
inline bool sha256_hex_matches(std::string_view bytes, std::string_view expected_hex) {
  return sha256_hex_matches(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      expected_hex);
}

std::string hex_encode_digest(const std::array<std::uint8_t, 32>& digest);

// Trailing slashes of `base` removed, then "{base}/{path}".
std::string join_base_url(std::string_view base, std::string_view path);

// RFC 8032 Ed25519; false for any failure, malformed input included.
bool verify_ed25519_signature(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> public_key);

}  // namespace tamrow::paths
