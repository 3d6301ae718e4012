/*
 * Stores vectors as 4-bit codes in parallel arrays indexed by slot, with slot_of_ leading from an
 * id to its slot, and ranks them by approximate inner product with a query. Added vectors are
 * rotated and encoded against their nearest centroid; while the centroid set may grow, rotated
 * copies wait until there are enough for a fit, which then encodes them again. A deferred fit goes
 * through take_fit_job, run_fit_job, optionally encode_ahead, and finish_fit, in that order. A
 * search rotates the query likewise, makes it integer and feeds blocks of codes to dot_codes. The
 * index is saved whole, or as changes since the last save that apply_log replays in sequence.
 */
#include "retrieval/tvim.hpp"

#include "base/hash.hpp"
#include "base/process.hpp"
#include "retrieval/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

#include <unordered_set>

namespace tamrow::retrieval::tvim {

static_assert(std::endian::native == std::endian::little,
              "the file format is written by copying little-endian memory");

// The query as the kernel takes it: 16-bit integers for the low and the high
// half of the coordinates, the factor back to floats, and the float sum that
// multiplies each vector's offset.
struct PreparedQuery {
  std::vector<std::int16_t> lo;
  std::vector<std::int16_t> hi;
  // A query coordinate is about unit times its integer. It stays 0 for an all-zero query, which
  // makes the code term of every score vanish.
  double unit = 0.0;
  double sum = 0.0;
  // Entry 0 belongs to the all-zero centroid and is 0, so a vector without a centroid needs no
  // special case in scoring.
  std::vector<double> at_centroid;  // <query, centroid> for each centroid
};

namespace {

constexpr char kMagic[4] = {'T', 'V', 'I', 'M'};
constexpr std::size_t kBlock = 512;  // codes scored per call of the kernel

// The limit keeps squared norms finite in float: 1e16 squared is 1e32, which leaves room for about
// 3.4 million such coordinates below the float maximum of 3.4e38.
bool valid_value(float v) { return std::isfinite(v) && std::fabs(v) < 1e16f; }

struct Candidate {
  float score;
  std::uint64_t id;
};

// Equal scores go to the lower id, so the order of results does not depend on slots or on how a
// scan was split between threads.
bool better(const Candidate& a, const Candidate& b) {
  return a.score > b.score || (a.score == b.score && a.id < b.id);
}

// The k best candidates seen so far; the heap's front is the worst of them,
// so a new candidate is compared with one element only.
class TopK {
 public:
  // Reserves k entries up front, so callers cap k by the number of vectors that can be offered. k
  // must be at least 1, because offer reads the front of a full heap.
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  // With better as the heap's ordering, the element that all others beat sits in front. For k = 2
  // and scores 5, 3, 4, the 3 is in front when 4 arrives and is replaced.
  void offer(Candidate c) {
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(c, heap_.front())) {
      // pop_heap moves the worst candidate to the back, where it is overwritten; push_heap then
      // restores the heap.
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  // Merging loses nothing: a candidate among the k best overall is also among the k best of its
  // own range.
  void merge(const TopK& other) {
    for (const Candidate& c : other.heap_) offer(c);
  }

  // Sorting best first breaks the heap order, so this takes an rvalue: the object is used up.
  Hits finish() && {
    std::sort(heap_.begin(), heap_.end(), better);
    Hits hits;
    hits.scores.reserve(heap_.size());
    hits.ids.reserve(heap_.size());
    for (const Candidate& c : heap_) {
      hits.scores.push_back(c.score);
      hits.ids.push_back(c.id);
    }
    return hits;
  }

 private:
  std::size_t k_;
  std::vector<Candidate> heap_;
};

// The size is checked first, since a wrong length makes the coordinates meaningless; after that
// the first bad value is named.
Result<void, DenseBackendError> check_query(std::span<const float> query, std::uint32_t dim) {
  if (query.size() != dim) return tl::unexpected(DenseBackendError::dimension_mismatch(dim, query.size()));
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!valid_value(query[i])) {
      return tl::unexpected(DenseBackendError::message(fmt::format(
          "{} search: invalid query value at coord {}: {} (must be finite and |value| < 1e16)", kName, i,
          query[i])));
    }
  }
  return {};
}

// The integer form of a checked query (in the space the codes were made in),
// for codes whose levels are those of `levels`.
PreparedQuery integer_query(std::span<const float> query, std::uint32_t dim, const LevelTable& levels) {
  double max_abs = 0.0;
  PreparedQuery q;
  for (float v : query) {
    max_abs = std::max(max_abs, static_cast<double>(std::fabs(v)));
    // Summed from the unrounded floats, because a vector's offset multiplies the plain coordinate
    // sum and gains nothing from the integer form.
    q.sum += v;
  }
  // No level is larger than `top`, so a sum of dim products stays inside 32
  // bits when each integer coordinate stays below this bound.
  int top = 1;
  for (std::int8_t l : levels) top = std::max(top, std::abs(static_cast<int>(l)));
  // The smaller of the 16-bit limit and the 32-bit sum limit. With top = 44, dim 1024 would allow
  // 47662 and is capped at 32767, while dim 4096 gives floor(2147483647 / 180224) = 11915.
  const double bound = std::min(32767.0, std::floor(2147483647.0 / (top * static_cast<double>(std::max<std::uint32_t>(dim, 1)))));
  const std::size_t half = dim / 2;
  q.lo.assign(half, 0);
  q.hi.assign(half, 0);
  // Returning here avoids dividing by a zero unit below; lo and hi are already filled with zeros.
  if (max_abs == 0.0) return q;
  // Maps the largest magnitude onto the bound. With max_abs 0.5 and bound 32767, a coordinate of
  // 0.5 becomes 32767 and 0.1 becomes 6553.
  q.unit = max_abs / bound;
  for (std::size_t i = 0; i < 2 * half; ++i) {
    const auto v = static_cast<std::int16_t>(std::lrint(query[i] / q.unit));
    if (i < half) {
      q.lo[i] = v;
    } else {
      q.hi[i - half] = v;
    }
  }
  return q;
}

// Writes the value's memory as it stands, so the type passed decides the field's width in the
// file. Callers cast to fixed-width types where the width matters.
template <class T>
void append_raw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Copies instead of casting the pointer, because fields may lie at unaligned positions. It checks
// no bounds: the caller must have compared the length first.
template <class T>
T read_raw(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

}  // namespace

namespace {

// Where encoded rows go: parallel arrays indexed by position.
struct CodeOut {
  // Each position owns dim / 2 bytes here and one element in each of the other arrays.
  std::uint8_t* codes;
  float* scale;
  float* offset;
  std::uint32_t* centroid;
  float* weight;
};

// Encodes row i of `load` against its nearest centroid into position
// positions[i] of `out`.
void encode_rows_into(std::span<const std::size_t> positions, const std::function<void(std::size_t, float*)>& load,
                      const NearestCentroid& nearest, const std::vector<float>& centroids, std::uint32_t dim,
                      bool even, const CodeOut& out) {
  // Rows are read a few dozen at a time, so the centroid search takes them
  // together; each row writes only its own position, so ranges of rows run
  // on threads freely.
  constexpr std::size_t kChunk = 48;
  // The scratch buffers belong to one call, so ranges running at once share only inputs they read
  // and separate positions of the output.
  auto run = [&](std::size_t begin, std::size_t end) {
    std::vector<float> rows(kChunk * dim);
    std::uint32_t near[kChunk];
    const float* weighted[kChunk];
    std::uint8_t* code[kChunk];
    RowCode rc[kChunk];
    for (std::size_t at = begin; at < end; at += kChunk) {
      const std::size_t count = std::min(kChunk, end - at);
      for (std::size_t i = 0; i < count; ++i) load(at + i, rows.data() + i * dim);
      nearest.find(std::span<const float>(rows.data(), count * dim), near);
      // Each row becomes its residual from its centroid, in place.
      for (std::size_t i = 0; i < count; ++i) {
        float* x = rows.data() + i * dim;
        const float* centre = centroids.data() + static_cast<std::size_t>(near[i]) * dim;
        for (std::uint32_t j = 0; j < dim; ++j) x[j] -= centre[j];
        // Centroid 0 is the all-zero row: the residual is then the vector itself, and null tells
        // the encoder there is no centre to correct for.
        weighted[i] = near[i] == 0 ? nullptr : centre;
        code[i] = out.codes + positions[at + i] * (dim / 2);
      }
      if (even) {
        // The evenly spaced levels are encoded one row at a time, the normal ones as a batch.
        for (std::size_t i = 0; i < count; ++i) rc[i] = encode_row(rows.data() + i * dim, weighted[i], dim, code[i]);
      } else {
        encode_rows_normal(rows.data(), count, dim, weighted, code, rc);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = positions[at + i];
        out.scale[p] = rc[i].scale;
        out.offset[p] = rc[i].offset;
        out.centroid[p] = near[i];
        out.weight[p] = rc[i].weight;
      }
    }
  };
  const std::size_t n = positions.size();
  // Asks for one range per 512 full rows, so small batches do not pay for threads: 5000 rows ask
  // for 9, which for_row_ranges limits to eight.
  for_row_ranges(n, n / 512, run);
}

// New centroids for m rotated rows of `load`, after `fitted_on` vectors
// fitted before and with room for `room` more.
std::size_t centroids_to_fit(std::size_t m, std::size_t room) {
  // Gives at least one centroid however few the rows, unless there is no room. maybe_fit uses the
  // same sum to predict the size a deferred fit will lead to, so the two must not drift apart.
  return std::min({room, kCentroidsPerFit, std::max<std::size_t>(1, m / kVectorsPerCentroid)});
}

std::vector<float> fresh_centroids(std::size_t m, const std::function<void(std::size_t, float*)>& load,
                                   std::size_t room, std::uint64_t fitted_on, std::uint32_t dim) {
  const std::size_t k = centroids_to_fit(m, room);
  // k-means needs a few dozen vectors per centroid, not all of them.
  const std::size_t sample_rows = std::min(m, k * kVectorsPerCentroid);
  std::vector<float> sample(sample_rows * dim);
  // Takes rows spread evenly over the batch, not just its start. For m = 1000 and 300 samples the
  // indices run 0, 3, 6, 10 up to 996, with no repeats since sample_rows is at most m.
  for (std::size_t i = 0; i < sample_rows; ++i) load(i * m / sample_rows, sample.data() + i * dim);
  // Mixing in the count fitted before gives successive fits different seeds, while the same
  // history of adds still gives the same centroids.
  return fit_centroids(sample, dim, k, kRotationSeed ^ fitted_on);
}

}  // namespace

// The centroid array begins with one all-zero row at index 0, standing for no centroid. Fitted
// centroids are appended after it, and centroids() does not count it.
QuantIndex::QuantIndex(std::uint32_t dim)
    : dim_(dim), rotation_(dim, kRotationSeed), centroids_(static_cast<std::size_t>(dim), 0.0f) {}

// Every refusal comes before the first change to a member, so a refused add leaves the index as it
// was. New checks belong above the line that inserts into touched_.
Result<void, DenseBackendError> QuantIndex::add(std::span<const std::uint64_t> ids, std::span<const float> values) {
  auto refuse = [](std::string text) {
    return tl::unexpected(DenseBackendError::message(fmt::format("{} add: {}", kName, text)));
  };
  if (dim_ == 0 || values.size() % dim_ != 0) {
    return refuse(fmt::format("vector buffer length {} not a multiple of dim {}", values.size(), dim_));
  }
  const std::size_t rows = values.size() / dim_;
  if (ids.size() != rows) return refuse(fmt::format("expected {} ids, got {}", rows, ids.size()));
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(ids.size());
  for (std::uint64_t id : ids) {
    // slot_of_ catches ids already stored, and seen catches an id given twice in this batch.
    if (slot_of_.contains(id) || !seen.insert(id).second) {
      return tl::unexpected(DenseBackendError::duplicate_id(id));
    }
  }
  // The constructor does not check this, so an index of another dimension can exist but cannot
  // take vectors. parse likewise accepts such a dimension only for an empty file of the legacy
  // format.
  if (dim_ % 8 != 0) return refuse(fmt::format("dim must be a multiple of 8, got {}", dim_));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < dim_; ++c) {
      const float v = values[r * dim_ + c];
      if (!valid_value(v)) {
        return refuse(fmt::format(
            "invalid input value at vector {}, coord {}: {} (must be finite and |value| < 1e16 to avoid f32 "
            "norm overflow)",
            r, c, v));
      }
    }
  }
  // Slots are kept as 32-bit numbers in slot_of_.
  if (ids_.size() + rows > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("too many vectors for one index");
  }
  // Adding now would call for a second fit while the first still runs. The caller has to hand in
  // the running one through finish_fit and then add again.
  if (add_waits_for_fit(rows)) return refuse("a fit of earlier vectors is not finished");

  const std::size_t half = dim_ / 2;
  const std::size_t first = ids_.size();
  // From here on the arrays grow together. Ids and slots must be in place before maybe_fit runs,
  // since it drops waiting rows whose id has no slot.
  touched_.insert(ids.begin(), ids.end());
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  scale_.resize(first + rows);
  offset_.resize(first + rows);
  centroid_.resize(first + rows, 0);
  // Centroid 0 with weight 1 is what legacy rows keep, so they score through the same formula as
  // the others.
  weight_.resize(first + rows, 1.0f);
  codes_.resize((first + rows) * half);
  slot_of_.reserve(first + rows);
  for (std::size_t r = 0; r < rows; ++r) {
    (void)slot_of_.insert(ids[r], static_cast<std::uint32_t>(first + r));  // ids were checked to be new
  }
  // Legacy codes are made from the vector as given: no rotation, no centroid, and no copy waiting
  // for a fit.
  if (legacy()) {
    for (std::size_t r = 0; r < rows; ++r) {
      const RowCode rc = encode_row_legacy(values.data() + r * dim_, dim_, codes_.data() + (first + r) * half);
      scale_[first + r] = rc.scale;
      offset_[first + r] = rc.offset;
    }
    return {};
  }

  // A row of `values`, rotated into the space the codes are made in.
  const RowSource rotate = [&](std::size_t i, float* out) {
    std::memcpy(out, values.data() + i * dim_, dim_ * sizeof(float));
    rotation_.apply(out);
  };
  std::vector<std::size_t> slots(rows);
  std::iota(slots.begin(), slots.end(), first);
  const bool keep = centroids() < kMaxCentroids;
  // A batch that is enough for a fit of its own is fitted and encoded
  // straight from `values`: no rotated copy of the whole batch is made.
  // While a deferred fit runs, what this add will be is settled by its
  // finish: the rows wait among the pending ones.
  if (keep && !in_flight_ && pending_ids_.empty() && rows >= kMinFitVectors && rows >= fitted_on_ / 2) {
    // The fit must come first, so that these rows are encoded against the centroids they have just
    // produced. With fitted_on_ at 10000, a batch needs at least 5000 rows to get here, as well as
    // kMinFitVectors.
    fit(rows, rotate);
    encode(slots, rotate);
    return {};
  }
  // Otherwise, while the centroid set may grow, the rotated vectors wait for
  // the next fit in one flat buffer (freed whole, so its memory goes back to
  // the system).
  if (keep) {
    pending_ids_.insert(pending_ids_.end(), ids.begin(), ids.end());
    pending_rows_.resize(pending_rows_.size() + values.size());
    // Taken only after the resize, which may move the buffer.
    float* rotated = pending_rows_.data() + pending_rows_.size() - values.size();
    for (std::size_t r = 0; r < rows; ++r) rotate(r, rotated + r * dim_);
    // When maybe_fit returns true it has already encoded every waiting row, including those of
    // this add.
    if (!in_flight_ && maybe_fit()) return {};
  }
  // Rows that wait are still encoded now against the present centroids, so that they can be
  // searched at once; a later fit replaces their codes.
  encode(slots, rotate);
  return {};
}

