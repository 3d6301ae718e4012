#pragma once
// The health loop: after the first check of start-up, the daemon checks
// again every 20 s so that /healthz answers from a recent report.

#include "daemon/ops/engine.hpp"
#include "daemon/process/ticker.hpp"

#include <functional>
#include <memory>

namespace tamrow::daemon {

// Where blocking work is handed: the daemon's blocking pool.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Every `kHealthInterval`, the first time one interval from now, runs a
// whole check through `blocking` and stores its report in the engine.
void start_health_loop(Ticker& ticker, std::shared_ptr<Engine> engine, BlockingRunner blocking);

// Every `kIndexSaveInterval`, saves through `blocking` what node writes
// left unsaved in the retrieval index (save_index_if_unsaved).
inline constexpr std::chrono::milliseconds kIndexSaveInterval{1000};
void start_index_saver(Ticker& ticker, std::shared_ptr<Engine> engine, BlockingRunner blocking);

}  // namespace tamrow::daemon
