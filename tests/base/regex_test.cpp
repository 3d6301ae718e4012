/*
 * Exercises a regular expression class built on PCRE2, from compiling through searching, replacing
 * and splitting to match limits and use by several threads. Small helpers compile a pattern and
 * reduce a search to texts or spans, which the tables of cases are compared with. Offsets and
 * spans count bytes, not characters. A search gives either an answer or an error, so the tests
 * check that it ran before they look at whether it matched.
 */
#include "base/regex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tamrow::regex {
namespace {

// A pattern that fails to compile is recorded as a failure, and "(?!)", which can never match, is
// returned in its place so that the caller still has a usable object.
Regex must_compile(std::string_view pattern, Flag flags = Flag::none, Limits limits = {}) {
  auto r = Regex::compile(pattern, flags, limits);
  if (!r) {
    ADD_FAILURE() << "compile " << pattern << ": " << r.error().to_error().message();
    return *Regex::compile("(?!)");
  }
  return *r;
}

// The texts of all matches, copied into strings that own them.
std::vector<std::string> all(const Regex& re, std::string_view s) {
  auto r = re.find_all(s);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  if (r)
    for (const auto& m : *r) out.emplace_back(m.str());
  return out;
}

// Like all, but with positions, which empty matches need: their texts are all "" and could not be
// told apart.
std::vector<Span> spans(const Regex& re, std::string_view s) {
  auto r = re.find_all(s);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<Span> out;
  if (r)
    for (const auto& m : *r) out.push_back(m.span());
  return out;
}

TEST(RegexCompile, ErrorsCarryMessageAndOffset) {
  // "ab(c" is reported at 4, its full length, since the missing parenthesis is only noticed at the
  // end. The bad byte in "ab\xFF" is reported at 2, where it stands.
  struct Case {
    std::string_view pattern;
    std::string_view message;
    std::size_t offset;
  } cases[] = {
      {"ab(c", "missing closing parenthesis", 4},
      {"a{2,1}", "numbers out of order in {} quantifier", 5},
      {"x[b-a]", "range out of order in character class", 4},
      {"(?<n>a)(?<n>b)", "two named subpatterns have the same name (PCRE2_DUPNAMES not set)", 12},
      {"ab\xFF", "UTF-8 error: illegal byte (0xfe or 0xff)", 2},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().message, c.message) << c.pattern;
    EXPECT_EQ(r.error().offset, c.offset) << c.pattern;
  }
  auto r = Regex::compile("ab(c");
  EXPECT_EQ(r.error().to_error().message(), "missing closing parenthesis at offset 4");
}

TEST(RegexFlags, ChangeWhatMatches) {
  struct Case {
    std::string_view pattern;
    Flag flags;
    std::string_view subject;
    bool expected;
  } cases[] = {
      {"straße", Flag::none, "STRASSE", false},
      {"ÉTÉ", Flag::caseless, "été", true},
      {"^b$", Flag::none, "a\nb\nc", false},
      {"^b$", Flag::multiline, "a\nb\nc", true},
      {"a.b", Flag::none, "a\nb", false},
      {"a.b", Flag::dotall, "a\nb", true},
      {"a b # comment", Flag::none, "ab", false},
      {"a b # comment", Flag::extended, "ab", true},
      // Without DOLLAR_ENDONLY "$" also matches before a final newline.
      {"end$", Flag::none, "the end\n", true},
      {"end$", Flag::dollar_endonly, "the end\n", false},
      {"end$", Flag::dollar_endonly, "the end", true},
      {"^B$", Flag::caseless | Flag::multiline, "a\nb", true},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern, c.flags);
    auto m = re.is_match(c.subject);
    // m says whether the search ran, *m whether it matched; both are needed, as a failed search is
    // not a "no".
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexUnicode, ClassesAndBoundariesFollowUnicode) {
  EXPECT_EQ(all(must_compile(R"(\w+)"), "é naïve Ωmega x_1"),
            (std::vector<std::string>{"é", "naïve", "Ωmega", "x_1"}));
  // \b must not fall inside "naïve" at the non-ASCII letter.
  EXPECT_EQ(all(must_compile(R"(\b\w+\b)"), "(naïve)"), (std::vector<std::string>{"naïve"}));
  EXPECT_EQ(all(must_compile(R"(\d)"), "1٣"), (std::vector<std::string>{"1", "٣"}));
  EXPECT_EQ(all(must_compile(R"(\s)"), "a\u00a0b"), (std::vector<std::string>{"\u00a0"}));
  // "." is a whole character, not a byte.
  EXPECT_EQ(all(must_compile("^.$"), "€"), (std::vector<std::string>{"€"}));
}

