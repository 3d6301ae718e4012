#include "retrieval/tvim.hpp"

#include "retrieval/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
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
  double unit = 0.0;
  double sum = 0.0;
};

namespace {

constexpr char kMagic[4] = {'T', 'V', 'I', 'M'};
constexpr std::size_t kBlock = 512;  // codes scored per call of the kernel

bool valid_value(float v) { return std::isfinite(v) && std::fabs(v) < 1e16f; }

// Picks the range [lo, lo + 15 * step] for one vector and writes its codes.
// The range is the vector's own minimum to maximum, narrowed toward its
// centre when that lowers the squared error: a few extreme coordinates then
// clip, and every other coordinate gets a finer step.
void encode_row(const float* x, std::uint32_t dim, std::uint8_t* code, float& scale, float& offset) {
  const std::size_t half = dim / 2;
  const auto [mn_it, mx_it] = std::minmax_element(x, x + dim);
  const double mn = *mn_it;
  const double mx = *mx_it;
  std::memset(code, 0, half);
  if (!(mx > mn)) {
    scale = 0.0f;
    offset = static_cast<float>(mn);
    return;
  }
  const double centre = 0.5 * (mn + mx);
  double best_err = std::numeric_limits<double>::infinity();
  float best_scale = 0.0f;
  float best_offset = 0.0f;
  for (int t100 = 100; t100 >= 60; t100 -= 5) {
    const double t = t100 / 100.0;
    const float lo = static_cast<float>(centre - t * (centre - mn));
    const float hi = static_cast<float>(centre + t * (mx - centre));
    const float step = (hi - lo) / 15.0f;
    if (!(step > 0.0f)) continue;
    double err = 0.0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      const float q = std::clamp(std::nearbyint((x[i] - lo) / step), 0.0f, 15.0f);
      const double d = static_cast<double>(lo) + static_cast<double>(step) * q - x[i];
      err += d * d;
    }
    if (err < best_err) {
      best_err = err;
      best_scale = step;
      best_offset = lo;
    }
  }
  scale = best_scale;
  offset = best_offset;
  if (!(scale > 0.0f)) return;
  for (std::uint32_t i = 0; i < dim; ++i) {
    const auto q = static_cast<std::uint8_t>(std::clamp(std::nearbyint((x[i] - offset) / scale), 0.0f, 15.0f));
    if (i < half) {
      code[i] = static_cast<std::uint8_t>(code[i] | q);
    } else {
      code[i - half] = static_cast<std::uint8_t>(code[i - half] | (q << 4));
    }
  }
}

struct Candidate {
  float score;
  std::uint64_t id;
};

bool better(const Candidate& a, const Candidate& b) {
  return a.score > b.score || (a.score == b.score && a.id < b.id);
}

// The k best candidates seen so far; the heap's front is the worst of them,
// so a new candidate is compared with one element only.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(Candidate c) {
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  void merge(const TopK& other) {
    for (const Candidate& c : other.heap_) offer(c);
  }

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

Result<PreparedQuery, DenseBackendError> prepare_query(std::span<const float> query, std::uint32_t dim) {
  if (query.size() != dim) return tl::unexpected(DenseBackendError::dimension_mismatch(dim, query.size()));
  double max_abs = 0.0;
  PreparedQuery q;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!valid_value(query[i])) {
      return tl::unexpected(DenseBackendError::message(fmt::format(
          "{} search: invalid query value at coord {}: {} (must be finite and |value| < 1e16)", kName, i,
          query[i])));
    }
    max_abs = std::max(max_abs, static_cast<double>(std::fabs(query[i])));
    q.sum += query[i];
  }
  // Every code is at most 15, so a sum of dim products stays inside 32 bits
  // when each integer coordinate stays below this bound.
  const double bound = std::min(32767.0, std::floor(2147483647.0 / (15.0 * std::max<std::uint32_t>(dim, 1))));
  const std::size_t half = dim / 2;
  q.lo.assign(half, 0);
  q.hi.assign(half, 0);
  if (max_abs == 0.0) return q;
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

template <class T>
void append_raw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

template <class T>
T read_raw(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

}  // namespace

