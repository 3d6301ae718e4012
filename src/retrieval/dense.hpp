#pragma once
// Dense vectors under 64-bit ids: the backend interface with its quantised
// implementation, and the stand-alone dense store that maps text ids (an
// item path, a declaration name) to vectors on disk as `<base>.tvim` and
// `<base>.idmap.json`.

#include "base/files.hpp"
#include "retrieval/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrow::retrieval {

// Every embedding of the system has this many values.
inline constexpr std::uint32_t kEmbeddingDim = 384;
inline constexpr std::uint32_t kDenseBitWidth = 4;

// Parallel lists, best first (higher score is closer).
struct DenseHits {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

// How a backend's codes were made.
struct QuantiserInfo {
  std::uint32_t format_version = 0;
  // Codes of the first file format, which find fewer of the true nearest
  // vectors; rebuilding the index from its sources replaces them.
  bool legacy = false;
  std::size_t centroids = 0;    // fitted so far
  std::uint64_t fitted_on = 0;  // vectors the centroids were fitted on
};

// A store of fixed-dimension vectors under caller-chosen ids. `add` and
// `remove` need the caller's exclusive access; the other operations may run
// at the same time as each other.
class DenseBackend {
 public:
  virtual ~DenseBackend() = default;

  // `vectors` is one flat row-major buffer, `dim()` values per id.
  virtual Result<void, DenseBackendError> add(std::span<const std::uint64_t> ids,
                                              std::span<const float> vectors) = 0;
  // true when the id was stored and is now gone.
  virtual bool remove(std::uint64_t id) = 0;
  virtual bool contains(std::uint64_t id) const = 0;
  // A query of the wrong length is DimensionMismatch; a value that is not
  // finite, or of magnitude 1e16 or more, is Message.
  virtual Result<DenseHits, DenseBackendError> search(std::span<const float> query, std::size_t k) const = 0;
  // As search, over the listed ids only; ids not stored are ignored and an
  // empty list finds nothing.
  virtual Result<DenseHits, DenseBackendError> search_within(std::span<const float> query, std::size_t k,
                                                             std::span<const std::uint64_t> allow) const = 0;
  virtual std::size_t dim() const = 0;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Every stored id; the order carries no meaning.
  virtual std::vector<std::uint64_t> all_ids() const = 0;
  // Replaces the file at `path` atomically: a reader or a crash sees the old
  // file or the new one whole. A change log left beside it no longer applies.
  virtual Result<void, DenseBackendError> save(const fs::Path& path) = 0;
  // Saves to `path` at a cost that follows what changed since the last save:
  // when the file there is the one this backend last read or saved, the
  // changes are appended to its change log (dense_log_path) as one frame;
  // the whole file is written as save does the first time, for files of the
  // earlier formats, after a failure, and once the log has grown past a
  // quarter of the file (at least kDenseLogFoldBytes). A crash part way
  // leaves the file with its log as it was before the save or after it.
  // Saves may run beside add and remove: the changes, or the whole index
  // when it is written whole, are copied under the backend's own lock and
  // written after it is let go, so a write waits for the copy, never for
  // the disk.
  virtual Result<void, DenseBackendError> save_changes(const fs::Path& path) = 0;
  // Threads a full search may use; 0 (the default) means one per processor.
  virtual void set_search_threads(unsigned threads) = 0;
  virtual QuantiserInfo quantiser() const = 0;
};

// The change log beside a vectors file: `<path>.log`.
fs::Path dense_log_path(const fs::Path& vectors);
// A log smaller than this is never folded into its file, however small the
// file: folding a small file often costs more than its log.
inline constexpr std::size_t kDenseLogFoldBytes = std::size_t{1} << 20;

// An empty backend of dimension 384 and bit width 4.
std::unique_ptr<DenseBackend> new_dense_backend();
// An empty backend of another dimension (vectors are added only when it is a
// multiple of 8).
std::unique_ptr<DenseBackend> new_dense_backend(std::uint32_t dim);
// The backend stored at `path`, with the frames of its change log that
// apply: Io when the file cannot be read, Message naming the problem when it
// is not a vectors file of a known version or a frame of its log checks but
// does not apply.
Result<std::unique_ptr<DenseBackend>, DenseBackendError> load_dense_backend(const fs::Path& path);

// ---- stand-alone dense store -------------------------------------------------

enum class DenseAccess { ReadOnly, ReadWrite };

// Steps of a flush at which a test may stop the process, to show that a crash
// between the two file replacements leaves a store that opens.
enum class FlushStep { Begin, IdMapWritten, VectorsWritten };
using FlushProbe = std::function<void(FlushStep)>;

class DenseStore {
 public:
  DenseStore() = default;
  DenseStore(const DenseStore&) = delete;
  DenseStore& operator=(const DenseStore&) = delete;
  // A store released with unsaved changes is flushed; a failure is logged,
  // so owners that want the error call flush_dense_store themselves.
  ~DenseStore();

