/*
 * Follows a citation from LaTeX source to a library entry. Occurrences are gathered from a text or
 * from a main file and its includes, .bib entries are indexed by key, and a cited entry becomes a
 * candidate that is compared with the library entries one by one. resolve_citation joins the last
 * steps, so its test uses a real index and a fake library. The include tests write real files,
 * because a file's existence and place decide whether it is read.
 */
#include "latex-bridge/citations.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using Strings = std::vector<std::string>;
using tamrow::testing::TempDir;

// One occurrence stands for one command, however many keys it lists, and a repeated key stays
// repeated. The sentence loses every citation command in it, not just its own, and doubled blanks
// collapse: X\cite{a}\cite{b} y. gives two occurrences that both carry "X y.".
TEST(CollectCiteOccurrences, GroupsKeysAndCleansSentence) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Strings> keys;
    Strings sentences;
  } cases[] = {
      {"two_keys_one_command", "We know \\citep[see]{a,b} this.", {{"a", "b"}}, {"We know this."}},
      {"two_commands", "X\\cite{a}\\cite{b} y.", {{"a"}, {"b"}}, {"X y.", "X y."}},
      {"every_command_removed", "See \\citep[a][b]{q} and \\footcite{r} \\cite{k}.", {{"q"}, {"r"}, {"k"}},
       {"See and .", "See and .", "See and ."}},
      {"nested_group_removed_whole", "A \\cite{x{y}z} b.", {{"x{y}z"}}, {"A b."}},
      {"comment_left_out", "We show \\cite{a} % old: see also \\cite{b}\nthat it holds.", {{"a"}},
       {"We show that it holds."}},
      {"key_repeated", "\\cite{a,a}", {{"a", "a"}}, {""}},
  };
  for (const auto& c : cases) {
    auto occ = collect_cite_occurrences(c.text, "f.tex");
    ASSERT_EQ(occ.size(), c.keys.size()) << c.name;
    for (std::size_t i = 0; i < occ.size(); ++i) {
      EXPECT_EQ(occ[i].keys, c.keys[i]) << c.name;
      EXPECT_EQ(occ[i].sentence, c.sentences[i]) << c.name;
      if (i > 0) {
        EXPECT_LT(occ[i - 1].byte_start, occ[i].byte_start) << c.name;
      }
    }
  }
}

// a.tex is named twice but read once, missing.tex is skipped without an error, and ../out is not
// followed although out.tex exists above paper/. That leaves m from main.tex and x from a.tex.
TEST(CollectMainCitations, MainThenIncludedFilesOnceWithOwnOffsets) {
  TempDir tmp;
  tmp.write("paper/main.tex",
            "\\section{Intro}\nMain \\cite{m}.\n\\input{a}\\input{a}\\input{missing}\\input{../out}\n");
  tmp.write("paper/a.tex", "A \\citet{x}.\n");
  tmp.write("out.tex", "\\cite{outside}");
  auto main_text = tmp.read("paper/main.tex");
  auto occ = collect_main_citations(tmp / "paper/main.tex", main_text);
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].keys, Strings{"m"});
  EXPECT_EQ(occ[0].section_path, Strings{"Intro"});
  EXPECT_EQ(occ[1].keys, Strings{"x"});
  EXPECT_EQ(occ[1].macro_name, "citet");
  EXPECT_EQ(occ[1].byte_start, 2u);  // offset into a.tex, not main.tex
  EXPECT_EQ(occ[1].sentence, "A .");
}

// Files come depth first in source order: intro.tex brings in plain.tex before main.tex goes on to
// deep.tex. intro.tex also includes itself, which ends because a file is read once.
TEST(CollectMainCitations, FollowsIncludesInsideBraceGroups) {
  TempDir tmp;
  tmp.write("paper/main.tex",
            "Main \\cite{m}.\n{\\input{sections/intro}}\n"
            "{\\small{\\include{sections/deep}}}\n"
            "% {\\input{commented}}\n"
            "{\\input{../out}}{\\input{/etc/passwd}}{\\input{missing}}\n");
  // A braced file's own plain and braced includes are followed too.
  tmp.write("paper/sections/intro.tex", "Intro \\cite{i}.\n\\input{sections/plain}{\\input{sections/intro}}\n");
  // intro.tex names this file as sections/plain, so include paths start at the main file's
  // directory, not at that of the including file.
  tmp.write("paper/sections/plain.tex", "Plain \\cite{p}.\n");
  tmp.write("paper/sections/deep.tex", "Deep \\cite{d}.\n");
  // This file and out.tex do exist, so their keys stay out because of the comment and the ../
  // path, not for want of a file.
  tmp.write("paper/commented.tex", "\\cite{c}");
  tmp.write("out.tex", "\\cite{outside}");
  auto files = collect_main_citation_files(tmp / "paper/main.tex", tmp.read("paper/main.tex"));
  std::vector<std::pair<std::string, Strings>> got;
  for (const auto& f : files) {
    for (const auto& occ : f.occurrences) {
      got.emplace_back(f.path.lexically_relative(tmp.path()).generic_string(), occ.keys.strings());
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Strings>>{{"paper/main.tex", {"m"}},
                                                                {"paper/sections/intro.tex", {"i"}},
                                                                {"paper/sections/plain.tex", {"p"}},
                                                                {"paper/sections/deep.tex", {"d"}}}));
}

