// The daemon's router over any request target, with every route of the API
// answering with its own pattern and the captures it was handed. The first
// byte picks the method and whether a JSON content type is sent; the rest
// is the target. A request reaches the route whose literal segments match
// and which no other matching route beats (a literal over a capture at the
// first place they differ), with its captures decoded from the path; a
// path no route matches is 404, a route of another method 405 naming every
// method of the path; each refusal has its status and form, and is the
// one the head alone gets; the body limit is set exactly for a request that
// reaches a route that reads one.

#include "daemon/routes/routes.hpp"
#include "daemon/server/router.hpp"
#include "fuzz_check.hpp"

#include <set>
#include <string>
#include <vector>

namespace dm = tamrow::daemon;
using dm::BodyForm;
using dm::Method;

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_capture(std::string_view s) { return s.starts_with(':'); }

// The body each planned route reads, as the areas declare it.
BodyForm form_of(const dm::PlannedRoute& r) {
  const std::string_view p = r.pattern;
  if (r.method == Method::Get) return BodyForm::None;
  if (p == "/gpu/release") return BodyForm::Release;
  if (p.ends_with("/query")) return BodyForm::Text;
  static const std::set<std::string_view> none = {"/library/sync", "/workspaces", "/workspaces/:id/claims/mine",
                                                   "/workspaces/:id/indexes/rebuild", "/gpu/resume"};
  return none.count(p) ? BodyForm::None : BodyForm::Json;
}

const dm::RouteTable& table() {
  static const dm::RouteTable t = [] {
    std::vector<dm::Route> routes;
    for (const auto& r : dm::planned_routes()) {
      const std::string pattern(r.pattern);
      routes.push_back({r.method, pattern, form_of(r), [pattern](const dm::RouteRequest& req) -> dm::RouteResult {
                          std::string body = pattern;
                          for (const auto& [name, value] : req.captures) body += '\0' + name + '=' + value;
                          return dm::HttpReply{200, "text/plain", body};
                        }});
    }
    return dm::RouteTable(std::move(routes));
  }();
  return t;
}

bool matches(const dm::Route& r, const std::vector<std::string_view>& parts) {
  const auto segs = segments(r.pattern);
  if (segs.size() != parts.size()) return false;
  for (std::size_t k = 0; k < segs.size(); ++k)
    if (is_capture(segs[k]) ? parts[k].empty() : segs[k] != parts[k]) return false;
  return true;
}

// True when `a` ranks above `b` for a path both match.
bool beats(const dm::Route& a, const dm::Route& b) {
  const auto sa = segments(a.pattern), sb = segments(b.pattern);
  for (std::size_t k = 0; k < sa.size(); ++k)
    if (is_capture(sa[k]) != is_capture(sb[k])) return !is_capture(sa[k]);
  return false;
}

bool method_fits(Method m, std::string_view method) {
  return m == Method::Get ? (method == "GET" || method == "HEAD") : method == "POST";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  dm::HttpRequest req;
  req.method = kMethods[data[0] & 3];
  const bool json_type = (data[0] & 4) != 0;
  if (json_type) req.headers.emplace_back("content-type", "application/json");
  req.target = std::string(fuzz_text(data + 1, size - 1));

  const std::string_view target = req.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (auto pairs = dm::query_pairs(query); !pairs) FUZZ_CHECK(pairs.error().status == 400);

  const auto& routes = table().routes();
  const auto parts = segments(path);
  std::vector<const dm::Route*> best;  // the matching routes no other matching route beats
  if (path.starts_with('/')) {
    for (const auto& r : routes) {
      if (!matches(r, parts)) continue;
      bool beaten = false;
      for (const auto& o : routes) beaten = beaten || (matches(o, parts) && beats(o, r));
      if (!beaten) best.push_back(&r);
    }
  }
  const dm::Route* chosen = nullptr;
  for (const auto* r : best)
    if (method_fits(r->method, req.method)) chosen = r;

  const auto result = table().dispatch(req);
  const auto* reply = std::get_if<dm::HttpReply>(&result);
  FUZZ_CHECK(reply != nullptr);
  const auto limit = table().body_limit(req.method, req.target);
  // What the server answers from the head alone is what the route table
  // answers once the body is in.
  const auto from_head = table().unrouted(req.method, req.target);
  FUZZ_CHECK(from_head.has_value() == (chosen == nullptr));
  if (from_head) FUZZ_CHECK(from_head->status == reply->status && from_head->headers == reply->headers);
  if (chosen == nullptr) {
    FUZZ_CHECK(!limit.has_value());
    FUZZ_CHECK(reply->body.empty() && reply->content_type.empty());
    if (best.empty()) {
      FUZZ_CHECK(reply->status == 404);
      return 0;
    }
    FUZZ_CHECK(reply->status == 405);
    std::string allow;
    for (const auto& [n, v] : reply->headers)
      if (n == "allow") allow = v;
    for (const auto* r : best)
      FUZZ_CHECK(allow.find(r->method == Method::Get ? "GET,HEAD" : "POST") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(limit.has_value() == (chosen->body != BodyForm::None));
  if (limit) FUZZ_CHECK(limit->max_bytes > 0 && limit->too_large.status >= 400);

  // Each capture, as the handler must see it.
  const auto segs = segments(chosen->pattern);
  std::string expected = chosen->pattern;
  bool decodable = true;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (!is_capture(segs[k])) continue;
    auto decoded = dm::decode_capture(segs[k].substr(1), parts[k]);
    if (!decoded) {
      decodable = false;
      break;
    }
    FUZZ_CHECK(decoded->find('\0') == std::string::npos);
    expected += '\0' + std::string(segs[k].substr(1)) + '=' + *decoded;
  }
  if (!decodable) {
    FUZZ_CHECK(reply->status == 400 && reply->body.starts_with("Invalid URL: "));
    return 0;
  }
  if (chosen->body == BodyForm::Json && !json_type) {
    FUZZ_CHECK(reply->status == 415);
    return 0;
  }
  FUZZ_CHECK(reply->status == 200);
  FUZZ_CHECK(reply->body == expected);
  return 0;
}
