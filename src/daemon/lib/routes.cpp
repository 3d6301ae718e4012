#include "daemon/lib/routes.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "daemon/lib/render.hpp"
#include "paths/paths.hpp"
#include "rag/index.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tamrow::daemon {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kEngineTarget = "tamrow_daemon::engine";

HttpReply json_reply(unsigned status, const ojson& body) {
  return HttpReply{status, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HttpReply health_reply(const HealthReport& report) {
  return HttpReply{report.ok ? 200u : 503u, "application/json", health_json(report)};
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

StreamReply library_sync_stream(std::shared_ptr<Engine> engine, SyncRequest req) {
  return StreamReply{"application/x-ndjson", [engine, req](ChunkSink& sink) {
                       auto root = sync_library_root(req.root);
                       if (!root) {
                         sink.write(ojson{{"error", root.error().message()}}.dump() + "\n");
                         return;
                       }
                       rag::ProgressSink progress = [&](const rag::SyncProgress& e) {
                         if (req.progress) sink.write(progress_line(e) + "\n");
                       };
                       auto report = sync_library(*engine, *root, req.deep, req.force, progress);
                       if (!report) {
                         sink.write(json_reply(200, ojson{{"error", report.error().message()}}).body + "\n");
                         return;
                       }
                       sink.write(json_reply(200, ojson{{"entries", report->entries},
                                                        {"units", report->units},
                                                        {"added", report->added},
                                                        {"removed", report->removed},
                                                        {"unchanged", report->unchanged}})
                                      .body +
                                  "\n");
                     }};
}

}  // namespace

Result<SyncRequest, std::string> parse_sync_request(std::string_view body) {
  SyncRequest req;
  if (body.empty()) return req;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return tl::unexpected(std::string("the body must be a JSON object"));
  for (auto& [key, value] : j.items()) {
    if (key == "root") {
      if (value.is_null()) continue;
      if (!value.is_string()) return tl::unexpected(std::string("`root` must be a string"));
      req.root = std::filesystem::path(value.get<std::string>());
    } else if (key == "deep" || key == "force" || key == "progress") {
      if (!value.is_boolean()) return tl::unexpected(fmt::format("`{}` must be true or false", key));
      (key == "deep" ? req.deep : key == "force" ? req.force : req.progress) = value.get<bool>();
    }
  }
  return req;
}

Res<std::filesystem::path> sync_library_root(const std::optional<std::filesystem::path>& requested) {
  std::filesystem::path root;
  if (requested && !requested->empty()) {
    root = *requested;
  } else {
    auto configured = paths::resolve_library_root();
    if (!configured) return tl::unexpected(std::move(configured.error()).context("resolve the citation library"));
    root = *configured;
  }
  if (!root.is_absolute()) return failf("the library root {} is not an absolute path", fs::display(root));
  return root;
}

Res<rag::LibrarySyncReport> sync_library(Engine& engine, const std::filesystem::path& library, bool deep, bool force,
                                         const rag::ProgressSink& progress) {
  if (!index_writable(engine))
    return failf("the retrieval index {} is written by another process; sync through that process",
                 fs::display(engine.rag_dir));
  rag::LibrarySyncReport out;
  auto no_library = [&](const std::string& why) {
    log::info(kEngineTarget, "no citation library to sync", {{"error", why}, {"root", library.string()}});
    return out;
  };
  // A missing library is not an empty one: creating it here would make a
  // mistyped root an empty library whose sync removes every library unit.
  if (!fs::is_dir(library)) return no_library(fmt::format("{} is not a directory", fs::display(library)));
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    if (auto made = fs::create_dirs(library / sub); !made) return no_library(made.error().message());
  }
  // Nor is a library whose entries cannot be listed: the index keeps what
  // it holds until they can be read.
  auto keys = cite::list_entry_keys(library);
  if (!keys) return no_library(fmt::format("list keys: {}", keys.error().message()));

  auto scan = rag::scan_library_entries(library, *keys, deep, progress, [](const std::string& key, const Error& e) {
    log::warn(kEngineTarget, "library unit build failed; skipping", {{"key", key}, {"error", e.message()}});
  });
  if (!scan) return tl::unexpected(scan.error());  // not reached: every failure is skipped
  out.entries = keys->size();
  out.units = scan->units.size();
  auto embedder = active_embedder(engine);
  auto report = rag::reconcile_library(*engine.rag, std::move(*scan), *embedder, deep, force, progress);
  if (!report) return tl::unexpected(report.error());
  if (progress) progress(rag::PersistProgress{});
  if (auto saved = rag::persist_unified_index(*engine.rag); !saved) {
    log::warn(kEngineTarget, "persist unified index after library sync failed", {{"error", saved.error().message()}});
  }
  if (progress) progress(rag::DoneProgress{report->added, report->removed, report->unchanged});
  out.added = report->added;
  out.removed = report->removed;
  out.unchanged = report->unchanged;
  return out;
}

HttpReply engine_error_to_response(const EngineError& error) {
  return json_reply(error.http_status(), ojson{{"error", error.message()}});
}

std::optional<SpanRenderPath> match_span_render(std::string_view path) {
  // /workspaces/{id}/spans/{doc}/{span}/render
  std::vector<std::string_view> parts;
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() != 6 || parts[0] != "workspaces" || parts[2] != "spans" || parts[5] != "render") return std::nullopt;
  for (auto p : parts)
    if (p.empty()) return std::nullopt;
  return SpanRenderPath{std::string(parts[1]), std::string(parts[3]), std::string(parts[4])};
}

