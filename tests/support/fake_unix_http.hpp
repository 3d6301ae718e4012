#pragma once
// The scripted fake HTTP server of fake_http.hpp, listening on a Unix socket
// instead of TCP, for clients that talk HTTP over a socket file. Put the
// socket inside a TempDir.

#include "support/fake_http.hpp"

#include <filesystem>
#include <memory>

namespace tamrow::testing {

class FakeUnixHttpServer {
 public:
  // Listening on `socket_path` when the constructor returns; a stale socket
  // file at that path is replaced.
  explicit FakeUnixHttpServer(std::filesystem::path socket_path);
  ~FakeUnixHttpServer();  // stops, joins the server thread, removes the socket
  FakeUnixHttpServer(const FakeUnixHttpServer&) = delete;
  FakeUnixHttpServer& operator=(const FakeUnixHttpServer&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

  void on(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
    script_.on(method, path, std::move(responses));
  }
  void on_prefix(const std::string& method, const std::string& prefix, std::vector<FakeResponse> responses) {
    script_.on_prefix(method, prefix, std::move(responses));
  }
  void on_regex(const std::string& method, const std::string& pattern, std::vector<FakeResponse> responses) {
    script_.on_regex(method, pattern, std::move(responses));
  }

  std::vector<RecordedRequest> requests() const { return script_.requests(); }
  std::size_t request_count() const { return script_.request_count(); }

 private:
  struct Impl;
  std::filesystem::path path_;
  FakeScript script_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrow::testing
