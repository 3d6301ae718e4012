#pragma once
// Identifiers: ULIDs (time-ordered, 128 bits, Crockford base32 text) and
// random v4 UUIDs, both drawn from the kernel's random source.

#include "base/result.hpp"
#include "base/time.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrow::ids {

// Fills `buf` from getrandom(2). The kernel source does not fail once the
// system is up; if it ever does, the process stops rather than hand out
// predictable identifiers.
void fill_random(void* buf, std::size_t len);

enum class UlidError {
  InvalidLength,  // "invalid length"
  InvalidChar,    // "invalid character"
};
std::string_view to_string(UlidError e);

// 48 bits of milliseconds since the epoch, then 80 random bits; ordering by
// value orders by creation time.
class Ulid {
 public:
  Ulid() = default;
  // `millis` keeps its low 48 bits; `rand_hi` its low 16 bits.
  static Ulid from_parts(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo);
  // A new ULID stamped with `clock`'s time (0 before the epoch).
  static Ulid generate(const time::Clock& clock = time::system_clock());
  // The same from 10 random bytes the caller already drew (a writer that
  // makes many ids fills a pool of them at once).
  static constexpr std::size_t kRandomBytes = 10;
  static Ulid generate(const time::Clock& clock, const unsigned char* random);
  // 26 characters, either case; length is checked before characters.
  static Result<Ulid, UlidError> parse(std::string_view text);

  // 26 upper-case characters.
  std::string to_string() const;
  std::uint64_t timestamp_ms() const { return hi_ >> 16; }
  // The 80 random bits as their high 16 and low 64 bits.
  std::uint16_t random_hi() const { return static_cast<std::uint16_t>(hi_ & 0xffff); }
  std::uint64_t random_lo() const { return lo_; }

  auto operator<=>(const Ulid&) const = default;

 private:
  std::uint64_t hi_ = 0;  // time (48) | random high (16)
  std::uint64_t lo_ = 0;  // random low (64)
};

// A random (version 4, RFC 4122 variant) UUID.
class Uuid {
 public:
  static Uuid generate_v4();
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tamrow::ids
