/*
 * Builds small safetensors files in memory, from a JSON header and raw data bytes, and checks what
 * the reader makes of them. Faults in the layout must surface when the bytes are opened, whereas
 * an unsupported dtype or an unknown name is reported only when that tensor is asked for. A model
 * file on disk serves to check that aligned F32 data is used without a copy.
 */
#include "ml/safetensors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tamrow::ml {
namespace {

// A safetensors file from a header text and raw data bytes.
std::string file_of(const std::string& header, const std::string& data) {
  // The file starts with the header length as eight bytes, lowest first: a header of 54 bytes
  // gives 0x36 and seven zeros.
  std::string out;
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + header + data;
}

// Writes the low byte first whatever the host's byte order, so 0x3C00 becomes 00 3C.
std::string u16s(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (auto v : values) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

TEST(SafeTensors, HalfPrecisionIsWidenedExactly) {
  // Offsets count from the end of the header. Six F16 values fill bytes 0 to 12, and three BF16
  // values follow up to 18.
  const std::string header =
      R"({"h":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},)"
      R"("b":{"dtype":"BF16","shape":[3],"data_offsets":[12,18]},"__metadata__":{"format":"pt"}})";
  // F16: 1, -2, 0.5, the smallest subnormal, 65504, -0. BF16: 1, 3.140625, -inf.
  const auto data = u16s({0x3C00, 0xC000, 0x3800, 0x0001, 0x7BFF, 0x8000}) + u16s({0x3F80, 0x4049, 0xFF80});
  auto st = SafeTensors::from_bytes(file_of(header, data));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto h = st->get("h");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->shape, (std::vector<std::size_t>{2, 3}));
  // Float holds any half-precision value exactly, so the comparison needs no tolerance. The fourth
  // entry is 2 to the power of -24.
  const std::vector<float> want_h = {1.0f, -2.0f, 0.5f, 5.9604645e-8f, 65504.0f, -0.0f};
  ASSERT_EQ(h->values.size(), want_h.size());
  for (std::size_t i = 0; i < want_h.size(); ++i) EXPECT_EQ(h->values[i], want_h[i]) << i;
  // Needed on its own because -0.0 equals 0.0, so the loop above cannot see a lost sign.
  EXPECT_TRUE(std::signbit(h->values[5]));
  auto b = st->get("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->values[0], 1.0f);
  EXPECT_EQ(b->values[1], 3.140625f);
  EXPECT_EQ(b->values[2], -std::numeric_limits<float>::infinity());
}

TEST(SafeTensors, MisalignedF32IsCopiedNotMisread) {
  // A 13-byte header puts the data at offset 21, not a multiple of four.
  const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // This header has 54 bytes, so the data starts at 62, which leaves 2 when divided by four, and
  // the loop adds nothing. Should an edit make the offset a multiple of four, one blank, which
  // JSON ignores, moves it off again.
  std::string header13 = header;
  while ((8 + header13.size()) % 4 == 0) header13 += " ";
  const float v[2] = {1.5f, -7.25f};
  auto st = SafeTensors::from_bytes(file_of(header13, std::string(reinterpret_cast<const char*>(v), 8)));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto x = st->get("x");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->values[0], 1.5f);
  EXPECT_EQ(x->values[1], -7.25f);
}

TEST(SafeTensors, BrokenFilesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  std::string long_header = file_of(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "abcd");
  // Raises the stated header length from 54 to 255, while the whole file has only 66 bytes.
  long_header[0] = static_cast<char>(0xFF);
  const std::vector<Case> cases = {
      {"short", "abc", "file of 3 bytes is too short for a header"},
      {"header past end", long_header, "header of 255 bytes runs past the end of the file"},
      {"outside data", file_of(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "abcd"),
       "tensor `x`: bytes 0..8 lie outside the 4 data bytes"},
      {"shape and bytes differ", file_of(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "abcdefgh"),
       "tensor `x`: 8 bytes do not hold shape [3] of F32"},
      {"no dtype", file_of(R"({"x":{"shape":[1],"data_offsets":[0,4]}})", "abcd"),
       "tensor `x`: header entry needs dtype, shape and data_offsets"},
  };
  for (const auto& c : cases) {
    auto st = SafeTensors::from_bytes(c.bytes);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // Other dtypes may sit in the file (position id buffers) but are not read.
  auto st = SafeTensors::from_bytes(file_of(R"({"p":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", "abcdefgh"));
  ASSERT_TRUE(st.has_value());
  // The file opens although this dtype cannot be read; the error waits until the tensor is
  // requested.
  EXPECT_EQ(st->get("p").error().message(), "tensor `p` has dtype I64; F32, F16 or BF16 expected");
  EXPECT_EQ(st->get("q").error().message(), "no tensor `q`");
}

TEST(SafeTensors, FixtureIsMappedInPlace) {
  auto st = SafeTensors::open(TAMROW_ML_FIXTURES "/bert-tiny/model.safetensors");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto w = st->get("embeddings.word_embeddings.weight");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->shape.size(), 2u);
  EXPECT_EQ(w->shape[1], 16u);
  // The same memory twice: an F32 tensor is not copied.
  EXPECT_EQ(st->get("embeddings.word_embeddings.weight")->values.data(), w->values.data());
  // A path that cannot be opened comes back as an error value, not as an exception.
  EXPECT_FALSE(SafeTensors::open("/nonexistent/model.safetensors").has_value());
}

}  // namespace
}  // namespace tamrow::ml
