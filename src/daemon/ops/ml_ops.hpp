#pragma once
// What the daemon asks of the ML worker beyond embedding: the warm-up that
// starts it and loads its models in the background, and entailment scoring
// of (premise, hypothesis) pairs, which makes the worker the daemon's NLI
// scorer.

#include "base/json.hpp"
#include "ml/model.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {
class MlWorker;
}

namespace tamrow::daemon {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWarmLimit = 60s;
inline constexpr std::chrono::milliseconds kScoreNliLimit = 240s;
// The name the worker answers to as a scorer, whatever model it reports.
inline constexpr std::string_view kMlWorkerNliName = "cross-encoder/nli-deberta-v3-large";

// "warm"'s reply; `warmed_ms` is kept as the worker sent it.
struct WarmResponse {
  json::ordered_json warmed_ms;
};

struct NliResponse {
  std::vector<ml::NliScore> scores;
  std::string model;
};

// "warm" with {} under 60 s (900 s when it starts the worker); the reply
// must decode as WarmResponse ("decode WarmResponse: {}").
ml::MlResult<WarmResponse> warm_ml_worker_once(ml::MlWorker& worker);

// The warm-up task's body: one exchange, then INFO "ml worker warmed" or
// WARN "ml worker warm failed".
void warm_ml_worker(std::shared_ptr<ml::MlWorker> worker);

// "score_nli" with {"pairs":[{"hypothesis","premise"},...]} under 240 s;
// the reply must decode as NliResponse ("decode NliResponse: {}"). The
// scores come back as sent: neither their count nor their values are
// checked.
ml::MlResult<NliResponse> score_nli_with_ml_worker(ml::MlWorker& worker, std::span<const ml::NliPair> pairs);

class MlWorkerNliScorer final : public ml::NliScorer {
 public:
  explicit MlWorkerNliScorer(std::shared_ptr<ml::MlWorker> worker) : worker_(std::move(worker)) {}
  ml::MlResult<std::vector<ml::NliScore>> score(std::span<const ml::NliPair> pairs) const override;
  std::string_view name() const override { return kMlWorkerNliName; }

 private:
  std::shared_ptr<ml::MlWorker> worker_;
};

}  // namespace tamrow::daemon
