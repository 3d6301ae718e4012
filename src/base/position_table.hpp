#pragma once
// A table of positions in a list its owner holds, found by the hash of
// the item at each: a few bytes an item where a hash map spends a node
// (and a copy of the key) each.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tamrow {

// Each slot is a position plus one (0: empty); the table is kept at most
// three quarters full.
class PositionTable {
 public:
  // The position among those of hash `h` whose item `is(position)` accepts.
  template <class Is>
  std::optional<std::uint32_t> find(std::size_t h, Is is) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask; slots_[at] != 0; at = (at + 1) & mask)
      if (is(slots_[at] - 1)) return slots_[at] - 1;
    return std::nullopt;
  }
  // The position of hash `h` whose item `is` accepts; else the owner's
  // `append()` puts the item in its list and gives its position, which is
  // added. True when it was added.
  template <class Is, class Append, class HashOf>
  std::pair<std::uint32_t, bool> find_or_add(std::size_t h, Is is, Append append, HashOf hash_of) {
    if (const auto known = find(h, is)) return {*known, false};
    const std::uint32_t position = append();
    add(h, position, hash_of);
    return {position, true};
  }
  // Adds `position`, whose item has hash `h`; `hash_of(p)` is the hash of
  // the item at any position held, for moving them to a larger table.
  template <class HashOf>
  void add(std::size_t h, std::uint32_t position, HashOf hash_of) {
    if ((used_ + 1) * 4 > slots_.size() * 3) {
      std::vector<std::uint32_t> bigger(std::max<std::size_t>(16, slots_.size() * 2));
      for (const std::uint32_t slot : slots_)
        if (slot != 0) put(bigger, hash_of(slot - 1), slot);
      slots_ = std::move(bigger);
    }
    put(slots_, h, position + 1);
    ++used_;
  }

 private:
  static void put(std::vector<std::uint32_t>& slots, std::size_t h, std::uint32_t slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = h & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

}  // namespace tamrow
