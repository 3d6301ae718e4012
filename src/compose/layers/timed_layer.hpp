#pragma once
// One retrieval layer of a composed evidence pack, timed. The composer asks
// its layers (semantic, code, Lean) at once; a layer that fails must not
// sink the whole pack, so its failure becomes a status with a short note and
// a log event, and the composer carries on with the other layers.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::compose {

// Why one layer contributed nothing.
class LayerError {
 public:
  enum class Kind { Unavailable, QueryFailed, NoWorkspace, Other };

  static LayerError unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason), {}}; }
  static LayerError query_failed(std::string reason) { return {Kind::QueryFailed, std::move(reason), {}}; }
  static LayerError no_workspace() { return {Kind::NoWorkspace, {}, {}}; }
  static LayerError other(Error e) { return {Kind::Other, {}, std::move(e)}; }

  // A copy; Other keeps only its display text, not its causes.
  LayerError clone() const;

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  // "layer unavailable: {}", "layer query failed: {}", "no Tamrow workspace
  // found", or the underlying error's own text.
  std::string message() const;

 private:
  LayerError(Kind k, std::string reason, Error other)
      : kind_(k), reason_(std::move(reason)), other_(std::move(other)) {}
  Kind kind_;
  std::string reason_;
  Error other_;
};

// How one layer fared.
struct LayerStatus {
  enum class Kind { Ok, Unavailable, Errored };
  Kind kind = Kind::Ok;
  std::string note;  // empty for Ok

  static LayerStatus ok() { return {}; }
  static LayerStatus unavailable(std::string note) { return {Kind::Unavailable, std::move(note)}; }
  static LayerStatus errored(std::string note) { return {Kind::Errored, std::move(note)}; }

  // "ok", "unavailable ({note})", "errored ({note})".
  std::string text() const;
  bool operator==(const LayerStatus&) const = default;
};

template <class Hit>
struct LayerOutcome {
  LayerStatus status;
  std::vector<Hit> hits;        // empty unless the status is Ok
  std::uint64_t elapsed_ms = 0;
};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// Whole milliseconds from `start` to `end`; 0 when the clock went backwards.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// The status for a failed layer, logged: an unavailable layer at info
// ("layer unavailable", with its bare reason as the note), anything else at
// warn ("layer query failed", with the error's text as the note). A missing
// workspace is an error, not an unavailable layer.
LayerStatus layer_failure_status(std::string_view layer, const LayerError& error);

// Runs one layer's query inside the span "timed_layer" (fields layer_name
// and layer, both the layer's name) and times it. Never fails: a failed layer is in the outcome's status.
template <class Hit>
LayerOutcome<Hit> timed_layer(std::string_view layer, const std::function<Result<std::vector<Hit>, LayerError>()>& query,
                              const MonotonicNow& now = steady_now);

namespace detail {
// Opens the span for the duration of `body`.
void in_layer_span(std::string_view layer, const std::function<void()>& body);
}  // namespace detail

template <class Hit>
LayerOutcome<Hit> timed_layer(std::string_view layer, const std::function<Result<std::vector<Hit>, LayerError>()>& query,
                              const MonotonicNow& now) {
  LayerOutcome<Hit> out;
  detail::in_layer_span(layer, [&] {
    const auto start = now();
    auto result = query();
    if (result) {
      out.hits = std::move(*result);
    } else {
      out.status = layer_failure_status(layer, result.error());
    }
    out.elapsed_ms = elapsed_millis(start, now());
  });
  return out;
}

}  // namespace tamrow::compose
