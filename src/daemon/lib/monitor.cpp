/*
 * Repeats the health probe at a fixed interval; the tick itself only hands the blocking work to
 * the runner, with its own share of the engine.
 */
#include "daemon/lib/monitor.hpp"

namespace tamrow::daemon {

void start_health_loop(Ticker& ticker, std::shared_ptr<Engine> engine, BlockingRunner blocking) {
  every(ticker, kHealthInterval, [engine = std::move(engine), blocking = std::move(blocking)] {
    blocking([engine] { (void)probe_health(*engine, kProbeTimeout); });  // the report is stored
  });
}

}  // namespace tamrow::daemon
