#pragma once
// One daemon engine for a whole fuzz run: a private data root, an
// in-process embedder that needs no model, the route table the server
// mounts, one workspace and one claim in it. Requests are answered in
// process, whatever form the route answers in, as one reply.

#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/server/router.hpp"
#include "fuzz_check.hpp"
#include "ml/model.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fuzz_daemon {

namespace dm = tamrow::daemon;

// A vector from the bytes of each text: cheap, and the same text always
// gives the same vector.
class ByteEmbedder final : public tamrow::ml::Embedder {
 public:
  tamrow::ml::MlResult<std::vector<tamrow::ml::Vector>> embed(std::span<const std::string> texts) const override {
    std::vector<tamrow::ml::Vector> out;
    for (const auto& t : texts) {
      tamrow::ml::Vector v(kDim, 0.0f);
      for (std::size_t i = 0; i < t.size(); ++i) v[(static_cast<unsigned char>(t[i]) + i) % kDim] += 1.0f;
      v[0] += 1.0f;  // never the zero vector
      out.push_back(std::move(v));
    }
    return out;
  }
  std::size_t dim() const override { return kDim; }
  std::string_view model_name() const override { return "fuzz-bytes"; }

 private:
  static constexpr std::size_t kDim = 32;
};

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

inline Reply answer(const dm::RouteTable& table, const dm::HttpRequest& req) {
  auto result = table.dispatch(req);
  if (auto* r = std::get_if<dm::HttpReply>(&result)) return {r->status, r->content_type, r->body};
  if (auto* b = std::get_if<dm::BlockingReply>(&result)) {
    const auto r = b->produce();
    return {r.status, r.content_type, r.body};
  }
  auto& stream = std::get<dm::StreamReply>(result);
  struct Collect final : dm::ChunkSink {
    std::string all;
    void write(std::string piece) override { all += piece; }
  } sink;
  stream.produce(sink);
  return {200, stream.content_type, std::move(sink.all)};
}

inline Reply post(const dm::RouteTable& table, std::string target, std::string body,
                  std::string content_type = "application/json") {
  dm::HttpRequest req;
  req.method = "POST";
  req.target = std::move(target);
  req.headers.emplace_back("content-type", std::move(content_type));
  req.body = std::move(body);
  return answer(table, req);
}

struct Daemon {
  // Declared first, so removed last.
  struct Root {
    std::filesystem::path path;
    Root() {
      std::string t = (std::filesystem::temp_directory_path() / "tamrow-fuzz-daemon-XXXXXX").string();
      if (::mkdtemp(t.data()) == nullptr) std::abort();
      path = t;
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } root;
  std::shared_ptr<dm::Engine> engine;
  std::shared_ptr<const dm::RouteTable> router;
  std::string workspace;  // its id as text
  std::string claim;      // a claim of that workspace

  Daemon() {
    auto made = dm::new_engine(root.path / "data", root.path / "no-worker", std::nullopt);
    FUZZ_CHECK(made.has_value());
    engine = *made;
    engine->embedder = std::make_shared<ByteEmbedder>();
    engine->embedder_resolved = true;
    router = dm::build_router(engine);
    auto ws = dm::create_workspace(*engine);
    FUZZ_CHECK(ws.has_value());
    workspace = ws->to_string();
    const auto created = post(*router, "/workspaces/" + workspace + "/claims", R"({"text":"The bound is tight."})");
    FUZZ_CHECK(created.status == 201);
    const auto at = created.body.find("\"claim_id\":\"");
    FUZZ_CHECK(at != std::string::npos);
    claim = created.body.substr(at + 12, 26);
  }
};

inline Daemon& daemon_once() {
  static Daemon d;
  return d;
}

}  // namespace fuzz_daemon