// Tests the conditions of add's two fits in advance, using the centroid and vector counts the
// index will have once the running fit is in. Those counts are set by maybe_fit when it hands out
// the job.
bool QuantIndex::add_waits_for_fit(std::size_t rows) const {
  if (!in_flight_ || centroids_after_ >= kMaxCentroids) return false;
  // The two fits add() would run once the deferred one is in.
  if (pending_ids_.empty() && rows >= kMinFitVectors && rows >= fitted_on_after_ / 2) return true;
  // Counts waiting rows before removed and repeated ids are dropped, so it can ask for a wait
  // where the fit itself would have found too few rows.
  const std::size_t pending = pending_ids_.size() + rows;
  return pending >= kMinFitVectors && pending >= fitted_on_after_ / 2;
}

// Hands the job out once; later calls return nothing until another fit is deferred. in_flight_
// stays set until finish_fit, so the caller must carry the job through.
std::optional<QuantIndex::FitJob> QuantIndex::take_fit_job() {
  std::optional<FitJob> job = std::move(job_);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  job_.reset();
  return job;
}

// Works only from what the job carries and reads no member of the index, so the index can go on
// answering and taking vectors meanwhile. Results are stored by the row's place in the job, not by
// slot, because removals may move slots before finish_fit.
QuantIndex::FitDone QuantIndex::run_fit_job(FitJob job) {
  const std::uint32_t dim = job.dim;
  const std::size_t m = job.ids.size();
  const std::function<void(std::size_t, float*)> load = [&](std::size_t i, float* out) {
    std::memcpy(out, job.rows.data() + i * dim, dim * sizeof(float));
  };
  FitDone done;
  done.fresh = fresh_centroids(m, load, job.room, job.fitted_on, dim);
  // Old centroids, zero row included, come first and the fresh ones after, as finish_fit will
  // append them. The centroid numbers stored with the codes therefore mean the same in the index.
  std::vector<float> all = job.centroids;
  all.insert(all.end(), done.fresh.begin(), done.fresh.end());
  done.nearest = std::make_shared<const NearestCentroid>(all, dim);
  done.codes.resize(m * (dim / 2));
  done.scale.resize(m);
  done.offset.resize(m);
  done.weight.resize(m);
  done.centroid.resize(m);
  std::vector<std::size_t> positions(m);
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  encode_rows_into(positions, load, *done.nearest, all, dim, job.even_levels,
                   CodeOut{done.codes.data(), done.scale.data(), done.offset.data(), done.centroid.data(),
                           done.weight.data()});
  // Moved last, since both the fit and the encoding read rows out of the job.
  done.job = std::move(job);
  return done;
}

