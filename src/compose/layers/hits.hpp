#pragma once
// The hit records of the semantic and code layers, as an evidence pack
// carries them. Field names are the JSON keys of the pack.

#include <cstdint>
#include <optional>
#include <string>

namespace tamrow::compose {

struct SemanticLayerHit {
  std::string node_id;
  std::string kind;
  std::string text;
  float score = 0.0f;
  // The library citation key: set only for units of the library corpus.
  std::optional<std::string> source_cite_key;
  friend bool operator==(const SemanticLayerHit&, const SemanticLayerHit&) = default;
};

struct CodeHit {
  std::string crate_name;
  std::string canonical_path;
  std::string kind;
  std::string file;  // raw bytes of the path; not necessarily UTF-8
  std::uint32_t line = 0;
  std::string signature;
  std::optional<std::string> doc;
  friend bool operator==(const CodeHit&, const CodeHit&) = default;
};

}  // namespace tamrow::compose
