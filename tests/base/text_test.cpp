#include "base/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tamrow::text {
namespace {

std::string u8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

// Prints a string as code points so a failing comparison of invisible or
// combining characters is readable.
std::string code_points(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_next(s, pos);
    out += fmt::format("{}U+{:04X}", out.empty() ? "" : " ", static_cast<std::uint32_t>(d.cp));
    pos += d.length;
  }
  return out;
}

TEST(Normalize, Forms) {
  const std::string e_acute = "\u00e9", e_combining = "e\u0301";
  struct Case {
    std::string in, nfc, nfd, nfkc, nfkd;
  } cases[] = {
      {e_acute, e_acute, e_combining, e_acute, e_combining},
      {e_combining, e_acute, e_combining, e_acute, e_combining},
      // The ligature and the superscript only fold under the compatibility
      // forms.
      {"\ufb01x\u00b2", "\ufb01x\u00b2", "\ufb01x\u00b2", "fix2", "fix2"},
      // Hangul syllables decompose into jamo and recompose.
      {"\ud55c", "\ud55c", "\u1112\u1161\u11ab", "\ud55c", "\u1112\u1161\u11ab"},
      // Combining marks are put in canonical order.
      {"a\u0301\u0323", "\u1ea1\u0301", "a\u0323\u0301", "\u1ea1\u0301", "a\u0323\u0301"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_points(nfc(c.in)), code_points(c.nfc)) << code_points(c.in);
    EXPECT_EQ(code_points(nfd(c.in)), code_points(c.nfd)) << code_points(c.in);
    EXPECT_EQ(code_points(nfkc(c.in)), code_points(c.nfkc)) << code_points(c.in);
    EXPECT_EQ(code_points(nfkd(c.in)), code_points(c.nfkd)) << code_points(c.in);
  }
}

TEST(Case, FullMappings) {
  struct Case {
    std::string in, lower, upper, folded;
  } cases[] = {
      {"Straße", "straße", "STRASSE", "strasse"},
      {"\u1e9e", "ß", "\u1e9e", "ss"},  // capital sharp s
      // Dotted capital I lower-cases to i + combining dot above: two code points.
      {"\u0130", "i\u0307", "\u0130", "i\u0307"},
      // Capital sigma is final at the end of a word only.
      {"ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ", "οδοσ σασ"},
      {"\ufb01", "\ufb01", "FI", "fi"},
      {"ǅ", "ǆ", "Ǆ", "ǆ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_points(to_lower(c.in)), code_points(c.lower)) << c.in;
    EXPECT_EQ(code_points(to_upper(c.in)), code_points(c.upper)) << c.in;
    EXPECT_EQ(code_points(case_fold(c.in)), code_points(c.folded)) << c.in;
  }
  EXPECT_EQ(case_fold("Straße"), case_fold("STRASSE"));
}

// What a search matches when case and accents do not count: every spelling
// a reader would take for one word gives one form.
TEST(Case, SearchFoldIgnoresCaseAccentsAndBlankRuns) {
  struct Case {
    const char* in;
    const char* folded;
  } cases[] = {
      {"T\u00fcrkmen", "turkmen"},
      {"TURKMEN", "turkmen"},
      {"Tu\u0308rkmen", "turkmen"},  // decomposed
      {"Trag\u00f6die", "tragodie"},
      {"Stra\u00dfe", "strasse"},
      {"Aks\u0131n \u015eahin", "aksin sahin"},  // dotless i, s cedilla
      {"\u00d8rsted \u0141ukasz", "orsted lukasz"},
      {"  In\u00a0Honore \t Salvatoris ", "in honore salvatoris"},
      // Words fold alike wherever they stand, the same word again included;
      // a capital digraph spelt out before a small letter or a blank.
      {"\u00c6SIR \u00c6sir \u00c6", "aesir aesir ae"},
      {"Schr\u00f6dinger SCHR\u00d6DINGER schr\u00f6dinger", "schrodinger schrodinger schrodinger"},
      {"\u01c4EMAL \u01c5emal", "dzemal dzemal"},
      // A stray mark is a word that folds to nothing.
      {"a \u0301 b\u00e9", "a be"},
      // Other scripts keep their letters, their case and accents folded.
      {"\u0386\u03a1\u0397\u03a3", "\u03b1\u03c1\u03b7\u03c3"},
      {"\u041f\u0451\u0442\u0440", "\u043f\u0435\u0442\u0440"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(code_points(search_fold(c.in)), code_points(c.folded)) << c.in;
}

TEST(Text, IllFormedInputIsReplacedNotDropped) {
  EXPECT_EQ(to_upper("a\xFF" "b"), "A\uFFFDB");
  EXPECT_EQ(nfc("\xC0\xAF"), "\uFFFD\uFFFD");
}

TEST(Properties, CodePointPredicates) {
  struct Case {
    char32_t cp;
    bool white, alpha, numeric;
  } cases[] = {
      {U' ', true, false, false},
      {U'\t', true, false, false},
      {U'\n', true, false, false},
      {0x0085, true, false, false},  // NEXT LINE
      {0x00A0, true, false, false},  // NO-BREAK SPACE
      {0x2003, true, false, false},  // EM SPACE
      {0x2028, true, false, false},  // LINE SEPARATOR
      {0x3000, true, false, false},  // IDEOGRAPHIC SPACE
      {0x200B, false, false, false},  // ZERO WIDTH SPACE is not White_Space
      {0xFEFF, false, false, false},  // BYTE ORDER MARK neither
      {U'a', false, true, false},
      {0x00E9, false, true, false},
      {0x0345, false, true, false},  // a combining mark that is Alphabetic
      {0x4E00, false, true, false},
      {0x2164, false, true, true},   // ROMAN NUMERAL FIVE: letter number, also Alphabetic
      {U'7', false, false, true},
      {0x0663, false, false, true},  // ARABIC-INDIC DIGIT THREE
      {0x00BD, false, false, true},  // VULGAR FRACTION ONE HALF
      {U'_', false, false, false},
      {U'-', false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.cp)));
    EXPECT_EQ(is_white_space(c.cp), c.white);
    EXPECT_EQ(is_alphabetic(c.cp), c.alpha);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.cp), c.alpha || c.numeric);
  }
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u00a0\u2003x\u3000\n", "x", "x\u3000\n", "\u00a0\u2003x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {" \t\n ", "", "", ""},
      {"", "", "", ""},
      // An ill-formed byte at either end is content, not space.
      {" \xA0 x \xC2 ", "\xA0 x \xC2", "\xA0 x \xC2 ", " \xA0 x \xC2"},
      // ASCII space and Unicode space in turn; the information separators
      // below 0x20 are not White_Space.
      {" \u00a0\t\u2003x \u3000\r", "x", "x \u3000\r", " \u00a0\t\u2003x"},
      {"\x1c x\x1f", "\x1c x\x1f", "\x1c x\x1f", "\x1c x\x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(code_points(c.in));
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
}