// Returns a copy, as a later add may reallocate the buffer. While a fit is in flight, waiting rows
// are only appended, so the caller can walk forward with first; an empty result means there are no
// more for now.
std::vector<float> QuantIndex::rows_added_since_fit(std::size_t first, std::size_t most) const {
  if (!in_flight_ || first >= pending_ids_.size()) return {};
  const std::size_t last = std::min(pending_ids_.size(), first + most);
  return std::vector<float>(pending_rows_.begin() + static_cast<std::ptrdiff_t>(first * dim_),
                            pending_rows_.begin() + static_cast<std::ptrdiff_t>(last * dim_));
}

// Encodes waiting rows before finish_fit, to shorten that call. The rows must be those of
// rows_added_since_fit starting at done.ahead, because finish_fit matches them to waiting ids
// purely by index.
void QuantIndex::encode_ahead(FitDone& done, std::span<const float> rows) {
  const std::uint32_t dim = done.job.dim;
  const std::size_t m = rows.size() / dim;
  if (m == 0) return;
  std::vector<float> all = done.job.centroids;
  all.insert(all.end(), done.fresh.begin(), done.fresh.end());
  // Continues where the last call stopped: with 100 rows done, 40 more go to positions 100 to 139
  // and ahead becomes 140.
  const std::size_t at = done.ahead;
  done.ahead_codes.resize((at + m) * (dim / 2));
  done.ahead_scale.resize(at + m);
  done.ahead_offset.resize(at + m);
  done.ahead_weight.resize(at + m);
  done.ahead_centroid.resize(at + m);
  std::vector<std::size_t> positions(m);
  std::iota(positions.begin(), positions.end(), at);
  encode_rows_into(
      positions,
      [&](std::size_t i, float* out) { std::memcpy(out, rows.data() + i * dim, dim * sizeof(float)); }, *done.nearest,
      all, dim, done.job.even_levels,
      CodeOut{done.ahead_codes.data(), done.ahead_scale.data(), done.ahead_offset.data(), done.ahead_centroid.data(),
              done.ahead_weight.data()});
  done.ahead = at + m;
}

