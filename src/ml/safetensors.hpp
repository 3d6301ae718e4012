#pragma once
// A read-only view of a safetensors file: an 8-byte little-endian header
// length, a JSON header naming every tensor's dtype, shape and byte range,
// then the data. The file is memory-mapped; F32 tensors are used in place,
// F16 and BF16 tensors are widened to F32 once, when first asked for.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

struct TensorView {
  std::vector<std::size_t> shape;
  std::span<const float> values;  // row-major, shape's product in length
};

// "[384, 1536]"
std::string shape_text(std::span<const std::size_t> shape);

class SafeTensors {
 public:
  static Res<SafeTensors> open(const std::filesystem::path& path);
  // The same checks on bytes already in memory (tests, small files).
  static Res<SafeTensors> from_bytes(std::string bytes);

  bool contains(std::string_view name) const;
  // The tensor as F32. Fails for a missing name or another dtype.
  Res<TensorView> get(std::string_view name) const;
  std::vector<std::string> names() const;

  struct Entry {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::size_t begin = 0;  // offsets into the data section
    std::size_t end = 0;
  };

  struct Storage;

 private:
  std::shared_ptr<Storage> storage_;
};

}  // namespace tamrow::ml
