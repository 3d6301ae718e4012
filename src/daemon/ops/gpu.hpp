#pragma once
// The reranker slot and the GPU idle reaper. A cross-encoder reranker
// loaded onto the CUDA device holds device memory for as long as it is
// resident; the reaper empties the slot once the reranker has not been used
// for longer than the idle timeout, and the next rerank loads it again. A
// reranker on the CPU is never released.

#include "ml/model.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon {

struct Engine;
class Ticker;

using MonoTime = std::chrono::steady_clock::time_point;

// The engine's reranker slot. The rerank path stamps `last_use` each time it
// takes the lock to use or load the reranker; a request keeps its own
// reference, so emptying the slot never pulls a model out from under it.
struct GpuSlot {
  std::mutex mutex;
  MonoTime last_use = std::chrono::steady_clock::now();
  std::shared_ptr<ml::Reranker> reranker;
  bool on_cuda = false;
  bool loaded_held = false;  // the hold in force when the resident reranker was loaded
  bool hold = false;         // set by the release route, cleared by the resume route
};

// What GET /gpu and the release and resume routes answer.
struct GpuStatus {
  bool resident = false;
  std::optional<std::string> device;  // "cuda" or "cpu" while resident
  bool held = false;
  std::uint64_t idle_secs = 0;  // whole seconds since the last use; 0 before it
};

GpuStatus gpu_status(GpuSlot& slot, MonoTime now);
// {"resident","device","held","idle_secs"} in that order.
std::string gpu_status_json(const GpuStatus& status);

// Empties the slot and sets the hold. The model is freed once the lock is
// released, or when the last request using it lets go. The last use is
// left as it was.
void release_reranker(GpuSlot& slot, bool hold);
// Lifts the hold; a resident reranker stays.
void resume_reranker(GpuSlot& slot);

// The reranker for one rerank, stamping the last use at `now`: the resident
// one when it was loaded under the hold now in force, else one loaded by
// `load` (under the slot's lock, so a release waiting meanwhile drops it
// after). A failed load leaves the slot empty.
using RerankerLoader = std::function<ml::MlResult<std::shared_ptr<ml::Reranker>>()>;
ml::MlResult<std::shared_ptr<const ml::Reranker>> take_reranker(GpuSlot& slot, MonoTime now,
                                                                 const RerankerLoader& load);

inline constexpr std::chrono::seconds kGpuReaperPeriod{15};
inline constexpr std::chrono::seconds kDefaultGpuIdle{120};

// The idle timeout from the value of TAMROW_GPU_IDLE_SECS (none when
// unset): blanks trimmed, then an optional "+" and decimal digits that fit
// 64 bits. Zero switches the reaper off (nothing); anything unusable gives
// the default of 120 s.
std::optional<std::chrono::seconds> gpu_idle_timeout(std::optional<std::string_view> value);
std::optional<std::chrono::seconds> gpu_idle_timeout_from_env();

// One check at `now`: a CUDA-resident reranker idle for strictly longer
// than `timeout` is taken out of the slot, and freed once the lock is
// released (or when the last request holding it lets go). True when one
// was released.
bool reap_idle_reranker(GpuSlot& slot, MonoTime now, std::chrono::seconds timeout);

// Checks every 15 s, the first one 15 s from now, for as long as the
// ticker runs; `now` is the monotonic clock.
void start_gpu_idle_reaper(Ticker& ticker, std::shared_ptr<Engine> engine, std::chrono::seconds timeout,
                           std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); });

}  // namespace tamrow::daemon
