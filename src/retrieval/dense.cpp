#include "retrieval/dense.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "retrieval/tvim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <system_error>

namespace tamrow::retrieval {

namespace {

// The quantised index behind its own read-write lock. Exclusive operations
// run under the owner's exclusive access already; taking the lock there as
// well keeps a careless caller from corrupting the index.
//
// Centroid fits run on a thread of their own (QuantIndex::defer_fits): a fit
// of tens of thousands of vectors takes a few hundred milliseconds, which
// an add would otherwise spend holding the lock. Adds and removals go on
// meanwhile; everything that reads codes or centroids (searches, saves)
// waits for the fit to be in, so it sees the index a fit inside the add
// would have made.
class TvimBackend final : public DenseBackend {
 public:
  explicit TvimBackend(tvim::QuantIndex index) : index_(std::move(index)), dim_(index_.dim()) {
    index_.defer_fits(true);
  }
  ~TvimBackend() override {
    if (fitter_.joinable()) fitter_.join();
  }

  Result<void, DenseBackendError> add(std::span<const std::uint64_t> ids, std::span<const float> vectors) override {
    std::unique_lock lock(mu_);
    fitted_.wait(lock, [&] { return !index_.add_waits_for_fit(ids.size()); });
    auto added = index_.add(ids, vectors);
    if (auto job = index_.take_fit_job()) start_fit(std::move(*job));
    return added;
  }
  bool remove(std::uint64_t id) override {
    std::unique_lock lock(mu_);
    return index_.remove(id);
  }
  bool contains(std::uint64_t id) const override {
    std::shared_lock lock(mu_);
    return index_.contains(id);
  }
  Result<DenseHits, DenseBackendError> search(std::span<const float> query, std::size_t k) const override {
    std::shared_lock lock(mu_);
    wait_for_fit(lock);
    auto hits = index_.search(query, k, threads_.load(std::memory_order_relaxed));
    if (!hits) return tl::unexpected(hits.error());
    return DenseHits{std::move(hits->scores), std::move(hits->ids)};
  }
  Result<DenseHits, DenseBackendError> search_within(std::span<const float> query, std::size_t k,
                                                     std::span<const std::uint64_t> allow) const override {
    std::shared_lock lock(mu_);
    wait_for_fit(lock);
    auto hits = index_.search_within(query, k, allow, threads_.load(std::memory_order_relaxed));
    if (!hits) return tl::unexpected(hits.error());
    return DenseHits{std::move(hits->scores), std::move(hits->ids)};
  }
  std::size_t dim() const override { return dim_; }
  std::size_t len() const override {
    std::shared_lock lock(mu_);
    return index_.size();
  }
  std::vector<std::uint64_t> all_ids() const override {
    std::shared_lock lock(mu_);
    return index_.ids();
  }
  Result<void, DenseBackendError> save(const fs::Path& path) override {
    std::lock_guard saving(save_mu_);
    return save_whole(path);
  }
  Result<void, DenseBackendError> save_changes(const fs::Path& path) override {
    std::lock_guard saving(save_mu_);
    if (whole_next_ || path != saved_at_) return save_whole(path);
    std::string payload;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      wait_for_fit(lock);
      if (!index_.has_changes()) return {};
      // The frame's size is known before it is made: records of dim/2 code
      // bytes and 24 more, removals of 8, and the centroids.
      const std::size_t estimate = index_.changed() * (24 + dim_ / 2) + index_.changed_centroids() * 4 * dim_;
      const std::size_t fold_at = std::max(main_bytes_ / kFoldFraction, kDenseLogFoldBytes);
      if (log_bytes_ + estimate > fold_at) {
        lock.unlock();
        return save_whole(path);
      }
      payload = index_.serialize_changes();
      index_.forget_changes();
      generation = index_.generation();
    }
    const std::string frame = tvim::log_frame(generation, frames_, payload);
    const fs::Path log = dense_log_path(path);
    // A new log is written whole, so that no reader ever sees its header
    // without the file it names; later frames are appended.
    auto written = log_bytes_ == 0 ? fs::write_file_atomic(log, tvim::log_header(dim_, generation) + frame)
                                   : fs::write_at_end_synced(log, log_bytes_, frame);
    if (!written) {
      whole_next_ = true;  // the changes just taken are in no frame; a whole file holds them
      return tl::unexpected(DenseBackendError::io(written.error().message(), written.error().sys_errno()));
    }
    log_bytes_ += (log_bytes_ == 0 ? tvim::kLogHeaderBytes : 0) + frame.size();
    ++frames_;
    logged_ = true;
    return {};
  }
  void set_search_threads(unsigned threads) override { threads_.store(threads, std::memory_order_relaxed); }
  QuantiserInfo quantiser() const override {
    std::shared_lock lock(mu_);
    wait_for_fit(lock);
    return QuantiserInfo{index_.format_version(), index_.legacy(), index_.centroids(), index_.fitted_on()};
  }

