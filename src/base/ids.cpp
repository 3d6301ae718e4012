/*
 * Makes and converts ULIDs and version 4 UUIDs. Random bytes come from fill_random, and a ULID is
 * packed into two 64-bit halves by from_parts. Parsing and printing go through one 128-bit value,
 * five bits per digit, and share a single alphabet table, so the two directions stay each other's
 * inverse.
 */
#include "base/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamrow::ids {

void fill_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, or be interrupted by a signal before it returns
    // any; the loop advances by what arrived and asks for the rest.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string_view to_string(UlidError e) {
  return e == UlidError::InvalidLength ? "invalid length" : "invalid character";
}

namespace {

// A digit's index is its value. The characters ascend in ASCII, so the printed texts sort in the
// same order as the identifiers.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The value of a base32 digit, either case; -1 for anything else (I, L, O
// and U are not digits of this alphabet).
int digit_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int v = 0; v < 32; ++v)
    if (kAlphabet[v] == c) return v;
  return -1;
}

}  // namespace

Ulid Ulid::from_parts(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo) {
  Ulid u;
  u.hi_ = ((millis & 0xffffffffffffULL) << 16) | rand_hi;
  u.lo_ = rand_lo;
  return u;
}

Ulid Ulid::generate(const time::Clock& clock) {
  unsigned char r[kRandomBytes];
  fill_random(r, sizeof r);
  return generate(clock, r);
}

Ulid Ulid::generate(const time::Clock& clock, const unsigned char* r) {
  time::UtcTime now = clock.now();
  std::uint64_t ms = now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.unix_millis());
  // Bytes are taken big-endian: 0x12 then 0x34 gives a high part of 0x1234, and the other eight
  // fill the low part. `r` must hold kRandomBytes bytes.
  std::uint16_t rhi = static_cast<std::uint16_t>((r[0] << 8) | r[1]);
  std::uint64_t rlo = 0;
  for (std::size_t i = 2; i < kRandomBytes; ++i) rlo = (rlo << 8) | r[i];
  return from_parts(ms, rhi, rlo);
}

Result<Ulid, UlidError> Ulid::parse(std::string_view text) {
  if (text.size() != 26) return tl::unexpected(UlidError::InvalidLength);
  unsigned __int128 v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int d = digit_value(text[i]);
    // 26 digits carry 130 bits; a first digit above 7 would need the top two.
    if (d < 0 || (i == 0 && d > 7)) return tl::unexpected(UlidError::InvalidChar);
    v = (v << 5) | static_cast<unsigned>(d);
  }
  Ulid u;
  u.hi_ = static_cast<std::uint64_t>(v >> 64);
  u.lo_ = static_cast<std::uint64_t>(v);
  return u;
}

std::string Ulid::to_string() const {
  unsigned __int128 v = (static_cast<unsigned __int128>(hi_) << 64) | lo_;
  std::string out(26, '0');
  // Digits are produced from the right, five bits at a time. The leftmost digit gets only the top
  // 3 of the 128 bits, so it is at most 7, as parse demands.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

Uuid Uuid::generate_v4() {
  Uuid u;
  fill_random(u.bytes_.data(), u.bytes_.size());
  u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0f) | 0x40);  // version 4
  u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3f) | 0x80);  // variant 10xx
  return u;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes_[i]);
  }
  return out;
}

}  // namespace tamrow::ids
