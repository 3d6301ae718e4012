#pragma once
// tvim: a flat index of 4-bit quantised vectors under 64-bit ids, searched
// by an exact scan over every code, and its file format.
//
// A vector x is rotated by a fixed orthogonal map R (quantiser.hpp), the
// nearest of the index's centroids c is taken from it, and the residual
// R x - c is stored as dim/2 bytes of codes with a per-vector scale and
// offset: residual coordinate i is approximately offset + scale * L[code_i],
// code_i in 0..15 and L the format's level table, and a weight close to 1
// for the centroid (quantiser.hpp says how the levels, scale, offset and
// weight are chosen). A query y stays in full precision (quantised to
// 16-bit integers only for the scan), so the score of x is
//   weight * <R y, c> + offset * sum(R y) + scale * dot(R y, L[code]),
// an estimate of the inner product <x, y>; higher is closer.
//
// Centroids are fitted by k-means to the vectors as they arrive: the vectors
// added since the last fit are kept in full precision until there are at
// least 16 of them and half as many as all earlier fits together saw; then
// new centroids are fitted to them (one per 64 vectors, at least one, at
// most 256 at a time and 1,024 in all) and they are encoded again against
// the larger set. Even a small store is thus centred on a mean early.
// Centroid 0 is the zero vector: what arrived before the first fit.
// Centroids are never moved or dropped, so stored codes stay valid.
//
// File (all numbers little-endian):
//   0  magic "TVIM"
//   4  u32 format version (4)
//   8  u32 dimension
//  12  u32 bits per coordinate (4)
//  16  u64 count n
//  24  u32 centroid count k (not counting the zero centroid)
//  28  u32 zero
//  32  u64 seed of the rotation
//  40  u64 vectors the centroids were fitted on
//  48  u64 generation: a random number drawn for every whole write, which
//      the change log below names so that it is applied only to this file
//  56  k x dim f32 centroids 1..k, in the rotated space
//      n x u64 ids, in slot order
//      n x (f32 scale, f32 offset, u32 centroid, f32 weight)
//      n x dim/2 bytes of codes; byte j of a vector holds coordinate j in
//      its low nibble and coordinate j + dim/2 in its high nibble
// and nothing after. Slots are dense: removing a vector moves the last one
// into its place.
//
// Format 3 is format 4 without the generation (centroids at 48). It is
// read as format 4 of generation 0, and the next save writes format 4.
//
// Change log, `<file>.log` beside it (see the dense backend's save_changes):
//   0  magic "TVIL"
//   4  u32 log version (1)
//   8  u64 generation of the file it extends
//  16  u32 dimension
//  20  u32 zero
//  24  frames, one per save: u32 payload length, u32 sequence number (0, 1,
//      ...), the payload, and a u64 check: the first 8 bytes of BLAKE3 over
//      the generation, the sequence number and the payload.
// A payload (see serialize_changes) holds the centroids fitted since the
// previous frame and, for each vector added, encoded again or removed since
// then, its record or its removal. A log naming another generation is an
// earlier file's and is ignored; reading stops at the first frame that is
// cut short or does not check, which is where a killed save stopped.
//
// Format 2 has the same layout as format 3; its levels are spread evenly (L[c] = c) and
// its scale and offset come from the residual's range. Such a file loads and
// is searched, extended and saved in format 2 as before.
//
// Format 1, written before centroids and the rotation existed, has the same
// first 24 bytes, then the ids, then n x (f32 scale, f32 offset), then the
// codes of the vectors themselves (no rotation, no centroid). Such a file
// loads and is searched, extended and saved in format 1 exactly as before;
// `legacy()` tells its owner that a rebuild would make its search better.

#include "retrieval/error.hpp"
#include "retrieval/id_slots.hpp"
#include "retrieval/quantiser.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamrow::retrieval::tvim {

