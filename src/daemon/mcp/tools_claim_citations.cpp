// `claim_to_citations`: the library's entries ranked by how close their
// stored embedding lies to a claim's, with the entries whose embedding is
// stale (made from other text, or by another model) embedded again on the
// way.
//
// Reading needs no lock. Rewriting does: as soon as one entry is stale the
// call takes the library's lock without waiting (a running `cite` command
// makes it answer the locked-library error, with nothing written) and
// looks at every entry again under it, so what it writes is decided on
// what the files hold while no other writer can change them.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "cite/embeddings/embeddings.hpp"
#include "cite/ingest/summary.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/library_handle.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

namespace tamrow::daemon::mcp {

namespace {

// A summary note is a page or two of prose; one far larger is not read.
constexpr std::size_t kMaxSummaryBytes = std::size_t{4} << 20;

// The body a project's summary note gives the entry's embedded text: the
// note after its front matter; empty when there is no note, or it is not a
// regular file, too large, or not UTF-8.
std::string summary_body(const std::optional<fs::Path>& summaries, const std::string& key) {
  if (!summaries) return {};
  auto path = cite::key_file_path(*summaries, key, ".md");
  if (!path) return {};
  auto bytes = fs::read_regular_file(*path, kMaxSummaryBytes, fs::FinalLink::Follow);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return cite::summary_note_body(*bytes);
}

struct Scanned {
  std::vector<cite::Entry> entries;
  std::vector<std::string> bodies;
  bool any_stale = false;
};

// Every entry in key order with its summary body, and whether any stamp is
// stale. The first entry that does not load ends the call.
Result<Scanned, McpError> scan_library(const fs::Path& root, const std::optional<fs::Path>& summaries,
                                       std::string_view model) {
  Scanned out;
  auto entries_dir = fs::lstat_of(root / "entries");
  if (!entries_dir && entries_dir.error().sys_errno() == ENOENT) return out;  // no library yet: nothing to rank
  auto keys = cite::list_entry_keys(root);
  if (!keys) return tl::unexpected(cite_error_to_mcp_error(keys.error()));
  auto loaded = cite::load_entries(root, *keys);
  out.entries.reserve(loaded.size());
  for (auto& e : loaded) {
    if (!e) return tl::unexpected(cite_error_to_mcp_error(e.error()));
    out.entries.push_back(std::move(*e));
  }
  out.bodies.resize(out.entries.size());
  std::vector<char> stale(out.entries.size(), 0);
  cite::for_each_entry_in_parallel(out.entries.size(), [&](std::size_t i) {
    out.bodies[i] = summary_body(summaries, (*keys)[i]);
    const std::string digest =
        cite::embedded_text_digest(cite::entry_search_text(out.entries[i], out.bodies[i]));
    stale[i] = !cite::ingest::embedding_is_current(out.entries[i].embeddings, digest, model);
  });
  out.any_stale = std::find(stale.begin(), stale.end(), 1) != stale.end();
  return out;
}

struct Candidate {
  std::string key;
  std::string title;
  float score = 0;
};

// Sum of products in index order, in single precision: the cosine of two
// unit vectors.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

ToolOutcome tool_claim_to_citations(const McpServer& s, const json::json& args, const CallContext& ctx) {
  const std::string claim = args["claim_text"].get<std::string>();
  std::uint64_t k = args.contains("k") ? args["k"].get<std::uint64_t>() : 5;
  k = std::clamp<std::uint64_t>(k, 1, 20);
  std::optional<fs::Path> summaries;
  if (args.contains("project")) summaries = fs::Path(args["project"].get<std::string>()) / "summaries";
  const fs::Path& root = s.library_root;

  auto embedder = server_bge_embedder(s);
  if (!embedder)
    return tl::unexpected(mcp_internal(fmt::format("bge load: {}", embedder.error().message()), "embedder_load_failure"));
  const std::string model((*embedder)->model_name());

  const std::string claim_texts[] = {claim};
  auto claim_vectors = (*embedder)->embed_documents(claim_texts);
  if (!claim_vectors)
    return tl::unexpected(mcp_internal(fmt::format("embed claim: {}", claim_vectors.error().message()), "embed_failure"));
  if (claim_vectors->empty())
    return tl::unexpected(mcp_internal("embedder returned 0 vectors for claim", "embed_empty"));
  const std::vector<float>& claim_vector = claim_vectors->front();

  auto scanned = scan_library(root, summaries, model);
  if (!scanned) return tl::unexpected(scanned.error());

  if (scanned->any_stale) {
    // Held until the answer is built; a second writer is refused at once.
    auto library = cite::LibraryHandle::open(root);
    if (!library) return tl::unexpected(cite_error_to_mcp_error(library.error()));
    scanned = scan_library(root, summaries, model);
    if (!scanned) return tl::unexpected(scanned.error());
    for (std::size_t i = 0; i < scanned->entries.size(); ++i) {
      if (ctx.is_cancelled()) return tl::unexpected(mcp_internal("cancelled", "cancelled"));
      cite::Entry& entry = scanned->entries[i];
      auto stamp = cite::ingest::embed_library_entry(root, entry, scanned->bodies[i], **embedder);
      if (!stamp) return tl::unexpected(cite_error_to_mcp_error(stamp.error()));
      if (*stamp == entry.embeddings) continue;
      entry.embeddings = *stamp;
      if (auto w = cite::write_entry(root, entry); !w) return tl::unexpected(cite_error_to_mcp_error(w.error()));
    }
  }

  // An entry whose embedding file cannot be read, is damaged or holds a
  // vector of another length is left out; nothing is repaired here.
  const auto& entries = scanned->entries;
  std::vector<std::optional<float>> scores(entries.size());
  cite::for_each_entry_in_parallel(entries.size(), [&](std::size_t i) {
    auto path = cite::key_file_path(root / "embeddings", entries[i].key, ".bin");
    if (!path) return;
    auto vector = cite::read_entry_embedding_file(*path);
    if (!vector || vector->size() != claim_vector.size()) return;
    scores[i] = dot(claim_vector, *vector);
  });
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (scores[i]) candidates.push_back({entries[i].key, entries[i].metadata.title, *scores[i]});

  // Highest first; equal scores keep key order. A score that is not a
  // number ranks with the lowest.
  auto rank = [](float v) { return std::isnan(v) ? -INFINITY : v; };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) { return rank(a.score) > rank(b.score); });
  if (candidates.size() > k) candidates.resize(k);

  json::json hits = json::json::array();
  for (const auto& c : candidates) {
    hits.push_back({{"citekey", c.key},
                    {"explained_by", json::json::array({"embedding_similarity"})},
                    {"model_version", model},
                    {"score", std::isfinite(c.score) ? json::json(static_cast<double>(c.score)) : json::json(nullptr)},
                    {"supporting_span", c.title}});
  }
  return json_tool_result(hits);
}

}  // namespace tamrow::daemon::mcp
