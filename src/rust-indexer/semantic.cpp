#include "rust-indexer/semantic.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "retrieval/dense.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace tamrow::rust_indexer {

const json::Record<IndexMeta>& json_record(json::Tag<IndexMeta>) {
  static const auto r = json::Record<IndexMeta>("IndexMeta")
                            .field("model_name", &IndexMeta::model_name)
                            .field("count", &IndexMeta::count);
  return r;
}

namespace {

IndexerError semantic_error(const retrieval::RetrievalError& e) { return IndexerError::semantic(e.display()); }

std::string string_attr(const nlohmann::json& attrs, const char* key) {
  if (!attrs.is_object()) return {};
  const auto it = attrs.find(key);
  return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The documentation of items, read for the whole workspace at once rather
// than item by item (one query per item would dominate a search that reuses
// its index): the has_doc edges by source, in store order, and the text of
// every doc block.
struct Docs {
  std::unordered_map<std::string, std::vector<hypergraph::NodeId>> first_targets;  // by source id
  std::unordered_map<std::string, std::string> block_text;                       // by doc block id

  static IxResult<Docs> load(CodeStore& store) {
    Docs d;
    auto edges = store.graph->list_edges_by_kind(store.workspace_id, static_kind(kind::has_doc));
    if (!edges) return ix_fail(IndexerError::substrate(std::move(edges.error())));
    for (const auto& e : *edges)
      if (!e.targets.empty()) d.first_targets[e.source.to_string()].push_back(e.targets.front());
    auto blocks = store.graph->list_nodes_by_kind(store.workspace_id, static_kind(kind::doc_block));
    if (!blocks) return ix_fail(IndexerError::substrate(std::move(blocks.error())));
    for (const auto& b : *blocks) d.block_text.emplace(b.id.to_string(), string_attr(b.attrs, "text"));
    return d;
  }

  // The text of the first documentation edge whose target is still in the
  // store; empty without one.
  IxResult<std::string> of(CodeStore& store, const hypergraph::Node& node) const {
    const auto edges = first_targets.find(node.id.to_string());
    if (edges == first_targets.end()) return std::string();
    for (const auto& target : edges->second) {
      if (const auto it = block_text.find(target.to_string()); it != block_text.end()) return it->second;
      // A target of another kind: read it on its own.
      auto doc = store.graph->get_node(target);
      if (!doc) return ix_fail(IndexerError::substrate(std::move(doc.error())));
      if (*doc) return string_attr((*doc)->attrs, "text");
    }
    return std::string();
  }
};

// The vectors and the id map of `base` are on disk and the meta file says
// they were built with this model from these items.
std::optional<IndexMeta> stored_meta(const Path& base) {
  if (!fs::is_file(retrieval::dense_vectors_path(base)) || !fs::is_file(retrieval::dense_idmap_path(base)))
    return std::nullopt;
  auto text = fs::read_file(semantic_meta_path(base));
  if (!text) return std::nullopt;
  auto meta = read_index_meta(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

bool reusable(const std::optional<IndexMeta>& meta, std::string_view model, std::size_t count,
              std::string_view digest) {
  // Without a digest (a store opened without its file) only the model and
  // the count are compared.
  return meta && meta->model_name == model && meta->count == count && (digest.empty() || meta->digest == digest);
}

// "<workspace id>:<nodes>:<edges>:<edge targets>", the store's highest rows.
IxResult<std::string> store_mark(CodeStore& store) {
  auto mark = store.graph->row_mark();
  if (!mark) return ix_fail(IndexerError::substrate(std::move(mark.error())));
  return fmt::format("{}:{}:{}:{}", store.workspace_id.to_string(), mark->nodes, mark->edges, mark->edge_targets);
}

IxStatus write_meta(const Path& base, const IndexMeta& meta) {
  if (auto wrote = fs::write_file_atomic(semantic_meta_path(base), write_index_meta(meta)); !wrote)
    return ix_fail(IndexerError::semantic(wrote.error().message()));
  return {};
}

// Indexes opened for reading, kept for the next search of the same files:
// opening reads every vector, which costs far more than a search. An entry
// serves only while the meta file reads the same and the vector and id map
// files are the same files (the writer replaces them by rename).
using IndexStamp = std::array<std::int64_t, 6>;

std::optional<IndexStamp> index_stamp(const Path& base) {
  auto v = fs::stat_of(retrieval::dense_vectors_path(base));
  auto m = fs::stat_of(retrieval::dense_idmap_path(base));
  if (!v || !m) return std::nullopt;
  auto ns = [](const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  };
  return IndexStamp{static_cast<std::int64_t>(v->st_ino), static_cast<std::int64_t>(v->st_size), ns(*v),
                    static_cast<std::int64_t>(m->st_ino), static_cast<std::int64_t>(m->st_size), ns(*m)};
}

std::shared_ptr<const retrieval::DenseStore> open_for_search(const Path& base) {
  struct Opened {
    std::string meta_text;
    IndexStamp stamp{};
    std::shared_ptr<const retrieval::DenseStore> store;
  };
  static std::mutex guard;
  static std::map<std::string, Opened> opened;
  constexpr std::size_t kKept = 4;

  auto meta_text = fs::read_file(semantic_meta_path(base));
  auto stamp = index_stamp(base);
  if (!meta_text || !stamp) return nullptr;
  const std::string key = base.lexically_normal().string();
  {
    std::lock_guard lock(guard);
    if (auto it = opened.find(key); it != opened.end()) {
      if (it->second.meta_text == *meta_text && it->second.stamp == *stamp) return it->second.store;
      opened.erase(it);
    }
  }
  auto store = retrieval::open_dense_store(base, retrieval::DenseAccess::ReadOnly);
  if (!store) return nullptr;
  std::shared_ptr<const retrieval::DenseStore> shared = std::move(*store);
  // Files replaced while they were read are not kept.
  if (index_stamp(base) != stamp) return shared;
  std::lock_guard lock(guard);
  if (opened.size() >= kKept && opened.find(key) == opened.end()) opened.erase(opened.begin());
  opened[key] = Opened{std::move(*meta_text), *stamp, shared};
  return shared;
}

// One lock per index base path: two searches of one root in this process
// never build into the same files at once.
std::mutex& build_lock(const Path& base) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[base.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Removes the files of an earlier build, the meta file first so that no
// moment leaves it beside vectors of another build. Failures are left to
// show up when the new files are written.
void remove_index_files(const Path& base) {
  std::error_code ignored;
  std::filesystem::remove(semantic_meta_path(base), ignored);
  std::filesystem::remove(base, ignored);
  std::filesystem::remove(retrieval::dense_vectors_path(base), ignored);
  std::filesystem::remove(retrieval::dense_idmap_path(base), ignored);
}

IxResult<std::unique_ptr<retrieval::DenseStore>> build_index(const Path& base, const std::vector<SemanticItem>& items,
                                                             const ml::Embedder& embedder, std::string digest,
                                                             std::string mark, const BuildProbe& probe) {
  remove_index_files(base);
  if (base.has_parent_path()) {
    if (auto made = fs::create_private_dirs(base.parent_path()); !made) return ix_fail(IndexerError::semantic(made.error().message()));
  }
  auto dense = retrieval::open_dense_store(base, retrieval::DenseAccess::ReadWrite);
  if (!dense) return ix_fail(semantic_error(dense.error()));
  auto& store = **dense;

  std::vector<std::string> texts;
  texts.reserve(kEmbedBatch);
  for (std::size_t start = 0; start < items.size(); start += kEmbedBatch) {
    const std::size_t end = std::min(items.size(), start + kEmbedBatch);
    texts.clear();
    for (std::size_t i = start; i < end; ++i) texts.push_back(items[i].text);
    auto vectors = embedder.embed(texts);
    if (!vectors) return ix_fail(IndexerError::semantic(vectors.error().message()));
    // An item left without a vector would never be found while the meta
    // file vouched for it, so a short answer fails the build.
    if (vectors->size() < end - start)
      return ix_fail(IndexerError::semantic(
          fmt::format("embedder returned {} vectors for {} texts", vectors->size(), end - start)));
    const std::size_t paired = end - start;
    for (std::size_t j = 0; j < paired; ++j) {
      const auto& v = (*vectors)[j];
      if (v.size() != kSemanticDim)
        return ix_fail(
            IndexerError::semantic(fmt::format("embedding dim mismatch: expected {}, got {}", kSemanticDim, v.size())));
      if (auto added = retrieval::upsert_dense_vector(store, items[start + j].id, v); !added)
        return ix_fail(semantic_error(added.error()));
    }
  }

  // Written even when empty, so that the next search finds the files and
  // reuses them; the meta file follows only once both are in place.
  store.dirty = true;
  if (auto flushed = retrieval::flush_dense_store(store); !flushed) {
    store.dirty = false;  // reported here; nothing is retried when the store goes
    return ix_fail(semantic_error(flushed.error()));
  }
  if (probe) probe(BuildStep::VectorsWritten);
  if (auto wrote = write_meta(
          base, IndexMeta{std::string(embedder.model_name()), items.size(), std::move(digest), std::move(mark)});
      !wrote)
    return ix_fail(std::move(wrote.error()));
  if (probe) probe(BuildStep::MetaWritten);
  return std::move(*dense);
}

}  // namespace

std::string write_index_meta(const IndexMeta& meta) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("model_name").string(meta.model_name).key("count").unsigned_integer(meta.count);
  if (!meta.digest.empty()) w.key("digest").string(meta.digest);
  if (!meta.store_mark.empty()) w.key("store_mark").string(meta.store_mark);
  w.end_object();
  return out;
}

Result<IndexMeta, std::string> read_index_meta(std::string_view text) {
  auto meta = json::from_text<IndexMeta>(text);
  if (!meta) return tl::unexpected(meta.error().message());
  // The digest and the mark are added members: files written before them
  // read without them.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    if (const auto d = doc.find("digest"); d != doc.end() && d->is_string()) meta->digest = d->get<std::string>();
    if (const auto m = doc.find("store_mark"); m != doc.end() && m->is_string())
      meta->store_mark = m->get<std::string>();
  }
  return std::move(*meta);
}

Path semantic_base_path(const CodeStorePaths& paths) { return Path(paths.store).replace_filename("code_dense.sqlite"); }

Path semantic_meta_path(const Path& base) { return Path(base).replace_extension(".meta.json"); }

std::size_t clamp_semantic_k(std::optional<std::uint64_t> k) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(10), 1, 100));
}

