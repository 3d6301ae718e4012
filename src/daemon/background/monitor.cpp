/*
 * Sets up two repeating timers, one probing the engine's health and one saving the retrieval
 * index, and hands their work to the blocking runner.
 */
#include "daemon/background/monitor.hpp"

#include "base/log.hpp"

namespace tamrow::daemon {

void start_health_loop(Ticker& ticker, std::shared_ptr<Engine> engine, BlockingRunner blocking) {
  every(ticker, kHealthInterval, [engine = std::move(engine), blocking = std::move(blocking)] {
    blocking([engine] { (void)probe_health(*engine, kProbeTimeout); });  // the report is stored
  });
}

void start_index_saver(Ticker& ticker, std::shared_ptr<Engine> engine, BlockingRunner blocking) {
  every(ticker, kIndexSaveInterval, [engine = std::move(engine), blocking = std::move(blocking)] {
    // Tested on the ticker before any hand-off, so a tick with nothing to save starts no blocking
    // work.
    if (!engine->index_unsaved) return;
    blocking([engine] {
      if (auto saved = save_index_if_unsaved(*engine); !saved)
        log::warn("tamrow_daemon::engine", "saving the retrieval index failed; trying again",
                  {{"error", saved.error().message()}});
    });
  });
}

}  // namespace tamrow::daemon
