/*
 * Checks the small text values of a record (identifiers, dotted kinds, versions) and computes its
 * content hash. The parsers hand a bad text back as a HypergraphError. For a hash, the record's
 * content is first built as a JSON document, then written as canonical text and run through
 * BLAKE3, so changing a field name or the shape of a document changes the hash of records built
 * with it.
 */
#include "hypergraph-core/records.hpp"

#include "base/hash.hpp"
#include "hypergraph-core/canonical.hpp"

#include <charconv>
#include <limits>

namespace tamrow::hypergraph {

HgResult<Ulid> parse_ulid(std::string_view text) {
  auto ulid = Ulid::parse(text);
  if (!ulid) return hg_fail(HypergraphError::invalid_ulid(ulid.error()));
  return *ulid;
}

// The npos test comes first because size() - 1 would wrap around on an empty text. "a.b" passes,
// ".b" and "a." fail, and "a.b." passes since its first dot is inside.
bool is_valid_schema_kind(std::string_view text) {
  const auto dot = text.find('.');
  return dot != std::string_view::npos && dot != 0 && dot != text.size() - 1;
}

// The result is a view into `kind` and must not outlive it. Later dots stay in: "a.b.c" gives
// "b.c".
std::string_view split_kind_namespace(std::string_view kind) {
  const auto dot = kind.find('.');
  return dot == std::string_view::npos ? std::string_view() : kind.substr(dot + 1);
}

HgResult<SchemaKind> SchemaKind::make(std::string text) {
  if (!is_valid_schema_kind(text)) return hg_fail(HypergraphError::malformed_schema_kind(std::move(text)));
  return SchemaKind(std::move(text));
}

std::string SchemaVersion::to_string() const { return std::to_string(major) + "." + std::to_string(minor); }

nlohmann::json SchemaVersion::to_json() const { return {{"major", major}, {"minor", minor}}; }

namespace {

// One leading '+' is dropped, so "+007" gives 7, while "+" alone and "" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow first: "4294967296" is refused
    // at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

HgResult<SchemaVersion> parse_schema_version(std::string_view text) {
  const auto dot = text.find('.');
  auto bad = [&] { return hg_fail(HypergraphError::storage("invalid schema_version: " + std::string(text))); };
  if (dot == std::string_view::npos) return bad();
  auto major = parse_u32(text.substr(0, dot));
  // Everything after the first dot is the minor part, so "1.2.3" fails on the second dot.
  auto minor = parse_u32(text.substr(dot + 1));
  if (!major || !minor) return bad();
  return SchemaVersion{*major, *minor};
}

nlohmann::json node_content_document(const SchemaKind& kind, const SchemaVersion& version,
                                     const nlohmann::json& attrs, const I18nMap& i18n) {
  nlohmann::json doc = {{"kind", kind.text()}, {"schema_version", version.to_json()}, {"attrs", attrs}};
  if (!i18n.empty()) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, value] : i18n) map[key] = value;
    doc["i18n"] = std::move(map);
  }
  return doc;
}

nlohmann::json edge_content_document(const SchemaKind& kind, const SchemaVersion& version,
                                     const NodeId& source, const std::vector<NodeId>& targets,
                                     const nlohmann::json& attrs) {
  // Targets keep their order and repeats, so the same targets in another order are different
  // content.
  nlohmann::json target_texts = nlohmann::json::array();
  for (const auto& target : targets) target_texts.push_back(target.to_string());
  return {{"kind", kind.text()},
          {"schema_version", version.to_json()},
          {"source", source.to_string()},
          {"targets", std::move(target_texts)},
          {"attrs", attrs}};
}

std::string node_content_hash(const SchemaKind& kind, const SchemaVersion& version,
                              const nlohmann::json& attrs, const I18nMap& i18n) {
  return hash::blake3_hex(canonical_json(node_content_document(kind, version, attrs, i18n)));
}

std::string edge_content_hash(const SchemaKind& kind, const SchemaVersion& version,
                              const NodeId& source, const std::vector<NodeId>& targets,
                              const nlohmann::json& attrs) {
  return hash::blake3_hex(canonical_json(edge_content_document(kind, version, source, targets, attrs)));
}

}  // namespace tamrow::hypergraph