Result<std::string, std::string> decode_path_segment(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return tl::unexpected(std::string("invalid percent-encoding"));
    const int a = hex(raw[i + 1]), b = hex(raw[i + 2]);
    if (a < 0 || b < 0) return tl::unexpected(std::string("invalid percent-encoding"));
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return tl::unexpected(std::string("not UTF-8 once decoded"));
  if (out.find('/') != std::string::npos || out.find('\0') != std::string::npos || out == "." || out == "..")
    return tl::unexpected(std::string("not a single path segment once decoded"));
  return out;
}

Result<SpanRenderPath, std::string> decode_span_render(const SpanRenderPath& raw) {
  SpanRenderPath out;
  const std::pair<const std::string*, std::string*> parts[] = {
      {&raw.workspace, &out.workspace}, {&raw.doc, &out.doc}, {&raw.span, &out.span}};
  const char* names[] = {"workspace id", "doc id", "span id"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto decoded = decode_path_segment(*parts[i].first);
    if (!decoded) return tl::unexpected(fmt::format("{}: {}", names[i], decoded.error()));
    *parts[i].second = std::move(*decoded);
  }
  return out;
}

std::string progress_line(const rag::SyncProgress& event) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        ojson j;
        if constexpr (std::is_same_v<T, rag::ScanProgress>) {
          j = ojson{{"phase", "scan"}, {"done", v.done}, {"total", v.total}, {"key", v.key}};
        } else if constexpr (std::is_same_v<T, rag::EmbedProgress>) {
          j = ojson{{"phase", "embed"}, {"done", v.done}, {"total", v.total}};
        } else if constexpr (std::is_same_v<T, rag::PersistProgress>) {
          j = ojson{{"phase", "persist"}};
        } else {
          j = ojson{{"phase", "done"}, {"added", v.added}, {"removed", v.removed}, {"unchanged", v.unchanged}};
        }
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      event);
}

Router build_router(std::shared_ptr<Engine> engine) {
  return [engine](const HttpRequest& req) -> RouteResult {
    const auto path = path_of(req.target);
    auto only = [&](const char* method) { return req.method == method; };
    if (path == "/healthz") {
      if (!only("GET")) return json_reply(405, ojson{{"error", "method not allowed"}});
      return health_reply(current_health(*engine));
    }
    if (path == "/readyz") {
      if (!only("GET")) return json_reply(405, ojson{{"error", "method not allowed"}});
      return BlockingReply{[engine] { return health_reply(probe_health(*engine, kProbeTimeout)); }};
    }
    if (path == "/library/sync") {
      if (!only("POST")) return json_reply(405, ojson{{"error", "method not allowed"}});
      auto parsed = parse_sync_request(req.body);
      if (!parsed) return json_reply(400, ojson{{"error", parsed.error()}});
      return library_sync_stream(engine, std::move(*parsed));
    }
    if (auto span = match_span_render(path)) {
      if (!only("GET")) return json_reply(405, ojson{{"error", "method not allowed"}});
      // Ids arrive percent-encoded like any path text; a segment that does
      // not decode to one plain segment is refused before anything reads it.
      auto decoded = decode_span_render(*span);
      if (!decoded) return engine_error_to_response(EngineError::bad_request(decoded.error()));
      return BlockingReply{[engine, span = std::move(*decoded)] {
        auto png = render_span(*engine, span.workspace, span.doc, span.span);
        if (!png) return engine_error_to_response(png.error());
        return HttpReply{200, "image/png", std::move(*png)};
      }};
    }
    return json_reply(404, ojson{{"error", "not found"}});
  };
}

}  // namespace tamrow::daemon
