#pragma once
// tvim: a flat index of 4-bit quantised vectors under 64-bit ids, searched
// by an exact scan over every code, and its file format.
//
// Each vector is stored as dim/2 bytes of codes plus a per-vector scale and
// offset: coordinate i is approximately offset + scale * code_i, code_i in
// 0..15. A query stays in full precision (quantised to 16-bit integers only
// for the scan), so the score of a stored vector x for a query y is
//   offset * sum(y) + scale * dot(y, code),
// an estimate of the inner product <x, y>; higher is closer.
//
// File (all numbers little-endian):
//   0  magic "TVIM"
//   4  u32 format version (1)
//   8  u32 dimension
//  12  u32 bits per coordinate (4)
//  16  u64 count n
//  24  n x u64 ids, in slot order
//      n x (f32 scale, f32 offset)
//      n x dim/2 bytes of codes; byte j of a vector holds coordinate j in
//      its low nibble and coordinate j + dim/2 in its high nibble
// and nothing after. Slots are dense: removing a vector moves the last one
// into its place.

#include "retrieval/error.hpp"
#include "retrieval/id_slots.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::retrieval::tvim {

// The facility's name, in front of its `add` messages ("tvim add: ...").
inline constexpr const char* kName = "tvim";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kBits = 4;
inline constexpr std::size_t kHeaderBytes = 24;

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

  // The stored vector as the codes reconstruct it.
  std::vector<float> decode(std::uint64_t id) const;

  // The whole index in the file format above.
  std::string serialize() const;
  // Reads the file format; the error text names the first problem found.
  static Result<QuantIndex, std::string> parse(std::string_view bytes);

 private:
  // The blocked scan over every slot (those with a zero in `allowed`
  // skipped), split over threads for large indexes.
  Hits scan(const PreparedQuery& q, std::size_t k, unsigned threads,
            const std::vector<std::uint8_t>* allowed) const;

  std::uint32_t dim_ = 0;
  std::vector<std::uint64_t> ids_;
  std::vector<float> scale_;
  std::vector<float> offset_;
  std::vector<std::uint8_t> codes_;  // size() * dim_/2 bytes, slot-major
  IdSlotMap slot_of_;
};

// Below this many vectors a search never splits over threads: starting the
// threads would cost more than the scan.
inline constexpr std::size_t kParallelMinVectors = 16384;

}  // namespace tamrow::retrieval::tvim