IxResult<std::vector<SemanticItem>> collect_semantic_items(CodeStore& store) {
  auto docs = Docs::load(store);
  if (!docs) return ix_fail(std::move(docs.error()));
  std::vector<SemanticItem> items;
  for (const auto kind_text : SEMANTIC_KINDS) {
    auto kind = parse_schema_kind(kind_text);
    if (!kind) return ix_fail(kind.error());
    auto nodes = store.graph->list_nodes_by_kind(store.workspace_id, *kind);
    if (!nodes) return ix_fail(IndexerError::substrate(std::move(nodes.error())));
    for (const auto& node : *nodes) {
      const std::string name = name_attr(node.attrs).value_or("");
      if (name.empty()) continue;
      std::string signature = name;
      if (const auto it = node.attrs.find("signature_summary"); it != node.attrs.end() && it->is_string())
        signature = it->get<std::string>();
      const std::string path = string_attr(node.attrs, "canonical_path");
      const auto sep = path.rfind("::");
      const std::string location = sep == std::string::npos ? std::string() : path.substr(0, sep);
      auto doc = docs->of(store, node);
      if (!doc) return ix_fail(std::move(doc.error()));
      items.push_back(SemanticItem{node.id.to_string(), fmt::format("{} :: {}\n\n{}", location, signature, *doc)});
    }
  }
  return items;
}

