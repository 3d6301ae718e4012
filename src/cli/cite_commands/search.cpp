#include "cli/cite_commands/embed_search.hpp"

#include "base/json.hpp"
#include "ml/embedder_select.hpp"
#include "rag/library_search.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

CmdStatus fail(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }

}  // namespace

CmdStatus run_cite_search(const Path& library, const args::cite::Search& a, const CiteIo& io) {
  auto embedder = ml::embedder_from_env();
  if (!embedder) return fail(fmt::format("embedder: {}", embedder.error().message()));
  auto hits = rag::search_library_embeddings(library, **embedder, a.query, a.k);
  if (!hits) return tl::unexpected(CommandError(hits.error()));

  std::string out;
  if (a.json) {
    json::Writer w(out);
    w.begin_array();
    for (const auto& h : *hits) {
      w.begin_object();
      w.key("key").string(h.key);
      w.key("title").string(h.title);
      w.key("doi");
      if (h.doi) w.string(*h.doi);
      else w.null();
      w.key("score").number_f32(h.score);
      w.end_object();
    }
    w.end_array();
    out += '\n';
  } else if (hits->empty()) {
    out = "no hits\n";
  } else {
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      out += fmt::format("{:>2}. [{:.4f}] {}  {}", i + 1, h.score, h.key, h.title);
      if (h.doi) out += fmt::format("  doi:{}", *h.doi);
      out += '\n';
    }
  }
  if (auto st = io.out(out); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
