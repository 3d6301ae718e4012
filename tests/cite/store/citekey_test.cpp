// Citation keys: composition from surname, year and title words, the letter
// suffixes up to -z, refusals, and recognising a work the library holds.

#include "cite/store/citekey.hpp"

#include "cite/ingest/bibname.hpp"
#include "cite/library/entry_store.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;
using Kind = CitekeyOutcome::Kind;
using Opt = std::optional<std::string>;

TEST(CitekeySurnameToken, CommaLastWordOrCorporateName) {
  const std::pair<const char*, const char*> cases[] = {
      // A name braced whole is a body as BibTeX writes one, commas and all.
      {"{World Health Organization}", "{World Health Organization}"},
      {" {Smith, Jones and Co} ", "{Smith, Jones and Co}"},
      {"{Bell} Labs", "Labs"},  // braced only in part
      {"Smith, John", "Smith"},
      {"  John Smith ", "Smith"},
      {"ATLAS Collaboration", "ATLAS Collaboration"},
      {"(World Bank Group)", "(World Bank Group)"},
      {"World Health Organization", "World Health Organization"},
      {"Groupie Fan", "Fan"},  // corporate words are whole words
      {"van der Berg, Jan", "van der Berg"},
      {"Plato", "Plato"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(citekey_surname_token(in), out) << in;
}

TEST(CitekeySeed, FirstAuthorTitleAndYear) {
  Metadata m;
  m.title = "Deep Learning";
  EXPECT_EQ(citekey_seed(m).surname, "");
  EXPECT_EQ(citekey_seed(m).year, 0u);
  m.authors = {"{Bell Telephone Laboratories}", "Smith, John"};
  m.year = 1956;
  const auto seed = citekey_seed(m);
  EXPECT_EQ(seed.surname, "{Bell Telephone Laboratories}");
  EXPECT_EQ(seed.title, "Deep Learning");
  EXPECT_EQ(seed.year, 1956u);
  EXPECT_EQ(citekey_base(seed), "belltelephonelab-1956-dee-lea");
}

TEST(CitekeyBase, ComposedFromSurnameYearAndTitle) {
  struct Case {
    const char* surname;
    const char* title;
    std::uint32_t year;
    const char* key;
  };
  const Case cases[] = {
      {"Smith", "Deep Learning for Images", 2020, "smith-2020-dee-lea-ima"},
      {"Smith", "Deep Learning for Images", 0, "smith-dee-lea-ima"},
      {"", "The Art of Computer Programming", 0, "art-com-pro"},
      {"", "Learning: a survey", 0, "lea-sur"},
      {"", "A 3D-Printed Heart", 0, "3dp-hea"},
      {"", "\u00F1 \u00FCber data more", 0, "n-ube-dat"},
      // A Greek word gives its transliteration's first letters.
      {"", "Deep \u03B1\u03B2\u03B3 Nets Extra", 0, "dee-abg-net"},
      {"M\u00FCller", "", 0, "muller"},
      {"O'Neil", "", 0, "oneil"},
      {"\u00D8ster", "", 0, "oster"},
      {"ATLAS Collaboration", "", 0, "atlascollaborati"},
      {"World Health Organization", "", 0, "worldhealthorgan"},
      {"van der Berg, Jan", "", 0, "jan"},  // with a comma the last word is taken
      {"", "", 1999, "1999"},
      {"", "The of and", 0, ""},
      {"---", "", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(citekey_base({c.surname, c.title, c.year}), c.key) << c.surname << "|" << c.title;
}

// The key a command's first add gets: the library read afresh.
CiteResult<CitekeyOutcome> key_afresh(const std::filesystem::path& library, const CitekeySeed& seed, const Opt& doi,
                                      const Opt& isbn, const Opt& digest) {
  IdentityMap run(library);
  return generate_citekey(run, seed, doi, isbn, digest);
}

// Names as a .bib writes them: every letter outside ASCII keeps an ASCII
// form in the key, where the filter alone dropped it (a Cyrillic author gave
// a key of the year alone).
TEST(CitekeyBase, LettersOutsideAsciiAreTransliterated) {
  struct Case {
    const char* author;
    const char* title;
    const char* key;
  };
  const Case cases[] = {
      {"Aks{\\i}n, {\\\"O}zge", "", "aksin-2006"},
      {"Ba{\\c{s}}ar, Tamer", "", "basar-2006"},
      {"Stra{\\ss}er, Hans", "{\\\"U}ber Stra{\\ss}en", "strasser-2006-ube-str"},
      {"{\\AE}sir, Bo", "", "aesir-2006"},
      {"M{\\o}ller, Ida", "", "moller-2006"},
      {"Ragnhei\\dh{}ur", "", "ragnheidur-2006"},
      {"Ragnhei{\\d}ur", "", "ragnheidur-2006"},  // the eth's command cut short
      {"\u0418\u0432\u0430\u043D\u043E\u0432, \u0418\u0432\u0430\u043D",
       "\u0422\u0435\u043E\u0440\u0438\u044F \u0447\u0438\u0441\u0435\u043B", "ivanov-2006-teo-cis"},
      {"\u03A0\u03B1\u03C0\u03B1\u03B4\u03CC\u03C0\u03BF\u03C5\u03BB\u03BF\u03C2, \u0393.",
       "\u0398\u03B5\u03C9\u03C1\u03AF\u03B1", "papadopoulos-2006-the"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.authors = {decode_latex_name(c.author)};
    m.title = decode_latex_name(c.title);
    m.year = 2006;
    EXPECT_EQ(citekey_base(citekey_seed(m)), c.key) << c.author;
  }
}

TEST(GenerateCitekey, FreeKeyThenLetterSuffixesUpToZ) {
  TestLibrary lib;
  const CitekeySeed seed{"Smith", "Deep", 2020};
  auto first = key_afresh(lib.root, seed, {}, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (CitekeyOutcome{Kind::New, "smith-2020-dee"}));

  lib.add(make_entry("smith-2020-dee"));
  for (char c = 'a'; c <= 'y'; ++c) lib.add(make_entry(std::string("smith-2020-dee-") + c));
  auto z = key_afresh(lib.root, seed, {}, {}, {});
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (CitekeyOutcome{Kind::New, "smith-2020-dee-z"}));

  lib.add(make_entry("smith-2020-dee-z"));
  auto full = key_afresh(lib.root, seed, {}, {}, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "invalid citekey: more than 26 collisions for base key smith-2020-dee");
}

TEST(GenerateCitekey, KeylessSeedIsRefused) {
  TestLibrary lib;
  auto r = key_afresh(lib.root, {"", "The of", 0}, {}, {}, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), CiteErrorKind::InvalidCitekey);
  EXPECT_EQ(r.error().as<cite_error::InvalidCitekey>()->reason,
            "metadata produced no surname / year / title tokens; refusing to write a keyless "
            "entry. Supply at least one of first-author surname, year, or a non-stopword title "
            "word.");
}

TEST(GenerateCitekey, SharedIdentifierGivesTheExistingEntry) {
  TestLibrary lib;
  Entry b = make_entry("b");
  b.metadata.doi = "10.1000/ABC";
  b.metadata.isbn = "978-0-13-110362-7";
  lib.add(b);
  Entry c = make_entry("c");
  c.metadata.doi = "";
  c.pdf.sha256 = "ABCDEF";
  lib.add(c);
  Entry a = make_entry("a");
  a.metadata.isbn = "9780131103627";
  lib.add(a);

  struct Case {
    Opt doi, isbn, digest;
    CitekeyOutcome want;
  };
  const CitekeySeed seed{"Smith", "A Title", 2020};  // the entries' title too
  const Case cases[] = {
      {"10.1000/abc", {}, {}, {Kind::Existing, "b"}},
      // Both a and b hold the ISBN: the first in key order wins.
      {{}, "0-13-110362-7 978", {}, {Kind::New, "smith-2020-tit"}},
      {{}, "978 0 13 110362 7", {}, {Kind::Existing, "a"}},
      {"10.9/none", "9780131103627", {}, {Kind::Existing, "a"}},
      {{}, {}, "abcdef", {Kind::Existing, "c"}},
      // An empty DOI matches nothing, not even another empty DOI.
      {"", {}, {}, {Kind::New, "smith-2020-tit"}},
      {" 10.1000/abc", {}, {}, {Kind::New, "smith-2020-tit"}},
  };
  for (const auto& t : cases) {
    auto r = key_afresh(lib.root, seed, t.doi, t.isbn, t.digest);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, t.want) << t.doi.value_or("-") << " " << t.isbn.value_or("-");
  }
  // A chapter carries its book's ISBN but is a work of its own.
  auto chapter = key_afresh(lib.root, CitekeySeed{"Smith", "Introduction", 2020}, {}, "9780131103627", {});
  ASSERT_TRUE(chapter);
  EXPECT_EQ(chapter->kind, Kind::New);
}

TEST(GenerateCitekey, DamagedEntryIsReportedNotFatal) {
  TestLibrary lib;
  Entry good = make_entry("good");
  good.metadata.doi = "10.1/x";
  lib.add(good);
  lib.add_raw("smith-2020", "this is = = not toml");

  IdentityMap run(lib.root);
  auto r = generate_citekey(run, {"Smith", "", 2020}, "10.1/X", {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CitekeyOutcome{Kind::Existing, "good"}));
  ASSERT_EQ(run.unreadable().size(), 1u);
  EXPECT_EQ(run.unreadable()[0].key, "smith-2020");
  EXPECT_EQ(run.unreadable()[0].error.kind(), CiteErrorKind::TomlParse);

  // The damaged file still holds its key.
  auto fresh = generate_citekey(run, {"Smith", "", 2020}, {}, {}, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->key, "smith-2020-a");
}

TEST(GenerateCitekey, UnlistableLibraryFails) {
  TestLibrary lib;
  std::filesystem::remove_all(lib.root / "entries");
  lib.tmp.write("lib/entries", "a file, not a directory");
  auto r = key_afresh(lib.root, {"Smith", "", 2020}, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

TEST(IdentityMap, BatchSeesWhatTheCallerRemembers) {
  TestLibrary lib;
  lib.add(make_entry("old"));
  IdentityMap run(lib.root);
  ASSERT_TRUE(run.load());

  // Written after the map was loaded: found only once remembered.
  Entry added = make_entry("smith-2020");
  added.metadata.doi = "10.5/new";
  lib.add(added);
  EXPECT_EQ(run.find(Opt("10.5/NEW"), {}, {}), std::nullopt);
  run.remember(added);
  auto again = generate_citekey(run, {"Smith", "", 2020}, "10.5/NEW", {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (CitekeyOutcome{Kind::Existing, "smith-2020"}));

  // A rewritten entry is found by its new identifier only.
  added.metadata.doi = "10.5/changed";
  run.remember(added);
  EXPECT_EQ(run.find(Opt("10.5/new"), {}, {}), std::nullopt);
  EXPECT_EQ(run.find(Opt("10.5/changed"), {}, {}), Opt("smith-2020"));

  run.forget("smith-2020");
  EXPECT_EQ(run.find(Opt("10.5/changed"), {}, {}), std::nullopt);

  // Filed by a batch that saves at the end: not on disk yet, but its key is
  // taken all the same, and free again once forgotten.
  run.remember(make_entry("jones-2021"));
  auto next = generate_citekey(run, {"Jones", "", 2021}, {}, {}, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->key, "jones-2021-a");
  run.forget("jones-2021");
  auto freed = generate_citekey(run, {"Jones", "", 2021}, {}, {}, {});
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->key, "jones-2021");
}

TEST(CitekeyTaken, ClaimedThenVacatedThenOnDisk) {
  TestLibrary lib;
  lib.add(make_entry("on-disk"));
  lib.add(make_entry("loser"));
  const std::unordered_set<std::string> vacated = {"loser", "both"};
  const std::unordered_set<std::string> claimed = {"both", "claimed"};
  const std::pair<const char*, bool> cases[] = {
      {"on-disk", true}, {"loser", false}, {"both", true}, {"claimed", true}, {"free", false},
  };
  for (const auto& [key, taken] : cases)
    EXPECT_EQ(citekey_taken(key, vacated, claimed, lib.root), taken) << key;
}

}  // namespace
}  // namespace tamrow::cite