IxResult<std::size_t> count_semantic_items(const CodeStore& store) {
  auto fail = [](std::string text) { return ix_fail(IndexerError::substrate(hypergraph::HypergraphError::storage(std::move(text)))); };
  auto db = open_store_db(store.file);
  if (!db) return fail(db.error().message);
  // The same test as the collection: an object whose `name` is a non-empty
  // string (json_type is NULL for anything but an object holding `name`).
  std::string sql =
      "SELECT COUNT(*) FROM nodes WHERE workspace_id = ?1 AND json_valid(attrs) "
      "AND json_type(attrs, '$.name') = 'text' AND json_extract(attrs, '$.name') <> '' AND kind IN (";
  for (std::size_t i = 0; i < SEMANTIC_KINDS.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 2);
  sql += ")";
  auto st = db->prepare(sql);
  if (!st) return fail(st.error().message);
  if (auto b = st->bind_text(1, store.workspace_id.to_string()); !b) return fail(b.error().message);
  for (std::size_t i = 0; i < SEMANTIC_KINDS.size(); ++i) {
    if (auto b = st->bind_text(static_cast<int>(i + 2), SEMANTIC_KINDS[i]); !b) return fail(b.error().message);
  }
  auto row = st->step();
  if (!row) return fail(row.error().message);
  const std::int64_t n = st->column_int64(0);
  return n < 0 ? std::size_t{0} : static_cast<std::size_t>(n);
}