BibEntry bib(std::string key, std::map<std::string, std::string> fields) {
  return {"article", std::move(key), std::move(fields)};
}

TEST(IndexBibEntries, LaterDuplicateWinsAndKeysAreExact) {
  // Three entries make two index keys: the second k replaces the first, and K differs from k by
  // case alone.
  auto idx = index_bib_entries({bib("k", {{"title", "old"}}), bib("K", {}), bib("k", {{"title", "new"}})});
  EXPECT_EQ(idx.size(), 2u);
  ASSERT_TRUE(idx.find("k").has_value());
  EXPECT_EQ(idx.find("k")->fields.at("title"), "new");
  EXPECT_EQ(idx.find("K")->fields.size(), 0u);
  EXPECT_FALSE(idx.find("missing").has_value());
}

// Starts from a default entry and lets the lambda set just the fields a case expects. The
// parameter is a plain function pointer, so the lambdas can capture nothing.
CandidateEntry candidate(void (*fill)(CandidateEntry&)) {
  CandidateEntry c;
  fill(c);
  return c;
}

// Author names are trimmed and empty ones dropped, so a trailing "and" adds no author. A year
// comes from leading digits: 2019a gives 2019, while a number too large gives no year at all.
// eprint counts as an arXiv id only when archiveprefix or eprinttype says so.
TEST(LibraryEntryFromBib, IdentityFields) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    CandidateEntry want;
  } cases[] = {
      {"empty", {}, {}},
      {"authors_split_on_lowercase_and",
       {{"author", " Doe, J. and  Roe, R.  and "}},
       candidate([](CandidateEntry& c) { c.authors = {"Doe, J.", "Roe, R."}; })},
      {"uppercase_and_is_not_a_separator", {{"author", "A AND B"}},
       candidate([](CandidateEntry& c) { c.authors = {"A AND B"}; })},
      {"year_leading_digits", {{"year", "2019a"}}, candidate([](CandidateEntry& c) { c.year = 2019; })},
      {"year_not_leading", {{"year", "circa 2019"}}, {}},
      {"year_overflow", {{"year", "99999999999"}}, {}},
      {"archiveprefix_any_case_takes_eprint", {{"archiveprefix", "ArXiv"}, {"eprint", "1234.5678"}},
       candidate([](CandidateEntry& c) { c.arxiv_id = "1234.5678"; })},
      {"archiveprefix_prefers_arxiv_field",
       {{"archiveprefix", "arXiv"}, {"eprint", "e"}, {"arxiv", "a"}},
       candidate([](CandidateEntry& c) { c.arxiv_id = "a"; })},
      {"eprinttype", {{"eprinttype", "arxiv"}, {"eprint", "e"}},
       candidate([](CandidateEntry& c) { c.arxiv_id = "e"; })},
      {"eprint_alone_is_nothing", {{"eprint", "e"}}, {}},
      {"plain_fields",
       {{"title", "T"}, {"doi", "10.1/x"}, {"isbn", "978"}, {"url", "u"}, {"journal", "J"}, {"note", "n"}},
       candidate([](CandidateEntry& c) {
         c.title = "T";
         c.journal = "J";
         c.isbn = "978";
         c.doi = "10.1/x";
         c.url = "u";
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(library_entry_from_bib(bib("k", c.fields)), c.want) << c.name;
}

// A library whose identity answers are given per key; it records which keys
// it was asked about so the early stop on `same` shows.
class FakeLibrary : public LibraryIdentity {
 public:
  // An ordered map, so the keys are listed sorted and the tests can predict the order of
  // comparisons.
  std::map<std::string, IdentityMatch> answers;
  std::optional<Error> list_error;
  // Comparing this key fails, whatever answers holds for it. While empty, it equals no key.
  std::optional<std::string> broken_key;
  Strings asked;

  Res<Strings> list_entry_keys() override {
    if (list_error) return tl::unexpected(*list_error);
    Strings keys;
    for (const auto& [k, v] : answers) keys.push_back(k);
    return keys;
  }
  // The key is recorded before the failure check, so asked also shows a comparison that failed.
  // at() throws for a key without an answer.
  Res<IdentityMatch> compare_with(const std::string& key, const CandidateEntry&) override {
    asked.push_back(key);
    if (broken_key == key) return fail("TOML parse error at line 1, column 1");
    return answers.at(key);
  }
};

// A likely match is only held in reserve, since a later same beats it; that is why first_likely
// still asks about b and c. With a and b likely and c same, the answer is c and d is never asked
// about.
TEST(MatchLibraryEntry, SameBeatsLikelyAndFirstLikelyWins) {
  using M = IdentityMatch;
  struct Case {
    const char* name;
    std::map<std::string, M> answers;
    std::optional<std::string> want;
    Strings asked;
  } cases[] = {
      {"empty_library", {}, std::nullopt, {}},
      {"all_different", {{"a", M::different}, {"b", M::different}}, std::nullopt, {"a", "b"}},
      {"first_likely", {{"a", M::likely}, {"b", M::likely}, {"c", M::different}}, "a", {"a", "b", "c"}},
      {"later_same_wins_and_stops",
       {{"a", M::likely}, {"b", M::likely}, {"c", M::same}, {"d", M::same}}, "c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    lib.answers = c.answers;
    auto got = match_library_entry(lib, CandidateEntry{});
    // The outer result fails on a library error; the optional inside it is empty when nothing
    // matches.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(lib.asked, c.asked) << c.name;
  }
}

// Finding no source is an ordinary result whose detail names the cause, whereas a failing library
// comes back as an error.
TEST(ResolveCitation, EachUnresolvableReasonAndLibraryFailure) {
  CiteOccurrences held;
  held.add(Strings{"k", "gone"}, "Cleaned.", Strings{"Intro"}, "cite", 5, 17);
  const CiteOccurrence occ = held[0];
  auto index = index_bib_entries({bib("k", {{"title", "T"}})});

  FakeLibrary none;
  none.answers = {{"lib1", IdentityMatch::different}};
  auto not_in_bib = resolve_citation(occ, "gone", index, none);
  ASSERT_TRUE(not_in_bib);
  EXPECT_EQ(not_in_bib->verdict, SupportVerdict::unresolvable);
  EXPECT_EQ(not_in_bib->reason, UnresolvableReason::source_unresolved);
  EXPECT_EQ(not_in_bib->detail, "this \\cite key is not in the .bib file");
  EXPECT_EQ(not_in_bib->sentence, "Cleaned.");
  EXPECT_EQ(not_in_bib->byte_end, 17u);
  // A key missing from the index is settled there, without consulting the library.
  EXPECT_TRUE(none.asked.empty());

  auto wrong_case = resolve_citation(occ, "K", index, none);
  ASSERT_TRUE(wrong_case);
  EXPECT_EQ(wrong_case->detail, "this \\cite key is not in the .bib file");

  // The .bib entry exists here, but lib1 compares as different, so the detail speaks of the
  // library instead.
  auto no_match = resolve_citation(occ, "k", index, none);
  ASSERT_TRUE(no_match);
  EXPECT_EQ(no_match->detail, "no entry in your local library matches this reference");
  EXPECT_FALSE(no_match->resolved_entry_key);

  FakeLibrary one;
  one.answers = {{"lib1", IdentityMatch::same}};
  auto ok = resolve_citation(occ, "k", index, one);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->resolved_entry_key, "lib1");
  EXPECT_FALSE(ok->reason);
  EXPECT_FALSE(ok->detail);

  // Entry b would match, but a is compared first and fails. The error must surface with its
  // message rather than a being skipped in favour of b.
  FakeLibrary broken;
  broken.answers = {{"a", IdentityMatch::different}, {"b", IdentityMatch::same}};
  broken.broken_key = "a";
  auto err = resolve_citation(occ, "k", index, broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "TOML parse error at line 1, column 1");
  broken.list_error = Error("read_dir entries: No such file or directory");
  EXPECT_FALSE(resolve_citation(occ, "k", index, broken));
}

TEST(SupportVerdictText, WordsAndJson) {
  std::string out;
  for (auto v : {SupportVerdict::backed, SupportVerdict::contested, SupportVerdict::unsupported,
                 SupportVerdict::unresolvable}) {
    // Appends a quoted JSON string without clearing out, so the four verdicts gather in one line.
    write_support_verdict(v, out);
    out += ' ';
  }
  EXPECT_EQ(out, "\"backed\" \"contested\" \"unsupported\" \"unresolvable\" ");
  EXPECT_EQ(unresolvable_reason_text(UnresolvableReason::source_text_unavailable), "source_text_unavailable");
}

}  // namespace
}  // namespace tamrow::latex_bridge
