/*
 * Runs a text query over the library's embeddings and prints the hits as a JSON array or as
 * numbered lines. The embedder comes from the environment and goes to the search with the query
 * and the limit; either step failing ends the command with an error. Snippets sit in a list
 * parallel to the hits, so one index serves both. The answer is built whole in one string and
 * written once, so an earlier failure leaves no partial output.
 */
#include "cli/cite_commands/embed_search.hpp"

#include "base/json.hpp"
#include "cite/ingest/bibname.hpp"
#include "ml/embedder_select.hpp"
#include "rag/library_search.hpp"
#include "rag/unit.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

CmdStatus run_cite_search(const Path& library, const args::cite::Search& a, const CiteIo& io) {
  auto embedder = ml::embedder_from_env();
  if (!embedder) {
    // Transport details exist only for a download error that carries them; any other error passes
    // null and reports its message alone.
    const auto* d = embedder.error().as<ml::worker_error::Download>();
    return tl::unexpected(errors::model_fetch_failure("embedder", embedder.error().message(),
                                                      d && d->transport ? &*d->transport : nullptr));
  }
  auto hits = rag::search_library_embeddings(library, **embedder, a.query, a.k);
  if (!hits) return tl::unexpected(CommandError(hits.error()));
  // Sized to the hits even without snippets, because the text branch reads `snippets[i]` for each
  // hit; unloaded slots stay empty.
  std::vector<std::optional<std::string>> snippets(hits->size());
  if (a.with_snippet) {
    for (std::size_t i = 0; i < hits->size(); ++i) snippets[i] = rag::load_ocr_blocks_jsonl(library, (*hits)[i].key);
  }

  std::string out;
  if (a.json) {
    json::Writer w(out);
    w.begin_array();
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      w.begin_object();
      w.key("key").string(h.key);
      w.key("title").string(cite::decode_latex_text(h.title));
      w.key("doi");
      if (h.doi) w.string(*h.doi);
      else w.null();
      w.key("score").number_f32(h.score);
      // Without the flag the key is absent; with it, a hit that has no text gets null.
      if (a.with_snippet) {
        w.key("snippet");
        if (snippets[i]) w.string(*snippets[i]);
        else w.null();
      }
      w.end_object();
    }
    w.end_array();
    out += '\n';
  } else if (hits->empty()) {
    out = "no hits\n";
  } else {
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      out += fmt::format("{:>2}. [{:.4f}] {}  {}", i + 1, h.score, h.key, cite::decode_latex_text(h.title));
      if (h.doi) out += fmt::format("  doi:{}", *h.doi);
      out += '\n';
      // Text output limits the snippet through `truncate_chars` with 300; JSON carries it whole.
      if (snippets[i]) out += fmt::format("    {}\n", rag::truncate_chars(*snippets[i], 300));
    }
  }
  if (auto st = io.out(out); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
