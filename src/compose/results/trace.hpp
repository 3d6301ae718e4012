#pragma once
// A theorem's trace through the workspace graph: the theorems it uses
// (proof_uses, walked on) and the works it cites (cites, leaves), each with
// its computed status and, for citations, the library entry's title.
#include "base/result.hpp"
#include "compose/results/status.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::compose::results {

struct TraceNode {
  std::string id;    // theorem label or citation key
  std::string kind;  // "theorem" or "citation"
  std::optional<std::string> status;
  std::optional<std::string> title;
};

struct TraceEdge {
  std::string from;
  std::string kind;  // "cites" or "proof_uses"
  std::string to;
};

struct Trace {
  std::vector<TraceNode> nodes;  // in ascending order of their graph node ids
  std::vector<TraceEdge> edges;  // in walk order
};

// Walks from theorem `id` of the project at `root`. The library is optional:
// without it (or for an entry that does not load) titles stay absent.
Res<Trace> trace_theorem(const std::filesystem::path& root, const std::optional<std::filesystem::path>& library,
                         const std::string& id, const LeanPolicy& lean);

}  // namespace tamrow::compose::results