IxResult<std::string> semantic_items_digest(const CodeStore& store) {
  auto fail = [](std::string text) { return ix_fail(IndexerError::substrate(hypergraph::HypergraphError::storage(std::move(text)))); };
  auto db = open_store_db(store.file);
  if (!db) return fail(db.error().message);
  // The item nodes (the same test as the count), each with every has_doc
  // target of it, in one fixed order.
  std::string sql =
      "SELECT n.id, n.content_hash, COALESCE(d.id, ''), COALESCE(d.content_hash, '') FROM nodes n "
      "LEFT JOIN edges e ON e.source = n.id AND e.kind = ?2 "
      "LEFT JOIN edge_targets t ON t.edge_id = e.id AND t.target_index = 0 "
      "LEFT JOIN nodes d ON d.id = t.target_id "
      "WHERE n.workspace_id = ?1 AND json_valid(n.attrs) AND json_type(n.attrs, '$.name') = 'text' "
      "AND json_extract(n.attrs, '$.name') <> '' AND n.kind IN (";
  for (std::size_t i = 0; i < SEMANTIC_KINDS.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 3);
  sql += ") ORDER BY n.id, e.id";
  auto st = db->prepare(sql);
  if (!st) return fail(st.error().message);
  if (auto b = st->bind_text(1, store.workspace_id.to_string()); !b) return fail(b.error().message);
  if (auto b = st->bind_text(2, kind::has_doc); !b) return fail(b.error().message);
  for (std::size_t i = 0; i < SEMANTIC_KINDS.size(); ++i) {
    if (auto b = st->bind_text(static_cast<int>(i + 3), SEMANTIC_KINDS[i]); !b) return fail(b.error().message);
  }
  hash::Blake3 h;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().message);
    if (*row == sqlite::StepResult::Done) break;
    for (int c = 0; c < 4; ++c) h.update(st->column_text(c)).update(std::string_view("\0", 1));
  }
  return hash::to_hex(h.finish());
}

