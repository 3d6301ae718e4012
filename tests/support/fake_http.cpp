/*
 * Runs a scripted HTTP server on a loopback port. A request passes from the cpp-httplib handler to
 * serve, which records it, takes the next reply of the matching route from FakeScript, waits if
 * the reply is delayed, and sends it in the way its mode asks for. The routes and the log are
 * shared between the test's thread and the server's threads under one mutex. Shutdown sets a stop
 * flag under the same mutex, which wakes delayed and stalled replies so that the server thread can
 * be joined.
 */
#include "support/fake_http.hpp"

// GCC 12 reports a false "may be used uninitialized" inside std::regex's
// compiler when building with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tamrow::testing {

// ---- FakeResponse -----------------------------------------------------------

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse FakeResponse::chunked(std::vector<std::string> chunks, std::string content_type) {
  FakeResponse r;
  r.mode = Mode::Chunked;
  // An empty chunk would end the body early on the wire.
  std::erase_if(chunks, [](const std::string& c) { return c.empty(); });
  r.chunks = std::move(chunks);
  r.content_type = std::move(content_type);
  return r;
}

FakeResponse FakeResponse::close_mid_body(std::string partial_body) {
  FakeResponse r;
  r.mode = Mode::CloseMidBody;
  r.body = std::move(partial_body);
  return r;
}

FakeResponse FakeResponse::stall_mid_body(std::string partial_body) {
  // Shares the setup of the cut-off reply; only the mode differs, and serve turns it into waiting
  // instead of closing.
  FakeResponse r = close_mid_body(std::move(partial_body));
  r.mode = Mode::StallMidBody;
  return r;
}

// Callable on temporaries only, and returns the same object. The result must be moved into a value
// within the same expression, since a reference kept longer would dangle.
FakeResponse&& FakeResponse::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

