/*
 * Parses and checks a safetensors header once, then hands out tensors as float spans. A mapped
 * file and a string of bytes both fill a Storage and go through parse_header(), which checks each
 * entry's byte range against the data section, so later reads do plain pointer arithmetic. Lookups
 * return spans into the Storage, either straight into the data or into its cache of converted
 * copies, so a span is valid only while some SafeTensors still holds that Storage.
 */
#include "ml/safetensors.hpp"

#include "base/json_value.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

namespace tamrow::ml {

std::string shape_text(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", shape[i]);
  return out + "]";
}

struct SafeTensors::Storage {
  // Either a mapping or owned bytes.
  void* map = nullptr;
  std::size_t map_size = 0;
  std::string owned;
  // Points into `map` or `owned`, so neither may be replaced once parse_header() has set it.
  const char* data = nullptr;  // the data section
  std::size_t data_size = 0;
  std::map<std::string, Entry, std::less<>> entries;
  // Widened copies of half-precision tensors, made once on demand.
  mutable std::mutex mutex;
  // Map nodes stay put on insertion, so spans into one vector survive the adding of others.
  mutable std::map<std::string, std::vector<float>, std::less<>> widened;

  ~Storage() {
    if (map) munmap(map, map_size);
  }
};

namespace {

// Bytes per element, or 0 for a dtype not listed, for which parse_header() skips the length check.
std::size_t dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// Rebiases the exponent from 15 to 127 and widens the mantissa from 10 to 23 bits: 0x3C00 has
// exponent 15, which becomes 127, so the result is 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits = 0;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise it
      // Shifts until the implicit leading bit appears, lowering the exponent each time: 0x0001
      // takes ten shifts, 113 falls to 103, and the value is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FFu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// BF16 is the upper half of an F32: 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_to_float(std::uint16_t b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

Status parse_header(SafeTensors::Storage& s, const char* bytes, std::size_t size) {
  if (size < 8) return fail(fmt::format("file of {} bytes is too short for a header", size));
  std::uint64_t header_len = 0;
  // Goes from the top byte down, so the result does not depend on the host's byte order.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[i]);
  // `size` is at least 8 here, so the subtraction cannot wrap, whereas 8 + header_len could.
  if (header_len > size - 8) return fail(fmt::format("header of {} bytes runs past the end of the file", header_len));
  auto doc = json::parse(std::string_view(bytes + 8, header_len));
  if (!doc) return fail(fmt::format("header: {}", doc.error().message()));
  if (!doc->is_object()) return fail("header is not a JSON object");
  s.data = bytes + 8 + header_len;
  s.data_size = size - 8 - header_len;
  for (const auto& [name, info] : doc->items()) {
    if (name == "__metadata__") continue;
    SafeTensors::Entry e;
    if (!info.is_object() || !info.contains("dtype") || !info["dtype"].is_string() || !info.contains("shape") ||
        !info["shape"].is_array() || !info.contains("data_offsets") || !info["data_offsets"].is_array() ||
        info["data_offsets"].size() != 2)
      return fail(fmt::format("tensor `{}`: header entry needs dtype, shape and data_offsets", name));
    e.dtype = info["dtype"].get<std::string>();
    std::size_t count = 1;
    for (const auto& d : info["shape"]) {
      if (!d.is_number_unsigned()) return fail(fmt::format("tensor `{}`: shape is not a list of sizes", name));
      const auto v = d.get<std::uint64_t>();
      // Dividing first detects the overflow before it happens; a zero dimension is let through to
      // avoid dividing by it. An empty shape leaves the count at 1, a scalar.
      if (v != 0 && count > std::numeric_limits<std::size_t>::max() / v)
        return fail(fmt::format("tensor `{}`: shape overflows", name));
      count *= v;
      e.shape.push_back(v);
    }
    if (!info["data_offsets"][0].is_number_unsigned() || !info["data_offsets"][1].is_number_unsigned())
      return fail(fmt::format("tensor `{}`: data_offsets are not sizes", name));
    e.begin = info["data_offsets"][0].get<std::uint64_t>();
    e.end = info["data_offsets"][1].get<std::uint64_t>();
    if (e.begin > e.end || e.end > s.data_size)
      return fail(fmt::format("tensor `{}`: bytes {}..{} lie outside the {} data bytes", name, e.begin, e.end,
                              s.data_size));
    const std::size_t width = dtype_size(e.dtype);
    // The range must match exactly, which get() relies on when it divides by the width: [384,
    // 1536] in F32 needs 589824 × 4 = 2359296 bytes.
    if (width != 0 && (count > std::numeric_limits<std::size_t>::max() / width || count * width != e.end - e.begin))
      return fail(fmt::format("tensor `{}`: {} bytes do not hold shape {} of {}", name, e.end - e.begin,
                              shape_text(e.shape), e.dtype));
    s.entries.emplace(name, std::move(e));
  }
  return {};
}

}  // namespace

Res<SafeTensors> SafeTensors::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno, fmt::format("open {}", path.string()));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail_errno(err, fmt::format("stat {}", path.string()));
  }
  auto storage = std::make_shared<Storage>();
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length; an empty file keeps a null `map`, and parse_header() rejects its
  // size before reading through the pointer.
  if (size > 0) {
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err, fmt::format("map {}", path.string()));
    }
    // Stored before parsing, so that a bad header still unmaps through ~Storage. The mapping
    // outlives the descriptor closed below.
    storage->map = m;
    storage->map_size = size;
  }
  ::close(fd);
  auto r = parse_header(*storage, static_cast<const char*>(storage->map), size);
  if (!r) return tl::unexpected(r.error());
  SafeTensors t;
  t.storage_ = std::move(storage);
  return t;
}