IxResult<std::vector<SemanticHit>> semantic_search(const Path& base, CodeStore& store, const ml::Embedder& embedder,
                                                   std::string_view query, std::size_t k,
                                                   const std::optional<std::string>& kind, const BuildProbe& probe) {
  // The kind is checked before anything is embedded, so a typing error
  // never costs a build.
  std::optional<std::string> wanted_kind;
  if (kind) {
    auto parsed = parse_schema_kind(code_kind_name(*kind));
    if (!parsed) return ix_fail(parsed.error());
    wanted_kind = parsed->text();
  }

  // The reuse check needs only the number of items and their digest; their
  // texts are built when the index is. Both are read again only when the
  // store has rows the last check did not see.
  std::string mark;
  if (!store.file.empty()) {
    auto marked = store_mark(store);
    if (!marked) return ix_fail(std::move(marked.error()));
    mark = std::move(*marked);
  }

  std::unique_lock building(build_lock(base));
  const std::string model(embedder.model_name());
  auto meta = stored_meta(base);
  bool reuse = meta && !mark.empty() && meta->model_name == model && meta->store_mark == mark;
  std::optional<std::vector<SemanticItem>> items;
  std::string digest;
  if (!reuse) {
    std::size_t count = 0;
    if (store.file.empty()) {
      auto collected = collect_semantic_items(store);
      if (!collected) return ix_fail(std::move(collected.error()));
      items = std::move(*collected);
      count = items->size();
    } else {
      auto counted = count_semantic_items(store);
      if (!counted) return ix_fail(std::move(counted.error()));
      count = *counted;
      auto digested = semantic_items_digest(store);
      if (!digested) return ix_fail(std::move(digested.error()));
      digest = std::move(*digested);
    }
    reuse = reusable(meta, model, count, digest);
    // Rows that changed no item (another kind, an edge elsewhere): the
    // index stands, and the new mark spares the next search this check.
    if (reuse && !mark.empty() && meta->store_mark != mark) {
      meta->store_mark = mark;
      if (auto wrote = write_meta(base, *meta); !wrote) return ix_fail(std::move(wrote.error()));
    }
  }

  std::shared_ptr<const retrieval::DenseStore> dense;
  // A stored index that does not open is rebuilt like a missing one.
  if (reuse) dense = open_for_search(base);
  if (!dense) {
    if (!items) {
      auto collected = collect_semantic_items(store);
      if (!collected) return ix_fail(std::move(collected.error()));
      items = std::move(*collected);
    }
    if (!store.file.empty() && digest.empty()) {
      // Reached from a mark that matched but files that did not open.
      auto digested = semantic_items_digest(store);
      if (!digested) return ix_fail(std::move(digested.error()));
      digest = std::move(*digested);
    }
    auto built = build_index(base, *items, embedder, digest, mark, probe);
    if (!built) return ix_fail(std::move(built.error()));
    dense = std::move(*built);
  }
  building.unlock();

  const std::string texts[1] = {std::string(query)};
  auto embedded = embedder.embed(texts);
  if (!embedded) return ix_fail(IndexerError::semantic(embedded.error().message()));
  if (embedded->empty()) return ix_fail(IndexerError::semantic("embedder returned no vector"));
  const auto& qv = embedded->back();

  auto nearest = retrieval::query_dense_index(*dense, qv, wanted_kind ? 4 * k : k);
  if (!nearest) return ix_fail(semantic_error(nearest.error()));

  std::vector<SemanticHit> hits;
  for (const auto& [id_text, score] : *nearest) {
    if (hits.size() >= k) break;
    auto id = hypergraph::NodeId::parse(id_text);
    if (!id) continue;
    auto node = store.graph->get_node(*id);
    if (!node) return ix_fail(IndexerError::substrate(std::move(node.error())));
    if (!*node) continue;
    if (wanted_kind && (*node)->kind.text() != *wanted_kind) continue;
    auto [file, line] = extract_item_span((*node)->attrs);
    hits.push_back(SemanticHit{id_text, (*node)->kind.text(), name_attr((*node)->attrs).value_or(""), std::move(file),
                               line, score});
  }
  return hits;
}

}  // namespace tamrow::rust_indexer
