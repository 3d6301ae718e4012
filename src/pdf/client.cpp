/*
 * Talks to a separate worker process in lines of JSON: one request line out, one reply line back,
 * matched by id. PdfWorkerClient holds at most one worker in slot_, started when first needed and
 * kept after a successful exchange. The mutex is held from the check of the slot to the end of the
 * exchange, so requests from several threads take turns. The page and line functions build the
 * parameters, call request and decode the result it returns. Failures come back as PdfWorkerError
 * values.
 */
#include "pdf/client.hpp"

#include "base/base64.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <limits>

namespace tamrow::pdf {

namespace {

using Clock = std::chrono::steady_clock;

// How often a request waiting for its reply looks at its caller's stop
// token. The reply itself is taken as soon as it arrives.
constexpr std::chrono::milliseconds kCancelPoll = 20ms;

PdfWorkerError from_ml(const ml::WorkerError& e, std::chrono::milliseconds limit) {
  namespace we = ml::worker_error;
  if (auto* io = e.as<we::Io>()) return {pdf_error::Io{io->source}};
  if (e.as<we::Timeout>()) return {pdf_error::Timeout{limit}};
  if (auto* p = e.as<we::Protocol>()) return PdfWorkerError::protocol(p->message);
  // A kind without a counterpart here keeps its text as an i/o error with error number 0.
  return {pdf_error::Io{ml::OsError{0, e.message()}}};
}

// The checks of one reply line against the request id.
PdfResult<json::ordered_json> check_reply(std::string_view line, std::uint64_t id) {
  auto parsed = json::parse(text::trim(line));
  if (!parsed)
    return tl::unexpected(
        PdfWorkerError::protocol(fmt::format("non-JSON response: {}: {}", parsed.error().message(), line)));
  const auto& v = *parsed;
  std::optional<std::uint64_t> got;
  if (v.is_object()) {
    auto it = v.find("id");
    // An id sent as a string, a fraction or a negative number leaves `got` empty. Empty differs
    // from any id, so such a reply, or one that is not an object, stops at the next test, and the
    // lookups after it run on an object only.
    if (it != v.end() && it->is_number_unsigned()) got = it->get<std::uint64_t>();
  }
  if (got != id)
    return tl::unexpected(PdfWorkerError::protocol(fmt::format(
        "id mismatch: sent {}, got {}", id, got ? fmt::format("Some({})", *got) : std::string("None"))));
  // An "error" of null counts as no error; any other value, even a bare string, makes the reply a
  // failure.
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    pdf_error::Remote remote;
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) {
        // The integer test also accepts unsigned values, and one above the signed 64-bit range
        // would change if read as signed, so each is read in its own type. 2147483647 is stored;
        // 2147483648 does not fit and leaves code at its initial value.
        if (c->is_number_unsigned()) {
          const auto u = c->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            remote.code = static_cast<std::int32_t>(u);
        } else {
          const auto i = c->get<std::int64_t>();
          if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
            remote.code = static_cast<std::int32_t>(i);
        }
      }
      if (auto m = e->find("message"); m != e->end() && m->is_string()) remote.message = m->get<std::string>();
    }
    return tl::unexpected(PdfWorkerError{std::move(remote)});
  }
  if (auto r = v.find("result"); r != v.end()) return *r;
  return tl::unexpected(PdfWorkerError::protocol("missing result field"));
}

}  // namespace

std::string PdfWorkerError::message() const {
  namespace pe = pdf_error;
  return std::visit(
      overloaded{
          [](const pe::Spawn& e) {
            return fmt::format("failed to spawn worker at {}: {}", json::debug_quoted(e.path.native()),
                               e.source.message);
          },
          [](const pe::Io& e) { return fmt::format("worker i/o error: {}", e.source.message); },
          [](const pe::Timeout& e) { return fmt::format("worker request timed out after {}", ml::format_limit(e.limit)); },
          [](const pe::Restarted&) {
            return std::string("worker process died mid-request and was reaped; retry will respawn");
          },
          [](const pe::Remote& e) { return fmt::format("worker returned error code {}: {}", e.code, e.message); },
          [](const pe::Protocol& e) { return fmt::format("worker protocol violation: {}", e.message); },
          [](const pe::Base64& e) { return fmt::format("base64 decode failed: {}", e.message); },
          [](const pe::Abandoned&) { return std::string("worker request abandoned by its caller"); },
      },
      value);
}