QuantIndex::QuantIndex(std::uint32_t dim) : dim_(dim) {}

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
    if (slot_of_.contains(id) || !seen.insert(id).second) {
      return tl::unexpected(DenseBackendError::duplicate_id(id));
    }
  }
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
  if (ids_.size() + rows > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("too many vectors for one index");
  }

  const std::size_t half = dim_ / 2;
  const std::size_t first = ids_.size();
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  scale_.resize(first + rows);
  offset_.resize(first + rows);
  codes_.resize((first + rows) * half);
  slot_of_.reserve(first + rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t slot = first + r;
    encode_row(values.data() + r * dim_, dim_, codes_.data() + slot * half, scale_[slot], offset_[slot]);
    (void)slot_of_.insert(ids[r], static_cast<std::uint32_t>(slot));  // ids were checked to be new
  }
  return {};
}

bool QuantIndex::remove(std::uint64_t id) {
  const auto found = slot_of_.find(id);
  if (!found) return false;
  const std::size_t slot = *found;
  const std::size_t last = ids_.size() - 1;
  const std::size_t half = dim_ / 2;
  (void)slot_of_.erase(id);  // present: just found
  if (slot != last) {
    ids_[slot] = ids_[last];
    scale_[slot] = scale_[last];
    offset_[slot] = offset_[last];
    std::memcpy(codes_.data() + slot * half, codes_.data() + last * half, half);
    slot_of_.update(ids_[slot], static_cast<std::uint32_t>(slot));
  }
  ids_.pop_back();
  scale_.pop_back();
  offset_.pop_back();
  codes_.resize(last * half);
  return true;
}

Hits QuantIndex::scan(const PreparedQuery& q, std::size_t k, unsigned threads,
                      const std::vector<std::uint8_t>* allowed) const {
  const std::size_t n = ids_.size();
  const std::size_t half = dim_ / 2;
  const std::uint8_t* mask = allowed ? allowed->data() : nullptr;

  auto scan_range = [&](std::size_t begin, std::size_t end, TopK& top) {
    std::int32_t dots[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t count = std::min(kBlock, end - b);
      dot_codes(codes_.data() + b * half, count, half, q.lo.data(), q.hi.data(), dots);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = b + i;
        if (mask && !mask[slot]) continue;
        const double s = static_cast<double>(offset_[slot]) * q.sum +
                         static_cast<double>(scale_[slot]) * q.unit * static_cast<double>(dots[i]);
        top.offer({static_cast<float>(s), ids_[slot]});
      }
    }
  };

  unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, n / (kParallelMinVectors / 4) + 1));
  if (n < kParallelMinVectors || workers <= 1) {
    TopK top(std::min(k, n));
    scan_range(0, n, top);
    return std::move(top).finish();
  }

  std::vector<TopK> tops(workers, TopK(std::min(k, n)));
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  const std::size_t per = (n + workers - 1) / workers;
  for (unsigned w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(n, w * per);
    const std::size_t end = std::min(n, begin + per);
    pool.emplace_back([&, begin, end, w] { scan_range(begin, end, tops[w]); });
  }
  scan_range(0, std::min(n, per), tops[0]);
  for (std::thread& t : pool) t.join();
  for (unsigned w = 1; w < workers; ++w) tops[0].merge(tops[w]);
  return std::move(tops[0]).finish();
}

Result<Hits, DenseBackendError> QuantIndex::search(std::span<const float> query, std::size_t k,
                                                   unsigned threads) const {
  auto prepared = prepare_query(query, dim_);
  if (!prepared) return tl::unexpected(prepared.error());
  if (k == 0 || ids_.empty()) return Hits{};
  return scan(*prepared, k, threads, nullptr);
}

Result<Hits, DenseBackendError> QuantIndex::search_within(std::span<const float> query, std::size_t k,
                                                          std::span<const std::uint64_t> allow,
                                                          unsigned threads) const {
  auto prepared = prepare_query(query, dim_);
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
    return scan(q, std::min(k, listed), threads, &mask);
  }

  std::vector<std::uint32_t> slots;
  slots.reserve(allow.size());
  for (std::uint64_t id : allow) {
    if (const auto slot = slot_of_.find(id)) slots.push_back(*slot);
  }
  // In slot order the codes are read front to back, as in a full scan.
  std::sort(slots.begin(), slots.end());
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
    dot_codes(gathered.data(), count, half, q.lo.data(), q.hi.data(), dots);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = slots[b + i];
      const double s = static_cast<double>(offset_[slot]) * q.sum +
                       static_cast<double>(scale_[slot]) * q.unit * static_cast<double>(dots[i]);
      top.offer({static_cast<float>(s), ids_[slot]});
    }
  }
  return std::move(top).finish();
}

