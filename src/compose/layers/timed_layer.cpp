/*
 * Turns the result of one layer's query into a status with a note and an elapsed time, logging
 * failures on the way. The timed_layer template calls in_layer_span, reads the clock on either
 * side of the query and hands an error to layer_failure_status. All of that happens before the
 * span's body returns, so the log event falls inside the span.
 */
#include "compose/layers/timed_layer.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace tamrow::compose {

namespace {
constexpr std::string_view kTarget = "tamrow::compose::composer";
}

std::string LayerError::message() const {
  switch (kind_) {
    case Kind::Unavailable: return "layer unavailable: " + reason_;
    case Kind::QueryFailed: return "layer query failed: " + reason_;
    case Kind::NoWorkspace: return "no Tamrow workspace found";
    case Kind::Other: break;
  }
  return other_.message();
}

LayerError LayerError::clone() const {
  // The other kinds hold a default-made Error, so a plain copy loses nothing.
  if (kind_ == Kind::Other) return other(Error(other_.message()));
  return *this;
}

std::string LayerStatus::text() const {
  switch (kind) {
    case Kind::Ok: return "ok";
    case Kind::Unavailable: return fmt::format("unavailable ({})", note);
    case Kind::Errored: break;
  }
  return fmt::format("errored ({})", note);
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  // The cast truncates: 1.9 ms counts as 1, and less than one millisecond as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

LayerStatus layer_failure_status(std::string_view layer, const LayerError& error) {
  if (error.kind() == LayerError::Kind::Unavailable) {
    log::info(kTarget, "layer unavailable", {{"layer", std::string(layer)}, {"reason", error.reason()}});
    // The bare reason, because text() adds its own "unavailable (...)" around the note.
    return LayerStatus::unavailable(error.reason());
  }
  const std::string text = error.message();
  log::warn(kTarget, "layer query failed", {{"layer", std::string(layer)}, {"error", text}});
  return LayerStatus::errored(text);
}

namespace detail {
void in_layer_span(std::string_view layer, const std::function<void()>& body) {
  log::Span span("timed_layer", {{"layer_name", std::string(layer)}, {"layer", std::string(layer)}});
  body();
}
}  // namespace detail

}  // namespace tamrow::compose