  // What was read from `path`: the file of `main_bytes` bytes and the
  // first `log_bytes` bytes of its log, `frames` frames (0 and 0 when it
  // has none).
  void read_from(const fs::Path& path, std::size_t main_bytes, std::size_t log_bytes, std::uint32_t frames) {
    saved_at_ = path;
    main_bytes_ = main_bytes;
    log_bytes_ = log_bytes;
    frames_ = frames;
    logged_ = frames > 0;
    // A file without a generation takes no log until it is written whole.
    whole_next_ = index_.format_version() != tvim::kFormatVersion || index_.generation() == 0;
  }

 private:
  // A log is folded into its file once it outgrows this share of the file.
  static constexpr std::size_t kFoldFraction = 4;
  // Below this many vectors added while a fit ran, its finish encodes them
  // under the lock (well under a millisecond) instead of another round
  // ahead of it; the most a round copies under the lock (1.5 MB at 384
  // dimensions); and the most rounds ahead. A round after the first finds
  // little more than what came while the one before encoded.
  static constexpr std::size_t kFewToFinish = 8;
  static constexpr std::size_t kAheadPerRound = 1024;
  static constexpr int kAheadRounds = 32;

  // Writes the whole index. Once frames were logged under the index's
  // generation, the file gets a new one, so that the log beside the file it
  // replaces no longer applies; until then the generation stays, and an
  // unchanged index is written with the same bytes. Called with save_mu_
  // held.
  Result<void, DenseBackendError> save_whole(const fs::Path& path) {
    std::string bytes;
    {
      std::unique_lock lock(mu_);
      wait_for_fit(lock);
      if (logged_ || index_.generation() == 0) {
        std::uint64_t generation = 0;
        while (generation == 0) ids::fill_random(&generation, sizeof generation);
        index_.set_generation(generation);
      }
      bytes = index_.serialize();
      index_.forget_changes();
    }
    whole_next_ = true;
    if (auto st = fs::write_file_atomic(path, bytes); !st) {
      return tl::unexpected(DenseBackendError::io(st.error().message(), st.error().sys_errno()));
    }
    // The old log names the replaced file's generation: left behind, it is
    // ignored; removed here, it takes no room.
    std::error_code ignored;
    std::filesystem::remove(dense_log_path(path), ignored);
    saved_at_ = path;
    main_bytes_ = bytes.size();
    log_bytes_ = 0;
    frames_ = 0;
    logged_ = false;
    whole_next_ = index_.format_version() != tvim::kFormatVersion;
    return {};
  }

  // Waits, with `lock` on mu_ let go meanwhile, until no fit is running.
  template <class Lock>
  void wait_for_fit(Lock& lock) const {
    fitted_.wait(lock, [&] { return !index_.fit_in_flight(); });
  }

