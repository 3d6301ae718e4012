#pragma once
// The compose command's Lean layer: the declarations of every ingested Lean
// project whose names contain the query text.
//
// The Lean root holds one directory per project; the directory's name is the
// project key and `<root>/<key>/store.oxi` its store. Project keys come only
// from the root's directory entries, never from a caller's text, so nothing
// a query or an evidence reference says can name another path.

#include "base/result.hpp"
#include "compose/lean/hit.hpp"
#include "compose/lean/store.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::lean {

// How the layer reaches the stores. Only InProcess is implemented.
enum class TessaranTransport { InProcess, Subprocess };

// The layer's configuration; the compose command sets root `<data root>/lean`
// and InProcess.
struct LeanLayer {
  std::filesystem::path root;
  TessaranTransport transport = TessaranTransport::InProcess;
  LeanStoreSettings settings{};
};

// The layer's failures, which the composer maps onto its layer status:
// Unavailable (nothing to search; not a fault), QueryFailed and Other.
struct LeanLayerError {
  enum class Kind { Unavailable, QueryFailed, Other };
  Kind kind = Kind::Other;
  std::string reason;
  // "layer unavailable: {}", "layer query failed: {}", or the reason itself.
  std::string message() const;
};

using LeanLayerResult = Result<std::vector<LeanHit>, LeanLayerError>;

// Checks the transport and the root, then runs search_lean_stores on its own
// thread. Dropping the future does not wait: the search runs to its end and
// its answer is discarded.
std::future<LeanLayerResult> query_lean_layer(const LeanLayer& layer, std::string_view query,
                                              std::uint64_t limit);

// The blocking search over every project under `root`, stores opened one at
// a time, at most `limit` hits, earlier-listed projects first.
LeanLayerResult search_lean_stores(std::filesystem::path root, std::string query,
                                   std::uint64_t limit, LeanStoreSettings settings = {});

struct LeanProject {
  std::string key;
  std::filesystem::path dir;  // root joined with the key
};

// The projects under `root` in the order the directory lists them: entries
// that are directories (links followed) with valid UTF-8 names. Fails with
// the layer's "read lean root: …" and "dir entry: …" errors.
Result<std::vector<LeanProject>, LeanLayerError> list_lean_projects(const std::filesystem::path& root);

// The store of the project called `project_key`, found among the root's
// entries: nothing when there is no such project (or no Lean root) or the
// project has no store.
Result<std::optional<std::filesystem::path>, LeanLayerError> locate_lean_store(
    const std::filesystem::path& root, std::string_view project_key);

}  // namespace tamrow::compose::lean