// Brings a finished job into the index: centroids first, then codes for the fitted vectors, then
// codes for what was added meanwhile. Ids are looked up afresh, since vectors may have been
// removed or moved to other slots while the job ran.
void QuantIndex::finish_fit(FitDone done) {
  centroids_.insert(centroids_.end(), done.fresh.begin(), done.fresh.end());
  fitted_on_ = fitted_on_after_;
  nearest_ = std::move(done.nearest);
  // Records the array size the search structure was built for, so that encode below uses it and
  // does not build another.
  nearest_of_ = centroids_.size();
  // The fitted vectors take their codes, unless removed or added again
  // since (a vector added again is among the pending ones).
  const std::size_t half = dim_ / 2;
  if (done.ahead > pending_ids_.size()) done.ahead = 0;  // not rows of this index's wait: encoded here instead
  // Ids with a newer copy waiting; the job's codes for them are out of date.
  const std::unordered_set<std::uint64_t> again(pending_ids_.begin(), pending_ids_.end());
  const std::vector<std::uint64_t>& fitted = done.job.ids;
  // Puts the code made for a vector into its slot.
  auto install = [&](std::uint64_t id, std::size_t slot, const std::uint8_t* code, float scale, float offset,
                     std::uint32_t centroid, float weight) {
    // The vector's codes change, so the next change record has to carry it even if it was saved
    // before.
    touched_.insert(id);
    std::memcpy(codes_.data() + slot * half, code, half);
    scale_[slot] = scale;
    offset_[slot] = offset;
    centroid_[slot] = centroid;
    weight_[slot] = weight;
  };
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const auto slot = slot_of_.find(fitted[i]);
    if (!slot || again.contains(fitted[i])) continue;
    install(fitted[i], *slot, done.codes.data() + i * half, done.scale[i], done.offset[i], done.centroid[i],
            done.weight[i]);
  }
  // What was added while the fit ran is encoded again against the new
  // centroids, each vector from its latest copy, as it would have been
  // had the fit run inside its add.
  std::unordered_set<std::uint64_t> taken;
  std::vector<std::size_t> slots;
  std::vector<std::size_t> from;
  // Runs backwards so that the latest copy of an id is met first and older ones are skipped. With
  // waiting ids 7, 9, 7, index 2 serves for 7 and index 0 is passed over.
  for (std::size_t i = pending_ids_.size(); i-- > 0;) {
    if (!taken.insert(pending_ids_[i]).second) continue;
    const auto slot = slot_of_.find(pending_ids_[i]);
    if (!slot) continue;
    if (i < done.ahead) {
      // Encoded ahead from this very row against these centroids.
      install(pending_ids_[i], *slot, done.ahead_codes.data() + i * half, done.ahead_scale[i], done.ahead_offset[i],
              done.ahead_centroid[i], done.ahead_weight[i]);
      continue;
    }
    // slots and from stay in step: entry i says where the code goes and which waiting row it comes
    // from.
    slots.push_back(*slot);
    from.push_back(i);
  }
  // encode passes the index within slots, so from translates it to the row in the buffer.
  encode(slots, [&](std::size_t i, float* out) {
    std::memcpy(out, pending_rows_.data() + from[i] * dim_, dim_ * sizeof(float));
  });
  // With the centroid set full, no vector waits for a fit.
  if (centroids() >= kMaxCentroids) {
    // Otherwise the waiting rows stay, because they still count towards the next fit.
    std::vector<std::uint64_t>().swap(pending_ids_);
    std::vector<float>().swap(pending_rows_);
  }
  in_flight_ = false;
}

// Encodes row i of load into slots[i] and marks those ids as changed. The ids must already be
// stored at their slots.
void QuantIndex::encode(std::span<const std::size_t> slots, const RowSource& load) {
  for (std::size_t slot : slots) touched_.insert(ids_[slot]);
  // Centroids are only ever appended, so comparing the array's size is enough to notice that the
  // search structure is out of date.
  if (!nearest_ || nearest_of_ != centroids_.size()) {
    nearest_ = std::make_shared<const NearestCentroid>(centroids_, dim_);
    nearest_of_ = centroids_.size();
  }
  encode_rows_into(slots, load, *nearest_, centroids_, dim_, format_ == kEvenLevelsFormatVersion,
                   CodeOut{codes_.data(), scale_.data(), offset_.data(), centroid_.data(), weight_.data()});
}

// Only extends the centroid set; the caller encodes afterwards. Existing codes stay valid because
// the centroids they name keep their numbers.
void QuantIndex::fit(std::size_t m, const RowSource& load) {
  const std::vector<float> fresh = fresh_centroids(m, load, kMaxCentroids - centroids(), fitted_on_, dim_);
  centroids_.insert(centroids_.end(), fresh.begin(), fresh.end());
  // Raised after fresh_centroids, which takes its seed from the count before this fit.
  fitted_on_ += m;
}

// Returns true only when the waiting rows were fitted and encoded here. On false the caller must
// still encode its own rows, whether there were too few or the fit was deferred.
bool QuantIndex::maybe_fit() {
  if (pending_ids_.size() < kMinFitVectors || pending_ids_.size() < fitted_on_ / 2) return false;
  // An id removed since it was added is gone; one added again is the
  // later copy. The rows that stay are packed to the front.
  std::unordered_set<std::uint64_t> taken;
  std::vector<std::size_t> keep;
  // Walks from the newest row back, so the first copy found of an id is the one to keep.
  for (std::size_t i = pending_ids_.size(); i-- > 0;) {
    if (slot_of_.contains(pending_ids_[i]) && taken.insert(pending_ids_[i]).second) keep.push_back(i);
  }
  // Ascending order makes packing in place work: each row moves to an index no higher than its
  // own, so none is overwritten before it is read. With ids 4, 5, 4, 6 and 5 removed, rows 2 and 3
  // move to 0 and 1.
  std::reverse(keep.begin(), keep.end());
  const std::size_t m = keep.size();
  for (std::size_t i = 0; i < m; ++i) {
    if (keep[i] == i) continue;
    pending_ids_[i] = pending_ids_[keep[i]];
    std::memmove(pending_rows_.data() + i * dim_, pending_rows_.data() + keep[i] * dim_, dim_ * sizeof(float));
  }
  pending_ids_.resize(m);
  pending_rows_.resize(m * dim_);
  // Dropping stale rows can leave too few; the packed ones go on waiting.
  if (m < kMinFitVectors) return false;
  if (defer_fits_) {
    FitJob job;
    job.dim = dim_;
    job.room = kMaxCentroids - centroids();
    job.fitted_on = fitted_on_;
    job.even_levels = format_ == kEvenLevelsFormatVersion;
    // A copy, so the job does not depend on the index's own array while it runs.
    job.centroids = centroids_;
    // The swap hands over ids and rows without copying and leaves both buffers empty, so they
    // collect only what is added while the fit runs.
    job.ids.swap(pending_ids_);
    job.rows.swap(pending_rows_);
    // The centroid and vector counts once the job is finished, which add_waits_for_fit needs
    // before the result exists.
    centroids_after_ = centroids() + centroids_to_fit(m, job.room);
    fitted_on_after_ = fitted_on_ + m;
    job_ = std::move(job);
    in_flight_ = true;
    return false;  // the rows of this add are encoded against the centroids there are
  }

  const RowSource pending = [&](std::size_t i, float* out) {
    std::memcpy(out, pending_rows_.data() + i * dim_, dim_ * sizeof(float));
  };
  fit(m, pending);
  std::vector<std::size_t> slots(m);
  // Each id kept above was found in slot_of_, so the lookup cannot come back empty.
  for (std::size_t i = 0; i < m; ++i) slots[i] = *slot_of_.find(pending_ids_[i]);
  encode(slots, pending);
  // Swapped with empty vectors, not assigned `{}` (which keeps the capacity):
  // the copies' memory goes back now.
  std::vector<std::uint64_t>().swap(pending_ids_);
  std::vector<float>().swap(pending_rows_);
  return true;
}