TEST(Split, WordsBetweenUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> words;
  } cases[] = {
      {"  a  bc\td ", {"a", "bc", "d"}},
      {"x\u00a0y\u2003z", {"x", "y", "z"}},
      {"\u200bx y", {"\u200bx", "y"}},
      {" \t\n", {}},
      {"", {}},
      // An ill-formed byte belongs to the word it sits in.
      {"a\xC2 \xA0" "b", {"a\xC2", "\xA0" "b"}},
      {"a\x1c" "b\u0085c\vd", {"a\x1c" "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(code_points(c.in));
    EXPECT_EQ(split_white_space(c.in), c.words);
  }
}

TEST(Case, AsciiOnlyLowerAndCompare) {
  EXPECT_EQ(ascii_lower("DOI:10.1000/ABC-xyz"), "doi:10.1000/abc-xyz");
  // Non-ASCII letters and the bytes next to 'A'..'Z' are left as they are.
  EXPECT_EQ(ascii_lower("\u00c9COLE@[Z]"), "\u00c9cole@[z]");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ArXiv", "arxiv", true},  {"", "", true},         {"inf", "INFINITY", false},
      {"@", "`", false},         {"[", "{", false},      {"\u00c9", "\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
    std::size_t error_offset;
  } cases[] = {
      {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600", 11},
      {"", "", 0},
      {"\xF0\x90\x80", "\uFFFD", 0},                 // truncated 4-byte sequence
      {"\xC0\xAF", "\uFFFD\uFFFD", 0},               // overlong: C0 can never start one
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 0},     // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 0},  // past U+10FFFF
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", 0},     // overlong 3-byte
      {"ab\xE2\x82x", "ab\uFFFDx", 2},               // truncated, then ASCII
      {"\x80\xBF", "\uFFFD\uFFFD", 0},               // lone continuation bytes
      {"a\xFE\xFF" "b", "a\uFFFD\uFFFDb", 1},
      {"\xE2\x82\xAC\xE2\x82", "\u20AC\uFFFD", 3},   // good, then truncated at the end
      {"\xF1\x80\x80\xE1\x80\xC2\x80", "\uFFFD\uFFFD\u0080", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(code_points(c.out));
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    Utf8Check check = check_utf8(c.in);
    EXPECT_EQ(check.valid, c.in == c.out);
    EXPECT_EQ(check.error_offset, c.in == c.out ? c.in.size() : c.error_offset);
    EXPECT_EQ(is_valid_utf8(c.in), check.valid);
    EXPECT_EQ(count_chars(c.in), count_chars(c.out));
  }
}

TEST(Utf8, DecodeAndEncodeEveryLength) {
  const std::string s = "a\u00e9\u20ac\U0001F600";
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}};
  std::size_t pos = 0;
  for (const auto& [cp, len] : expected) {
    Decoded d = decode_next(s, pos);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.length, len);
    EXPECT_EQ(u8(cp), s.substr(pos, len));
    pos += d.length;
  }
  EXPECT_EQ(pos, s.size());
  EXPECT_EQ(count_chars(s), 4u);
  // Values that have no UTF-8 form are written as the replacement character.
  EXPECT_EQ(u8(0xD800), "\uFFFD");
  EXPECT_EQ(u8(0x110000), "\uFFFD");
}

