#pragma once
// Many small texts held in a few large blocks that never move, so that a
// view of each stays valid while more are added and when the holder is
// moved: a quarter of a million short texts cost their bytes, not an
// allocation and a string header each.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tamrow {

class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(TextBlocks&&) noexcept = default;
  TextBlocks& operator=(TextBlocks&&) noexcept = default;
  // A copy would hand out views into the original's blocks.
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  // A copy of `text`, valid as long as the blocks are.
  std::string_view add(std::string_view text);
  // Copies of `first` and `second` one after the other, for a record that
  // keeps one pointer and two sizes: where the first begins.
  const char* add_both(std::string_view first, std::string_view second);
  // `size` contiguous bytes for the caller to fill, valid as long as the
  // blocks are.
  char* room(std::size_t size);
  // The bytes handed out, and those the blocks hold.
  std::size_t used() const { return used_; }
  std::size_t held() const { return held_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0, used_ = 0, held_ = 0;
};

}  // namespace tamrow
