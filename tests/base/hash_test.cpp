/*
 * Exercises the hex codec, the SHA-2 and BLAKE3 hashers, whole-file hashing and Ed25519
 * verification. Published vectors pin the one-shot functions, which then serve as the reference
 * for the streaming hashers and the file functions. BLAKE3 has a second, outside reference: the
 * b3sum program, run as a child process, so that test fails where b3sum cannot be started. Calls
 * that can fail return a result, and the tests compare its error text exactly where the wording
 * matters to users.
 */
#include "base/hash.hpp"

#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tamrow::hash {
namespace {

// A literal that does not decode is recorded as a failure here, but the test carries on with an
// empty vector, since EXPECT_TRUE does not leave the function.
std::vector<std::uint8_t> unhex(std::string_view h) {
  auto r = from_hex(h);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : std::vector<std::uint8_t>{};
}

TEST(Hex, RoundTripsAndAcceptsEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  // Decoding takes mixed case although encoding gives only lower case, so text is not preserved by
  // a round trip but bytes are.
  EXPECT_EQ(unhex("000FA5fF"), bytes);
  EXPECT_EQ(unhex(""), std::vector<std::uint8_t>{});
}

TEST(Hex, DecodeErrorsNameTheProblem) {
  struct Case {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {"abc", "invalid hex length 3"},
      {"0g", "invalid hex digit 'g' at offset 1"},
      {"aa x", "invalid hex digit ' ' at offset 2"},
  };
  // Offsets count characters from zero. "aa x" has an even length, so it gets past the length
  // check, its first pair decodes, and the space at offset 2 is reported.
  for (const auto& c : cases) {
    auto r = from_hex(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// FIPS 180-2 example messages.
TEST(Sha2, KnownVectors) {
  const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    std::string msg, sha256, sha512;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.msg), c.sha256) << c.msg;
    EXPECT_EQ(sha512_hex(c.msg), c.sha512) << c.msg;
  }
}

TEST(Hashers, StreamingMatchesOneShotAndFinishStartsOver) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 s256;
  Sha512 s512;
  Blake3 b3;
  // Uneven pieces, including empty ones, so block boundaries fall inside an
  // update.
  std::size_t pos = 0;
  // The step cycles 0 to 6, so seven updates feed 21 bytes. The 56-byte message takes two cycles
  // (42 bytes), then 0+1+2+3+4 to reach 52; the next step asks for 5 and substr clips it to 4.
  // That is why pos moves by the size of the piece and not by step.
  for (std::size_t step = 0; pos < msg.size(); step = (step + 1) % 7) {
    std::string_view piece = std::string_view(msg).substr(pos, step);
    s256.update(piece);
    s512.update(piece);
    b3.update(piece);
    pos += piece.size();
  }
  EXPECT_EQ(to_hex(s256.finish()), sha256_hex(msg));
  EXPECT_EQ(to_hex(s512.finish()), sha512_hex(msg));
  EXPECT_EQ(to_hex(b3.finish()), blake3_hex(msg));

  // After finish() each hasher hashes a new message from scratch.
  EXPECT_EQ(to_hex(s256.update("abc").finish()), sha256_hex("abc"));
  // Had finish() kept its state, this would be the digest of the long message followed by "abc".
  EXPECT_EQ(to_hex(s512.update("abc").finish()), sha512_hex("abc"));
  EXPECT_EQ(to_hex(b3.update("abc").finish()), blake3_hex("abc"));
}

TEST(Blake3, KnownVectors) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(HashFile, ErrorsNameThePath) {
  testing::TempDir dir;
  // On Linux a directory can be opened for reading and it is the read that fails, which is why the
  // expected text starts with "read".
  auto r = blake3_file(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path().string() + ": Is a directory");

  auto missing = sha256_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);
}

