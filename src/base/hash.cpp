#include "base/hash.hpp"
#include "base/text.hpp"

#include "blake3.h"

#include <openssl/err.h>
#include <openssl/evp.h>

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

// OpenSSL only fails here when it cannot allocate or the digest is missing
// from the build; neither leaves anything sensible to hash with.
[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_broken("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) openssl_broken("EVP_DigestInit_ex");
  return ctx;
}

void digest_update(EVP_MD_CTX* ctx, ByteView bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) openssl_broken("EVP_DigestUpdate");
}

template <std::size_t N>
std::array<std::uint8_t, N> digest_finish(EVP_MD_CTX* ctx, const EVP_MD* md) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N)
    openssl_broken("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) openssl_broken("EVP_DigestInit_ex");
  return out;
}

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

struct Sha256::Impl {
  MdCtx ctx = new_digest(EVP_sha256());
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256& Sha256::update(ByteView bytes) {
  digest_update(impl_->ctx.get(), bytes);
  return *this;
}
Sha256Digest Sha256::finish() { return digest_finish<32>(impl_->ctx.get(), EVP_sha256()); }

struct Sha512::Impl {
  MdCtx ctx = new_digest(EVP_sha512());
};
Sha512::Sha512() : impl_(std::make_unique<Impl>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;
Sha512& Sha512::update(ByteView bytes) {
  digest_update(impl_->ctx.get(), bytes);
  return *this;
}
Sha512Digest Sha512::finish() { return digest_finish<64>(impl_->ctx.get(), EVP_sha512()); }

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

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return fail("invalid Ed25519 public key");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_broken("EVP_MD_CTX_new");
  // Ed25519 hashes internally: no digest is named here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return fail("invalid Ed25519 public key");
  }
  // 1 is a good signature, 0 a bad one; anything else is a malformed input
  // that OpenSSL refused to evaluate, which is still not a valid signature.
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size());
  // A rejected signature leaves entries on this thread's OpenSSL error queue;
  // they must not surface later as the cause of an unrelated failure.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace tamrow::hash
