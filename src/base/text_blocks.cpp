#include "base/text_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace tamrow {

namespace {
// Large enough that the blocks' own bookkeeping is nothing beside their
// texts, small enough that a handful of texts does not cost much more.
constexpr std::size_t kBlock = 256 * 1024;
}  // namespace

char* TextBlocks::room(std::size_t size) {
  if (size > left_) {
    // A text longer than a block gets one of its own, and the block being
    // filled stays the one to fill.
    if (size > kBlock / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      held_ += size;
      used_ += size;
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    held_ += kBlock;
    next_ = blocks_.back().get();
    left_ = kBlock;
  }
  char* at = next_;
  next_ += size;
  left_ -= size;
  used_ += size;
  return at;
}

std::string_view TextBlocks::add(std::string_view text) {
  if (text.empty()) return {};
  char* at = room(text.size());
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

const char* TextBlocks::add_both(std::string_view first, std::string_view second) {
  char* at = room(first.size() + second.size());
  if (!first.empty()) std::memcpy(at, first.data(), first.size());
  if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
  return at;
}

}  // namespace tamrow