FakeResponse&& FakeResponse::with_delay(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

// ---- RecordedRequest ----------------------------------------------------------

namespace {
bool iequals(const std::string& a, const std::string& b) {
  // The lengths are compared first because std::equal reads as many characters of b as a has. The
  // casts matter: std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Returns a copy of the first value whose name matches, ignoring case; later headers of the same
// name are reached only through the list.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// ---- FakeScript -------------------------------------------------------------------

struct FakeScript::State {
  enum class Match { Exact, Prefix, Regex };
  struct Route {
    std::string method;
    Match match;
    std::string path;
    // Filled for Regex routes only; the other kinds compare against the path text.
    std::regex regex;
    std::vector<FakeResponse> responses;
    // Index of the reply to give next. It stops at the number of replies, which means the last one
    // is being repeated.
    std::size_t next = 0;
  };

  // Guards all the members below it, including the replies and counters inside the routes.
  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;

  void add(Route route) {
    // An empty list would make the index arithmetic in answer() wrap around, so it is refused
    // here, in the test's own thread.
    if (route.responses.empty()) throw std::invalid_argument("a fake route needs at least one response");
    std::lock_guard lock(mu);
    for (auto& r : routes) {
      if (r.method == route.method && r.match == route.match && r.path == route.path) {
        // The same method, kind and path replace the old route in place. The new one starts from
        // its first reply, even if the old one was partly used.
        r = std::move(route);
        return;
      }
    }
    routes.push_back(std::move(route));
  }

  // An exact route wins over prefix and regex routes whatever the order of registration; among
  // those, the first registered wins. Call it with the mutex held, and drop the pointer before
  // releasing it, because adding a route can move the others.
  Route* find(const std::string& method, const std::string& path) {
    for (auto& r : routes) {
      if (r.method == method && r.match == Match::Exact && r.path == path) return &r;
    }
    for (auto& r : routes) {
      if (r.method != method) continue;
      // A prefix has to match at position 0, and a regex has to match the whole path, not a part
      // of it.
      const bool hit = r.match == Match::Prefix  ? path.rfind(r.path, 0) == 0
                       : r.match == Match::Regex ? std::regex_match(path, r.regex)
                                                 : false;
      if (hit) return &r;
    }
    return nullptr;
  }
};

FakeScript::FakeScript() : state_(std::make_unique<State>()) {}
FakeScript::~FakeScript() = default;

void FakeScript::on(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
  state_->add(State::Route{method, State::Match::Exact, path, {}, std::move(responses)});
}

void FakeScript::on_prefix(const std::string& method, const std::string& prefix,
                           std::vector<FakeResponse> responses) {
  state_->add(State::Route{method, State::Match::Prefix, prefix, {}, std::move(responses)});
}

void FakeScript::on_regex(const std::string& method, const std::string& pattern,
                          std::vector<FakeResponse> responses) {
  // A malformed pattern throws here, at registration, and not later when a request arrives.
  state_->add(State::Route{method, State::Match::Regex, pattern, std::regex(pattern), std::move(responses)});
}

FakeResponse FakeScript::answer(RecordedRequest request) {
  std::lock_guard lock(state_->mu);
  State::Route* found = state_->find(request.method, request.path);
  // Like real servers, answer HEAD from the GET route (the body is dropped).
  if (!found && request.method == "HEAD") found = state_->find("GET", request.path);
  // Logged after the lookup, since the move empties the request, but before the 404, so requests
  // without a route are recorded too.
  state_->log.push_back(std::move(request));
  if (!found) return FakeResponse::text(404, "no such route in the fake server");
  // With two replies, four requests get indices 0, 1, 1, 1: the counter runs 0, 1, 2, 2 and the
  // index is capped at the last reply.
  const std::size_t i = std::min(found->next, found->responses.size() - 1);
  if (found->next < found->responses.size()) ++found->next;
  return found->responses[i];
}

std::vector<RecordedRequest> FakeScript::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t FakeScript::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

void FakeScript::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(state_->mu);
  // Waiting releases the mutex, so other requests are answered meanwhile. If the stop flag is
  // already set, this returns at once.
  state_->stop_cv.wait_for(lock, d, [this] { return state_->stopping; });
}

void FakeScript::stop() {
  {
    // Set under the mutex, so a waiter that has just tested the flag and is about to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
}

// ---- FakeHttpServer ---------------------------------------------------------------

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Written by the server thread and read by the constructor, which would otherwise spin forever
  // if the loop ended before it was seen running.
  std::atomic<bool> loop_ended{false};
};

namespace {

bool is_peer_info(const std::string& name) {
  // cpp-httplib files the peer's address among the request headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void serve(FakeScript& script, const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  // Taken from the target as sent, so the query keeps its percent escapes: "/x?a=1" gives "a=1".
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (!is_peer_info(k)) rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;

  FakeResponse out = script.answer(std::move(rec));
  if (out.delay.count() > 0) script.wait(out.delay);

  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  switch (out.mode) {
    case FakeResponse::Mode::Normal:
      res.set_content(out.body, out.content_type);
      break;
    case FakeResponse::Mode::Chunked: {
      // The provider runs after this function has returned and `out` is gone, so it shares
      // ownership of the chunks.
      auto chunks = std::make_shared<std::vector<std::string>>(std::move(out.chunks));
      res.set_chunked_content_provider(out.content_type, [chunks](std::size_t offset, httplib::DataSink& sink) {
        // `offset` counts bytes already sent; walk the chunks to find the next.
        std::size_t sent = 0;
        // For chunks "ab" and "cde", offset 0 sends "ab", offset 2 sends "cde", and offset 5
        // matches no start and ends the body. An empty chunk would match without moving the offset
        // on, which is why chunked() removes them.
        for (const auto& c : *chunks) {
          if (sent == offset) {
            sink.write(c.data(), c.size());
            return true;
          }
          sent += c.size();
        }
        sink.done();
        return true;
      });
      break;
    }
    case FakeResponse::Mode::CloseMidBody: {
      auto body = std::make_shared<std::string>(std::move(out.body));
      // Promises 100 bytes more than will come: a body of 20 bytes is announced as 120, so the
      // client can tell that it was cut short.
      res.set_content_provider(body->size() + 100, out.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 return false;  // abandons the connection short of the length
                               });
      break;
    }
    case FakeResponse::Mode::StallMidBody: {
      auto body = std::make_shared<std::string>(std::move(out.body));
      // The length is overstated here too, so the client keeps waiting for the rest. The script is
      // captured by reference and has to outlive the server thread, which the destructor joins
      // first.
      res.set_content_provider(body->size() + 100, out.content_type,
                               [body, &script](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 script.wait(std::chrono::hours(1));  // until the server stops
                                 return false;
                               });
      break;
    }
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  // Captures this, so the object must stay at one address while the thread runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(script_, req, res); };
  auto& s = impl_->server;
  // Every path is accepted here, since choosing a route is the script's work. cpp-httplib sends
  // HEAD requests to the GET handlers as well.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // The system picks a free port, so several servers can run side by side.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind 127.0.0.1");
  // The socket already listens, so clients may connect before the accept
  // loop starts; the kernel queues them.
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->loop_ended = true;
  });
  // stop() is a no-op until the loop runs, so the destructor could otherwise
  // hang on a server that had not started yet. This takes microseconds.
  while (!impl_->server.is_running() && !impl_->loop_ended) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  // The script has to stop first: a handler in a stalled reply would otherwise sleep for up to an
  // hour and hold up the join below.
  script_.stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Has no trailing slash, so a path that begins with one can be appended directly.
std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tamrow::testing
