#include "base/hash.hpp"
#include "base/text.hpp"

#include "blake3.h"

#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace tamrow::hash {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Feeds a file to `sink` in blocks; the caller's digest never sees a partial
// read as the whole file because every read error is reported.
Status read_blocks(const std::filesystem::path& path,
                   const std::function<void(ByteView)>& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno, fmt::format("open {}", path.string()));
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_errno(err, fmt::format("read {}", path.string()));
    }
    if (n == 0) break;
    sink(ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

template <class Hasher>
auto hash_file(const std::filesystem::path& path) -> Res<decltype(Hasher().finish())> {
  Hasher h;
  auto st = read_blocks(path, [&](ByteView b) { h.update(b); });
  if (!st) return tl::unexpected(st.error());
  return h.finish();
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Res<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return failf("invalid hex length {}", hex.size());
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = text::hex_digit_value(hex[i]);
    if (hi < 0) return failf("invalid hex digit '{}' at offset {}", hex[i], i);
    int lo = text::hex_digit_value(hex[i + 1]);
    if (lo < 0) return failf("invalid hex digit '{}' at offset {}", hex[i + 1], i + 1);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- SHA-2 -----------------------------------------------------------------

// Nettle's SHA-2 keeps its whole state in the context and links no table of
// pointers: the programs' start relocates nothing for it, where OpenSSL's
// digests brought in its providers' tables (more than half of the
// programs' relocated data). A digest's output also starts the context
// afresh, as finish() promises.

struct Sha256::Impl {
  sha256_ctx ctx;
  Impl() { sha256_init(&ctx); }
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256& Sha256::update(ByteView bytes) {
  if (!bytes.empty()) sha256_update(&impl_->ctx, bytes.size(), bytes.data());
  return *this;
}
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  sha256_digest(&impl_->ctx, out.size(), out.data());
  return out;
}

struct Sha512::Impl {
  sha512_ctx ctx;
  Impl() { sha512_init(&ctx); }
};
Sha512::Sha512() : impl_(std::make_unique<Impl>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;
Sha512& Sha512::update(ByteView bytes) {
  if (!bytes.empty()) sha512_update(&impl_->ctx, bytes.size(), bytes.data());
  return *this;
}
Sha512Digest Sha512::finish() {
  Sha512Digest out{};
  sha512_digest(&impl_->ctx, out.size(), out.data());
  return out;
}

// ---- BLAKE3 ----------------------------------------------------------------

struct Blake3::Impl {
  blake3_hasher h;
};
Blake3::Blake3() : impl_(std::make_unique<Impl>()) { blake3_hasher_init(&impl_->h); }
Blake3::Blake3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Blake3 Blake3::keyed(const Blake3Key& key) {
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_keyed(&impl->h, key.data());
  return Blake3(std::move(impl));
}
Blake3 Blake3::derive_key(std::string_view context) {
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_derive_key_raw(&impl->h, context.data(), context.size());
  return Blake3(std::move(impl));
}
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
Blake3& Blake3::update(ByteView bytes) {
  blake3_hasher_update(&impl_->h, bytes.data(), bytes.size());
  return *this;
}
Blake3Digest Blake3::finish() {
  Blake3Digest out{};
  blake3_hasher_finalize(&impl_->h, out.data(), out.size());
  blake3_hasher_reset(&impl_->h);
  return out;
}

// ---- one-shot and files ------------------------------------------------------

Sha256Digest sha256(ByteView bytes) { return Sha256().update(bytes).finish(); }
Sha512Digest sha512(ByteView bytes) { return Sha512().update(bytes).finish(); }
Blake3Digest blake3(ByteView bytes) { return Blake3().update(bytes).finish(); }

Res<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  return hash_file<Sha256>(path);
}
Res<Sha512Digest> sha512_file(const std::filesystem::path& path) {
  return hash_file<Sha512>(path);
}
Res<Blake3Digest> blake3_file(const std::filesystem::path& path) {
  return hash_file<Blake3>(path);
}

// ---- Ed25519 -----------------------------------------------------------------

Res<bool> ed25519_verify(ByteView public_key, ByteView signature, ByteView message) {
  if (public_key.size() != 32)
    return failf("invalid Ed25519 public key length {}, expected 32", public_key.size());
  if (signature.size() != 64)
    return failf("invalid Ed25519 signature length {}, expected 64", signature.size());
  // A key that is no point of the curve, like a scalar of the signature at
  // or above the group order, is a signature that does not verify.
  return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace tamrow::hash
