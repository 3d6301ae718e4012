#pragma once
// The formalization lock: per binding id, what a person approved (the
// statement digest and the Lean type digest among others). Kept beside the
// LaTeX sources at latex/.tamrow/formalization.lock.toml.
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::compose::formal {

struct LockEntry {
  std::string lean_decl;
  std::string lean_type_hash;
  std::string latex_statement_hash;
  std::vector<std::string> axioms;
  std::string approved_by;
  std::int64_t approved_at = 0;
  std::optional<std::string> signature;
  std::string trust_level;
  std::string glosser_version;
  std::optional<std::string> spec_name;
  std::vector<std::string> iff_axioms;
  friend bool operator==(const LockEntry&, const LockEntry&) = default;
};

struct Lock {
  // Ordered byte-wise by binding id.
  std::map<std::string, LockEntry> bindings;
  friend bool operator==(const Lock&, const Lock&) = default;
};

// The lock's place under a workspace (or a results project root).
std::filesystem::path formalization_lock_path(const std::filesystem::path& root);

// A path whose metadata cannot be read gives an empty lock; an unreadable
// file or bad TOML is an error (the reader's report).
Res<Lock> load_formalization_lock(const std::filesystem::path& path);

// The lock's document text: one [bindings.<id>] section per entry, ids in
// byte order, keys in declaration order, absent optional keys left out.
std::string format_formalization_lock(const Lock& lock);

// Creates the parent directories and replaces the file through the atomic
// writer, so a failed write leaves the previous lock whole.
Status save_formalization_lock(const std::filesystem::path& path, const Lock& lock);

}  // namespace tamrow::compose::formal