TEST(RegexUnicode, IllFormedSubjectDoesNotMatchAcrossBadBytes) {
  auto re = must_compile(R"(\w+)");
  // The literal is split after \xFF because the hex escape would otherwise swallow the following
  // "cd" as more digits. The lone \xC3 at the end is the start of a character that never finishes.
  EXPECT_EQ(all(re, "ab\xFF" "cd\xC3"), (std::vector<std::string>{"ab", "cd"}));
  auto m = re.is_match("\xFF\xFE");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

TEST(RegexFind, GroupsAsByteRangesAndByName) {
  auto re = must_compile(R"((?<year>\d{4})-(?<month>\d\d)(?:-(?<day>\d\d))?)");
  EXPECT_EQ(re.capture_count(), 3u);
  // The names are listed in alphabetical order, not by group number.
  EXPECT_EQ(re.group_names(),
            (NameTable{{"day", 3}, {"month", 2}, {"year", 1}}));
  const std::string s = "né 1999-04 à";
  auto r = re.find(s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  const Match& m = **r;
  // "é" takes two bytes, so "né " fills bytes 0 to 3 and the match starts at 4; its 7 bytes end it
  // at 11.
  EXPECT_EQ(m.span(), (Span{4, 11}));
  EXPECT_EQ(m.str(), "1999-04");
  EXPECT_EQ(m.group(1), (Span{4, 8}));
  EXPECT_EQ(m.text("month"), "04");
  EXPECT_EQ(m.group("day"), std::nullopt);  // did not take part
  EXPECT_EQ(m.text(3), std::nullopt);
  // An unknown name and a number out of range give the same empty answer as a group that did not
  // take part, not an error.
  EXPECT_EQ(m.text("nosuch"), std::nullopt);
  EXPECT_EQ(m.group(17), std::nullopt);

  auto none = re.find("no date");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(RegexFindAll, EmptyMatchesAdvanceByCharacter) {
  // For "x*" on "axxé" there is an empty match at 0, then "xx" from 1 to 3. The empty match at 3
  // is dropped, and the next one is at 5, past the two bytes of "é".
  struct Case {
    std::string_view pattern, subject;
    std::vector<Span> expected;
  } cases[] = {
      // Every boundary between characters, never inside "é" (2 bytes) or
      // "€" (3 bytes).
      {"", "aé€", {{0, 0}, {1, 1}, {3, 3}, {6, 6}}},
      // No empty match right where a non-empty one ended.
      {"x*", "axxé", {{0, 0}, {1, 3}, {5, 5}}},
      {"é*", "éaé", {{0, 2}, {3, 5}}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"a|", "ba", {{0, 0}, {1, 2}}},
      {"", "", {{0, 0}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spans(must_compile(c.pattern), c.subject), c.expected) << c.pattern << " on " << c.subject;
}

// Matches handed over one at a time are those find_all lists, in order,
// even when each is used to run a pattern that needs more room for its
// groups than the one being searched (the thread's match data is then
// replaced under the search).
TEST(RegexEachMatch, SameMatchesAsFindAllWhateverTheCallbackRuns) {
  std::string many_groups;
  for (int g = 0; g < 40; ++g) many_groups += "(.)?";
  const Regex other = must_compile(many_groups);
  const struct Case {
    std::string_view pattern, subject;
  } cases[] = {
      {"", "aé€"}, {"x*", "axxé"}, {R"(\b)", "ab cd"}, {"(honest)\\s*", "honest honest  honest"}, {"z", "abc"},
  };
  for (const bool nested : {false, true}) {
    for (const auto& c : cases) {
      const Regex re = must_compile(c.pattern);
      std::vector<Span> seen;
      auto n = re.each_match(c.subject, [&](Match m) {
        // The other search runs before m is read, so m must not depend on match data that this
        // search overwrites.
        if (nested) EXPECT_TRUE(other.find(c.subject));
        seen.push_back(m.span());
      });
      ASSERT_TRUE(n) << c.pattern;
      // The returned number is the count of calls made to the callback.
      EXPECT_EQ(*n, seen.size()) << c.pattern;
      EXPECT_EQ(seen, spans(re, c.subject)) << c.pattern << " on " << c.subject << (nested ? ", nested" : "");
    }
  }
}

TEST(RegexReplace, ExpandsGroupReferences) {
  // "$$" stands for one dollar sign, while a lone "$" or an unfinished "${x" stays as written. A
  // group that did not take part or does not exist expands to nothing, so "[$1$2]" on "ab" gives
  // "[a][b]".
  struct Case {
    std::string_view pattern, subject, replacement, expected;
  } cases[] = {
      {R"((\w+)@(\w+))", "ann@ex, bo@why", "$2 at ${1}", "ex at ann, why at bo"},
      {R"((?<first>\w+) (?<last>\w+))", "Ada Lovelace", "${last}, $first", "Lovelace, Ada"},
      {R"((\d+))", "cost 5", "$$$1", "cost $5"},
      {R"((\d+))", "5", "${1}0", "50"},
      // "$1a" names a group "1a", which does not exist.
      {R"((\d+))", "5", "$1a", ""},
      {R"((a)|(b))", "ab", "[$1$2]", "[a][b]"},
      {R"(\d)", "a1", "$0$0 $ ${ $} ${x", "a11 $ ${ $} ${x"},
      {R"(\d)", "a1", "$9", "a"},
      {"", "añ", "-", "-a-ñ-"},
      {"x*", "axxb", "-", "-a-b-"},
      {"q", "none", "$1", "none"},
  };
  for (const auto& c : cases) {
    auto r = must_compile(c.pattern).replace_all(c.subject, c.replacement);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.pattern << " / " << c.replacement;
  }
}

TEST(RegexSplit, PiecesBetweenMatches) {
  using V = std::vector<std::string_view>;
  // There is one piece more than there are matches, empty ones included: the four commas of
  // ",a,,b," give five pieces. The empty pattern matches "aé" at 0, 1 and 3 and so gives four.
  struct Case {
    std::string_view pattern, subject;
    V expected;
  } cases[] = {
      {R"(\s*,\s*)", "a , b,c", {"a", "b", "c"}},
      {",", ",a,,b,", {"", "a", "", "b", ""}},
      {",", "", {""}},
      {",", "abc", {"abc"}},
      {"", "aé", {"", "a", "é", ""}},
  };
  for (const auto& c : cases) {
    auto r = must_compile(c.pattern).split(c.subject);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexLimits, CatastrophicPatternReportsLimitNotNoMatch) {
  // The pattern can divide 40 letters among its nested repeats in exponentially many ways, and the
  // final "b" makes each of them fail, so the limit of 10000 is reached long before an answer.
  const std::string subject = std::string(40, 'a') + "b";
  auto limited = must_compile("(a+)+$", Flag::none, Limits{.match = 10000});
  auto r = limited.is_match(subject);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().limit_exceeded);
  EXPECT_EQ(r.error().message, "match limit exceeded");
  auto found = limited.find_all(subject);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().limit_exceeded);
  // Replacing and splitting must fail as well, rather than return a result built from the matches
  // found so far.
  ASSERT_FALSE(limited.replace_all(subject, "x"));
  ASSERT_FALSE(limited.split(subject));

  // The same limit is no obstacle for a subject that matches quickly or
  // fails quickly.
  auto ok = limited.is_match("aaaa");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  auto no = limited.is_match("b");
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
}

// Repeated groups over a long subject outgrow the JIT's small stack; that is
// not a reason to report a failure for text that matches.
TEST(RegexLimits, DeepRepetitionOnLongSubjectStillMatches) {
  std::string subject;
  // "wörd " is five characters, so the group repeats 20000 times.
  for (int i = 0; i < 4000; ++i) subject += "wörd ";
  auto m = must_compile(R"(^(\w|\s)*$)").find(subject);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->span(), (Span{0, subject.size()}));
  // A repeated group keeps its last round, here the space that ends the subject.
  EXPECT_EQ((*m)->text(1), " ");
}

// Machine code for a pattern is made at its first search; the first search
// and every later one must agree, and limits stay limits.
TEST(RegexEngines, FirstAndLaterSearchesAgree) {
  struct Case {
    const char* pattern;
    Flag flags;
    const char* subject;
  };
  const Case cases[] = {
      {R"((?<k>\w+)=(?<v>\d+)?)", Flag::none, "ab=12 é=  c=3"},
      {R"(\bstraße\b)", Flag::caseless, "STRASSE Straße straßeX"},
      {R"(^\s*\\(begin|end)\{(\w+)\}$)", Flag::multiline, "\\begin{proof}\n x\n  \\end{proof}\n"},
      {R"(a*)", Flag::none, "baaéa"},
      {"x.y", Flag::none, "x\xffy x\xc3\xa9y"},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern, c.flags);
    const auto first = spans(re, c.subject);
    // Without this, two searches that both found nothing would pass as agreeing.
    ASSERT_FALSE(first.empty()) << c.pattern;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(spans(re, c.subject), first) << c.pattern;
    // A copy shares the machine code and gives the same answers.
    const Regex copy = re;
    EXPECT_EQ(spans(copy, c.subject), first) << c.pattern;
  }

  auto limited = must_compile("(a+)+$", Flag::none, Limits{.match = 10000});
  const std::string bad = std::string(40, 'a') + "b";
  // The second round searches again with the same object, since the limit must hold after the
  // first search too.
  for (int i = 0; i < 2; ++i) {
    auto r = limited.is_match(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().limit_exceeded);
  }
}

// A compiled Regex is shared by threads that match at the same time; each
// thread must see exactly its own results.
TEST(RegexThreads, SharedRegexFromManyThreads) {
  auto re = must_compile(R"((?<k>\w+)=(?<v>\d+))");
  constexpr int kThreads = 6;
  std::vector<std::string> subjects, expected;
  for (int t = 0; t < kThreads; ++t) {
    std::string s, e;
    for (int i = 0; i < 50; ++i) {
      // For t = 2 and i = 3 the subject holds "k2é3=2003 ; ", which the replacement turns into
      // "2003:k2é3| ; ". The thread number is in each piece, so a result mixed up with another
      // thread's would not compare equal.
      s += fmt::format("k{}é{}={} ; ", t, i, t * 1000 + i);
      e += fmt::format("{}:k{}é{}| ; ", t * 1000 + i, t, i);
    }
    subjects.push_back(s);
    expected.push_back(e);
  }
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied, since the loop changes it while the threads run; the subjects and results are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        auto r = re.replace_all(subjects[t], "${v}:$k|");
        // Each thread writes only its own element, so no lock is needed, and the main thread
        // checks the counts after joining them all.
        good[t] += r && *r == expected[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 100) << "thread " << t;
}

}  // namespace
}  // namespace tamrow::regex
