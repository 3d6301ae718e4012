/*
 * Pins the exact bytes that the JSON writing functions produce: number text, string escapes, key
 * order, pretty layout and output handed on in pieces. Expected text is either spelled out in
 * tables or built by a second route, such as the same document written whole into one string, and
 * then compared byte for byte. Two sample builders each drive a Writer through one fixed document,
 * so the same calls can be replayed under several styles and piece sizes. A Writer appends to a
 * string the test owns, which has to outlive it.
 */
#include "base/json.hpp"
#include "base/json_value.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrow::json {
namespace {

TEST(JsonFloat, F64Layout) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows sit on both sides of the switch between plain and exponent notation: 1e15 is spelled
  // out and 1e16 is not, 1.234e-5 is spelled out and 1e-6 is not. 9007199254740993 is 2^53 + 1,
  // which no double can hold, so the literal has already rounded to ...992 before format_f64 sees
  // it. JSON has no text for NaN or infinity, hence null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0 * 100.0, "66.66666666666666"},
      {200.0 / 3.0, "66.66666666666667"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {12.5, "12.5"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.want) << c.want;
}

TEST(JsonFloat, F32ShortestAndWidened) {
  struct Case {
    float v;
    const char* as_f32;
    const char* widened;
  };
  // The float nearest 0.9 is about 0.89999998. One digit is enough to name it among floats, but
  // once widened it needs sixteen among doubles. The exponent form also starts earlier for floats:
  // 1e13f is "1e13", while its widened value is still spelled out.
  const Case cases[] = {
      {0.9f, "0.9", "0.8999999761581421"},
      {0.1f, "0.1", "0.10000000149011612"},
      {1.0f, "1.0", "1.0"},
      {1e13f, "1e13", "9999999827968.0"},
      {1e12f, "1000000000000.0", "999999995904.0"},
      {3.4028235e38f, "3.4028235e38", "3.4028234663852886e38"},
      {1e-7f, "1e-7", "1.0000000116860974e-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.v), c.as_f32) << c.as_f32;
    EXPECT_EQ(format_f64(static_cast<double>(c.v)), c.widened) << c.as_f32;
  }
}

TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    // A std::string with its own length, because the row that begins with a zero byte would be
    // empty as a C string.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"line\u2028sep", "\"line\u2028sep\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// Text is passed over several bytes at a time: a byte to escape must be
// found wherever it falls, next to bytes just outside the escaped range
// (the space, DEL, bytes of multi-byte characters), in strings of any length.
TEST(JsonString, FindsEveryEscapeWhereverItFalls) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default: return fmt::format("\\u{:04x}", c);
    }
  };
  // '!' and '#' are the byte values on either side of the quote, '[' and ']' those on either side
  // of the backslash, so a search that is off by one shows up. A filler must hold at least 20
  // bytes, the largest size cut from it below.
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz", std::string(26, ' '),
                                 std::string(26, '\x7f'), std::string(26, '\xff'),
                                 std::string(26, '!'), std::string(26, '#'),
                                 std::string(26, '['), std::string(26, ']'),
                                 "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\xc3\xa9\xe2\x80\x94zz"};
  const unsigned char specials[] = {'"', '\\', '\n', '\t', 0x00, 0x01, 0x1f};
  for (const auto& filler : fillers) {
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const auto c : specials) {
          // The cut may split a multi-byte character, and 0xff never occurs in valid UTF-8, so
          // quote is also held to copying such bytes unchanged.
          std::string in = filler.substr(0, size);
          in[at] = static_cast<char>(c);
          const std::string want = "\"" + in.substr(0, at) + escaped(c) + in.substr(at + 1) + "\"";
          // ASSERT stops at the first mismatch; the loops make 13,230 of these comparisons.
          ASSERT_EQ(quote(in), want) << "size " << size << " at " << at << " byte " << int(c);
        }
      }
      ASSERT_EQ(quote(filler.substr(0, size)), "\"" + filler.substr(0, size) + "\"");
    }
  }
}

