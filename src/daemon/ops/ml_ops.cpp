/*
 * Gives typed calls for two ML worker requests, "warm" and "score_nli". Each sends a JSON object
 * under its own time limit and decodes the reply through a json_record. Errors from the worker
 * pass through unchanged, while a reply that does not decode becomes a protocol error. Scores are
 * decoded into private wire structs and then moved into the ml types, which MlWorkerNliScorer
 * offers through the NliScorer interface.
 */
#include "daemon/ops/ml_ops.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "ml/ml_worker.hpp"

#include <fmt/core.h>

namespace tamrow::daemon {

const json::Record<WarmResponse>& json_record(json::Tag<WarmResponse>) {
  static const auto r = json::Record<WarmResponse>("WarmResponse").field("warmed_ms", &WarmResponse::warmed_ms);
  return r;
}

namespace {

// The worker's reading of one pair; numbers of any JSON kind become floats.
struct NliScoreWire {
  float entailment = 0;
  float neutral = 0;
  float contradiction = 0;
  std::string label;
};
struct NliResponseWire {
  std::vector<NliScoreWire> scores;
  std::string model;
};

const json::Record<NliScoreWire>& json_record(json::Tag<NliScoreWire>) {
  static const auto r = json::Record<NliScoreWire>("NliScore")
                            .field("entailment", &NliScoreWire::entailment)
                            .field("neutral", &NliScoreWire::neutral)
                            .field("contradiction", &NliScoreWire::contradiction)
                            .field("label", &NliScoreWire::label);
  return r;
}

const json::Record<NliResponseWire>& json_record(json::Tag<NliResponseWire>) {
  static const auto r = json::Record<NliResponseWire>("NliResponse")
                            .field("scores", &NliResponseWire::scores)
                            .field("model", &NliResponseWire::model);
  return r;
}

}  // namespace

ml::MlResult<WarmResponse> warm_ml_worker_once(ml::MlWorker& worker) {
  auto result = worker.request("warm", json::json::object(), kWarmLimit);
  if (!result) return tl::unexpected(result.error());
  auto decoded = json::from_value<WarmResponse>(*result);
  if (!decoded)
    return tl::unexpected(ml::WorkerError::protocol(fmt::format("decode WarmResponse: {}", decoded.error().message())));
  return std::move(*decoded);
}

// The shared_ptr is taken by value so the worker outlives the exchange even if other owners let go
// meanwhile. The outcome goes only to the log; the caller gets nothing back.
void warm_ml_worker(std::shared_ptr<ml::MlWorker> worker) {
  auto warmed = warm_ml_worker_once(*worker);
  if (warmed) {
    // The doubled braces are fmt escapes, and json::write accepts whatever JSON kind the worker
    // sent: 1200 logs as "WarmResponse { warmed_ms: 1200 }".
    log::info("tamrow_daemon::engine", "ml worker warmed",
              {{"resp", fmt::format("WarmResponse {{ warmed_ms: {} }}", json::write(warmed->warmed_ms))}});
  } else {
    log::warn("tamrow_daemon::engine", "ml worker warm failed", {{"error", warmed.error().message()}});
  }
}

ml::MlResult<NliResponse> score_nli_with_ml_worker(ml::MlWorker& worker, std::span<const ml::NliPair> pairs) {
  // Made an array explicitly so that no pairs are sent as [] rather than null, which a
  // default-constructed JSON value would be.
  json::json list = json::json::array();
  for (const auto& p : pairs) list.push_back(json::json{{"premise", p.premise}, {"hypothesis", p.hypothesis}});
  json::json params = json::json::object();
  params["pairs"] = std::move(list);
  auto result = worker.request("score_nli", params, kScoreNliLimit);
  if (!result) return tl::unexpected(result.error());
  auto decoded = json::from_value<NliResponseWire>(*result);
  if (!decoded)
    return tl::unexpected(ml::WorkerError::protocol(fmt::format("decode NliResponse: {}", decoded.error().message())));
  NliResponse out;
  out.model = std::move(decoded->model);
  for (auto& s : decoded->scores)
    out.scores.push_back(ml::NliScore{s.entailment, s.neutral, s.contradiction, std::move(s.label)});
  return out;
}

// Keeps only the scores: the model name in the reply is dropped here, and name() answers with its
// constant instead.
ml::MlResult<std::vector<ml::NliScore>> MlWorkerNliScorer::score(std::span<const ml::NliPair> pairs) const {
  auto reply = score_nli_with_ml_worker(*worker_, pairs);
  if (!reply) return tl::unexpected(reply.error());
  return std::move(reply->scores);
}

}  // namespace tamrow::daemon
