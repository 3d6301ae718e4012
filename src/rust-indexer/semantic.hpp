#pragma once
// Semantic code search: every named item of a code store becomes one short
// text (where it lives, its signature, its documentation), the texts are
// embedded and kept in a dense store beside the code store, and a query is
// answered with the items whose vectors lie nearest to the query's.
//
// The index files are named from one base path, `code_dense.sqlite` beside
// store.sqlite: the dense store's `code_dense.tvim` and `code_dense.idmap.json`,
// and `code_dense.meta.json` with the model and item count of the last build.
// A build writes the vectors and the id map first and the meta file last, so
// a meta file only ever vouches for vectors that are on disk.

#include "ml/model.hpp"
#include "rust-indexer/error.hpp"
#include "rust-indexer/store.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

// The node kinds whose items are embedded, in order.
inline constexpr std::array<std::string_view, 10> SEMANTIC_KINDS = {
    "tamrow.code.fn",         "tamrow.code.struct",   "tamrow.code.enum",   "tamrow.code.union",
    "tamrow.code.trait",      "tamrow.code.type_alias", "tamrow.code.constant", "tamrow.code.static",
    "tamrow.code.macro",      "tamrow.code.impl"};

inline constexpr std::size_t kSemanticDim = 384;
inline constexpr std::size_t kEmbedBatch = 64;

struct SemanticItem {
  std::string id;    // node id, ULID text
  std::string text;  // "{location} :: {signature}\n\n{documentation}"
  bool operator==(const SemanticItem&) const = default;
};

struct SemanticHit {
  std::string id;
  std::string kind;  // full kind
  std::string name;  // empty when the node has no string name
  std::string file;  // empty when unknown
  std::uint64_t line = 0;
  float score = 0;
  bool operator==(const SemanticHit&) const = default;
};

// What the last build was made with. The digest stands for the items'
// content (ids and content hashes of the embedded nodes and their doc
// blocks), so an edit that keeps the item count still shows; a file
// written before it existed reads with an empty digest and is rebuilt.
//
// The store mark names the store's rows when the digest was taken (its
// workspace id and highest row numbers). Stores only grow and a new store
// gets a new workspace id, so a search that finds the same mark knows the
// digest still holds without reading the items again.
struct IndexMeta {
  std::string model_name;
  std::uint64_t count = 0;
  std::string digest;
  std::string store_mark;
  bool operator==(const IndexMeta&) const = default;
};

// {"model_name":"…","count":N,"digest":"…","store_mark":"…"}: compact,
// members in this order, no line end; the digest and the mark are left out
// when empty.
std::string write_index_meta(const IndexMeta& meta);
// Reads an object (any white space, unknown members ignored, duplicates
// refused) or the array [model_name, count]; the reason on failure.
Result<IndexMeta, std::string> read_index_meta(std::string_view text);

// `code_dense.sqlite` beside the store; its meta file `code_dense.meta.json`.
Path semantic_base_path(const CodeStorePaths& paths);
Path semantic_meta_path(const Path& base);

// The items of every named node of SEMANTIC_KINDS, kind by kind in that
// order, nodes in store order.
IxResult<std::vector<SemanticItem>> collect_semantic_items(CodeStore& store);

// How many items collect_semantic_items would give, counted by SQLite in
// `store.file` without reading the nodes; Substrate on a database failure.
IxResult<std::size_t> count_semantic_items(const CodeStore& store);

// BLAKE3 (hex) over the id and content hash of every item node and of each
// has_doc target of it, read by SQLite from `store.file` in id order; no
// item text is built. Substrate on a database failure.
IxResult<std::string> semantic_items_digest(const CodeStore& store);

// Points at which a test may stop a build, to show what a crash there leaves.
enum class BuildStep { VectorsWritten, MetaWritten };
using BuildProbe = std::function<void(BuildStep)>;

// The k items nearest to `query` (at most k, nearest first). With `kind`
// (a short name or a full kind) only items of that kind, from the 4 × k
// nearest. The index at `base` is reused when its meta file names the
// embedder's model, the current item count and digest (not compared for a
// store opened without its file), and its vectors are on disk; a meta file
// whose store mark is the store's current one vouches for the count and
// digest without their being read again; otherwise it is rebuilt in batches of kEmbedBatch texts, and an
// embedder that answers fewer vectors than it was given texts fails the
// rebuild. Searches of one base path in this process check and build one
// at a time.
IxResult<std::vector<SemanticHit>> semantic_search(const Path& base, CodeStore& store, const ml::Embedder& embedder,
                                                   std::string_view query, std::size_t k,
                                                   const std::optional<std::string>& kind,
                                                   const BuildProbe& probe = {});

// The number of hits `rust semantic-search` asks for: 10 when not given,
// else the given number within 1..100.
std::size_t clamp_semantic_k(std::optional<std::uint64_t> k);

}  // namespace tamrow::rust_indexer
