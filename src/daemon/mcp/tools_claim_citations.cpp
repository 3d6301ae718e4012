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
//
// What a call reads of each entry (its record, summary body, digest and
// vector) is kept in the server for the next call, keyed by the identity
// of each file it came from: a file that has changed since (every writer
// replaces files whole, so a new file is a new inode) is read again. An
// agent ranking claim after claim thus reads the library once, then only
// its status.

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
#include <sys/stat.h>

namespace tamrow::daemon::mcp {

// The identity of a file as last seen: a rewritten file differs in inode,
// size or modification time.
struct FileIdentity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct EntryMemo {
  FileIdentity entry_file;
  FileIdentity summary_file;
  cite::Entry entry;
  std::string body;
  bool stale = false;
  FileIdentity vector_file;
  std::optional<std::vector<float>> vector;  // none: unreadable or damaged
};

namespace {

// A summary note is a page or two of prose; one far larger is not read.
constexpr std::size_t kMaxSummaryBytes = std::size_t{4} << 20;

FileIdentity identity_of(const fs::Path& path) {
  auto st = fs::stat_of(path);
  if (!st) return {};
  return {true, st->st_dev, st->st_ino, st->st_size,
          static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

// The body a project's summary note gives the entry's embedded text: the
// note after its front matter; empty when there is no note, or it is not a
// regular file, too large, or not UTF-8.
std::string summary_body(const fs::Path& path) {
  auto bytes = fs::read_regular_file(path, kMaxSummaryBytes, fs::FinalLink::Follow);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return cite::summary_note_body(*bytes);
}

// Every entry in key order, read again where its files changed since the
// memo was made. The first entry that does not load ends the call.
Result<std::vector<std::shared_ptr<EntryMemo>>, McpError> scan_library(
    const fs::Path& root, const std::optional<fs::Path>& summaries, std::string_view model,
    std::map<std::string, std::shared_ptr<EntryMemo>>& memo) {
  std::vector<std::shared_ptr<EntryMemo>> out;
  auto entries_dir = fs::lstat_of(root / "entries");
  if (!entries_dir && entries_dir.error().sys_errno() == ENOENT) {  // no library yet: nothing to rank
    memo.clear();
    return out;
  }
  auto keys = cite::list_entry_keys(root);
  if (!keys) return tl::unexpected(cite_error_to_mcp_error(keys.error()));
  std::vector<std::shared_ptr<EntryMemo>> previous(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i)
    if (auto it = memo.find((*keys)[i]); it != memo.end()) previous[i] = it->second;

  out.resize(keys->size());
  std::vector<std::optional<cite::CiteError>> failures(keys->size());
  cite::for_each_entry_in_parallel(keys->size(), [&](std::size_t i) {
    const std::string& key = (*keys)[i];
    auto entry_path = cite::key_file_path(root / "entries", key, ".toml");
    std::optional<fs::Path> note;
    if (summaries)
      if (auto p = cite::key_file_path(*summaries, key, ".md")) note = *p;
    const FileIdentity entry_file = entry_path ? identity_of(*entry_path) : FileIdentity{};
    const FileIdentity summary_file = note ? identity_of(*note) : FileIdentity{};
    const auto& old = previous[i];
    if (old && entry_file.present && old->entry_file == entry_file && old->summary_file == summary_file) {
      out[i] = old;
      return;
    }
    auto entry = cite::load_entry(root, key);
    if (!entry) {
      failures[i] = std::move(entry.error());
      return;
    }
    auto m = std::make_shared<EntryMemo>();
    m->entry_file = entry_file;
    m->summary_file = summary_file;
    m->entry = std::move(*entry);
    m->body = note ? summary_body(*note) : std::string();
    const std::string digest = cite::embedded_text_digest(cite::entry_search_text(m->entry, m->body));
    m->stale = !cite::ingest::embedding_is_current(m->entry.embeddings, digest, model);
    out[i] = std::move(m);
  });
  for (auto& f : failures)
    if (f) return tl::unexpected(cite_error_to_mcp_error(*f));
  memo.clear();
  for (std::size_t i = 0; i < keys->size(); ++i) memo[(*keys)[i]] = out[i];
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

  // One call at a time reads and updates the memo.
  CitationMemo& cache = *s.citation_memo;
  std::lock_guard memo_lock(cache.mutex);
  const std::string scope =
      fmt::format("{}\n{}\n{}", root.native(), summaries ? summaries->native() : std::string("-"), model);
  if (cache.scope != scope) {
    cache.entries.clear();
    cache.scope = scope;
  }

  auto scanned = scan_library(root, summaries, model, cache.entries);
  if (!scanned) return tl::unexpected(scanned.error());

  if (std::any_of(scanned->begin(), scanned->end(), [](const auto& m) { return m->stale; })) {
    // Held until the answer is built; a second writer is refused at once.
    auto library = cite::LibraryHandle::open(root);
    if (!library) return tl::unexpected(cite_error_to_mcp_error(library.error()));
    scanned = scan_library(root, summaries, model, cache.entries);
    if (!scanned) return tl::unexpected(scanned.error());
    for (const auto& memo : *scanned) {
      if (!memo->stale) continue;
      if (ctx.is_cancelled()) return tl::unexpected(mcp_internal("cancelled", "cancelled"));
      cite::Entry entry = memo->entry;
      auto stamp = cite::ingest::embed_library_entry(root, entry, memo->body, **embedder);
      if (!stamp) return tl::unexpected(cite_error_to_mcp_error(stamp.error()));
      if (*stamp == entry.embeddings) continue;
      entry.embeddings = *stamp;
      if (auto w = cite::write_entry(root, entry); !w) return tl::unexpected(cite_error_to_mcp_error(w.error()));
    }
    // What was written is read back as any changed file is.
    scanned = scan_library(root, summaries, model, cache.entries);
    if (!scanned) return tl::unexpected(scanned.error());
  }

  // An entry whose embedding file cannot be read, is damaged or holds a
  // vector of another length is left out; nothing is repaired here.
  const auto& memos = *scanned;
  std::vector<std::optional<float>> scores(memos.size());
  cite::for_each_entry_in_parallel(memos.size(), [&](std::size_t i) {
    EntryMemo& m = *memos[i];
    auto path = cite::key_file_path(root / "embeddings", m.entry.key, ".bin");
    if (!path) return;
    const FileIdentity id = identity_of(*path);
    if (!(id.present && id == m.vector_file)) {
      auto vector = cite::read_entry_embedding_file(*path);
      m.vector_file = id;
      m.vector = vector ? std::optional(std::move(*vector)) : std::nullopt;
    }
    if (!m.vector || m.vector->size() != claim_vector.size()) return;
    scores[i] = dot(claim_vector, *m.vector);
  });
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < memos.size(); ++i)
    if (scores[i]) candidates.push_back({memos[i]->entry.key, memos[i]->entry.metadata.title, *scores[i]});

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