TEST(Utf8, TruncateKeepsWholeCharacters) {
  const std::string s = "ab\u00e9\u20ac\U0001F600";  // bytes: 1 1 2 3 4
  struct Case {
    std::size_t max;
    std::string_view out;
  } cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\u00e9"}, {5, "ab\u00e9"}, {6, "ab\u00e9"},
      {7, "ab\u00e9\u20ac"}, {10, "ab\u00e9\u20ac"}, {11, s}, {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_bytes(s, c.max), c.out) << c.max;

  // Stray continuation bytes are characters of their own and may be cut
  // between.
  EXPECT_EQ(truncate_bytes("\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80");
  // A truncated sequence is one unit; a cut inside it keeps what precedes it.
  EXPECT_EQ(truncate_bytes("a\xF0\x90\x80" "b", 3), "a");
  EXPECT_EQ(truncate_bytes("a\xF0\x90\x80" "b", 4), "a\xF0\x90\x80");
}

std::vector<std::string> pieces(std::string_view s, const std::vector<Range>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) out.emplace_back(r.of(s));
  return out;
}

TEST(Utf8, EscapeControlsForTheTerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain caf\u00e9 \u2713", "plain caf\u00e9 \u2713"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f c1\u009b", "del\\u{7f} c1\\u{9b}"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Segment, SentencesFollowRootRules) {
  using V = std::vector<std::string>;
  // Root rules know no abbreviations, so "Dr." ends a sentence when a
  // capital follows.
  EXPECT_EQ(pieces("Dr. Smith went home. He slept.", sentences("Dr. Smith went home. He slept.")),
            (V{"Dr. ", "Smith went home. ", "He slept."}));
  // A lower-case continuation does not start a new sentence.
  const std::string s = "See e.g. the proof. Is it right? Yes!  Then stop";
  EXPECT_EQ(pieces(s, sentences(s)), (V{"See e.g. the proof. ", "Is it right? ", "Yes!  ", "Then stop"}));
  // Offsets are bytes, also after multibyte text.
  const std::string m = "Ça va. Überall Ruhe.";
  auto r = sentences(m);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Range{0, 8}));
  EXPECT_EQ(r[1].of(m), "Überall Ruhe.");
  EXPECT_TRUE(sentences("").empty());
}

TEST(Segment, WordsAndWordSegments) {
  using V = std::vector<std::string>;
  const std::string s = "Naïve café, 3.14 apples—can't stop.";
  EXPECT_EQ(pieces(s, words(s)), (V{"Naïve", "café", "3.14", "apples", "can't", "stop"}));
  auto all = word_segments(s);
  EXPECT_EQ(pieces(s, all), (V{"Naïve", " ", "café", ",", " ", "3.14", " ", "apples", "—", "can't",
                               " ", "stop", "."}));
}

TEST(Segment, RangesCoverIllFormedInput) {
  const std::string s = "One \xFF two. Three\xC0.";
  for (const auto& ranges : {sentences(s), word_segments(s)}) {
    ASSERT_FALSE(ranges.empty());
    std::size_t at = 0;
    for (const auto& r : ranges) {
      EXPECT_EQ(r.begin, at);
      EXPECT_LT(r.begin, r.end);
      at = r.end;
    }
    EXPECT_EQ(at, s.size());
  }
}

// Each thread keeps its own break iterators; segmenting from several threads
// at once must give every thread the same answer.
TEST(Segment, ConcurrentUse) {
  const std::string s = "First one. Second one. Third one.";
  const auto expected = sentences(s);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) good[t] += sentences(s) == expected;
    });
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

}  // namespace
}  // namespace tamrow::text