std::vector<float> QuantIndex::decode(std::uint64_t id) const {
  const auto found = slot_of_.find(id);
  if (!found) return {};
  const std::size_t slot = *found;
  const std::size_t half = dim_ / 2;
  std::vector<float> out(dim_);
  const std::uint8_t* c = codes_.data() + slot * half;
  for (std::size_t i = 0; i < dim_; ++i) {
    const unsigned q = i < half ? (c[i] & 15u) : (c[i - half] >> 4);
    out[i] = offset_[slot] + scale_[slot] * static_cast<float>(q);
  }
  return out;
}

std::string QuantIndex::serialize() const {
  const std::size_t n = ids_.size();
  std::string out;
  out.reserve(kHeaderBytes + n * (16 + dim_ / 2));
  out.append(kMagic, sizeof kMagic);
  append_raw(out, kFormatVersion);
  append_raw(out, dim_);
  append_raw(out, kBits);
  append_raw(out, static_cast<std::uint64_t>(n));
  out.append(reinterpret_cast<const char*>(ids_.data()), n * sizeof(std::uint64_t));
  for (std::size_t s = 0; s < n; ++s) {
    append_raw(out, scale_[s]);
    append_raw(out, offset_[s]);
  }
  out.append(reinterpret_cast<const char*>(codes_.data()), codes_.size());
  return out;
}

Result<QuantIndex, std::string> QuantIndex::parse(std::string_view bytes) {
  auto refuse = [](std::string text) { return tl::unexpected(fmt::format("{}: {}", kName, text)); };
  if (bytes.size() < kHeaderBytes) {
    return refuse(fmt::format("file of {} bytes is too short for a vectors file", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return refuse("wrong magic number (not a vectors file)");
  const auto version = read_raw<std::uint32_t>(bytes, 4);
  if (version < kFormatVersion) return refuse(fmt::format("unsupported older format version {}", version));
  if (version > kFormatVersion) {
    return refuse(fmt::format("unsupported format version {}; this build reads version {}", version, kFormatVersion));
  }
  const auto dim = read_raw<std::uint32_t>(bytes, 8);
  const auto bits = read_raw<std::uint32_t>(bytes, 12);
  const auto count = read_raw<std::uint64_t>(bytes, 16);
  if (bits != kBits) return refuse(fmt::format("unsupported bit width {}", bits));
  if (dim == 0 || (count != 0 && dim % 8 != 0)) return refuse(fmt::format("invalid dimension {}", dim));
  const std::size_t per = 16 + dim / 2;
  const std::size_t body = bytes.size() - kHeaderBytes;
  if (count > body / per || body != count * per) {
    return refuse(fmt::format("file holds {} bytes, which is not the size of {} vectors of dimension {}",
                              bytes.size(), count, dim));
  }

  QuantIndex index(dim);
  const std::size_t n = count;
  std::size_t at = kHeaderBytes;
  index.ids_.resize(n);
  if (n > 0) std::memcpy(index.ids_.data(), bytes.data() + at, n * sizeof(std::uint64_t));
  at += n * sizeof(std::uint64_t);
  index.scale_.resize(n);
  index.offset_.resize(n);
  for (std::size_t s = 0; s < n; ++s, at += 8) {
    index.scale_[s] = read_raw<float>(bytes, at);
    index.offset_[s] = read_raw<float>(bytes, at + 4);
    if (!std::isfinite(index.scale_[s]) || !std::isfinite(index.offset_[s]) || index.scale_[s] < 0.0f) {
      return refuse(fmt::format("vector {} has an invalid scale or offset", s));
    }
  }
  index.codes_.assign(reinterpret_cast<const std::uint8_t*>(bytes.data() + at),
                      reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size()));
  index.slot_of_.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (!index.slot_of_.insert(index.ids_[s], static_cast<std::uint32_t>(s))) {
      return refuse(fmt::format("duplicate id {} in file", index.ids_[s]));
    }
  }
  return index;
}

}  // namespace tamrow::retrieval::tvim