// The facility's name, in front of its `add` messages ("tvim add: ...").
inline constexpr const char* kName = "tvim";
inline constexpr std::uint32_t kFormatVersion = 4;
inline constexpr std::uint32_t kNormalLevelsFormatVersion = 3;  // format 4 without the generation
inline constexpr std::uint32_t kEvenLevelsFormatVersion = 2;
inline constexpr std::uint32_t kLegacyFormatVersion = 1;
inline constexpr std::uint32_t kBits = 4;
inline constexpr std::size_t kHeaderBytes = 24;
inline constexpr std::size_t kQuantiserHeaderBytes = 24;  // formats 2 to 4, after kHeaderBytes
inline constexpr std::size_t kGenerationBytes = 8;        // format 4, after the quantiser header
inline constexpr std::uint32_t kLogVersion = 1;
inline constexpr std::size_t kLogHeaderBytes = 24;
inline constexpr std::size_t kLogFrameBytes = 16;  // besides the payload: length, sequence, check
inline constexpr std::uint64_t kRotationSeed = 0x7476696d'00000002ull;
inline constexpr std::size_t kMaxCentroids = 1024;
inline constexpr std::size_t kCentroidsPerFit = 256;
inline constexpr std::size_t kVectorsPerCentroid = 64;
inline constexpr std::size_t kMinFitVectors = 16;

// Best first: scores descending, equal scores by id ascending.
struct Hits {
  std::vector<float> scores;
  std::vector<std::uint64_t> ids;
};

// A query in the integer form the scan takes (defined with the scan).
struct PreparedQuery;

class QuantIndex {
 public:
  explicit QuantIndex(std::uint32_t dim);

  std::uint32_t dim() const { return dim_; }
  std::uint32_t bits() const { return kBits; }
  // Read from a format 1 file: codes of the vectors themselves, with the
  // weaker search of that format.
  bool legacy() const { return format_ == kLegacyFormatVersion; }
  // The format the index was read in (and is saved and extended in); a new
  // index has the current one.
  std::uint32_t format_version() const { return format_; }
  // Fitted centroids (the zero centroid not counted) and the vectors they
  // were fitted on.
  std::size_t centroids() const { return centroids_.size() / std::max<std::uint32_t>(dim_, 1) - 1; }
  std::uint64_t fitted_on() const { return fitted_on_; }
  std::size_t size() const { return ids_.size(); }
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  bool contains(std::uint64_t id) const { return slot_of_.contains(id); }

  // Quantises and appends `values.size() / dim` rows under `ids`. The checks
  // run in a fixed order and the first that fails decides the error; nothing
  // is stored then.
  Result<void, DenseBackendError> add(std::span<const std::uint64_t> ids, std::span<const float> values);

  // Drops a vector, moving the last slot into its place. false: not stored.
  bool remove(std::uint64_t id);

  // Top k over every stored vector. `threads` 0 means one per processor;
  // small indexes are always scanned on the calling thread.
  Result<Hits, DenseBackendError> search(std::span<const float> query, std::size_t k,
                                         unsigned threads = 0) const;
  // Top k over the stored vectors whose ids are listed; unknown and repeated
  // ids are ignored. A long list is served by a full scan that skips the
  // slots not listed (split over threads like search).
  Result<Hits, DenseBackendError> search_within(std::span<const float> query, std::size_t k,
                                                std::span<const std::uint64_t> allow, unsigned threads = 0) const;

  // The stored vector as the search sees it (its inner products with a
  // query are the scores).
  std::vector<float> decode(std::uint64_t id) const;

  // The whole index in the file format above.
  std::string serialize() const;
  // Reads the file format; the error text names the first problem found.
  static Result<QuantIndex, std::string> parse(std::string_view bytes);

  // The generation written into the file (format 4; 0 for a new index and
  // one read from format 3).
  std::uint64_t generation() const { return generation_; }
  void set_generation(std::uint64_t generation) { generation_ = generation; }

