/*
 * Matches a request's method and path against a fixed list of patterns, decodes the captured
 * segments, and hands the request to the handler of the winning row. A lookup keeps every row of
 * the most specific pattern, and the 404, the 405, the body limit and the dispatch are all derived
 * from that one result. Mounting gives the server hooks that share the table: two answer from the
 * head, one takes the whole request. The remaining functions are what handlers use to read query
 * and body and to build replies. JSON bodies are read through wrappers around the source, its
 * visitors and its containers, which share one tracker so that an error can name the value it
 * arose in.
 */
#include "daemon/server/router.hpp"

#include "base/text.hpp"
#include "daemon/server/server.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <variant>

namespace tamrow::daemon {

namespace {

// Returns owned strings, since the table keeps a pattern's segments for its whole life. The list
// has at least one element because the loop pushes before it tests for the end. It must cut
// exactly as split_view does: match compares the two results position by position.
std::vector<std::string> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The request-side twin of split_path. The views point into `path`, so they hold only as long as
// the request's target does.
std::vector<std::string_view> split_view(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Asked of pattern segments only; a request segment that happens to begin with a colon is plain
// text.
bool is_capture(const std::string& segment) { return segment.starts_with(':'); }

// The comparison is case-sensitive: "get" fits neither kind of route and ends as a 405 on a known
// path.
bool method_matches(Method m, std::string_view method) {
  return m == Method::Get ? (method == "GET" || method == "HEAD") : method == "POST";
}

// Cuts at the first `?` only: "/a?b?c" gives "/a" and "b?c". A target without `?` and one ending
// in it both give an empty query. Both views point into `target`.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// -1 marks a character that is no hex digit, which percent_decode tests by sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a `%` without two hex digits stays as written.
std::string percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  // Decoding only shortens or keeps the length, so this one allocation is enough.
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 since 2 < 3, while a trailing
    // "%4" falls through and is copied as written.
    if (c == '%' && i + 2 < raw.size()) {
      const int a = hex_value(raw[i + 1]);
      const int b = hex_value(raw[i + 2]);
      if (a >= 0 && b >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". The result can be any byte, NUL or half a UTF-8
        // sequence included, so callers check the finished text. Output is not decoded again:
        // "%2541" ends as "%41".
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// ---- the field path of a body's failing value --------------------------------
// A wrapper around the reader's source that keeps the path (keys and
// positions) of the value being read, so that a failure can say where it
// arose: "evidence[0].kind: unknown variant ...". The innermost value a
// failure passes through names it.

struct PathSegment {
  // A position in an array, or a key in an object.
  std::variant<std::size_t, std::string> at;
};
using JsonPath = std::vector<PathSegment>;

// The dot goes only before a key that has something in front of it: "evidence", 0, "kind" becomes
// "evidence[0].kind", and a leading index gives "[0].kind".
std::string path_text(const JsonPath& path) {
  std::string out;
  for (const auto& seg : path) {
    if (const auto* index = std::get_if<std::size_t>(&seg.at)) {
      out += fmt::format("[{}]", *index);
    } else {
      if (!out.empty()) out += '.';
      out += std::get<std::string>(seg.at);
    }
  }
  return out;
}

struct PathTrack {
  std::optional<JsonPath> failed_at;
  // The first record stays. Nested reads return from the inside out, so the deepest source reports
  // first and the enclosing ones, failing in turn, change nothing.
  void record(const JsonPath& path) {
    if (!failed_at) failed_at = path;
  }
};

class PathSource;

// The container's view of which child value is being read: set when a
// child's source is handed out, cleared when the reader moves on. A failure
// raised after the child's own reading returned (a buffered variant's
// members) still belongs to that child.
struct OpenChild {
  std::optional<JsonPath> path;
};

// Holds references to the path of the enclosing PathSource and to the open child of the
// PathVisitor that built it, so it must not outlive that visit.
class PathSeq final : public json::SeqAccess {
 public:
  PathSeq(json::SeqAccess& inner, const JsonPath& path, PathTrack& track, OpenChild& open)
      : inner_(inner), path_(path), track_(track), open_(open) {}
  json::JResult<json::Source*> next() override;

 private:
  json::SeqAccess& inner_;
  const JsonPath& path_;
  PathTrack& track_;
  OpenChild& open_;
  std::size_t index_ = 0;
  // Owns the wrapper that next() handed out; the next element replaces it, which ends the earlier
  // pointer's validity.
  std::unique_ptr<PathSource> current_;
};

class PathMap final : public json::MapAccess {
 public:
  PathMap(json::MapAccess& inner, const JsonPath& path, PathTrack& track, OpenChild& open)
      : inner_(inner), path_(path), track_(track), open_(open) {}
  json::JResult<bool> next_key(std::string& key) override {
    // Cleared before the key is read, so that a failure in the key itself is laid to the object
    // and not to the previous member.
    open_.path.reset();
    auto r = inner_.next_key(key);
    // Kept as a copy because value() needs the key later, when the caller may have changed its own
    // string.
    if (r && *r) key_ = key;
    return r;
  }
  json::JResult<json::Source*> value() override;

 private:
  json::MapAccess& inner_;
  const JsonPath& path_;
  PathTrack& track_;
  OpenChild& open_;
  std::string key_;
  std::unique_ptr<PathSource> current_;
};

// Scalars pass straight through; only arrays and objects need wrapping, since only they lead to
// child values with longer paths.
class PathVisitor final : public json::Visitor {
 public:
  PathVisitor(json::Visitor& inner, const JsonPath& path, PathTrack& track) : inner_(inner), path_(path), track_(track) {}
  std::string expecting() const override { return inner_.expecting(); }
  json::JStatus visit_null() override { return inner_.visit_null(); }
  json::JStatus visit_bool(bool v) override { return inner_.visit_bool(v); }
  json::JStatus visit_u64(std::uint64_t v) override { return inner_.visit_u64(v); }
  json::JStatus visit_i64(std::int64_t v) override { return inner_.visit_i64(v); }
  json::JStatus visit_f64(double v) override { return inner_.visit_f64(v); }
  json::JStatus visit_str(std::string_view v) override { return inner_.visit_str(v); }
  json::JStatus visit_seq(json::SeqAccess& seq) override {
    PathSeq wrapped(seq, path_, track_, open);
    return inner_.visit_seq(wrapped);
  }
  json::JStatus visit_map(json::MapAccess& map) override {
    PathMap wrapped(map, path_, track_, open);
    return inner_.visit_map(wrapped);
  }
  // Lives here rather than in the container wrappers, because PathSource::visit reads it after
  // those are gone.
  OpenChild open;

 private:
  json::Visitor& inner_;
  const JsonPath& path_;
  PathTrack& track_;
};

// Stands in for the reader's source at one path. Each reading call goes to the inner source, and a
// failure is recorded before it is returned unchanged.
class PathSource final : public json::Source {
 public:
  PathSource(json::Source& inner, JsonPath path, PathTrack& track)
      : inner_(inner), path_(std::move(path)), track_(track) {}

  json::JStatus any(json::Visitor& v) override {
    return visit(v, [&](json::Visitor& w) { return inner_.any(w); });
  }
  json::JStatus scalar(json::Visitor& v) override {
    return visit(v, [&](json::Visitor& w) { return inner_.scalar(w); });
  }
  json::JStatus seq(json::Visitor& v) override {
    return visit(v, [&](json::Visitor& w) { return inner_.seq(w); });
  }
  json::JStatus map(json::Visitor& v) override {
    return visit(v, [&](json::Visitor& w) { return inner_.map(w); });
  }
  json::JStatus record(json::Visitor& v) override {
    return visit(v, [&](json::Visitor& w) { return inner_.record(w); });
  }
  json::JResult<bool> take_null() override {
    auto r = inner_.take_null();
    if (!r) track_.record(path_);
    return r;
  }
  // The visitor goes in unwrapped, so a failure inside an enumeration is recorded at the path of
  // the enumeration's own value.
  json::JStatus enumeration(json::EnumVisitor& v) override {
    auto r = inner_.enumeration(v);
    if (!r) track_.record(path_);
    return r;
  }
  json::JStatus skip() override {
    auto r = inner_.skip();
    if (!r) track_.record(path_);
    return r;
  }
  // Forwarded so that wrapping does not change how records given as arrays are read.
  json::PositionalRecords positional_records() const override { return inner_.positional_records(); }

 private:
  template <class F>
  json::JStatus visit(json::Visitor& v, F&& call) {
    PathVisitor wrapped(v, path_, track_);
    auto r = call(wrapped);
    // A child still open here was the last one handed out, so the failure is laid to it even if
    // its own read succeeded. If the child already recorded something deeper, this call has no
    // effect.
    if (!r) track_.record(wrapped.open.path ? *wrapped.open.path : path_);
    return r;
  }

  json::Source& inner_;
  JsonPath path_;
  PathTrack& track_;
};

json::JResult<json::Source*> PathSeq::next() {
  // Until another element is handed out, a failure belongs to the sequence itself.
  open_.path.reset();
  auto r = inner_.next();
  // A null source is passed on as it is, and the index advances only for real elements.
  if (!r || *r == nullptr) return r;
  JsonPath child = path_;
  child.push_back(PathSegment{index_++});
  // Copied before the next line moves `child` away.
  open_.path = child;
  current_ = std::make_unique<PathSource>(**r, std::move(child), track_);
  return static_cast<json::Source*>(current_.get());
}

json::JResult<json::Source*> PathMap::value() {
  auto r = inner_.value();
  if (!r || *r == nullptr) return r;
  JsonPath child = path_;
  // Relies on next_key() having run for this member: it stored the key and cleared the previous
  // open child.
  child.push_back(PathSegment{key_});
  open_.path = child;
  current_ = std::make_unique<PathSource>(**r, std::move(child), track_);
  return static_cast<json::Source*>(current_.get());
}

// capture() returns a reference, so its "not found" answer needs storage that outlives the call.
const std::string kNoCapture;

}  // namespace

// ---- the table -----------------------------------------------------------------

const std::string& RouteRequest::capture(std::string_view name) const {
  // If a pattern repeats a name, the first one from the left is returned.
  for (const auto& [n, v] : captures)
    if (n == name) return v;
  return kNoCapture;
}

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  segments_.reserve(routes_.size());
  // segments_[i] belongs to routes_[i]; match and dispatch depend on the two lists staying
  // parallel.
  for (const auto& r : routes_) segments_.push_back(split_path(r.pattern));
}

// The result holds pointers into routes_ and views into `path`, so it must outlive neither. A path
// without a leading slash matches no route.
RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  Match m;
  if (!path.starts_with('/')) return m;
  const auto parts = split_view(path);
  // The best pattern for the path: at the first position where two
  // candidates differ, a literal beats a capture.
  const std::vector<std::string>* best = nullptr;
  // Needs two lists of equal length, which the size test below ensures. For "/a/b", the pattern
  // "/a/:x" beats "/:y/b" because position 0 decides.
  auto better = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const bool ca = is_capture(a[i]), cb = is_capture(b[i]);
      if (ca != cb) return !ca;
    }
    return false;
  };
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& segs = segments_[i];
    // A capture takes exactly one segment, and a trailing slash counts as one more: "/a/" has two
    // parts and does not fit "/a".
    if (segs.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < segs.size() && ok; ++k) {
      // A capture refuses an empty segment, so "/workspaces/" does not reach "/workspaces/:id".
      if (is_capture(segs[k]))
        ok = !parts[k].empty();
      else
        ok = segs[k] == parts[k];
    }
    if (!ok) continue;
    if (best == nullptr || better(segs, *best)) {
      best = &segs;
      // Rows of the less specific pattern are dropped whatever their method. With POST "/a/b" and
      // GET "/a/:x", a GET of "/a/b" is a 405 and does not fall back to the capture.
      m.path_matches.clear();
    }
    // Rows that tie with the best are kept together, such as the GET and the POST of one pattern.
    if (&segs == best || !better(*best, segs)) m.path_matches.push_back(&routes_[i]);
  }
  if (best == nullptr) return m;
  // There is no early exit, so of two tied rows for the same method the later one wins.
  for (const Route* r : m.path_matches)
    if (method_matches(r->method, method)) m.route = r;
  // Holds every segment of the path, literals too, so that dispatch can use one index for it and
  // for the pattern.
  if (m.route != nullptr) m.raw_captures.assign(parts.begin(), parts.end());
  return m;
}

