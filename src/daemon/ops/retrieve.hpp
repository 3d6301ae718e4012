#pragma once
// Workspace retrieval: one query answered from the workspace's own units
// and from the citation library, optionally reranked, the library passages
// recorded as evidence nodes of the workspace graph, the best hits scored
// for entailment. The REST route and the MCP tool both call it.

#include "base/json_read.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"
#include "ml/model.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::daemon {

inline constexpr std::size_t kRetrieveDefaultTopK = 10;
inline constexpr std::size_t kRetrieveDefaultRerankDepth = 50;
inline constexpr std::size_t kRetrieveMaxRerankDepth = 500;
inline constexpr std::size_t kRetrieveDefaultNliTopN = 3;
inline constexpr std::string_view kLibraryChunkKind = "tamrow.evidence.library_chunk";

struct RetrieveRequest {
  std::string query;
  std::size_t top_k = kRetrieveDefaultTopK;
  std::optional<float> lex_weight;
  std::optional<float> dense_weight;
  std::optional<std::size_t> nli_top_n;
  bool rerank = false;
  std::optional<std::size_t> rerank_depth;
  std::optional<float> min_score;
};

// The JSON body of the retrieve route, by name or by position; null is an
// absent optional member, a fraction or a sign where an unsigned integer
// goes is refused.
const ::tamrow::json::Record<RetrieveRequest>& json_record(::tamrow::json::Tag<RetrieveRequest>);

struct RetrieveHit {
  std::string node_id;
  std::string kind;
  std::string text;
  float final_score = 0;
  float lex_score = 0;
  float dense_score = 0;
  std::optional<ml::NliScore> nli_score;
};

struct RetrieveResponse {
  std::vector<RetrieveHit> hits;
  // "dense_unavailable", "library_unavailable", "nli_unavailable"; each once.
  std::vector<std::string> degraded;
};

// Stand-ins for the engine's models; absent, the engine's own are used (the
// NLI worker, and the reranker of the slot, loaded on first use).
struct RetrieveModels {
  std::shared_ptr<const ml::NliScorer> nli;
  std::shared_ptr<const ml::Reranker> reranker;
};

// The weights are checked before the workspace. Search depth never exceeds
// the number of units a search can match, so a huge top_k costs no more
// than the corpus. Library passages are written in one hold of the
// registry's write lock and indexed in one batch; a passage already stored
// and indexed embeds nothing.
EngineResult<RetrieveResponse> retrieve_hits(Engine& engine, const hypergraph::Ulid& workspace,
                                             const RetrieveRequest& request, const RetrieveModels& models = {});

// {"hits":[{node_id,kind,text,final_score,lex_score,dense_score[,nli_score]}],"degraded":[...]}
std::string retrieve_response_json(const RetrieveResponse& response);

}  // namespace tamrow::daemon