// Marks the id as changed only if it was present. Replaying a log calls remove_slot directly, so
// changes that are already saved are not marked again.
bool QuantIndex::remove(std::uint64_t id) {
  if (!remove_slot(id)) return false;
  touched_.insert(id);
  return true;
}

// Keeps the arrays dense by moving the last vector into the gap: removing b from a, b, c, d leaves
// a, d, c. Slots are therefore not stable across removals.
bool QuantIndex::remove_slot(std::uint64_t id) {
  const auto found = slot_of_.find(id);
  if (!found) return false;
  const std::size_t slot = *found;
  const std::size_t last = ids_.size() - 1;
  const std::size_t half = dim_ / 2;
  (void)slot_of_.erase(id);  // present: just found; a waiting copy is dropped at the next fit
  if (slot != last) {
    ids_[slot] = ids_[last];
    scale_[slot] = scale_[last];
    offset_[slot] = offset_[last];
    centroid_[slot] = centroid_[last];
    weight_[slot] = weight_[last];
    std::memcpy(codes_.data() + slot * half, codes_.data() + last * half, half);
    // ids_[slot] already holds the moved vector's id, so this points that id at its new slot.
    slot_of_.update(ids_[slot], static_cast<std::uint32_t>(slot));
  }
  ids_.pop_back();
  scale_.pop_back();
  offset_.pop_back();
  centroid_.pop_back();
  weight_.pop_back();
  codes_.resize(last * half);
  return true;
}

// Puts the query into the space the codes were made in; the checks come first, on the caller's own
// coordinates.
Result<PreparedQuery, DenseBackendError> QuantIndex::prepare(std::span<const float> query) const {
  if (auto ok = check_query(query, dim_); !ok) return tl::unexpected(ok.error());
  if (legacy()) {
    PreparedQuery q = integer_query(query, dim_, levels());
    // Legacy vectors all name centroid 0, so a single zero entry is enough.
    q.at_centroid.assign(1, 0.0);
    return q;
  }
  std::vector<float> rotated(query.begin(), query.end());
  rotation_.apply(rotated.data());
  PreparedQuery q = integer_query(rotated, dim_, levels());
  // One product per row of centroids_, the zero row included, so that a stored centroid number
  // indexes the result directly.
  std::vector<float> at(centroids_.size() / dim_);
  centroid_dots(rotated.data(), centroids_, dim_, at.data());
  q.at_centroid.assign(at.begin(), at.end());
  return q;
}

// allowed, when given, holds one byte per slot, and slots with 0 are passed over. k must be at
// least 1 and the index not empty; the callers return before this otherwise.
Hits QuantIndex::scan(const PreparedQuery& q, std::size_t k, unsigned threads,
                      const std::vector<std::uint8_t>* allowed) const {
  const std::size_t n = ids_.size();
  const std::size_t half = dim_ / 2;
  const std::uint8_t* mask = allowed ? allowed->data() : nullptr;

  auto scan_range = [&](std::size_t begin, std::size_t end, TopK& top) {
    std::int32_t dots[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t count = std::min(kBlock, end - b);
      dot_codes(codes_.data() + b * half, count, half, q.lo.data(), q.hi.data(), levels(), dots);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = b + i;
        // The kernel has already scored the whole block, so the mask saves only the ranking, not
        // the dot products.
        if (mask && !mask[slot]) continue;
        // The inner product of the query with weight * centre + offset + scale * level, term by
        // term. With weight 1, centroid product 0.6, offset 0.01, sum 2, scale 0.002, unit 0.0001
        // and a dot of 500000 it is 0.6 + 0.02 + 0.1 = 0.72.
        const double s = weight_[slot] * q.at_centroid[centroid_[slot]] + static_cast<double>(offset_[slot]) * q.sum +
                         static_cast<double>(scale_[slot]) * q.unit * static_cast<double>(dots[i]);
        top.offer({static_cast<float>(s), ids_[slot]});
      }
    }
  };

  // A thread is started for each query, and on a busy machine each waits
  // for a core: each one must have enough of the scan to pay for that wait,
  // and no more are asked for than the cores this process may run on.
  unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, static_cast<unsigned>(proc::usable_cores()));
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, n / kVectorsPerWorker + 1));
  if (n < kParallelMinVectors || workers <= 1) {
    TopK top(std::min(k, n));
    scan_range(0, n, top);
    return std::move(top).finish();
  }

  // Each worker fills its own heap, so no lock is needed during the scan.
  std::vector<TopK> tops(workers, TopK(std::min(k, n)));
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  // Rounded up so that the ranges cover every slot: 10 vectors on 4 workers give per = 3 and
  // ranges of 3, 3, 3 and 1. The min calls below turn ranges past the end into empty ones.
  const std::size_t per = (n + workers - 1) / workers;
  for (unsigned w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(n, w * per);
    const std::size_t end = std::min(n, begin + per);
    // begin, end and w are captured by value because they change or end with the loop step while
    // the thread still runs.
    pool.emplace_back([&, begin, end, w] { scan_range(begin, end, tops[w]); });
  }
  scan_range(0, std::min(n, per), tops[0]);
  // All threads must be done before their heaps are read for the merge.
  for (std::thread& t : pool) t.join();
  for (unsigned w = 1; w < workers; ++w) tops[0].merge(tops[w]);
  return std::move(tops[0]).finish();
}

// The query is checked even when there is nothing to return, so a bad one gives an error on an
// empty index too.
Result<Hits, DenseBackendError> QuantIndex::search(std::span<const float> query, std::size_t k,
                                                   unsigned threads) const {
  auto prepared = prepare(query);
  if (!prepared) return tl::unexpected(prepared.error());
  if (k == 0 || ids_.empty()) return Hits{};
  return scan(*prepared, k, threads, nullptr);
}

