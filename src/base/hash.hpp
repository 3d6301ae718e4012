#pragma once
// Digests and signatures: SHA-256 and SHA-512 (Nettle), BLAKE3 (the
// reference C implementation), Ed25519 verification (Nettle), and the hex text every
// stored digest is written as.
//
// Every hasher works one-shot over bytes, streaming (update ... finish) and
// over a file read in blocks, so a large PDF never has to sit in memory.
// Library headers stay in hash.cpp; this header is cheap to include.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::hash {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower-case hex, two digits per byte.
std::string to_hex(ByteView bytes);
// Accepts either case. Fails with "invalid hex length N" for an odd number of
// digits and "invalid hex digit 'c' at offset N" for anything else.
Res<std::vector<std::uint8_t>> from_hex(std::string_view hex);

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Blake3Digest = std::array<std::uint8_t, 32>;
using Blake3Key = std::array<std::uint8_t, 32>;

// Streaming hashers. finish() returns the digest of everything fed so far and
// starts the hasher over (a keyed BLAKE3 hasher keeps its key), so one object
// can hash many messages in turn. Movable, not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view bytes) { return update(bytes_of(bytes)); }
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(Sha512&&) noexcept;
  Sha512& operator=(Sha512&&) noexcept;

  Sha512& update(ByteView bytes);
  Sha512& update(std::string_view bytes) { return update(bytes_of(bytes)); }
  Sha512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  // Keyed hashing (a MAC) with a 32-byte key.
  static Blake3 keyed(const Blake3Key& key);
  // Key derivation: `context` is a fixed, application-chosen string; the
  // material to derive from is then fed with update().
  static Blake3 derive_key(std::string_view context);

  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  Blake3& update(ByteView bytes);
  Blake3& update(std::string_view bytes) { return update(bytes_of(bytes)); }
  Blake3Digest finish();

 private:
  struct Impl;
  explicit Blake3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-shot digests.
Sha256Digest sha256(ByteView bytes);
Sha512Digest sha512(ByteView bytes);
Blake3Digest blake3(ByteView bytes);
inline Sha256Digest sha256(std::string_view s) { return sha256(bytes_of(s)); }
inline Sha512Digest sha512(std::string_view s) { return sha512(bytes_of(s)); }
inline Blake3Digest blake3(std::string_view s) { return blake3(bytes_of(s)); }

inline std::string sha256_hex(std::string_view s) { return to_hex(sha256(s)); }
inline std::string sha512_hex(std::string_view s) { return to_hex(sha512(s)); }
inline std::string blake3_hex(std::string_view s) { return to_hex(blake3(s)); }

// Digests of a file's contents, read in blocks. Errors name the path
// ("read /x: Is a directory").
Res<Sha256Digest> sha256_file(const std::filesystem::path& path);
Res<Sha512Digest> sha512_file(const std::filesystem::path& path);
Res<Blake3Digest> blake3_file(const std::filesystem::path& path);

// Checks an Ed25519 signature (RFC 8032, pure mode) over `message` with a raw
// 32-byte public key. true: the signature is valid; false: it is not (wrong
// key, altered message or signature). An error means the inputs are not an
// Ed25519 key and signature at all: "invalid Ed25519 public key length N,
// expected 32" or "invalid Ed25519 signature length N, expected 64".
Res<bool> ed25519_verify(ByteView public_key, ByteView signature, ByteView message);
inline Res<bool> ed25519_verify(ByteView public_key, ByteView signature,
                                std::string_view message) {
  return ed25519_verify(public_key, signature, bytes_of(message));
}

}  // namespace tamrow::hash
