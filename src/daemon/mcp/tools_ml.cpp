// The tools over the ML worker (embedding, entailment) and the PDF ML
// worker's readiness.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json_value.hpp"
#include "daemon/ops/ml_ops.hpp"
#include "ml/ml_worker.hpp"
#include "ocr/provision.hpp"

#include <cmath>

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

namespace {

// A single-precision value as the JSON number of its exact double value;
// one outside the float range (infinite once narrowed) is null.
json::json f32_number(float v) {
  // JSON has no infinity or NaN, and nullptr converts to a JSON null.
  if (!std::isfinite(v)) return nullptr;
  // Widening float to double loses nothing, but the text shows the float's real value: 0.1f is
  // written as 0.10000000149011612.
  return static_cast<double>(v);
}

}  // namespace

// Hands the caller's texts to the worker as they came, decodes the reply into a typed response,
// then rebuilds it as JSON so that each number passes through f32_number.
ToolOutcome tool_embed_text(const McpServer& s, const json::json& args, const CallContext&) {
  const json::json params = {{"texts", args["texts"]}};
  // Worker failures and undecodable replies both leave through here, so they share one code and
  // message prefix.
  auto fail = [](const ml::WorkerError& e) {
    return tl::unexpected(McpError{kInternalError, fmt::format("embed_text: {}", e.message()), {}});
  };
  auto reply = s.ml_worker->request("embed_text", params, ml::kEmbedTextLimit);
  if (!reply) return fail(reply.error());
  auto decoded = json::from_value<ml::EmbedResponse>(*reply);
  // A reply that arrived but does not have the expected shape is wrapped as a protocol error,
  // which lets it go through the same `fail`.
  if (!decoded) return fail(ml::WorkerError::protocol(fmt::format("decode EmbedResponse: {}", decoded.error().message())));
  json::json vectors = json::json::array();
  for (const auto& v : decoded->embeddings) {
    json::json row = json::json::array();
    // A non-finite component becomes null and is not dropped, so later components keep their
    // positions and the row keeps its length.
    for (float x : v) row.push_back(f32_number(x));
    vectors.push_back(std::move(row));
  }
  // `dim` is the worker's own figure, not measured from the rows.
  return json_tool_result({{"dim", decoded->dim}, {"embeddings", std::move(vectors)}, {"model", decoded->model}});
}

// Normalises both accepted pair forms into NliPair before calling the worker, so nothing after the
// loop depends on which form the client used.
ToolOutcome tool_score_nli(const McpServer& s, const json::json& args, const CallContext&) {
  // A pair arrives as an object or as [premise, hypothesis].
  std::vector<ml::NliPair> pairs;
  for (const auto& p : args["pairs"]) {
    // Position decides the role: ["A", "B"] is the same pair as an object with premise "A" and
    // hypothesis "B". Swapping them would change the question, since entailment has a direction.
    if (p.is_array()) pairs.push_back({p[0].get<std::string>(), p[1].get<std::string>()});
    else pairs.push_back({p["premise"].get<std::string>(), p["hypothesis"].get<std::string>()});
  }
  auto fail = [](const ml::WorkerError& e) {
    return tl::unexpected(McpError{kInternalError, fmt::format("score_nli: {}", e.message()), {}});
  };
  // This helper returns an already decoded response, so there is no decoding step here as there is
  // in tool_embed_text.
  auto decoded = score_nli_with_ml_worker(*s.ml_worker, pairs);
  if (!decoded) return fail(decoded.error());
  json::json scores = json::json::array();
  for (const auto& sc : decoded->scores) {
    // The three scores are guarded separately, so one non-finite score becomes null without hiding
    // the other two or the label.
    scores.push_back({{"contradiction", f32_number(sc.contradiction)},
                      {"entailment", f32_number(sc.entailment)},
                      {"label", sc.label},
                      {"neutral", f32_number(sc.neutral)}});
  }
  return json_tool_result({{"model", decoded->model}, {"scores", std::move(scores)}});
}

// Either reports the state or provisions, depending on `status_only`. The backend name is checked
// before both, so an unknown name never starts provisioning.
ToolOutcome tool_setup_pdf_ml(const McpServer&, const json::json& args, const CallContext&) {
  // The default goes through the same comparison with kPdfMlBackend as a supplied name, so the two
  // must stay equal for a call without `backend` to work.
  const std::string backend = args.contains("backend") ? args["backend"].get<std::string>() : "mineru";
  const bool status_only = args.contains("status_only") && args["status_only"].get<bool>();
  if (backend != ocr::kPdfMlBackend)
    return tl::unexpected(McpError{
        kInvalidParams, fmt::format("backend: protocol violation: unknown ML backend: {}", backend), {}});
  if (status_only) {
    // This branch returns before provision_pdf_ml is reached. Only the Ready alternative counts as
    // ready; any other is told apart by its state name.
    const auto state = ocr::check_pdf_ml_provision();
    const bool ready = std::holds_alternative<ocr::pdf_ml_state::Ready>(state);
    return json_tool_result(
        {{"backend", backend}, {"ready", ready}, {"state", std::string(ocr::pdf_ml_state_name(state))}});
  }
  // Progress messages are dropped: the agent sees only the outcome.
  auto report = ocr::provision_pdf_ml(backend, ocr::PdfMlProgress{});
  if (!report) return tl::unexpected(McpError{kInternalError, fmt::format("provision: {}", report.error().message()), {}});
  // Reaching this line means provisioning succeeded, so `ready` and `state` are constants.
  // `already_ready` is taken from the provisioning report.
  return json_tool_result(
      {{"already_ready", report->already_ready}, {"backend", backend}, {"ready", true}, {"state", "ready"}});
}

}  // namespace tamrow::daemon::mcp