// Ids in allow that are not stored are ignored, and repeated ones count once, on both paths below.
Result<Hits, DenseBackendError> QuantIndex::search_within(std::span<const float> query, std::size_t k,
                                                          std::span<const std::uint64_t> allow,
                                                          unsigned threads) const {
  auto prepared = prepare(query);
  if (!prepared) return tl::unexpected(prepared.error());
  const PreparedQuery& q = *prepared;
  const std::size_t n = ids_.size();
  if (k == 0 || n == 0 || allow.empty()) return Hits{};

  // A list that names a good share of the index is cheaper as a full scan
  // that skips unlisted slots than as a gather of scattered codes.
  if (allow.size() >= n / 4) {
    std::vector<std::uint8_t> mask(n, 0);
    std::size_t listed = 0;
    for (std::uint64_t id : allow) {
      const auto slot = slot_of_.find(id);
      if (slot && !mask[*slot]) {
        mask[*slot] = 1;
        ++listed;
      }
    }
    if (listed == 0) return Hits{};
    // No more than listed vectors can be returned, so a larger k would only reserve memory.
    return scan(q, std::min(k, listed), threads, &mask);
  }

  std::vector<std::uint32_t> slots;
  slots.reserve(allow.size());
  for (std::uint64_t id : allow) {
    if (const auto slot = slot_of_.find(id)) slots.push_back(*slot);
  }
  // In slot order the codes are read front to back, as in a full scan.
  std::sort(slots.begin(), slots.end());
  // Without this, an id listed twice would be scored twice and could take two places in the
  // result. It relies on the sort just before.
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  if (slots.empty()) return Hits{};
  const std::size_t half = dim_ / 2;
  TopK top(std::min(k, slots.size()));
  // Gathered into a block, the listed codes go through the kernel together.
  std::vector<std::uint8_t> gathered(kBlock * half);
  std::int32_t dots[kBlock];
  for (std::size_t b = 0; b < slots.size(); b += kBlock) {
    const std::size_t count = std::min(kBlock, slots.size() - b);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(gathered.data() + i * half, codes_.data() + static_cast<std::size_t>(slots[b + i]) * half, half);
    }
    dot_codes(gathered.data(), count, half, q.lo.data(), q.hi.data(), levels(), dots);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = slots[b + i];
      // The same formula as in scan. The two must stay alike, or a vector's score would depend on
      // the length of the list.
      const double s = weight_[slot] * q.at_centroid[centroid_[slot]] + static_cast<double>(offset_[slot]) * q.sum +
                       static_cast<double>(scale_[slot]) * q.unit * static_cast<double>(dots[i]);
      top.offer({static_cast<float>(s), ids_[slot]});
    }
  }
  return std::move(top).finish();
}

// Gives back an approximation of the vector as it was added, or an empty vector for an unknown id.
std::vector<float> QuantIndex::decode(std::uint64_t id) const {
  const auto found = slot_of_.find(id);
  if (!found) return {};
  const std::size_t slot = *found;
  std::vector<float> out(dim_);
  // The weight is left out because decode_row restores only the offset and scale part.
  decode_row(codes_.data() + slot * (dim_ / 2), dim_, RowCode{scale_[slot], offset_[slot]}, levels(), out.data());
  if (legacy()) return out;
  const float* centre = centroids_.data() + static_cast<std::size_t>(centroid_[slot]) * dim_;
  // The centre is added before the inverse rotation, as centroids live in the rotated space.
  for (std::uint32_t j = 0; j < dim_; ++j) out[j] += weight_[slot] * centre[j];
  rotation_.invert(out.data());
  return out;
}

// Writes the header, the centroids, all ids, then the per-vector fields, then all codes, in slot
// order. Vectors waiting for a fit are saved with their present codes; their rotated copies are
// not written.
std::string QuantIndex::serialize() const {
  const std::size_t n = ids_.size();
  const std::size_t k = centroids();
  std::string out;
  out.reserve(kHeaderBytes + kQuantiserHeaderBytes + k * dim_ * 4 + n * (24 + dim_ / 2));
  out.append(kMagic, sizeof kMagic);
  append_raw(out, format_version());
  append_raw(out, dim_);
  append_raw(out, kBits);
  append_raw(out, static_cast<std::uint64_t>(n));
  if (!legacy()) {
    append_raw(out, static_cast<std::uint32_t>(k));
    // A zero word after the 32-bit count, which puts the 64-bit seed at offset 32, where parse
    // reads it.
    append_raw(out, std::uint32_t{0});
    append_raw(out, rotation_.seed());
    append_raw(out, fitted_on_);
    if (format_ == kFormatVersion) append_raw(out, generation_);
    // Starts after the zero row, which parse puts back by itself.
    out.append(reinterpret_cast<const char*>(centroids_.data() + dim_), k * dim_ * sizeof(float));
  }
  out.append(reinterpret_cast<const char*>(ids_.data()), n * sizeof(std::uint64_t));
  for (std::size_t s = 0; s < n; ++s) {
    append_raw(out, scale_[s]);
    append_raw(out, offset_[s]);
    if (!legacy()) {
      append_raw(out, centroid_[s]);
      append_raw(out, weight_[s]);
    }
  }
  out.append(reinterpret_cast<const char*>(codes_.data()), codes_.size());
  return out;
}

