// What a cited key names, from the bibliography alone.
#include "fidelity/resolution.hpp"

#include <gtest/gtest.h>

namespace tamrow::fidelity {
namespace {

// The key comes before the type, the reverse of the initializer below, so that the type can
// default to "article".
latex_bridge::BibEntry entry(std::string key, std::map<std::string, std::string> fields,
                             std::string type = "article") {
  return {std::move(type), std::move(key), std::move(fields)};
}

TEST(SplitArxivVersion, Cases) {
  // A version is split off when a final v is followed by a usable number of at least 1. Otherwise
  // the input comes back whole with no version: v0, a bare v, and 99999999999, which does not fit
  // in 32 bits. The v inside solv-int is no version mark, as what follows it is not digits.
  const std::vector<std::pair<std::string, ArxivRef>> cases = {
      {"2301.00001v3", {"2301.00001", 3}},
      {"hep-th/9901001v2", {"hep-th/9901001", 2}},
      {"2301.00001", {"2301.00001", std::nullopt}},
      {"2301.00001v0", {"2301.00001v0", std::nullopt}},
      {"solv-int/9901001", {"solv-int/9901001", std::nullopt}},
      {"2301.00001v", {"2301.00001v", std::nullopt}},
      {"2301.00001v99999999999", {"2301.00001v99999999999", std::nullopt}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_arxiv_version(in), want) << in;
}

TEST(ParseArxivReference, Cases) {
  // The id ends before .pdf, a query string or a space, so 2301.00001v2.pdf gives 2301.00001 and
  // version 2. The arXiv: prefix is matched by case, which is why ARXIV: gives nothing.
  const std::vector<std::pair<std::string, std::optional<ArxivRef>>> cases = {
      {"https://arxiv.org/pdf/2301.00001v2.pdf", ArxivRef{"2301.00001", 2}},
      {"https://arxiv.org/abs/2301.00001?context=cs", ArxivRef{"2301.00001", std::nullopt}},
      {"http://arxiv.org/abs/hep-th/9901001v1", ArxivRef{"hep-th/9901001", 1}},
      {"arXiv:2301.00001 [cs.LG]", ArxivRef{"2301.00001", std::nullopt}},
      {"ARXIV:2301.00001 [cs.LG]", std::nullopt},
      {"see the journal", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_arxiv_reference(in), want) << in;
}

TEST(ResolveCitation, ArxivFieldsInOrder) {
  const std::vector<latex_bridge::BibEntry> entries = {
      entry("first", {{"eprint", "2301.00001v3"}}),
      entry("first", {{"eprint", "9999.99999"}}),  // a second entry with the key is never read
      entry("pinned", {{"eprint", " arXiv:2301.00002 "}, {"version", "v2"}}),
      entry("badpin", {{"eprint", "2301.00003"}, {"version", "v0"}}),
      entry("empty", {{"eprint", " "}, {"arxivid", "2301.00004"}, {"note", "arXiv:2301.00005v4"}}),
      entry("url", {{"url", "https://arxiv.org/pdf/2301.00006v2.pdf"}}),
      entry("both", {{"eprint", "2301.00007"}, {"ecli", "ECLI:EU:C:2014:317"}}),
  };
  auto r = [&](std::string k) { return resolve_citation(k, entries); };
  EXPECT_EQ(r("first"), (Resolution{"first", "2301.00001", 3, std::nullopt}));
  // Blanks around the eprint are trimmed, but its arXiv: prefix stays in the id. The eprint
  // carries no version of its own, so the 2 comes from the version field, v2.
  EXPECT_EQ(r("pinned"), (Resolution{"pinned", "arXiv:2301.00002", 2, std::nullopt}));
  EXPECT_EQ(r("badpin"), (Resolution{"badpin", "2301.00003", std::nullopt, std::nullopt}));
  // The blank eprint gives no id, and the result is the note's 2301.00005 with version 4, not the
  // arxivid value.
  EXPECT_EQ(r("empty"), (Resolution{"empty", "2301.00005", 4, std::nullopt}));
  EXPECT_EQ(r("url"), (Resolution{"url", "2301.00006", 2, std::nullopt}));
  // An arXiv id settles the citation: the well-formed ecli field beside it still leaves legal
  // empty.
  EXPECT_EQ(r("both"), (Resolution{"both", "2301.00007", std::nullopt, std::nullopt}));
  EXPECT_EQ(r("missing"), (Resolution{"missing", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ResolveCitation, LegalCascade) {
  const std::vector<latex_bridge::BibEntry> entries = {
      entry("ecli", {{"ecli", " ECLI:EU:C:2014:317 "}}),
      entry("badecli", {{"ecli", "EU:C:2014"}, {"celex", "32016R0679"}}),
      entry("celex", {{"celex", "32016R0679 (General Data Protection Regulation)"}}),
      entry("roe", {{"title", "Roe v. Wade"}, {"reporter", "U.S."}, {"volume", "410"}, {"pages", "113"}, {"year", "1973"}},
            "case"),
      entry("range", {{"title", "Plain title"}, {"reporter", "U.S."}, {"volume", "410"}, {"pages", "113-120"},
                      {"year", "1973"}, {"usc_title", "42"}, {"usc_section", "1983"}},
            "case"),
      entry("fedreg", {{"fedreg", "81 Fed. Reg. 12345 (2016)"}}),
      entry("frfields", {{"fr_volume", "81"}, {"fr_page", "12345"}}),
      entry("frletter", {{"fr_volume", "81"}, {"fr_page", "12345a"}, {"usc_title", "5"}, {"usc_section", "552"}}),
      entry("hudoc", {{"court", "ECtHR"}, {"number", "12345/67"}, {"title", "Alpha v Austria"}, {"year", "2010"}},
            "case"),
  };
  auto legal = [&](std::string k) { return resolve_citation(k, entries).legal; };
  EXPECT_EQ(legal("ecli"), LegalIdentifier(cite::EcliCitation{"EU", "C", 2014, "317"}));
  // A malformed ecli field ends the search with no identifier; the readable celex value beside it
  // is not used.
  EXPECT_EQ(legal("badecli"), std::nullopt);
  EXPECT_EQ(legal("celex"), LegalIdentifier(cite::CelexCode{"3", 2016, "R", "0679"}));
  EXPECT_EQ(legal("roe"), LegalIdentifier(cite::BluebookCitation{"Roe v. Wade", 410, "U.S.", 113, 1973}));
  // Unlike roe, this entry has a title without "v." and a page range, and it yields no Bluebook
  // citation; the search goes on to usc_title and usc_section.
  EXPECT_EQ(legal("range"), LegalIdentifier(cite::USCodeCite{42, "1983"}));
  EXPECT_EQ(legal("fedreg"), LegalIdentifier(cite::FederalRegisterCite{81, 12345, 2016}));
  EXPECT_EQ(legal("frfields"), LegalIdentifier(cite::FederalRegisterCite{81, 12345, std::nullopt}));
  // The page 12345a is not a whole number, so the Federal Register fields are passed over rather
  // than read as 12345, and the U.S. Code fields answer.
  EXPECT_EQ(legal("frletter"), LegalIdentifier(cite::USCodeCite{5, "552"}));
  ASSERT_TRUE(legal("hudoc").has_value());
  EXPECT_EQ(std::get<cite::HudocCitation>(*legal("hudoc")).application_number, "12345/67");
}

TEST(LegalForms, ErrorsNameWhatIsWrong) {
  // The parsers return a variant whose string alternative is the error, and std::get throws if
  // another alternative is held. The ECLI prefix is not counted as a part, so this input has 2.
  EXPECT_EQ(std::get<std::string>(parse_ecli("ECLI:EU:C")),
            "expected 4 colon-separated parts (country:court:year:ordinal), got 2 in ECLI:EU:C");
  EXPECT_EQ(std::get<std::string>(parse_ecli("E:C:2014:1")), "country code must be 2 ASCII letters, got E");
  EXPECT_EQ(std::get<std::string>(parse_ecli("ecli:EU:C:14:1")), "year must be a 4-digit number, got 14");
  EXPECT_EQ(std::get<std::string>(parse_celex("32016679")), "expected document-type letters after year, got: 32016679");
  EXPECT_EQ(std::get<std::string>(parse_federal_register("81 FR x")), "page is not a number: x");
  EXPECT_EQ(std::get<std::string>(parse_federal_register("81 FR 1 (soon)")), "year is not a valid number: (soon)");
}

}  // namespace
}  // namespace tamrow::fidelity