// With no value returned, the server applies its own general cap to the body.
std::optional<BodyLimit> RouteTable::body_limit(std::string_view method, std::string_view target) const {
  const auto m = match(method, split_target(target).first);
  if (m.route == nullptr) return std::nullopt;
  switch (m.route->body) {
    case BodyForm::None:
      return std::nullopt;
    case BodyForm::Json:
    case BodyForm::Text:
      return BodyLimit{kJsonBodyLimit,
                       text_rejection(413, "Failed to buffer the request body: length limit exceeded")};
    case BodyForm::Release:
      // Built as an engine error, so this refusal is JSON where the one above is plain text.
      return BodyLimit{kReleaseBodyLimit, engine_error_to_response(EngineError::bad_request(
                                              "unreadable release body: length limit exceeded"))};
  }
  return std::nullopt;
}

// A GET and a POST row on the path give "GET,HEAD,POST", in table order.
std::optional<HttpReply> RouteTable::unrouted(const Match& m) {
  if (m.path_matches.empty()) return HttpReply{404, "", ""};
  if (m.route != nullptr) return std::nullopt;
  std::string allow;
  for (const Route* r : m.path_matches) {
    if (!allow.empty()) allow += ",";
    allow += r->method == Method::Get ? "GET,HEAD" : "POST";
  }
  return HttpReply{405, "", "", false, {{"allow", allow}}};
}