// Each length is compared before the bytes behind it are read, and a file with bytes left over is
// refused as well as one cut short.
Result<QuantIndex, std::string> QuantIndex::parse(std::string_view bytes) {
  auto refuse = [](std::string text) { return tl::unexpected(fmt::format("{}: {}", kName, text)); };
  if (bytes.size() < kHeaderBytes) {
    return refuse(fmt::format("file of {} bytes is too short for a vectors file", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return refuse("wrong magic number (not a vectors file)");
  const auto version = read_raw<std::uint32_t>(bytes, 4);
  if (version < kLegacyFormatVersion) return refuse(fmt::format("unsupported older format version {}", version));
  if (version > kFormatVersion) {
    return refuse(fmt::format("unsupported format version {}; this build reads versions {} to {}", version,
                              kLegacyFormatVersion, kFormatVersion));
  }
  const bool legacy = version == kLegacyFormatVersion;
  const auto dim = read_raw<std::uint32_t>(bytes, 8);
  const auto bits = read_raw<std::uint32_t>(bytes, 12);
  const auto count = read_raw<std::uint64_t>(bytes, 16);
  if (bits != kBits) return refuse(fmt::format("unsupported bit width {}", bits));
  if (dim == 0 || (count != 0 && dim % 8 != 0) || (!legacy && dim % 8 != 0)) {
    return refuse(fmt::format("invalid dimension {}", dim));
  }

  QuantIndex index(dim);
  // Format 3 differs from 4 only by the generation: read, it is format 4.
  index.format_ = version == kNormalLevelsFormatVersion ? kFormatVersion : version;
  const std::size_t generation_bytes = version == kFormatVersion ? kGenerationBytes : 0;
  std::size_t at = kHeaderBytes;
  if (!legacy) {
    if (bytes.size() < kHeaderBytes + kQuantiserHeaderBytes + generation_bytes) {
      return refuse(fmt::format("file of {} bytes is too short for a vectors file", bytes.size()));
    }
    const auto k = read_raw<std::uint32_t>(bytes, 24);
    const auto seed = read_raw<std::uint64_t>(bytes, 32);
    index.fitted_on_ = read_raw<std::uint64_t>(bytes, 40);
    // Bounds k before it enters a size calculation or an allocation.
    if (k > kMaxCentroids) return refuse(fmt::format("{} centroids, more than the {} an index holds", k, kMaxCentroids));
    at += kQuantiserHeaderBytes;
    if (generation_bytes != 0) index.generation_ = read_raw<std::uint64_t>(bytes, at);
    at += generation_bytes;
    const std::size_t centroid_bytes = static_cast<std::size_t>(k) * dim * sizeof(float);
    if (bytes.size() - at < centroid_bytes) {
      return refuse(fmt::format("file of {} bytes is too short for its {} centroids", bytes.size(), k));
    }
    index.rotation_ = Rotation(dim, seed);
    // Row 0 stays the zero row made by the constructor; the k stored centroids follow it.
    index.centroids_.resize(static_cast<std::size_t>(k + 1) * dim);
    std::memcpy(index.centroids_.data() + dim, bytes.data() + at, centroid_bytes);
    at += centroid_bytes;
    for (float v : index.centroids_) {
      if (!std::isfinite(v)) return refuse("a centroid holds a value that is not finite");
    }
  }
  const std::size_t per = 8 + (legacy ? 8 : 16) + dim / 2;
  const std::size_t body = bytes.size() - at;
  // The division comes first so that count * per cannot overflow for an absurd count. For
  // dimension 1024 in the current format, per is 8 + 16 + 512 = 536 bytes.
  if (count > body / per || body != count * per) {
    return refuse(fmt::format("file holds {} bytes, which is not the size of {} vectors of dimension {}",
                              bytes.size(), count, dim));
  }

  const std::size_t n = count;
  const std::size_t k = index.centroids();
  index.ids_.resize(n);
  if (n > 0) std::memcpy(index.ids_.data(), bytes.data() + at, n * sizeof(std::uint64_t));
  at += n * sizeof(std::uint64_t);
  index.scale_.resize(n);
  index.offset_.resize(n);
  index.centroid_.assign(n, 0);
  index.weight_.assign(n, 1.0f);
  for (std::size_t s = 0; s < n; ++s) {
    index.scale_[s] = read_raw<float>(bytes, at);
    index.offset_[s] = read_raw<float>(bytes, at + 4);
    at += 8;
    if (!std::isfinite(index.scale_[s]) || !std::isfinite(index.offset_[s]) || index.scale_[s] < 0.0f) {
      return refuse(fmt::format("vector {} has an invalid scale or offset", s));
    }
    if (!legacy) {
      index.centroid_[s] = read_raw<std::uint32_t>(bytes, at);
      index.weight_[s] = read_raw<float>(bytes, at + 4);
      at += 8;
      // Numbers 0 to k are all valid, since 0 is the zero row and the stored centroids are 1 to k.
      if (index.centroid_[s] > k) {
        return refuse(fmt::format("vector {} names centroid {} of {}", s, index.centroid_[s], k));
      }
      if (!std::isfinite(index.weight_[s])) return refuse(fmt::format("vector {} has an invalid weight", s));
    }
  }
  // The size check above guarantees that what remains is exactly n times dim / 2 bytes.
  index.codes_.assign(reinterpret_cast<const std::uint8_t*>(bytes.data() + at),
                      reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size()));
  index.slot_of_.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (!index.slot_of_.insert(index.ids_[s], static_cast<std::uint32_t>(s))) {
      return refuse(fmt::format("duplicate id {} in file", index.ids_[s]));
    }
  }
  // Change records start from the file's centroids; touched_ is still empty, as nothing differs
  // from the file yet.
  index.saved_centroids_ = index.centroids();
  return index;
}

// Makes the present state the base for the next serialize_changes. Call it once the changes or the
// whole index have been written, since ids forgotten earlier would be missing from the log.
void QuantIndex::forget_changes() {
  std::unordered_set<std::uint64_t>().swap(touched_);
  saved_centroids_ = centroids();
}

// Writes the new centroids, the present state of each touched vector, and the touched ids that are
// gone. It clears nothing, so it can be repeated until forget_changes is called.
std::string QuantIndex::serialize_changes() const {
  const std::size_t half = dim_ / 2;
  std::vector<std::uint64_t> records;
  std::vector<std::uint64_t> removals;
  // Only the final state counts: an id removed and added again is a record, and one added and
  // removed since the last save is a removal, which replay ignores if it does not know the id.
  for (std::uint64_t id : touched_) (slot_of_.contains(id) ? records : removals).push_back(id);
  // In id order, so that equal changes give equal bytes.
  std::sort(records.begin(), records.end());
  std::sort(removals.begin(), removals.end());
  const std::size_t k = centroids();
  std::string out;
  out.reserve(24 + (k - saved_centroids_) * dim_ * 4 + records.size() * (24 + half) + removals.size() * 8);
  append_raw(out, static_cast<std::uint32_t>(saved_centroids_));
  append_raw(out, static_cast<std::uint32_t>(k));
  append_raw(out, fitted_on_);
  // Skips the zero row and the centroids already saved.
  out.append(reinterpret_cast<const char*>(centroids_.data() + (1 + saved_centroids_) * dim_),
             (k - saved_centroids_) * dim_ * sizeof(float));
  append_raw(out, static_cast<std::uint32_t>(records.size()));
  append_raw(out, static_cast<std::uint32_t>(removals.size()));
  out.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(std::uint64_t));
  for (std::uint64_t id : records) {
    const std::size_t s = *slot_of_.find(id);
    append_raw(out, scale_[s]);
    append_raw(out, offset_[s]);
    append_raw(out, centroid_[s]);
    append_raw(out, weight_[s]);
  }
  for (std::uint64_t id : records) {
    out.append(reinterpret_cast<const char*>(codes_.data() + *slot_of_.find(id) * half), half);
  }
  out.append(reinterpret_cast<const char*>(removals.data()), removals.size() * sizeof(std::uint64_t));
  return out;
}

