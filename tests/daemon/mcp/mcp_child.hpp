#pragma once
// `tamrow-daemon --mcp` as a child of a test, spoken to with raw JSON-RPC
// lines on its standard input and output. Its standard error is collected
// on the side, so a test can show the log when something goes wrong.

#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamrow::testing::mcp_child {

using nlohmann::json;

class McpChild {
 public:
  McpChild(const Harness& h, std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s = {Harness::daemon_binary().string(), "--mcp"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = h.environment(HarnessRun{.env = std::move(env)});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    err_reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        log_grew_.notify_all();
      }
      std::lock_guard lock(mu_);
      log_ended_ = true;
      log_grew_.notify_all();
    });
  }
  ~McpChild() {
    close_input();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (err_reader_.joinable()) err_reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  void send_raw(const std::string& line) {
    std::string buf = line + "\n";
    std::size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(in_fd_, buf.data() + off, buf.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  void send(const json& message) { send_raw(message.dump()); }
  void request_async(const json& id, const std::string& method, json params = json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }

  // The next line of standard output, parsed; none after `limit` or at the
  // end of the output. Every line must be JSON: anything else on standard
  // output fails the test.
  std::optional<json> next_message(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        auto parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON on standard output: " << line;
        raw_lines_.push_back(line);
        return parsed;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        output_ended_ = true;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The reply to request `id`; messages for other ids are kept for later.
  json reply_to(const json& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string key = id.dump();
    for (;;) {
      if (auto it = stash_.find(key); it != stash_.end()) {
        json m = it->second;
        stash_.erase(it);
        return m;
      }
      auto m = next_message(limit);
      if (!m) {
        ADD_FAILURE() << "no reply to " << key << "; log:\n" << log();
        return json();
      }
      if (m->contains("id")) stash_[(*m)["id"].dump()] = *m;
    }
  }
  json request(const json& id, const std::string& method, json params = json::object()) {
    request_async(id, method, std::move(params));
    return reply_to(id);
  }
  json call(const json& id, const std::string& tool, std::optional<json> arguments = std::nullopt) {
    json params = {{"name", tool}};
    if (arguments) params["arguments"] = *arguments;
    return request(id, "tools/call", std::move(params));
  }
  // The text of a successful tool call's one content item, parsed.
  static json tool_json(const json& reply) {
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    if (!reply.contains("result")) return json();
    const auto& r = reply["result"];
    EXPECT_FALSE(r.value("isError", false)) << reply.dump();
    return json::parse(r["content"][0]["text"].get<std::string>());
  }

  void initialize() {
    auto r = request(0, "initialize",
                     {{"protocolVersion", "2025-11-25"},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "raw-test"}, {"version", "1"}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump() << "\n" << log();
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  void close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  // Closes standard input and waits for the exit status.
  int finish() {
    close_input();
    while (next_message(std::chrono::seconds(60))) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The last lines of standard error may still be in the pipe: read them
    // all before anyone looks at the log.
    if (err_reader_.joinable()) err_reader_.join();
    return *exit_code_;
  }
  pid_t pid() const { return pid_; }
  // Ends the session at once, as a crash or `kill -9` does: it saves and
  // hands over nothing. Gives the exit status once it is reaped.
  int kill_now() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *exit_code_;
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // True once standard error holds `text`; false when it ends or `limit`
  // passes first.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return log_grew_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos || log_ended_; }) &&
           log_.find(text) != std::string::npos;
  }
  const std::vector<std::string>& raw_lines() const { return raw_lines_; }
  // Reads what is left; true when standard output reached its end (the
  // server closed it) within `limit`.
  bool output_ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!output_ended_ && std::chrono::steady_clock::now() < deadline) {
      (void)next_message(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return output_ended_;
  }

 private:
  pid_t pid_ = -1;
  bool output_ended_ = false;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_;
  std::map<std::string, json> stash_;
  std::vector<std::string> raw_lines_;
  std::optional<int> exit_code_;
  std::mutex mu_;
  std::condition_variable log_grew_;
  bool log_ended_ = false;
  std::string log_;
  std::thread err_reader_;
};

}  // namespace tamrow::testing::mcp_child
