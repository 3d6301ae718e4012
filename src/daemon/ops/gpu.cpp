/*
 * Keeps at most one reranker in a shared slot, loading it on demand and emptying the slot on
 * release or after idling on CUDA. Functions that touch the slot hold its mutex, and a model being
 * dropped is first moved to a local so that it is destroyed after the unlock. `take_reranker`
 * stamps the last use, from which the periodic check set up by `start_gpu_idle_reaper` measures
 * idleness.
 */
#include "daemon/ops/gpu.hpp"

#include "base/log.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/process/ticker.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tamrow::daemon {

namespace {
constexpr const char* kGpuTarget = "tamrow_daemon";
}  // namespace

std::optional<std::chrono::seconds> gpu_idle_timeout(std::optional<std::string_view> value) {
  // Only a value that parses to 0 switches the reaper off; a mistyped one falls back to the
  // default.
  if (!value || !text::is_valid_utf8(*value)) return kDefaultGpuIdle;
  const auto parsed = setting::parse_unsigned(*value, {.allow_plus = true, .trim_blanks = true});
  if (!parsed) return kDefaultGpuIdle;
  const std::uint64_t n = *parsed;
  if (n == 0) return std::nullopt;
  // Past what a duration holds the reaper could never fire anyway.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n > kMax ? kMax : n));
}

std::optional<std::chrono::seconds> gpu_idle_timeout_from_env() {
  const char* v = std::getenv("TAMROW_GPU_IDLE_SECS");
  return gpu_idle_timeout(v ? std::optional<std::string_view>(v) : std::nullopt);
}

bool reap_idle_reranker(GpuSlot& slot, MonoTime now, std::chrono::seconds timeout) {
  std::shared_ptr<ml::Reranker> taken;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.reranker || !slot.on_cuda) return false;
    // The caller reads `now` before the lock is taken, so a request may have stamped a later use
    // meanwhile; that counts as no idle time. With a 120 s timeout, 120 s idle stays and 121 s is
    // released.
    const auto idle = now > slot.last_use ? now - slot.last_use : MonoTime::duration::zero();
    if (idle <= timeout) return false;
    taken = std::move(slot.reranker);
    slot.reranker.reset();
  }
  taken.reset();  // the model goes here, outside the lock, unless a request still holds it
  return true;
}

GpuStatus gpu_status(GpuSlot& slot, MonoTime now) {
  std::lock_guard lock(slot.mutex);
  GpuStatus out;
  out.resident = slot.reranker != nullptr;
  // The reaper leaves `on_cuda` set when it empties the slot, so the flag means something only
  // while a reranker is resident.
  if (out.resident) out.device = slot.on_cuda ? "cuda" : "cpu";
  out.held = slot.hold;
  if (now > slot.last_use)
    out.idle_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - slot.last_use).count());
  return out;
}

std::string gpu_status_json(const GpuStatus& status) {
  return fmt::format(R"({{"resident":{},"device":{},"held":{},"idle_secs":{}}})", status.resident,
                     status.device ? fmt::format("\"{}\"", *status.device) : std::string("null"), status.held,
                     status.idle_secs);
}

void release_reranker(GpuSlot& slot, bool hold) {
  std::shared_ptr<ml::Reranker> taken;
  {
    std::lock_guard lock(slot.mutex);
    taken = std::move(slot.reranker);
    slot.reranker.reset();
    slot.on_cuda = false;
    slot.hold = hold;
  }
  taken.reset();
}

void resume_reranker(GpuSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // `loaded_held` keeps its value, so a reranker loaded under the hold no longer matches and the
  // next `take_reranker` replaces it.
  slot.hold = false;
}

ml::MlResult<std::shared_ptr<const ml::Reranker>> take_reranker(GpuSlot& slot, MonoTime now,
                                                                 const RerankerLoader& load) {
  // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first.
  std::shared_ptr<ml::Reranker> replaced;  // dropped after the lock, like a release
  std::lock_guard lock(slot.mutex);
  slot.last_use = now;
  if (slot.reranker && slot.loaded_held == slot.hold) return std::shared_ptr<const ml::Reranker>(slot.reranker);
  replaced = std::move(slot.reranker);
  slot.reranker.reset();
  // Runs under the lock, so concurrent requests wait and can then share this reranker instead of
  // loading their own.
  auto loaded = load();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  // The loader places the model on the CPU; a GPU placement would honour
  // the hold by staying on the CPU while it is set.
  slot.reranker = std::move(*loaded);
  slot.on_cuda = false;
  slot.loaded_held = slot.hold;
  log::info(kGpuTarget, "reranker resident",
            {{"device", "cpu"}, {"want", slot.hold ? "force_cpu" : "auto"}, {"on_cuda", "false"}});
  return std::shared_ptr<const ml::Reranker>(slot.reranker);
}

void start_gpu_idle_reaper(Ticker& ticker, std::shared_ptr<Engine> engine, std::chrono::seconds timeout,
                           std::function<MonoTime()> now) {
  const std::string shown = std::to_string(timeout.count()) + "s";
  log::info(kGpuTarget, "gpu idle reaper enabled", {{"timeout", shown}});
  // The callback shares ownership of the engine, so the slot outlives each check.
  every(ticker, kGpuReaperPeriod, [engine = std::move(engine), timeout, now = std::move(now), shown] {
    if (reap_idle_reranker(engine->gpu, now(), timeout)) {
      log::info(kGpuTarget, "reranker released after going idle", {{"timeout", shown}});
    }
  });
}

}  // namespace tamrow::daemon
