#pragma once
// The id -> slot map of the dense index: open addressing with linear probing
// in two flat arrays, so a lookup touches one or two cache lines instead of
// a chain of heap nodes. Kept at most half full.

#include <cstdint>
#include <optional>
#include <vector>

namespace tamrow::retrieval::tvim {

class IdSlotMap {
 public:
  std::size_t size() const { return size_; }
  void reserve(std::size_t n);

  std::optional<std::uint32_t> find(std::uint64_t id) const;
  bool contains(std::uint64_t id) const { return find(id).has_value(); }
  // false (and nothing changed) when the id is already present.
  bool insert(std::uint64_t id, std::uint32_t slot);
  // Sets the slot of an id that is present.
  void update(std::uint64_t id, std::uint32_t slot);
  bool erase(std::uint64_t id);

 private:
  std::size_t home(std::uint64_t id) const;
  std::size_t position(std::uint64_t id) const;  // where id is, or the empty cell it would take
  void grow(std::size_t capacity);

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> cells_;  // 0: empty; otherwise slot + 1
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace tamrow::retrieval::tvim
