/*
 * Hashes each id to a home cell and walks forward, wrapping at the end, until it meets the id or
 * an empty cell. Lookup, insertion, update and removal share that walk. Removal closes the gap it
 * leaves instead of marking it, so reaching an empty cell proves an id absent.
 */
#include "retrieval/id_slots.hpp"

#include <utility>

namespace tamrow::retrieval::tvim {

std::size_t IdSlotMap::home(std::uint64_t id) const {
  // The splitmix64 finaliser: ids that differ in a few bits land far apart.
  id ^= id >> 30;
  id *= 0xbf58476d1ce4e5b9ull;
  id ^= id >> 27;
  id *= 0x94d049bb133111ebull;
  id ^= id >> 31;
  return static_cast<std::size_t>(id) & mask_;
}

std::size_t IdSlotMap::position(std::uint64_t id) const {
  std::size_t i = home(id);
  while (cells_[i] != 0 && keys_[i] != id) i = (i + 1) & mask_;
  return i;
}

void IdSlotMap::grow(std::size_t capacity) {
  std::vector<std::uint64_t> keys = std::move(keys_);
  std::vector<std::uint32_t> cells = std::move(cells_);
  keys_.assign(capacity, 0);
  cells_.assign(capacity, 0);
  // Set before the loop, since position() probes the new arrays through it; capacity must be a
  // power of two.
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] == 0) continue;
    const std::size_t at = position(keys[i]);
    keys_[at] = keys[i];
    cells_[at] = cells[i];
  }
}

void IdSlotMap::reserve(std::size_t n) {
  // For n = 9, 16 is less than 18, so capacity becomes 32.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  if (capacity > cells_.size()) grow(capacity);
}

std::optional<std::uint32_t> IdSlotMap::find(std::uint64_t id) const {
  // Before the first growth there are no cells to probe.
  if (size_ == 0) return std::nullopt;
  const std::size_t at = position(id);
  if (cells_[at] == 0) return std::nullopt;
  return cells_[at] - 1;
}

bool IdSlotMap::insert(std::uint64_t id, std::uint32_t slot) {
  // Must precede position(), as growing moves entries and would leave the index stale.
  reserve(size_ + 1);
  const std::size_t at = position(id);
  if (cells_[at] != 0) return false;
  keys_[at] = id;
  cells_[at] = slot + 1;
  ++size_;
  return true;
}

void IdSlotMap::update(std::uint64_t id, std::uint32_t slot) {
  const std::size_t at = position(id);
  if (cells_[at] != 0) cells_[at] = slot + 1;
}

bool IdSlotMap::erase(std::uint64_t id) {
  if (size_ == 0) return false;
  std::size_t hole = position(id);
  if (cells_[hole] == 0) return false;
  cells_[hole] = 0;
  --size_;
  // Backward shift: move later entries of the probe run into the hole when
  // their home does not lie between the hole and where they sit.
  for (std::size_t j = (hole + 1) & mask_; cells_[j] != 0; j = (j + 1) & mask_) {
    const std::size_t h = home(keys_[j]);
    // The second form handles a wrapped run: with hole 14 and j 1, home 15 stays but home 13
    // moves.
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    keys_[hole] = keys_[j];
    cells_[hole] = cells_[j];
    cells_[j] = 0;
    hole = j;
  }
  return true;
}

}  // namespace tamrow::retrieval::tvim
