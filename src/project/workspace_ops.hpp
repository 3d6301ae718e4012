#pragma once
// The project workspace's own operations: creating it, persisting what the
// manuscript declares (citations, claims and their provenance), and the
// read-only coverage report and claim trace over its graph.
#include "base/result.hpp"
#include "base/time.hpp"
#include "compose/results/status.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::project {

// Who a command's graph writes are attributed to: a fresh identifier per run.
struct CommandAgent {
  std::string id;  // ULID text
  std::string label;
};
CommandAgent new_command_agent(std::string label, const time::Clock& clock = time::system_clock());

// The message every workspace command gives when the project has none.
inline constexpr const char* kNoWorkspaceContext =
    "no Tamrow workspace at this path (run `tamrow init <name>` first)";
// The step `materialize` names when the manuscript cannot be read.
inline constexpr const char* kLatexProjectContext = "scanning latex project";

struct InitOutcome {
  std::string workspace_id;
};

// Creates .tamrow/ under `root` with its graph file, workspace.json, the
// workspace's root node and objects/. A workspace that already has its
// workspace.json is refused: a new identity would hide everything its graph
// holds from every later command.
Res<InitOutcome> init_workspace(const std::filesystem::path& root, const std::string& name,
                                const time::Clock& clock = time::system_clock());

struct MaterializeCounts {
  std::uint64_t citations = 0;
  std::uint64_t claims = 0;
  std::uint64_t cites = 0;
  std::uint64_t provenance = 0;
  // The sources passed over as not regular files, each named with what it is.
  std::vector<std::string> not_read;
};

// Writes citation and claim nodes, cites edges and provenance hyperedges
// for the manuscript under `root`. Nodes are found by key and claim id and
// edges by their kind, source, targets and attribution, so an unchanged
// manuscript adds nothing on a second run. `warn` receives each cited key
// the bibliography lacks.
Res<MaterializeCounts> materialize(const std::filesystem::path& root,
                                   const std::function<void(const std::string& key)>& warn);

struct UncoveredClaim {
  std::string claim_id;
  std::string prose;
};
struct FrontierTheorem {
  std::string id;
  std::string status;
};
struct CoverageReport {
  std::string workspace_name;
  std::uint64_t covered = 0;
  std::uint64_t total = 0;
  double percentage = 0;
  std::uint64_t citations = 0;
  std::uint64_t theorems = 0;
  std::uint64_t numerical_scripts = 0;
  std::vector<UncoveredClaim> uncovered;
  std::uint64_t theorems_proven = 0;
  std::uint64_t theorems_total = 0;
  std::vector<FrontierTheorem> unproven_frontier;
};

Res<CoverageReport> coverage(const std::filesystem::path& root, const compose::results::LeanPolicy& lean);

// One attestation hyperedge around a claim's edge target.
struct AttestationLine {
  std::string variant;  // "provenance", "lineage", "runtime_attestation"
  std::optional<std::string> verifier;
  std::optional<std::string> status;
};
struct ClaimBranch {
  std::string kind;    // local edge kind
  std::string target;  // node id
  std::vector<AttestationLine> attestations;
};
struct ClaimTrace {
  std::string claim_id;
  std::string text;
  std::vector<ClaimBranch> branches;
};

Res<ClaimTrace> trace_claim(const std::filesystem::path& root, const std::string& claim_id);

}  // namespace tamrow::project