TEST(JsonWrite, CompactAndSortedOrDeclaredKeys) {
  // Already compact, so writing the ordered parse back must give the very same text.
  const auto doc = R"({"b":1,"a":[true,null,-3,2.5,"x"],"é":{},"Z":[]})";
  auto ordered = parse(doc);
  ASSERT_TRUE(ordered) << ordered.error().message();
  EXPECT_EQ(write(*ordered), doc);
  auto sorted = parse_sorted(doc);
  ASSERT_TRUE(sorted);
  // Byte order: upper case before lower case, multi-byte UTF-8 last.
  EXPECT_EQ(write(*sorted), R"({"Z":[],"a":[true,null,-3,2.5,"x"],"b":1,"é":{}})");
  EXPECT_EQ(ndjson_line(*sorted), write(*sorted) + "\n");
}

TEST(JsonWrite, PrettyLayout) {
  auto v = parse(R"({"name":"x","list":[1,{"k":null}],"empty_list":[],"empty_map":{},"f":1e20})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Style::Pretty),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"f\": 1e20\n"
            "}");
  EXPECT_EQ(write(ordered_json::array(), Style::Pretty), "[]");
}

TEST(JsonWrite, StreamingWriterMatchesValueWriter) {
  std::string out;
  Writer w(out);
  w.begin_object().key("ok").boolean(true).key("n").unsigned_integer(18446744073709551615ull);
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // a signed literal.
  w.key("i").integer(-9223372036854775807 - 1).key("f").number_f32(0.9f).key("s").string("a\nb");
  w.key("l").begin_array().null().number(0.5).end_array().end_object();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"({"ok":true,"n":18446744073709551615,"i":-9223372036854775808,"f":0.9,"s":"a\nb","l":[null,0.5]})");
  // The same document through the value writer.
  auto v = parse(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), out);
}

// A document handed on in pieces is the document written whole, in both
// styles and whatever the size of a piece; a sink that fails is not called
// again, and its failure is the answer.
void write_sample(Writer& w) {
  w.begin_object().key("head").string("a\"b");
  w.key("list").begin_array();
  // The lengths cycle from 0 to 6, so piece boundaries fall at shifting places in the entries.
  for (int i = 0; i < 300; ++i) {
    w.begin_object().key("n").integer(i).key("s").string(std::string(static_cast<std::size_t>(i % 7), 'x'));
    w.key("empty").begin_array().end_array().end_object();
  }
  w.end_array().key("tail").null().end_object();
}

TEST(JsonWrite, APieceWriterGivesTheWholeDocument) {
  for (const Style style : {Style::Compact, Style::Pretty}) {
    std::string whole;
    {
      Writer w(whole, style);
      write_sample(w);
    }
    // The last size is larger than the document, so the sink is never called and all the text
    // stays in rest.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1} << 20}) {
      std::string joined;
      std::size_t pieces = 0;
      std::string rest;
      {
        Writer w(rest, style, piece, [&](std::string_view text) {
          EXPECT_GE(text.size(), piece);
          joined += text;
          ++pieces;
        });
        write_sample(w);
        EXPECT_TRUE(w.complete());
      }
      // What falls short of a full piece at the end is left in rest, so it has to be added before
      // comparing.
      joined += rest;
      EXPECT_EQ(joined, whole) << "piece " << piece;
      EXPECT_EQ(pieces > 0, whole.size() > piece) << "piece " << piece;
    }
    std::string streamed;
    // Here nothing is left for the caller to add: the last short piece reaches the sink too.
    const Status st = write_in_pieces(style, [&](std::string_view t) -> Status {
      streamed += t;
      return {};
    }, write_sample);
    ASSERT_TRUE(st);
    EXPECT_EQ(streamed, whole);
  }
  std::size_t calls = 0;
  const Status failed = write_in_pieces(Style::Compact, [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  }, write_sample);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(calls, 1u);
}