PdfWorkerClient::PdfWorkerClient(std::filesystem::path worker_path, std::optional<std::uint64_t> memory_limit)
    : command_{{worker_path.native()}, worker_path, "pdf", memory_limit} {}

std::optional<pid_t> PdfWorkerClient::worker_pid() {
  // request holds this mutex throughout an exchange, so the call waits for a request in flight to
  // end.
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->pid();
}

PdfResult<json::ordered_json> PdfWorkerClient::request(std::string_view method, const json::json& params,
                                                       std::chrono::milliseconds timeout, std::stop_token cancel) {
  // Taken before the lock, so ids may reach the worker out of order; the reply check needs only
  // equality.
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string line = ml::worker_request_line(id, method, params);
  line.push_back('\n');

  std::lock_guard lock(mutex_);
  // Asked after the lock, since the wait for another request may have been long. Nothing has been
  // sent yet, so the worker is left as it is.
  if (cancel.stop_requested()) return tl::unexpected(PdfWorkerError{pdf_error::Abandoned{}});
  if (slot_) {
    // A worker that has output nobody asked for, or has gone away, is out
    // of step with us: whatever it says next would answer another request.
    // It is replaced before this request is sent.
    auto pending = slot_->read_line(Clock::now());
    // The deadline had already come, so that read was only a poll. An empty optional means the
    // worker is silent, as it should be between requests; a line, end of output or an error drops
    // it.
    if (!pending || *pending) slot_.reset();
  }
  // Noted before a new worker can fill the slot. An i/o or protocol failure then becomes Restarted
  // only for a worker kept from an earlier request; one started just now reports its own error.
  const bool reused = slot_.has_value();
  if (!slot_) {
    auto started = ml::spawn_worker(command_);
    if (!started) {
      const auto* spawn = started.error().as<ml::worker_error::Spawn>();
      return tl::unexpected(PdfWorkerError{
          pdf_error::Spawn{command_.project_dir, spawn ? spawn->source : ml::OsError{0, started.error().message()}}});
    }
    slot_.emplace(std::move(*started));
  }
  // The worker goes unless the exchange ends with the reply to this very
  // request, however this function is left.
  struct KillUnlessDone {
    // The guard is declared after the lock and so destroyed before it: the slot is emptied while
    // the mutex is still held.
    std::optional<ml::WorkerProcess>& slot;
    bool done = false;
    ~KillUnlessDone() {
      if (!done) slot.reset();  // SIGKILL to its group, then reaped
    }
  } guard{slot_};
  auto result = exchange(*slot_, line, id, timeout, cancel);
  // A reply that did not check out still ended the exchange cleanly only
  // when it was a Remote error; every other failure leaves the stream in an
  // unknown state.
  if (result) {
    guard.done = true;
    return result;
  }
  const auto kind = result.error().kind();
  if (reused && (kind == PdfWorkerErrorKind::Io || kind == PdfWorkerErrorKind::Protocol))
    return tl::unexpected(PdfWorkerError{pdf_error::Restarted{}});
  return result;
}