std::optional<HttpReply> RouteTable::unrouted(std::string_view method, std::string_view target) const {
  return unrouted(match(method, split_target(target).first));
}

RouteResult RouteTable::dispatch(const HttpRequest& req) const {
  const auto [path, query] = split_target(req.target);
  const auto m = match(req.method, path);
  // Past this line m.route is not null.
  if (auto refused = unrouted(m)) return *refused;
  const Route& route = *m.route;
  // Refers to the request and its target without copying. A handler that returns work for later
  // must copy what it needs, since the request may be gone when that work runs.
  RouteRequest rr{req, {}, query};
  // The route points into routes_, so its distance from the start is its index in segments_.
  const auto& segs = segments_[static_cast<std::size_t>(&route - routes_.data())];
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (!is_capture(segs[k])) continue;
    const std::string name = segs[k].substr(1);
    auto decoded = decode_capture(name, m.raw_captures[k]);
    // The first capture that fails to decode ends the request; the handler is not called.
    if (!decoded) return text_rejection(400, fmt::format("Invalid URL: {}", decoded.error()));
    rr.captures.emplace_back(name, std::move(*decoded));
  }
  // Only Json routes are held to a content type here; a request without the header is refused as
  // well.
  if (route.body == BodyForm::Json && !is_json_content_type(req.header("content-type"))) {
    return text_rejection(415, "Expected request with `Content-Type: application/json`");
  }
  return route.handler(rr);
}

