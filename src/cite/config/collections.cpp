/*
 * Keeps named sets of keys in a TOML file that is read and written whole. load_collections parses
 * the file into a registry, callers query or change that value in memory, and nothing reaches the
 * disk until save_collections renders it and replaces the file. Only the `collections` table makes
 * the round trip, so a save drops other root keys and hand-written comments.
 */
#include "cite/config/collections.hpp"

#include "base/files.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/config/file_text.hpp"

namespace tamrow::cite::config {

namespace {

constexpr const char* kFileName = "collections.toml";

toml::Read<CollectionRegistry> read_registry(const toml::Value& root) {
  CollectionRegistry reg;
  const toml::Value* cols = root.as_table().find("collections");
  if (cols == nullptr) return reg;
  auto members = toml::read_map(*cols, toml::seq_of(toml::read_string));
  // Adds the table name to the error's path, so the message can say where the bad value sits.
  if (!members) return tl::unexpected(std::move(members.error()).in_key("collections"));
  // Indexing creates the entry even for an empty list, so an empty collection survives. The set
  // sorts and merges: ["b", "a", "b"] becomes a, b.
  for (auto& [name, keys] : *members) reg.collections[name].insert(keys.begin(), keys.end());
  return reg;
}

}  // namespace

CiteResult<CollectionRegistry> load_collections(const std::filesystem::path& library_root) {
  const auto path = library_root / kFileName;
  // A library without the file is a normal state, so it is told apart here from a file that exists
  // but cannot be read, which is an error.
  if (!fs::path_exists(path)) return CollectionRegistry{};
  auto text = detail::read_utf8(path);
  if (!text) return cite_fail(std::move(text.error()));
  auto reg = toml::read_document(*text, read_registry);
  if (!reg) return cite_fail(CiteError::toml_parse(path, reg.error().render()));
  return std::move(*reg);
}

CiteResult<std::string> render_collections(const CollectionRegistry& registry) {
  toml::Table cols;
  for (const auto& [name, keys] : registry.collections) {
    toml::Array arr;
    for (const auto& k : keys) arr.emplace_back(k);
    cols.set(name, std::move(arr));
  }
  toml::Table root;
  root.set("collections", std::move(cols));
  return toml::to_toml(root);
}

CiteStatus save_collections(const CollectionRegistry& registry, const std::filesystem::path& library_root) {
  // Rendering comes first, so if it fails the existing file is left untouched.
  auto text = render_collections(registry);
  if (!text) return cite_fail(std::move(text.error()));
  if (auto written = fs::write_file_atomic(library_root / kFileName, *text); !written)
    return cite_fail(CiteError::io(written.error()));
  return {};
}

std::vector<std::string> collection_members(const CollectionRegistry& registry, const std::string& name) {
  auto it = registry.collections.find(name);
  if (it == registry.collections.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool add_collection_member(CollectionRegistry& registry, const std::string& name, const std::string& key) {
  // Changes only the registry in memory; the caller has to save it.
  return registry.collections[name].insert(key).second;
}

}  // namespace tamrow::cite::config