  // Vectors added, encoded again or removed since the index was made or
  // read or forget_changes() was last called, and whether centroids were
  // fitted since.
  std::size_t changed() const { return touched_.size(); }
  std::size_t changed_centroids() const { return centroids() - saved_centroids_; }
  bool has_changes() const { return !touched_.empty() || centroids() != saved_centroids_; }
  // Those changes as one payload of the change log:
  //   u32 centroid count before, u32 centroid count after, u64 vectors the
  //   centroids were fitted on, the new centroids (after - before rows of
  //   dim f32), u32 records r, u32 removals m, r ids, r x (f32 scale, f32
  //   offset, u32 centroid, f32 weight), r x dim/2 bytes of codes, m ids.
  // A record is the vector's state now; its slot is not kept.
  std::string serialize_changes() const;
  void forget_changes();
  // Applies a payload of serialize_changes to the index it was made from
  // (the centroid count before must match); nothing changes when it is
  // refused. The change is not counted by changed().
  Result<void, std::string> apply_changes(std::string_view payload);

  // A fit taken out of the index, so that its arithmetic (the k-means and
  // the encoding of the fitted vectors, which grow with the index) runs
  // without the owner's lock.
  struct FitJob {
    std::uint32_t dim = 0;
    std::size_t room = 0;         // centroids that may still be added
    std::uint64_t fitted_on = 0;  // before the fit
    bool even_levels = false;
    std::vector<float> centroids;       // before the fit, the zero row first
    std::vector<std::uint64_t> ids;     // the vectors fitted, in order
    std::vector<float> rows;            // their rotated values
  };
  // A job's outcome: the new centroids and the fitted vectors' codes.
  struct FitDone {
    FitJob job;
    std::vector<float> fresh;
    std::shared_ptr<const NearestCentroid> nearest;  // over the old and new centroids
    std::vector<std::uint8_t> codes;
    std::vector<float> scale, offset, weight;
    std::vector<std::uint32_t> centroid;
    // The first `ahead` vectors added while the fit ran, in the order
    // added, already encoded against the new centroids (encode_ahead).
    std::size_t ahead = 0;
    std::vector<std::uint8_t> ahead_codes;
    std::vector<float> ahead_scale, ahead_offset, ahead_weight;
    std::vector<std::uint32_t> ahead_centroid;
  };
  // With fits deferred, the add that calls for a fit takes it out as a job
  // (take_fit_job) instead of running it: its vectors are encoded against
  // the centroids there are until finish_fit installs the outcome of
  // run_fit_job. Adds and removals may come between; once the fit is
  // finished the index is, byte for byte, what fitting inside that add
  // would have made of the same calls. Other calls wait for the finish
  // (fit_in_flight), and an add for which add_waits_for_fit is true may not
  // come before it. Off by default.
  void defer_fits(bool on) { defer_fits_ = on; }
  bool fit_in_flight() const { return in_flight_; }
  bool add_waits_for_fit(std::size_t rows) const;
  std::optional<FitJob> take_fit_job();
  static FitDone run_fit_job(FitJob job);
  // The vectors added while a fit runs are encoded again against its
  // centroids when it finishes, which holds the owner's lock for as long as
  // that takes; with many added, most of that work can be done beforehand
  // without the lock. rows_added_since_fit copies the rotated rows of the
  // vectors added since the job was taken out, from the `first`th on (the
  // owner's lock held, shared is enough: adds append to them, nothing
  // else changes them until the finish); encode_ahead encodes such rows,
  // the next ones after done.ahead, into `done`, with no lock. finish_fit
  // takes those codes instead of encoding the same rows again, so the index
  // is byte for byte what it would be without them. At most `most` rows
  // are copied, so the copy holds the lock only briefly.
  std::vector<float> rows_added_since_fit(std::size_t first, std::size_t most) const;
  static void encode_ahead(FitDone& done, std::span<const float> rows);
  void finish_fit(FitDone done);