// Each hook keeps its own shared pointer, so the table lives as long as any of them. Each also
// does its own lookup, and because the table is const they agree on the route.
void mount(ServerState& state, std::shared_ptr<const RouteTable> table) {
  state.router = [table](const HttpRequest& req) { return table->dispatch(req); };
  state.body_limit = [table](std::string_view method, std::string_view target) {
    return table->body_limit(method, target);
  };
  state.head_answer = [table](std::string_view method, std::string_view target) {
    return table->unrouted(method, target);
  };
}

// ---- replies ---------------------------------------------------------------------

HttpReply json_reply(unsigned status, std::string body) {
  return HttpReply{status, "application/json", std::move(body)};
}

HttpReply text_rejection(unsigned status, std::string message) {
  return HttpReply{status, "text/plain; charset=utf-8", std::move(message)};
}

HttpReply engine_error_to_response(const EngineError& error) { return engine_error_to_response(error, error.message()); }

HttpReply engine_error_to_response(const EngineError& error, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_quoted(body, message);
  // An error without a kind gets a body with "error" alone.
  if (const auto kind = error.reply_kind(); !kind.empty()) {
    body += ",\"kind\":";
    json::append_quoted(body, kind);
  }
  body += "}";
  HttpReply reply = json_reply(error.http_status(), std::move(body));
  if (error.kind() == EngineErrorKind::IndexHeld)
    reply.headers.emplace_back("retry-after", std::to_string(kIndexHeldRetrySeconds));
  if (error.kind() == EngineErrorKind::OutOfDescriptors)
    reply.headers.emplace_back("retry-after", std::to_string(kOutOfDescriptorsRetrySeconds));
  return reply;
}