  // Runs a fit's arithmetic without mu_, then takes mu_ to put it in.
  // Called with mu_ held; the thread before is done but for its exit.
  void start_fit(tvim::QuantIndex::FitJob job) {
    if (fitter_.joinable()) fitter_.join();
    fitter_ = std::thread([this, job = std::move(job)]() mutable {
      auto done = tvim::QuantIndex::run_fit_job(std::move(job));
      // The vectors added meanwhile are encoded against the new centroids
      // here, a round at a time while more come, so that the finish, which
      // holds the lock every add waits for, encodes only the last few.
      for (int round = 0; round < kAheadRounds; ++round) {
        std::vector<float> rows;
        {
          std::shared_lock lock(mu_);
          rows = index_.rows_added_since_fit(done.ahead, kAheadPerRound);
        }
        if (rows.size() < kFewToFinish * dim_) break;
        tvim::QuantIndex::encode_ahead(done, rows);
      }
      {
        std::unique_lock lock(mu_);
        index_.finish_fit(std::move(done));
      }
      fitted_.notify_all();
    });
  }

  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any fitted_;
  std::thread fitter_;
  tvim::QuantIndex index_;
  std::size_t dim_;
  std::atomic<unsigned> threads_{0};
  // The save bookkeeping, under save_mu_: the file last read or written
  // whole, its size, and its log's whole bytes and frames.
  std::mutex save_mu_;
  fs::Path saved_at_;
  std::size_t main_bytes_ = 0;
  std::size_t log_bytes_ = 0;
  std::uint32_t frames_ = 0;
  bool logged_ = false;  // frames exist under the index's generation
  bool whole_next_ = true;
};

}  // namespace

std::unique_ptr<DenseBackend> new_dense_backend() { return new_dense_backend(kEmbeddingDim); }

std::unique_ptr<DenseBackend> new_dense_backend(std::uint32_t dim) {
  return std::make_unique<TvimBackend>(tvim::QuantIndex(dim));
}

fs::Path dense_log_path(const fs::Path& vectors) {
  fs::Path log = vectors;
  log += ".log";
  return log;
}

Result<std::unique_ptr<DenseBackend>, DenseBackendError> load_dense_backend(const fs::Path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return tl::unexpected(DenseBackendError::io(bytes.error().message(), bytes.error().sys_errno()));
  auto index = tvim::QuantIndex::parse(*bytes);
  if (!index) return tl::unexpected(DenseBackendError::message(fmt::format("{}: {}", path.string(), index.error())));
  const std::size_t main_bytes = bytes->size();
  std::string().swap(*bytes);
  tvim::LogRead log;
  const fs::Path log_path = dense_log_path(path);
  if (auto text = fs::read_file(log_path); text) {
    auto read = tvim::apply_log(*index, *text);
    if (!read) return tl::unexpected(DenseBackendError::message(fmt::format("{}: {}", log_path.string(), read.error())));
    log = *read;
  } else if (text.error().sys_errno() != ENOENT) {
    return tl::unexpected(DenseBackendError::io(text.error().message(), text.error().sys_errno()));
  }
  auto backend = std::make_unique<TvimBackend>(std::move(*index));
  backend->read_from(path, main_bytes, log.valid_bytes, log.frames);
  return std::unique_ptr<DenseBackend>(std::move(backend));
}

// ---- stand-alone dense store -------------------------------------------------

fs::Path dense_vectors_path(const fs::Path& base) { return fs::Path(base).replace_extension(".tvim"); }
fs::Path dense_idmap_path(const fs::Path& base) { return fs::Path(base).replace_extension(".idmap.json"); }
fs::Path dense_lock_path(const fs::Path& base) { return fs::Path(base).replace_extension(".lock"); }

DenseStore::~DenseStore() {
  if (!dirty) return;
  if (auto st = flush_dense_store(*this); !st) {
    log::error("retrieval", "dense store not saved",
               {{"base", base.string()}, {"error", st.error().display()}});
  }
}

std::string write_id_map(const std::unordered_map<std::uint64_t, std::string>& by_id) {
  std::vector<std::pair<std::uint64_t, const std::string*>> entries;
  entries.reserve(by_id.size());
  for (const auto& [id, native] : by_id) entries.emplace_back(id, &native);
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  bool first = true;
  for (const auto& [id, native] : entries) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(id);
    out += "\":";
    json::append_quoted(out, *native);
  }
  out += '}';
  return out;
}