 private:
  // The blocked scan over every slot (those with a zero in `allowed`
  // skipped), split over threads for large indexes.
  Hits scan(const PreparedQuery& q, std::size_t k, unsigned threads,
            const std::vector<std::uint8_t>* allowed) const;
  Result<PreparedQuery, DenseBackendError> prepare(std::span<const float> query) const;
  // Writes rotated row i of a batch (dim values) to its second argument.
  using RowSource = std::function<void(std::size_t, float*)>;
  // Encodes rotated vectors (row i of `load` into slots[i]), each against
  // its nearest centroid.
  void encode(std::span<const std::size_t> slots, const RowSource& load);
  // Fits new centroids to a sample of the m rotated rows of `load`.
  void fit(std::size_t m, const RowSource& load);
  // Fits new centroids to the pending vectors and encodes them again, when
  // enough have arrived. true: it did (and every pending vector is encoded).
  bool maybe_fit();
  // Drops a vector as remove() does, without counting it as a change.
  bool remove_slot(std::uint64_t id);

  const LevelTable& levels() const { return format_ >= kNormalLevelsFormatVersion ? kNormalLevels : kUniformLevels; }

  std::uint32_t dim_ = 0;
  std::uint32_t format_ = kFormatVersion;
  std::uint64_t generation_ = 0;
  // Ids whose vector changed since the last forget_changes(), and the
  // centroid count then.
  std::unordered_set<std::uint64_t> touched_;
  std::size_t saved_centroids_ = 0;
  Rotation rotation_;
  std::vector<float> centroids_;  // (1 + fitted) * dim_ values; row 0 is zero
  std::uint64_t fitted_on_ = 0;
  std::vector<std::uint64_t> ids_;
  std::vector<float> scale_;
  std::vector<float> offset_;
  std::vector<std::uint32_t> centroid_;  // per slot, an index into centroids_
  std::vector<float> weight_;            // per slot, the centroid's weight
  std::vector<std::uint8_t> codes_;  // size() * dim_/2 bytes, slot-major
  IdSlotMap slot_of_;
  // The centroid search over centroids_, made again only when centroids
  // are added: laying out a thousand centroids costs more than encoding a
  // vector against them.
  std::shared_ptr<const NearestCentroid> nearest_;
  std::size_t nearest_of_ = 0;  // centroids_.size() when nearest_ was made
  // Rotated full-precision copies of the vectors added since the last fit,
  // in the order added (an id may be there twice, or be gone), dropped
  // once they are fitted; never saved.
  std::vector<std::uint64_t> pending_ids_;
  std::vector<float> pending_rows_;
  // A deferred fit: the job not yet taken, and from its making until its
  // finish the centroid count and fitted_on_ it leads to (while it runs,
  // pending_ids_ holds what was added since).
  bool defer_fits_ = false;
  bool in_flight_ = false;
  std::optional<FitJob> job_;
  std::size_t centroids_after_ = 0;
  std::uint64_t fitted_on_after_ = 0;
};

// Below this many vectors a search never splits over threads: starting the
// threads would cost more than the scan.
inline constexpr std::size_t kParallelMinVectors = 16384;
// A search thread scans at least this many vectors (about half a millisecond
// of work): fewer would not repay starting it and waiting for a core.
inline constexpr std::size_t kVectorsPerWorker = 32768;

// The change log's header for a file of `generation`.
std::string log_header(std::uint32_t dim, std::uint64_t generation);
// One frame of the change log.
std::string log_frame(std::uint64_t generation, std::uint32_t sequence, std::string_view payload);

// What reading a change log found.
struct LogRead {
  bool applies = false;       // the log extends this file (its header names its generation and dimension)
  std::size_t valid_bytes = 0;  // the header and the whole frames read; 0 when it does not apply
  std::uint32_t frames = 0;
};
// Applies the frames of `log` to an index just read from its file. A log of
// another file applies nothing; a frame cut short or failing its check ends
// the reading. A frame that checks but cannot be applied is an error.
Result<LogRead, std::string> apply_log(QuantIndex& index, std::string_view log);

}  // namespace tamrow::retrieval::tvim
