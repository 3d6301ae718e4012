// Passage scoring: POST /score-passages scores how well each passage
// supports one claim with the engine's entailment scorer. It reads and
// writes no workspace.

#include "base/json.hpp"
#include "daemon/routes/routes.hpp"

#include <fmt/core.h>

#include <cmath>

namespace tamrow::daemon {

struct ScorePassagesRequest {
  std::string claim_text;
  std::vector<std::string> passages;
};

const json::Record<ScorePassagesRequest>& json_record(json::Tag<ScorePassagesRequest>) {
  static const auto r = json::Record<ScorePassagesRequest>("ScorePassagesRequest")
                            .field("claim_text", &ScorePassagesRequest::claim_text)
                            .field("passages", &ScorePassagesRequest::passages);
  return r;
}

namespace {

void write_score(json::Writer& w, const ml::NliScore& s) {
  auto number = [&w](std::string_view key, float v) {
    w.key(key);
    if (std::isfinite(v)) {
      w.number_f32(v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  number("entailment", s.entailment);
  number("neutral", s.neutral);
  number("contradiction", s.contradiction);
  w.key("label").string(s.label);
  w.end_object();
}

}  // namespace

EngineResult<std::string> score_passages(const ml::NliScorer& scorer, const std::string& claim_text,
                                         const std::vector<std::string>& passages) {
  std::vector<ml::NliPair> pairs;
  pairs.reserve(passages.size());
  for (const auto& passage : passages) pairs.push_back(ml::NliPair{passage, claim_text});
  auto scores = scorer.score(pairs);
  if (!scores) return tl::unexpected(EngineError{engine_error::Ml{std::move(scores.error())}});
  // A reply of another length cannot be laid against the passages: every
  // score after a missing one would be reported for the wrong passage.
  if (scores->size() != pairs.size())
    return tl::unexpected(EngineError{engine_error::Ml{ml::WorkerError::protocol(
        fmt::format("the scorer answered {} scores for {} passages", scores->size(), pairs.size()))}});
  std::string out;
  json::Writer w(out);
  w.begin_object().key("scores").begin_array();
  for (const auto& s : *scores) write_score(w, s);
  w.end_array();
  w.key("model").string(scores->empty() ? std::string_view("none") : scorer.name());
  w.end_object();
  return out;
}

std::vector<Route> score_routes(const std::shared_ptr<Engine>& engine) {
  return {
      {Method::Post, "/score-passages", BodyForm::Json,
       [engine](const RouteRequest& req) -> RouteResult {
         auto body = json_body<ScorePassagesRequest>(req);
         if (!body) return body.error();
         // Nothing to score: no scorer is taken, so no worker is started.
         if (body->passages.empty()) return json_reply(200, R"({"scores":[],"model":"none"})");
         return BlockingReply{[engine, request = std::move(*body)] {
           auto scorer = active_nli_scorer(*engine);
           auto reply = score_passages(*scorer, request.claim_text, request.passages);
           if (!reply) return engine_error_to_response(reply.error());
           return json_reply(200, std::move(*reply));
         }};
       }},
  };
}

}  // namespace tamrow::daemon