// Checks the whole change before altering anything, so a refused one leaves the index as it was.
// The rest relies on the layout of serialize_changes: ids, 16 bytes of fields each, codes, then
// removals.
Result<void, std::string> QuantIndex::apply_changes(std::string_view p) {
  auto refuse = [](std::string text) { return tl::unexpected(fmt::format("{} log: {}", kName, text)); };
  if (format_ != kFormatVersion) return refuse(fmt::format("a file of format {} takes no change log", format_));
  const std::size_t half = dim_ / 2;
  if (p.size() < 16) return refuse(fmt::format("change of {} bytes is too short", p.size()));
  const auto before = read_raw<std::uint32_t>(p, 0);
  const auto after = read_raw<std::uint32_t>(p, 4);
  const auto fitted = read_raw<std::uint64_t>(p, 8);
  // A change appends to the exact centroid set it was made from; on any other, its centroid
  // numbers would name the wrong rows.
  if (before != centroids()) {
    return refuse(fmt::format("change extends an index of {} centroids, this one has {}", before, centroids()));
  }
  if (after < before || after > kMaxCentroids) return refuse(fmt::format("change to {} centroids", after));
  std::size_t at = 16;
  const std::size_t centroid_bytes = static_cast<std::size_t>(after - before) * dim_ * sizeof(float);
  // The 8 extra bytes are the two counts read right after the centroids.
  if (p.size() - at < centroid_bytes + 8) return refuse("change cut short in its centroids");
  const std::size_t centroids_at = at;
  at += centroid_bytes;
  const std::size_t records = read_raw<std::uint32_t>(p, at);
  const std::size_t removals = read_raw<std::uint32_t>(p, at + 4);
  at += 8;
  // The size must match exactly. At dimension 1024, 3 records and 2 removals take 3 * 536 + 16 =
  // 1624 bytes.
  if (p.size() - at != records * (8 + 16 + half) + removals * 8) {
    return refuse(fmt::format("change of {} bytes is not the size of {} records and {} removals", p.size(),
                              records, removals));
  }
  for (std::size_t i = 0; i < centroid_bytes / sizeof(float); ++i) {
    if (!std::isfinite(read_raw<float>(p, centroids_at + i * sizeof(float)))) {
      return refuse("a centroid holds a value that is not finite");
    }
  }
  const std::size_t ids_at = at;
  const std::size_t fields_at = ids_at + records * 8;
  const std::size_t codes_at = fields_at + records * 16;
  const std::size_t removals_at = codes_at + records * half;
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t f = fields_at + r * 16;
    const auto scale = read_raw<float>(p, f);
    const auto offset = read_raw<float>(p, f + 4);
    if (!std::isfinite(scale) || !std::isfinite(offset) || scale < 0.0f || !std::isfinite(read_raw<float>(p, f + 12))) {
      return refuse(fmt::format("record {} has an invalid scale, offset or weight", r));
    }
    // Compared with the count after the change, as records may name centroids that it brings.
    if (read_raw<std::uint32_t>(p, f + 8) > after) {
      return refuse(fmt::format("record {} names centroid {} of {}", r, read_raw<std::uint32_t>(p, f + 8), after));
    }
  }
  // Does not subtract the removals, so near the limit it may refuse a change that would just have
  // fitted.
  if (ids_.size() + records > std::numeric_limits<std::uint32_t>::max()) return refuse("too many vectors");

  centroids_.resize(centroids_.size() + centroid_bytes / sizeof(float));
  std::memcpy(centroids_.data() + (1 + static_cast<std::size_t>(before)) * dim_, p.data() + centroids_at,
              centroid_bytes);
  fitted_on_ = fitted;
  // Goes through remove_slot, so the ids are not marked as changed; ids not present are passed
  // over.
  for (std::size_t r = 0; r < removals; ++r) (void)remove_slot(read_raw<std::uint64_t>(p, removals_at + r * 8));
  for (std::size_t r = 0; r < records; ++r) {
    const auto id = read_raw<std::uint64_t>(p, ids_at + r * 8);
    std::size_t s = 0;
    if (const auto found = slot_of_.find(id)) {
      s = *found;
    } else {
      // A new id gets the next free slot, with placeholder fields that are overwritten below
      // together with those of known ids. Slots may differ from the index that wrote the change,
      // which is harmless as records go by id.
      s = ids_.size();
      ids_.push_back(id);
      scale_.push_back(0.0f);
      offset_.push_back(0.0f);
      centroid_.push_back(0);
      weight_.push_back(1.0f);
      codes_.resize((s + 1) * half);
      (void)slot_of_.insert(id, static_cast<std::uint32_t>(s));
    }
    const std::size_t f = fields_at + r * 16;
    scale_[s] = read_raw<float>(p, f);
    offset_[s] = read_raw<float>(p, f + 4);
    centroid_[s] = read_raw<std::uint32_t>(p, f + 8);
    weight_[s] = read_raw<float>(p, f + 12);
    std::memcpy(codes_.data() + s * half, p.data() + codes_at + r * half, half);
  }
  // The replayed centroids are already in the log, so the next change must begin after them.
  saved_centroids_ = centroids();
  return {};
}

namespace {

constexpr char kLogMagic[4] = {'T', 'V', 'I', 'L'};

// Covers the generation and the frame's number as well as its payload, so a frame left from
// another generation or standing at another place does not match. Only the first 8 bytes of the
// digest are kept.
std::uint64_t frame_check(std::uint64_t generation, std::uint32_t sequence, std::string_view payload) {
  hash::Blake3 h;
  h.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(&generation), sizeof generation));
  h.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(&sequence), sizeof sequence));
  h.update(payload);
  const hash::Blake3Digest d = h.finish();
  std::uint64_t check = 0;
  std::memcpy(&check, d.data(), sizeof check);
  return check;
}

}  // namespace

// Lays out magic, version, generation at offset 8, dimension at 16 and a zero word, 24 bytes in
// all. apply_log reads the fields at these offsets.
std::string log_header(std::uint32_t dim, std::uint64_t generation) {
  std::string out(kLogMagic, sizeof kLogMagic);
  append_raw(out, kLogVersion);
  append_raw(out, generation);
  append_raw(out, dim);
  append_raw(out, std::uint32_t{0});
  return out;
}

// A frame is length, sequence number, payload and check value: 16 bytes around the payload, so 100
// bytes of payload make 116. The length field has 32 bits, so a payload must stay below 4 GiB.
std::string log_frame(std::uint64_t generation, std::uint32_t sequence, std::string_view payload) {
  std::string out;
  out.reserve(kLogFrameBytes + payload.size());
  append_raw(out, static_cast<std::uint32_t>(payload.size()));
  append_raw(out, sequence);
  out.append(payload);
  append_raw(out, frame_check(generation, sequence, payload));
  return out;
}

// Replays the frames in order onto the index the log was started for. A header that does not match
// in generation, dimension or format is no error: the index is left alone and applies is not set.
Result<LogRead, std::string> apply_log(QuantIndex& index, std::string_view log) {
  LogRead read;
  if (log.size() < kLogHeaderBytes || std::memcmp(log.data(), kLogMagic, sizeof kLogMagic) != 0 ||
      read_raw<std::uint32_t>(log, 4) != kLogVersion || read_raw<std::uint64_t>(log, 8) != index.generation() ||
      read_raw<std::uint32_t>(log, 16) != index.dim() || index.format_version() != kFormatVersion) {
    return read;
  }
  read.applies = true;
  std::size_t at = kLogHeaderBytes;
  for (;;) {
    if (log.size() - at < kLogFrameBytes) break;
    const std::size_t length = read_raw<std::uint32_t>(log, at);
    // A wrong sequence number or a frame longer than what is left ends the replay quietly, as a
    // write cut short would look like this. The size of the fixed parts was checked above, so the
    // subtraction cannot wrap.
    if (read_raw<std::uint32_t>(log, at + 4) != read.frames || log.size() - at - kLogFrameBytes < length) break;
    const std::string_view payload = log.substr(at + 8, length);
    if (read_raw<std::uint64_t>(log, at + 8 + length) != frame_check(index.generation(), read.frames, payload)) break;
    // The check value matched but the content does not suit this index, so this is an error and
    // not the end of the log. Frames applied before it remain in the index.
    if (auto applied = index.apply_changes(payload); !applied) {
      return tl::unexpected(fmt::format("frame {}: {}", read.frames, applied.error()));
    }
    at += kLogFrameBytes + length;
    ++read.frames;
  }
  // The end of the last frame applied; bytes after it were not used. A 24-byte header and one
  // frame with 100 bytes of payload give 140.
  read.valid_bytes = at;
  return read;
}

}  // namespace tamrow::retrieval::tvim