// ---- extraction --------------------------------------------------------------------

Result<std::string, std::string> decode_capture(std::string_view name, std::string_view raw) {
  // In a path a `+` is an ordinary character, hence false.
  std::string out = percent_decode(raw, false);
  // Checked after decoding, because escapes such as "%FF" are plain ASCII before it.
  if (!text::is_valid_utf8(out)) return tl::unexpected(fmt::format("Invalid UTF-8 in `{}`", name));
  if (out.find('\0') != std::string::npos) return tl::unexpected(fmt::format("NUL character in `{}`", name));
  return out;
}

// Splits before decoding, so an escaped `&` or `=` stays part of its key or value. "a=1&&b" gives
// ("a", "1") and ("b", ""), and "a=b=c" gives the value "b=c". Repeated keys are all kept.
Result<std::vector<std::pair<std::string, std::string>>, HttpReply> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // After the last part the query becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
    if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value)) {
      return tl::unexpected(text_rejection(400, "Failed to deserialize query string: invalid UTF-8"));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// "Application/JSON; charset=utf-8" is accepted: parameters are cut off, then spaces trimmed and
// case folded. A missing header is not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = *content_type;
  if (const auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  std::string lower = text::ascii_lower(text::trim(v));
  const auto slash = lower.find('/');
  if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
  const std::string_view sub = std::string_view(lower).substr(slash + 1);
  // "+json" is five characters long, so the size test demands a name before it.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

json::JStatus decode_json_body(std::string_view body, const std::function<json::JStatus(json::Source&)>& read) {
  PathTrack track;
  // A request given by position may leave out its trailing optional
  // members, as it may leave out their keys.
  auto r = json::decode_text_first(
      body,
      [&](json::Source& s) {
        // The root has an empty path; a failure of the body as a whole therefore gets no prefix
        // below.
        PathSource root(s, {}, track);
        return read(root);
      },
      json::PositionalRecords::TrailingDefaults);
  // Only errors about the shape of the data get a path; other categories keep their text as it is.
  if (!r && r.error().category == json::JsonError::Category::Data && track.failed_at && !track.failed_at->empty()) {
    r.error().text = fmt::format("{}: {}", path_text(*track.failed_at), r.error().text);
  }
  return r;
}

HttpReply json_body_rejection(const json::JsonError& error) {
  if (error.category == json::JsonError::Category::Data) {
    return text_rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message()));
  }
  return text_rejection(400, fmt::format("Failed to parse the request body as JSON: {}", error.message()));
}

// On success the view points into the request's body and is valid only while the request is.
Result<std::string_view, HttpReply> text_body(const RouteRequest& req) {
  const auto check = text::check_utf8(req.http.body);
  if (!check.valid) {
    return tl::unexpected(text_rejection(
        400, fmt::format("Request body didn't contain valid UTF-8: invalid utf-8 sequence from index {}",
                         check.error_offset)));
  }
  return std::string_view(req.http.body);
}

EngineResult<hypergraph::Ulid> parse_workspace_id(std::string_view text, std::string_view what) {
  auto id = hypergraph::parse_ulid(text);
  if (!id) return tl::unexpected(EngineError::bad_request(fmt::format("{}: {}", what, id.error().text())));
  return *id;
}

}  // namespace tamrow::daemon