PdfResult<json::ordered_json> PdfWorkerClient::exchange(ml::WorkerProcess& p, const std::string& line, std::uint64_t id,
                                                        std::chrono::milliseconds timeout,
                                                        const std::stop_token& cancel) {
  // One deadline covers both writing and reading: of a 30 s timeout, 10 s spent writing leave 20 s
  // for the reply. Waiting for the mutex and starting the worker happen earlier and are not
  // counted.
  const auto deadline = Clock::now() + timeout;
  if (auto w = p.write_all(line, deadline); !w) return tl::unexpected(from_ml(w.error(), timeout));
  for (;;) {
    // With a 50 ms timeout and a live stop token the reads end at about 20, 40 and 50 ms. A token
    // that can never be stopped needs no polling, so one read spans the whole time.
    const auto slice = cancel.stop_possible() ? std::min(deadline, Clock::now() + kCancelPoll) : deadline;
    auto reply = p.read_line(slice);
    if (!reply) return tl::unexpected(from_ml(reply.error(), timeout));
    if (*reply) {
      const std::string& text = **reply;
      // An empty string is end of output, unlike an empty optional, which means that the slice ran
      // out.
      if (text.empty()) return tl::unexpected(PdfWorkerError::protocol("worker closed stdout"));
      if (!text::is_valid_utf8(text))
        return tl::unexpected(PdfWorkerError{pdf_error::Io{ml::OsError{EILSEQ, "stream did not contain valid UTF-8"}}});
      return check_reply(text, id);
    }
    // Reached only without a reply, so one that has arrived is used even if a stop was requested
    // meanwhile. When the time is up and a stop was requested too, Timeout is reported.
    if (Clock::now() >= deadline) return tl::unexpected(PdfWorkerError{pdf_error::Timeout{timeout}});
    if (cancel.stop_requested()) return tl::unexpected(PdfWorkerError{pdf_error::Abandoned{}});
  }
}

namespace {

json::json path_param(const std::filesystem::path& pdf) { return text::from_utf8_lossy(pdf.native()); }

}  // namespace

const json::Record<LineBbox>& json_record(json::Tag<LineBbox>) {
  static const auto r = json::Record<LineBbox>("LineBbox")
                            .field("page", &LineBbox::page)
                            .field("x0", &LineBbox::x0)
                            .field("y0", &LineBbox::y0)
                            .field("x1", &LineBbox::x1)
                            .field("y1", &LineBbox::y1)
                            .field("text", &LineBbox::text);
  return r;
}

PdfResult<std::string> pdf_render_page(PdfWorkerClient& client, const std::filesystem::path& pdf, std::uint32_t page,
                                       float dpi, std::stop_token cancel) {
  json::json params = json::json::object();
  params["path"] = path_param(pdf);
  params["page"] = page;
  // JSON has no NaN or infinity, so such a value is sent as null.
  params["dpi"] = std::isfinite(dpi) ? json::json(static_cast<double>(dpi)) : json::json(nullptr);
  auto result = client.request("render_page", params, kRenderPageTimeout, std::move(cancel));
  if (!result) return tl::unexpected(result.error());
  // find is called only on an object; otherwise the iterator is end, and the test below reports
  // the missing field.
  const auto it = result->is_object() ? result->find("bytes_b64") : result->end();
  if (!result->is_object() || it == result->end() || !it->is_string())
    return tl::unexpected(PdfWorkerError::protocol("missing `bytes_b64` field"));
  auto bytes = base64::decode(it->get_ref<const std::string&>());
  if (!bytes) return tl::unexpected(PdfWorkerError{pdf_error::Base64{bytes.error()}});
  return std::move(*bytes);
}

PdfResult<std::vector<LineBbox>> pdf_extract_lines(PdfWorkerClient& client, const std::filesystem::path& pdf,
                                                   std::stop_token cancel) {
  json::json params = json::json::object();
  params["path"] = path_param(pdf);
  auto result = client.request("extract_lines", params, kExtractLinesTimeout, std::move(cancel));
  if (!result) return tl::unexpected(result.error());
  // The presence test comes first because operator[] on a mutable object would insert a null
  // "lines" instead of failing.
  if (!result->is_object() || !result->contains("lines"))
    return tl::unexpected(PdfWorkerError::protocol("missing `lines` field"));
  auto lines = json::from_value<std::vector<LineBbox>>((*result)["lines"]);
  if (!lines) return tl::unexpected(PdfWorkerError::protocol(fmt::format("decode lines: {}", lines.error().message())));
  return std::move(*lines);
}

}  // namespace tamrow::pdf
