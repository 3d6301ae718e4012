#pragma once
// The collections registry, collections.toml under the library root: named
// sets of citation keys. Loaded, changed and saved whole by the commands
// that hold the library lock; readers may read it without.

#include "cite/error.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamrow::cite::config {

struct CollectionRegistry {
  // Names and members ordered by their bytes ("Z" before "a").
  std::map<std::string, std::set<std::string>> collections;
  friend bool operator==(const CollectionRegistry&, const CollectionRegistry&) = default;
};

// No file: an empty registry (nothing is written). A repeated member counts
// once; root keys other than `collections` are ignored.
CiteResult<CollectionRegistry> load_collections(const std::filesystem::path& library_root);

// The canonical text: "[collections]" then one line per collection in name
// order, members sorted.
CiteResult<std::string> render_collections(const CollectionRegistry& registry);

// Replaces <library_root>/collections.toml whole (through a temporary
// sibling, so a reader never sees half a file). A missing library root is
// Io; no directory is created.
CiteStatus save_collections(const CollectionRegistry& registry, const std::filesystem::path& library_root);

// The members of `name` in key order; empty for an unknown name (names are
// compared exactly).
std::vector<std::string> collection_members(const CollectionRegistry& registry, const std::string& name);

// Adds `key` to `name`, creating the collection; false when already there.
bool add_collection_member(CollectionRegistry& registry, const std::string& name, const std::string& key);

}  // namespace tamrow::cite::config