// Runs b3sum with `input` on its standard input and returns the first word
// of its output: the hex digest.
std::string run_b3sum(std::vector<std::string> args, std::string input = {}) {
  proc::RunOptions opts;
  opts.argv = {"b3sum", "--no-names"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // In keyed mode b3sum reads the raw key from standard input, so the data to hash has to be named
  // as a file argument. The other modes send empty input.
  opts.stdin_mode = proc::Input::Bytes;
  opts.stdin_data = std::move(input);
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::run(opts);
  if (!r) {
    // ASSERT macros return void and cannot be used in a function that returns a string, so the
    // failure is added by hand.
    ADD_FAILURE() << "b3sum: " << r.error().message();
    return {};
  }
  EXPECT_TRUE(r->success()) << "b3sum: " << r->describe() << " " << r->err;
  // Without a space or newline find_first_of gives npos, and substr then returns the whole output.
  return r->out.substr(0, r->out.find_first_of(" \n"));
}

// The independent b3sum program agrees with our build of the C sources on a
// file large enough to span many chunks and the SIMD code paths, in all three
// modes.
TEST(Blake3, AgreesWithB3sumOnLargeFile) {
  testing::TempDir dir;
  // BLAKE3 chunks are 1024 bytes, so this is 976 full chunks and a last one of 579 bytes.
  std::string data(1'000'003, '\0');
  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(42);
  for (auto& c : data) c = static_cast<char>(rng());
  auto file = dir.write("data.bin", data);
  Blake3Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string context = "tamrow 2024-01-01 test context";

  auto from_file = blake3_file(file);
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(to_hex(*from_file), blake3_hex(data));
  EXPECT_EQ(to_hex(*from_file), run_b3sum({file.string()}));

  EXPECT_EQ(to_hex(Blake3::keyed(key).update(data).finish()),
            run_b3sum({"--keyed", file.string()}, std::string(key.begin(), key.end())));
  EXPECT_EQ(to_hex(Blake3::derive_key(context).update(data).finish()),
            run_b3sum({"--derive-key", context, file.string()}));
}

TEST(HashFile, Sha2OfFileMatchesOneShot) {
  testing::TempDir dir;
  std::string data(200'000, 'x');
  // In a file of one repeated byte, blocks hashed in the wrong order would give the same digest;
  // the marks every 97 bytes make order count.
  for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(i);
  auto file = dir.write("f", data);
  auto a = sha256_file(file);
  auto b = sha512_file(file);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, sha256(data));
  EXPECT_EQ(*b, sha512(data));
}

// RFC 8032 section 7.1, tests 1-3.
// "true", "false" or the error text, so a failure shows which it was.
std::string verdict(const Res<bool>& r) {
  // Keeps a signature that does not match ("false") apart from input that could not be checked (an
  // error), so a test expecting "false" cannot pass on an error.
  if (!r) return "error: " + r.error().message();
  return *r ? "true" : "false";
}

struct Ed25519Case {
  const char* key;
  const char* msg;
  const char* sig;
};
const Ed25519Case kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, AcceptsValidAndRejectsAlteredInputs) {
  for (const auto& c : kRfc8032) {
    auto key = unhex(c.key), msg = unhex(c.msg), sig = unhex(c.sig);
    EXPECT_EQ(verdict(ed25519_verify(key, sig, msg)), "true") << c.key;

    auto other_msg = msg;
    other_msg.push_back(0x00);
    EXPECT_EQ(verdict(ed25519_verify(key, sig, other_msg)), "false") << c.key;

    auto bad_sig = sig;
    // Byte 10 lies in the first half of the signature, which encodes the point R.
    bad_sig[10] ^= 0x01;
    EXPECT_EQ(verdict(ed25519_verify(key, bad_sig, msg)), "false") << c.key;

    auto bad_s = sig;
    // This sets bit 254 of the scalar, well above the group order of about 2^252, so the value is
    // out of range. It must still come back as "false", not as an error.
    bad_s[63] ^= 0x40;  // the scalar half, not just the point
    EXPECT_EQ(verdict(ed25519_verify(key, bad_s, msg)), "false") << c.key;
  }
  // A valid signature under a different key.
  EXPECT_EQ(verdict(ed25519_verify(unhex(kRfc8032[1].key), unhex(kRfc8032[0].sig),
                                   unhex(kRfc8032[0].msg))),
            "false");
}

TEST(Ed25519, MalformedLengthsAreErrors) {
  auto key = unhex(kRfc8032[0].key), sig = unhex(kRfc8032[0].sig);
  // The first vector signs the empty message, so the 31-byte key is the only thing wrong here. The
  // signature is lengthened only after this call for the same reason.
  auto short_key = ed25519_verify(ByteView(key).first(31), sig, "");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid Ed25519 public key length 31, expected 32");

  sig.push_back(0);
  auto long_sig = ed25519_verify(key, sig, "");
  ASSERT_FALSE(long_sig);
  EXPECT_EQ(long_sig.error().message(), "invalid Ed25519 signature length 65, expected 64");
}

}  // namespace
}  // namespace tamrow::hash
