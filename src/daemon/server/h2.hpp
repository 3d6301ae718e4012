#pragma once
// HTTP/2 over cleartext, for clients whose first bytes are the HTTP/2
// connection preface. The framing, HPACK, flow control and the protocol's
// own abuse guards are libnghttp2's; this file feeds it the socket's bytes
// and hands each finished request to the same router, bearer-token check
// and limits as HTTP/1.1.

#include "daemon/server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamrow::daemon {

inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
// Requests one connection may have in flight at once.
inline constexpr unsigned kH2MaxStreams = 128;

// How many stream resets (RST_STREAM) a client may send: a burst, refilled
// at a steady rate. A client past it is flooding (the rapid-reset attack:
// each stream opened and cancelled at once, so the server starts work it
// never gets to answer) and its connection is ended with GOAWAY
// ENHANCE_YOUR_CALM. The daemon keeps this count itself: the bucket is
// smaller than libnghttp2's own (1,000, refilled at 33 a second), so the
// daemon's answer, which names the cause, always comes first, where
// libnghttp2's would say INTERNAL_ERROR.
class ResetBudget {
 public:
  ResetBudget(std::uint32_t burst, std::uint32_t per_second, std::chrono::steady_clock::time_point now)
      : burst_(burst), per_second_(per_second), tokens_(burst), refilled_(now) {}
  // Spends one reset at `now`; false once the budget is spent.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::uint32_t burst_;
  std::uint32_t per_second_;
  std::uint32_t tokens_;
  std::chrono::steady_clock::time_point refilled_;
};
inline constexpr std::uint32_t kH2ResetBurst = 400;
inline constexpr std::uint32_t kH2ResetsPerSecond = 30;

// Serves the connection as HTTP/2 until it ends. `received` holds the bytes
// already read (the preface and whatever followed it); `slot` is the
// connection's place under the connection cap, given back when it ends;
// `unproven` its id among the connections that may be closed to make room
// (0: none, its first request already passed).
void serve_h2(std::shared_ptr<ServerState> state, boost::asio::local::stream_protocol::socket sock,
              std::string received, std::shared_ptr<void> slot, std::uint64_t unproven);
void serve_h2(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket sock, std::string received,
              std::shared_ptr<void> slot, std::uint64_t unproven);

}  // namespace tamrow::daemon
