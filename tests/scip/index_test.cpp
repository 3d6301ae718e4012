/*
 * Feeds hand-encoded protobuf bytes to the SCIP index reader and checks the decoded result or the
 * error. The small encoders nest: an occurrence or symbol becomes the bytes of a field in a
 * document, which in turn becomes a field of the index. The same bytes can go through
 * decode_index, which builds the whole tree, or flatten_index, which gives one row per occurrence,
 * and both must fail on the same inputs with the same message. read_index_file adds the file
 * access and names the step that failed.
 */
#include "scip/index.hpp"
#include "scip/occurrences.hpp"
#include "scip/wire.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::scip {
namespace {

// A tiny encoder for building test messages byte by byte.
std::string varint(std::uint64_t v) {
  // Seven bits go out at a time, lowest group first, with the top bit set while more follow: 300
  // becomes 0xac 0x02. The loop tests at its end so that zero still yields one byte.
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
std::string tag(std::uint32_t number, int wire_type) {
  // The low three bits hold the wire type and the field number sits above them, so field 2 with
  // type 2 is 0x12. Nothing is validated, which lets the malformed cases ask for field 0 or wire
  // type 6.
  return varint((std::uint64_t{number} << 3) | static_cast<unsigned>(wire_type));
}
std::string vfield(std::uint32_t number, std::uint64_t v) { return tag(number, 0) + varint(v); }
std::string int32_field(std::uint32_t number, std::int32_t v) {
  // int32 travels as the varint of its 64-bit sign extension.
  return vfield(number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
std::string lfield(std::uint32_t number, const std::string& bytes) {
  // The length counts the bytes of the finished content, so messages have to be built from the
  // inside out.
  return tag(number, 2) + varint(bytes.size()) + bytes;
}
std::string packed_int32(std::uint32_t number, std::initializer_list<std::int32_t> values) {
  // One tag and one length cover all the values here, whereas int32_field repeats the tag for each
  // value. The reader has to accept a range in either form.
  std::string body;
  for (auto v : values) body += varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  return lfield(number, body);
}
std::string symbol_info(const std::string& symbol, const std::string& display) {
  return lfield(1, symbol) + lfield(6, display);
}

TEST(ScipIndexDecode, ReadsDocumentsOccurrencesAndSymbolsInOrder) {
  const std::string def = packed_int32(1, {3, 4, 9}) + lfield(2, "scip-python python pkg 0.1 f().") +
                          int32_field(3, 1);
  // Unpacked range, one element per field, with a negative start.
  const std::string ref = int32_field(1, -5) + int32_field(1, 2) + int32_field(1, 7) +
                          lfield(2, "local 7") + int32_field(3, 8);
  // Without a range field the occurrence is kept and its range stays empty.
  const std::string no_range = lfield(2, "local 8");
  const std::string doc_a = lfield(1, "pkg/a.py") + lfield(2, def) + lfield(2, ref) +
                            lfield(3, symbol_info("scip-python python pkg 0.1 f().", "f"));
  const std::string doc_b = lfield(1, "pkg/b.py") + lfield(2, no_range);
  // Field 1 holds plain text where a message would belong, so decoding succeeds only if its
  // content is skipped unparsed. The external symbol stands between the two documents to show that
  // the fields may interleave.
  const std::string index = lfield(1, "metadata is skipped") + lfield(2, doc_a) +
                            lfield(3, symbol_info("ext x", "X")) + lfield(2, doc_b);

  auto got = decode_index(index);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->documents.size(), 2u);
  const auto& a = got->documents[0];
  EXPECT_EQ(a.relative_path, "pkg/a.py");
  ASSERT_EQ(a.occurrences.size(), 2u);
  EXPECT_EQ(a.occurrences[0].range, (std::vector<std::int32_t>{3, 4, 9}));
  EXPECT_EQ(a.occurrences[0].symbol, "scip-python python pkg 0.1 f().");
  EXPECT_EQ(a.occurrences[0].symbol_roles, 1);
  EXPECT_EQ(a.occurrences[1].range, (std::vector<std::int32_t>{-5, 2, 7}));
  EXPECT_EQ(a.occurrences[1].symbol, "local 7");
  EXPECT_EQ(a.occurrences[1].symbol_roles, 8);
  ASSERT_EQ(a.symbols.size(), 1u);
  EXPECT_EQ(a.symbols[0].display_name, "f");
  const auto& b = got->documents[1];
  EXPECT_EQ(b.relative_path, "pkg/b.py");
  ASSERT_EQ(b.occurrences.size(), 1u);
  EXPECT_TRUE(b.occurrences[0].range.empty());
  ASSERT_EQ(got->external_symbols.size(), 1u);
  EXPECT_EQ(got->external_symbols[0].symbol, "ext x");
  EXPECT_EQ(got->external_symbols[0].display_name, "X");
}

TEST(ScipIndexDecode, NegativeInt32IsATenByteVarint) {
  const std::string field = int32_field(1, -1);
  // Sign extension turns -1 into 64 one bits, which take nine groups of seven and a tenth byte for
  // the last bit.
  EXPECT_EQ(field.size(), 11u);  // tag plus ten bytes
  // Single values and a packed run for the same field are appended to one list in the order they
  // arrive.
  auto got = decode_index(lfield(2, lfield(2, field + int32_field(1, INT32_MIN) +
                                                packed_int32(1, {-2, INT32_MAX}))));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->documents.at(0).occurrences.at(0).range,
            (std::vector<std::int32_t>{-1, INT32_MIN, -2, INT32_MAX}));
}

TEST(ScipIndexDecode, SkipsUnknownFieldsOfEveryWireType) {
  // This covers the four wire types that can be skipped: varint, eight bytes, length-delimited and
  // four bytes. Groups are refused instead, as RefusesMalformedInput shows. The 0xff bytes would
  // read as an endless varint if a skip stopped short.
  const std::string unknowns = vfield(40, 0xffffffffffffffffull) + tag(41, 1) + std::string(8, '\xff') +
                               lfield(42, std::string("\x08\x96\x01", 3)) + tag(43, 5) +
                               std::string(4, '\x7f');
  // The unknown fields stand before, between and after the known ones, so a skip that ends at the
  // wrong byte would garble a field that is checked.
  const std::string occ = unknowns + lfield(2, "s") + unknowns + int32_field(3, 1);
  const std::string info = unknowns + symbol_info("s", "S") + unknowns;
  const std::string doc = unknowns + lfield(1, "f.cc") + lfield(2, occ) + lfield(3, info) + unknowns;
  auto got = decode_index(unknowns + lfield(2, doc) + unknowns);
  ASSERT_TRUE(got) << got.error().message();
  const auto& d = got->documents.at(0);
  EXPECT_EQ(d.relative_path, "f.cc");
  EXPECT_EQ(d.occurrences.at(0).symbol, "s");
  EXPECT_EQ(d.occurrences.at(0).symbol_roles, 1);
  EXPECT_EQ(d.symbols.at(0).display_name, "S");
}

TEST(ScipIndexDecode, DeepNestingInsideASkippedFieldIsSteppedOver) {
  // A hundred thousand levels of length-delimited wrapping under an
  // unknown field: the reader must not recurse into it. Built outside in
  // from the known sizes, so the fixture costs linear time.
  std::vector<std::string> headers;
  // The count starts with the single byte `x`. The first header says 1 and is two bytes long, so
  // the next one has to say 3, and so on outwards.
  std::size_t size = 1;
  for (int i = 0; i < 100000; ++i) {
    headers.push_back(tag(1, 2) + varint(size));
    size += headers.back().size();
  }
  std::string inner;
  inner.reserve(size);
  // The headers were collected from the innermost outwards, so they are written in reverse to put
  // the outermost first.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) inner += *it;
  inner += "x";
  // The path comes after the deep field, so reading it correctly proves that the skip ended
  // exactly at the field's end.
  auto got = decode_index(lfield(2, lfield(9, inner) + lfield(1, "ok.py")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->documents.at(0).relative_path, "ok.py");
}

TEST(ScipIndexDecode, RefusesMalformedInput) {
  // These ten bytes encode the largest 64-bit value. Added to a read position it would wrap
  // around, so such a length has to be compared with the bytes that are left.
  const std::string ten_ff = std::string(9, '\xff') + '\x01';
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // A tenth varint byte has room for bit 63 alone, so 0x02 there is too large although the length
  // is allowed. A known field with the wrong wire type is an error and is not skipped like an
  // unknown one.
  const Case cases[] = {
      {"truncated tag", "\x92", "truncated varint"},
      {"truncated varint value", tag(2, 0) + "\x80\x80", "truncated varint"},
      {"eleven-byte varint", tag(40, 0) + std::string(10, '\x80') + '\x01', "does not fit 64 bits"},
      {"tenth byte past 64 bits", tag(40, 0) + std::string(9, '\xff') + '\x02', "does not fit 64 bits"},
      {"length past the end", tag(2, 2) + varint(10) + "abc", "needs 10 bytes but 3 are left"},
      {"huge length", tag(40, 2) + ten_ff, "bytes but 0 are left"},
      {"nested length past the end", lfield(2, tag(1, 2) + varint(5) + "ab"), "needs 5 bytes"},
      {"truncated fixed64", tag(40, 1) + "1234", "fixed64"},
      {"truncated fixed32", tag(40, 5) + "12", "fixed32"},
      {"start group", tag(40, 3) + tag(40, 4), "group"},
      {"group inside an occurrence", lfield(2, lfield(2, tag(7, 3) + tag(7, 4))), "group"},
      {"wire type 6", tag(40, 6), "invalid wire type 6"},
      {"field number zero", tag(0, 0) + varint(1), "invalid field number 0"},
      {"document as a varint", vfield(2, 1), "expected 2"},
      {"range as fixed32", lfield(2, lfield(2, tag(1, 5) + "1234")), "expected 0 or 2"},
      {"truncated packed range", lfield(2, lfield(2, lfield(1, "\x80"))), "packed range"},
  };
  for (const auto& c : cases) {
    auto got = decode_index(c.bytes);
    ASSERT_FALSE(got) << c.what;
    // A fragment of the message is enough for a match, so each case pins the reason for the
    // refusal and not the full wording.
    EXPECT_NE(got.error().message().find(c.says), std::string::npos)
        << c.what << ": " << got.error().message();
  }
}

TEST(ScipIndexDecode, EveryPrefixOfAValidIndexDecodesOrFailsCleanly) {
  const std::string occ = packed_int32(1, {-1, 2}) + lfield(2, "a b c") + int32_field(3, -1);
  const std::string index = lfield(2, lfield(1, "p") + lfield(2, occ)) + lfield(3, symbol_info("a", "b"));
  ASSERT_TRUE(decode_index(index));
  int failures = 0;
  // The loop stops one short of the full index, which was decoded above. Of the prefixes tried,
  // two succeed: the empty one and the one that ends between the document and the external symbol.
  for (std::size_t n = 0; n < index.size(); ++n) {
    if (!decode_index(std::string_view(index).substr(0, n))) ++failures;
  }
  // A cut inside any field is an error; only cuts between top-level fields decode.
  EXPECT_EQ(failures, static_cast<int>(index.size()) - 2);
}

TEST(ScipFlatten, APathAfterTheOccurrencesStillNamesTheirFileAndTheLastPathHolds) {
  const std::string occ = packed_int32(1, {2}) + lfield(2, "s x f().") + int32_field(3, 1);
  // The path can change after an occurrence has been read, so the file name of a row is settled
  // only once its document ends. Both rows get `a.py`, not `first.py`.
  const std::string doc_a = lfield(2, occ) + lfield(1, "first.py") + lfield(2, occ) + lfield(1, "a.py");
  const std::string doc_b = lfield(2, occ);  // no path at all
  // The document without a path comes second to show that the name from the first one does not
  // carry over.
  auto got = flatten_index(lfield(2, doc_a) + lfield(2, doc_b));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> files;
  for (const auto& o : *got) files.push_back(o.file);
  EXPECT_EQ(files, (std::vector<std::string>{"a.py", "a.py", ""}));
}

TEST(ScipFlatten, FailsWhereTheDecoderFails) {
  const std::string occ = packed_int32(1, {-1, 2}) + lfield(2, "a b c") + int32_field(3, -1);
  const std::string index = lfield(2, lfield(1, "p") + lfield(2, occ)) + lfield(3, symbol_info("a", "b"));
  // The bound is inclusive, so the complete index is compared as well as every cut of it.
  for (std::size_t n = 0; n <= index.size(); ++n) {
    const auto cut = std::string_view(index).substr(0, n);
    auto decoded = decode_index(cut);
    auto flat = flatten_index(cut);
    // Once both results are known to agree, a failed decode means that the flattened result also
    // holds an error to read.
    ASSERT_EQ(decoded.has_value(), flat.has_value()) << n;
    if (!decoded) {
      EXPECT_EQ(decoded.error().message(), flat.error().message()) << n;
    }
  }
}

TEST(ScipIndexFile, ReadsAFileAndNamesWhatFailed) {
  tamrow::testing::TempDir dir;
  const auto write = [&](const char* name, const std::string& bytes) { return dir.write(name, bytes); };
  const auto good = write("good.scip", lfield(2, lfield(1, "x.py")));
  auto ok = read_index_file(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->documents.at(0).relative_path, "x.py");

  // A lone start-group tag makes the file readable but not decodable, so the first step names the
  // parsing and not the reading.
  auto bad = read_index_file(write("bad.scip", tag(40, 3)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().steps().at(0), "parsing SCIP index protobuf");

  auto missing = read_index_file(dir / "missing.scip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().steps().at(0), "reading SCIP index at " + fs::display(dir / "missing.scip"));

  // The second argument limits the file size. The file that was read without trouble above has 8
  // bytes, more than the 2 allowed, and the refusal is reported as a reading failure, like a
  // missing file.
  auto too_big = read_index_file(good, 2);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().steps().at(0), "reading SCIP index at " + fs::display(good));
}

}  // namespace
}  // namespace tamrow::scip