  fs::Path base;
  DenseAccess access = DenseAccess::ReadWrite;
  // Held for the life of a writable store: one writer per store across
  // processes.
  fs::FileLock writer_lock;

  mutable std::shared_mutex backend_lock;
  std::unique_ptr<DenseBackend> backend;

  mutable std::shared_mutex maps_lock;
  std::unordered_map<std::string, std::uint64_t> by_native;
  std::unordered_map<std::uint64_t, std::string> by_id;

  bool dirty = false;
};

// `<base>` with its final extension replaced: code_dense -> code_dense.tvim,
// a.db -> a.tvim; likewise `.idmap.json` and, for the writer lock, `.lock`.
fs::Path dense_vectors_path(const fs::Path& base);
fs::Path dense_idmap_path(const fs::Path& base);
fs::Path dense_lock_path(const fs::Path& base);

// Opens the store at `base`. Without `<base>.tvim` the store starts empty.
// With it, the vectors and the id map are loaded; a vectors file that does
// not load, or an id map that is missing or malformed while vectors exist,
// is an Invariant error (an id map read as empty would be overwritten by the
// next flush and every stored vector would lose its name). ReadWrite first
// takes the store's writer lock and fails when another process holds it.
Result<std::unique_ptr<DenseStore>, RetrievalError> open_dense_store(const fs::Path& base,
                                                                     DenseAccess access = DenseAccess::ReadWrite);

// Adds or replaces the vector of one native id (384 values).
Result<void, RetrievalError> upsert_dense_vector(DenseStore& store, std::string_view native_id,
                                                 std::span<const float> vector);

// The k nearest native ids with their scores, best first.
Result<std::vector<std::pair<std::string, float>>, RetrievalError> query_dense_index(
    const DenseStore& store, std::span<const float> query, std::size_t k);

// Writes a changed store: the id map first, then the vectors, each through
// the atomic writer, so that a crash at any point leaves files that open
// (every stored vector keeps its name, since the map only grows). Failures
// are returned and leave the store dirty.
Result<void, RetrievalError> flush_dense_store(DenseStore& store, const FlushProbe& probe = {});

// The id of a native id: the one already assigned, else the first BLAKE3
// candidate (native id bytes + 4-byte little-endian salt) that is free or
// already this native id's. Call with the maps lock held for writing.
std::uint64_t dense_id_for(const std::unordered_map<std::string, std::uint64_t>& by_native,
                           const std::unordered_map<std::uint64_t, std::string>& by_id,
                           std::string_view native_id);

// The id map file: {"<id>":"<native id>",...} without white space, ids in
// ascending order.
std::string write_id_map(const std::unordered_map<std::uint64_t, std::string>& by_id);
// Reads it back. Keys must be decimal integers in 0..2^64-1 and values
// strings; anything else is refused with the reason. A repeated key keeps
// its last value.
Result<std::unordered_map<std::uint64_t, std::string>, std::string> read_id_map(std::string_view text);

}  // namespace tamrow::retrieval