Res<SafeTensors> SafeTensors::from_bytes(std::string bytes) {
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  auto r = parse_header(*storage, storage->owned.data(), storage->owned.size());
  if (!r) return tl::unexpected(r.error());
  SafeTensors t;
  t.storage_ = std::move(storage);
  return t;
}

bool SafeTensors::contains(std::string_view name) const { return storage_->entries.contains(name); }

std::vector<std::string> SafeTensors::names() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : storage_->entries) out.push_back(name);
  return out;
}

Res<TensorView> SafeTensors::get(std::string_view name) const {
  const auto it = storage_->entries.find(name);
  if (it == storage_->entries.end()) return fail(fmt::format("no tensor `{}`", name));
  const Entry& e = it->second;
  // Alignment depends on the header length: with 101 header bytes the data of a mapped file starts
  // at byte 109, so an F32 tensor at offset 0 is misaligned.
  const char* raw = storage_->data + e.begin;
  const std::size_t bytes = e.end - e.begin;
  if (e.dtype == "F32") {
    // In place when aligned; a misaligned tensor is copied once.
    if (reinterpret_cast<std::uintptr_t>(raw) % alignof(float) == 0)
      return TensorView{e.shape, {reinterpret_cast<const float*>(raw), bytes / 4}};
  } else if (e.dtype != "F16" && e.dtype != "BF16") {
    return fail(fmt::format("tensor `{}` has dtype {}; F32, F16 or BF16 expected", name, e.dtype));
  }
  // Held through the conversion, so two threads asking for the same tensor make one copy. A stored
  // vector is not changed afterwards, so its span can be read without the lock.
  std::lock_guard lock(storage_->mutex);
  auto w = storage_->widened.find(name);
  if (w == storage_->widened.end()) {
    std::vector<float> out;
    if (e.dtype == "F32") {
      out.resize(bytes / 4);
      std::memcpy(out.data(), raw, bytes);
    } else {
      out.resize(bytes / 2);
      const bool half = e.dtype == "F16";
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                                  (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
        out[i] = half ? half_to_float(v) : bf16_to_float(v);
      }
    }
    w = storage_->widened.emplace(std::string(name), std::move(out)).first;
  }
  return TensorView{e.shape, {w->second.data(), w->second.size()}};
}

}  // namespace tamrow::ml
