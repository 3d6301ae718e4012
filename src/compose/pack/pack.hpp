#pragma once
// The evidence pack and the composer that fills it: one query answered by
// the semantic, code and Lean layers side by side. A layer that fails only
// sets its own status; the pack is always whole.

#include "base/json.hpp"
#include "base/result.hpp"
#include "compose/layers/hits.hpp"
#include "compose/layers/timed_layer.hpp"
#include "compose/layers/workers.hpp"
#include "compose/lean/hit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose {

using LeanHit = lean::LeanHit;

template <class Hit>
struct LayerResult {
  std::vector<Hit> hits;  // empty unless the status is Ok
  LayerStatus status;
};

struct LayerTimings {
  std::uint64_t semantic = 0;
  std::uint64_t code = 0;
  std::uint64_t lean = 0;
};

struct PackMeta {
  LayerTimings elapsed_ms_per_layer;
  std::optional<std::uint64_t> total_elapsed_ms;  // absent in deterministic runs
};

struct EvidencePack {
  std::string query;
  LayerResult<SemanticLayerHit> semantic;
  LayerResult<CodeHit> code;
  LayerResult<LeanHit> lean;
  PackMeta meta;
};

// One layer's query: the query text and the limit k; the hits in the
// layer's rank order, at most k of them.
template <class Hit>
using LayerQuery = std::function<Result<std::vector<Hit>, LayerError>(std::string_view query, std::uint64_t k)>;

struct Composer {
  LayerQuery<SemanticLayerHit> semantic;
  LayerQuery<CodeHit> code;
  LayerQuery<LeanHit> lean;
  std::uint64_t default_top_k = 5;
  // Runs each layer's job on its own worker; the three overlap.
  Executor executor;
  MonotonicNow now = steady_now;
  // True leaves the total time out of the pack.
  bool deterministic = false;
};

// Runs the three layers at once and waits for all three; never fails. A
// layer whose query throws is errored ("layer worker failed: …").
EvidencePack compose(const Composer& composer, std::string_view query, std::optional<std::uint64_t> top_k);

// Deterministic output is asked for by the exact value "1"; "true", "01" or
// an unset variable are not.
bool deterministic_value(const char* value);

// The pack's JSON form, compact, built whole: a code hit whose file is not
// valid UTF-8 fails the whole text, so a caller never writes part of it.
Res<std::string> pack_json(const EvidencePack& pack);
// The same as one value of `w`; on failure nothing is written.
Status write_pack(json::Writer& w, const EvidencePack& pack);

// The human line of one layer: two spaces, the name padded to 10, one
// space, "{n} hits  [", the status text, "]" (no line end).
std::string layer_status_line(std::string_view layer, const LayerStatus& status, std::size_t hits);

}  // namespace tamrow::compose