// Strings that hold what is blank or structural outside them, and escapes
// whose backslash or quote may fall at the end of a piece.
void write_tricky(Writer& w) {
  w.begin_object().key("a b").string("  two  blanks ");
  w.key("quote").string("say \"x\" : { [ , ] }");
  // In JSON this ends with two backslashes and the closing quote. Taking that quote for an escaped
  // one would leave the stripper inside the string.
  w.key("backslash").string("ends with \\");
  w.key("both").string("\\\" then blank ");
  w.key("controls").string("line\nbreak\ttab\r");
  w.key("nested").begin_array();
  w.begin_object().end_object().begin_array().end_array();
  w.begin_object().key("n").integer(-12).key("f").number(0.5).key("t").boolean(true).end_object();
  w.end_array().key("last").null().end_object();
}

TEST(JsonWrite, StrippingBlanksTurnsThePrettyFormIntoTheCompactOneWhereverPiecesAreCut) {
  std::string pretty, compact;
  {
    Writer w(pretty, Style::Pretty);
    write_tricky(w);
  }
  {
    Writer w(compact, Style::Compact);
    write_tricky(w);
  }
  // If both forms were equal, a stripper that did nothing would pass.
  ASSERT_NE(pretty, compact);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, pretty.size()}) {
    // A new stripper for each size, since it carries its place in the text from one feed to the
    // next.
    BlankStripper strip;
    std::string out;
    for (std::size_t at = 0; at < pretty.size(); at += piece)
      strip.feed(std::string_view(pretty).substr(at, piece), out);
    EXPECT_EQ(out, compact) << "piece " << piece;
  }
}

TEST(JsonWrite, ARawValueInPiecesIsWrittenAsGiven) {
  std::string inner;
  {
    Writer w(inner, Style::Compact);
    write_tricky(w);
  }
  std::string direct;
  {
    Writer w(direct, Style::Compact);
    w.begin_array().integer(1);
    write_tricky(w);
    w.string("after").end_array();
  }
  for (const std::size_t spill : {std::size_t{0}, std::size_t{4}}) {
    std::string rest, joined;
    {
      // Either arm initialises w in place, without a move.
      Writer w = spill == 0 ? Writer(rest, Style::Compact)
                            : Writer(rest, Style::Compact, spill, [&](std::string_view t) { joined += t; });
      w.begin_array().integer(1);
      std::size_t at = 0;
      // Adds three bytes a call, cutting through strings and escapes, and returns false only once
      // nothing was left to add.
      w.raw_value([&](std::string& out) {
        if (at >= inner.size()) return false;
        out += inner.substr(at, 3);
        at += 3;
        return true;
      });
      // The comma before this string shows that the writer counted the raw pieces as one finished
      // element.
      w.string("after").end_array();
      EXPECT_TRUE(w.complete());
    }
    EXPECT_EQ(joined + rest, direct) << "spill " << spill;
  }
}

TEST(JsonWrite, NonFiniteValuesBecomeNull) {
  ordered_json v = object({{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(write(v), R"({"nan":null,"inf":null})");
}

TEST(JsonWrite, RoundTripKeepsBytes) {
  const char* docs[] = {
      R"({"a":{"b":[1,2,{"c":"\u0000é😀"}]},"n":-0.0,"big":1.2345678901234568e17,"tiny":5e-324})",
      R"([18446744073709551615,-9223372036854775808,0.1,1e-7,"\"\\"])",
      R"("only a string")",
      R"({})",
  };
  for (const char* d : docs) {
    auto v = parse(d);
    ASSERT_TRUE(v) << d << ": " << v.error().message();
    EXPECT_EQ(write(*v), d);
    // The detour through the pretty form may change the layout only.
    auto again = parse(write(*v, Style::Pretty));
    ASSERT_TRUE(again);
    EXPECT_EQ(write(*again), d);
  }
}

}  // namespace
}  // namespace tamrow::json