Result<std::unordered_map<std::uint64_t, std::string>, std::string> read_id_map(std::string_view text) {
  // Sorted, not in text order: an object kept in text order looks up each
  // new key by a linear scan, which makes a map of n ids cost n² steps.
  auto doc = json::parse_sorted(text);
  if (!doc) return tl::unexpected(doc.error().message());
  if (!doc->is_object()) return tl::unexpected(std::string("expected a JSON object of id to native id"));
  std::unordered_map<std::uint64_t, std::string> by_id;
  by_id.reserve(doc->size());
  for (const auto& [key, value] : doc->items()) {
    std::uint64_t id = 0;
    const char* end = key.data() + key.size();
    const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto parsed = std::from_chars(key.data(), end, id);
    if (!digits || parsed.ec != std::errc() || parsed.ptr != end) {
      return tl::unexpected(fmt::format("key {} is not an id (an integer from 0 to 18446744073709551615)",
                                        json::quote(key)));
    }
    if (!value.is_string()) return tl::unexpected(fmt::format("value of key {} is not a string", json::quote(key)));
    by_id[id] = value.get<std::string>();
  }
  return by_id;
}

Result<std::unique_ptr<DenseStore>, RetrievalError> open_dense_store(const fs::Path& base, DenseAccess access) {
  auto store = std::make_unique<DenseStore>();
  store->base = base;
  store->access = access;
  if (access == DenseAccess::ReadWrite) {
    const fs::Path lock_path = dense_lock_path(base);
    auto attempt = fs::try_lock_exclusive(lock_path);
    if (!attempt) return tl::unexpected(RetrievalError::io(attempt.error().message(), attempt.error().sys_errno()));
    if (!*attempt) {
      return tl::unexpected(RetrievalError::invariant(fmt::format(
          "dense store {} is open for writing in another process (lock {})", base.string(), lock_path.string())));
    }
    store->writer_lock = std::move(**attempt);
  }

  const fs::Path vectors = dense_vectors_path(base);
  if (!fs::path_exists(vectors)) {
    store->backend = new_dense_backend();
    return store;
  }
  auto backend = load_dense_backend(vectors);
  if (!backend) {
    // Gone since the check above (a rebuild removing it): not there, as
    // opposed to there and unreadable.
    if (backend.error().kind == DenseBackendError::Kind::Io && backend.error().sys_errno == ENOENT)
      return tl::unexpected(RetrievalError::io(backend.error().display(), ENOENT));
    return tl::unexpected(RetrievalError::invariant(backend.error().display()));
  }
  store->backend = std::move(*backend);

  const fs::Path idmap = dense_idmap_path(base);
  auto text = fs::read_file(idmap);
  if (!text) {
    if (text.error().sys_errno() != ENOENT || !store->backend->is_empty()) {
      return tl::unexpected(RetrievalError::invariant(fmt::format("read id map: {}", text.error().message())));
    }
  } else {
    auto map = read_id_map(*text);
    if (!map) {
      return tl::unexpected(
          RetrievalError::invariant(fmt::format("malformed id map {}: {}", idmap.string(), map.error())));
    }
    store->by_id.swap(*map);
  }
  for (const auto& [id, native] : store->by_id) store->by_native[native] = id;
  return store;
}

std::uint64_t dense_id_for(const std::unordered_map<std::string, std::uint64_t>& by_native,
                           const std::unordered_map<std::uint64_t, std::string>& by_id,
                           std::string_view native_id) {
  if (const auto it = by_native.find(std::string(native_id)); it != by_native.end()) return it->second;
  for (std::uint32_t salt = 0;; ++salt) {
    hash::Blake3 h;
    h.update(native_id);
    std::uint8_t salt_bytes[4] = {static_cast<std::uint8_t>(salt), static_cast<std::uint8_t>(salt >> 8),
                                  static_cast<std::uint8_t>(salt >> 16), static_cast<std::uint8_t>(salt >> 24)};
    h.update(hash::ByteView(salt_bytes, 4));
    const hash::Blake3Digest digest = h.finish();
    std::uint64_t candidate = 0;
    for (int i = 7; i >= 0; --i) candidate = (candidate << 8) | digest[static_cast<std::size_t>(i)];
    const auto it = by_id.find(candidate);
    if (it == by_id.end() || it->second == native_id) return candidate;
  }
}

Result<void, RetrievalError> upsert_dense_vector(DenseStore& store, std::string_view native_id,
                                                 std::span<const float> vector) {
  if (vector.size() != kEmbeddingDim) {
    return tl::unexpected(RetrievalError::invariant(
        fmt::format("embedding dim mismatch: expected {}, got {}", kEmbeddingDim, vector.size())));
  }
  if (store.access != DenseAccess::ReadWrite) {
    return tl::unexpected(
        RetrievalError::invariant(fmt::format("dense store {} was opened read-only", store.base.string())));
  }
  std::uint64_t id = 0;
  {
    std::unique_lock maps(store.maps_lock);
    id = dense_id_for(store.by_native, store.by_id, native_id);
    if (store.by_native.find(std::string(native_id)) == store.by_native.end()) {
      store.by_native.emplace(std::string(native_id), id);
      store.by_id[id] = std::string(native_id);
    }
  }
  std::unique_lock backend(store.backend_lock);
  (void)store.backend->remove(id);  // absent on a first upsert; either way the add below stores it
  const std::uint64_t ids[1] = {id};
  if (auto added = store.backend->add(ids, vector); !added) {
    return tl::unexpected(RetrievalError::invariant(added.error().display()));
  }
  store.dirty = true;
  return {};
}

Result<std::vector<std::pair<std::string, float>>, RetrievalError> query_dense_index(
    const DenseStore& store, std::span<const float> query, std::size_t k) {
  if (query.size() != kEmbeddingDim) {
    return tl::unexpected(RetrievalError::invariant(
        fmt::format("query dim mismatch: expected {}, got {}", kEmbeddingDim, query.size())));
  }
  DenseHits hits;
  {
    std::shared_lock backend(store.backend_lock);
    if (store.backend->is_empty()) return std::vector<std::pair<std::string, float>>{};
    auto found = store.backend->search(query, k);
    if (!found) return tl::unexpected(RetrievalError::invariant(found.error().display()));
    hits = std::move(*found);
  }
  std::vector<std::pair<std::string, float>> out;
  std::shared_lock maps(store.maps_lock);
  for (std::size_t i = 0; i < hits.ids.size(); ++i) {
    const auto it = store.by_id.find(hits.ids[i]);
    if (it != store.by_id.end()) out.emplace_back(it->second, hits.scores[i]);
  }
  return out;
}

Result<void, RetrievalError> flush_dense_store(DenseStore& store, const FlushProbe& probe) {
  if (!store.dirty) return {};
  auto at = [&](FlushStep step) {
    if (probe) probe(step);
  };
  at(FlushStep::Begin);
  std::string map_text;
  {
    std::shared_lock maps(store.maps_lock);
    map_text = write_id_map(store.by_id);
  }
  if (auto st = fs::write_file_atomic(dense_idmap_path(store.base), map_text); !st) {
    return tl::unexpected(
        RetrievalError::io(fmt::format("write id map: {}", st.error().message()), st.error().sys_errno()));
  }
  at(FlushStep::IdMapWritten);
  {
    std::shared_lock backend(store.backend_lock);
    if (auto saved = store.backend->save(dense_vectors_path(store.base)); !saved) {
      return tl::unexpected(
          RetrievalError::io(fmt::format("write vectors: {}", saved.error().display()), saved.error().sys_errno));
    }
  }
  at(FlushStep::VectorsWritten);
  store.dirty = false;
  return {};
}

}  // namespace tamrow::retrieval
