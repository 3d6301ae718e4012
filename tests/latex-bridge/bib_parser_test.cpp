#include "latex-bridge/bib_parser.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using Fields = std::map<std::string, std::string>;

struct BibCase {
  const char* name;
  std::string text;
  std::vector<BibEntry> want;
};

class BibParse : public ::testing::TestWithParam<BibCase> {};

TEST_P(BibParse, YieldsEntries) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_bib_entries(c.text), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BibParse,
    ::testing::Values(
        BibCase{"empty", "", {}},
        BibCase{"no_at", "just { some } text\n", {}},
        BibCase{"basic",
                "@Article{K1, Title = {A {B} C}, YEAR = 2020}",
                {{"Article", "K1", Fields{{"title", "A {B} C"}, {"year", "2020"}}}}},
        BibCase{"spaces_kept_in_delimited_values",
                "@misc{k, title = { spaced }, note = \" spaced \", year =  2020  ,}",
                {{"misc", "k", Fields{{"title", " spaced "}, {"note", " spaced "}, {"year", "2020"}}}}},
        BibCase{"line_breaks_in_values_become_one_blank",
                "@misc{k, title = {Deep\n    Nets\r\n  Again}}",
                {{"misc", "k", Fields{{"title", "Deep Nets Again"}}}}},
        BibCase{"only_key", "@misc{onlykey}", {{"misc", "onlykey", {}}}},
        BibCase{"empty_body", "@misc{}", {{"misc", "", {}}}},
        BibCase{"later_field_wins_and_duplicate_keys_kept",
                "@a{k, x = {1}, X = {2}}\n@b{k, y = 3}",
                {{"a", "k", Fields{{"x", "2"}}}, {"b", "k", Fields{{"y", "3"}}}}},
        BibCase{"parenthesised_form",
                "@techreport(k,\n title = {T (draft)},\n year = 1972\n)\n@misc{m}",
                {{"techreport", "k", Fields{{"title", "T (draft)"}, {"year", "1972"}}}, {"misc", "m", {}}}},
        BibCase{"stray_at_in_free_text_opens_nothing",
                "% mail me: a@b.org\n@book{k, title = {T}}",
                {{"book", "k", Fields{{"title", "T"}}}}},
        BibCase{"at_inside_body_opens_nothing",
                "@misc{k, email = {x@y.z}}",
                {{"misc", "k", Fields{{"email", "x@y.z"}}}}},
        BibCase{"quote_inside_braces_does_not_end_a_quoted_value",
                "@misc{k, author = \"M{\\\"u}ller\", year = 1}",
                {{"misc", "k", Fields{{"author", "M{\\\"u}ller"}, {"year", "1"}}}}},
        BibCase{"field_commented_out_with_percent",
                "@misc{k,\n  title = {T},\n%  url = {http://x}\n  year = 1999\n}",
                {{"misc", "k", Fields{{"title", "T"}, {"year", "1999"}}}}},
        BibCase{"leading_commas",
                "@article{q\n, author = {A}\n, year = {2006}\n}",
                {{"article", "q", Fields{{"author", "A"}, {"year", "2006"}}}}},
        BibCase{"string_macros_concatenation_and_months",
                "@String{MCD = \"McDermott, Drew\"}\n@string(jr = {J. Res.})\n"
                "@misc{k, author = MCD # { and Gerald Sussman}, journal = jr, month = May,\n"
                "  note = jan # \"~1\", series = undefinedmacro}",
                {{"misc", "k",
                  Fields{{"author", "McDermott, Drew and Gerald Sussman"},
                         {"journal", "J. Res."},
                         {"month", "May"},
                         {"note", "January~1"},
                         {"series", "undefinedmacro"}}}}},
        BibCase{"comment_preamble_and_string_are_not_records",
                "@comment{jabref-meta: groups}\n@preamble{\"\\newcommand{\\x}{y}\"}\n"
                "@Comment(x)\n@string{a = {b}}\n@misc{k}",
                {{"misc", "k", {}}}},
        BibCase{"crlf_line_ends",
                "@misc{k,\r\n  Title = {T},\r\n  year = 2020\r\n}\r\n",
                {{"misc", "k", Fields{{"title", "T"}, {"year", "2020"}}}}},
        BibCase{"at_last_character", "@misc{k}\n@", {{"misc", "k", {}}}},
        BibCase{"equals_with_nothing_after_is_a_fault_but_keeps_the_key",
                "@misc{k, note =}", {{"misc", "k", {}}}},
        BibCase{"unicode_names_lowercased_and_nbsp_trimmed",
                "@misc{\xC2\xA0k\xC2\xA0, \xC3\x9C" "BER = {x}}",
                {{"misc", "k", Fields{{"\xC3\xBC" "ber", "x"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  std::string text;
  std::vector<BibParseError> errors;
  std::vector<std::string> good_keys;  // the records read whole, in order
};

class BibFaults : public ::testing::TestWithParam<FaultCase> {};

// A record that cannot be read is reported with its key, line and reason,
// and never takes the next record with it.
TEST_P(BibFaults, ReportsTheRecordAndReadsOn) {
  const auto& c = GetParam();
  const BibFile file = parse_bib_file(c.text);
  EXPECT_EQ(file.errors, c.errors);
  std::vector<std::string> keys;
  for (const auto& e : file.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, c.good_keys);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BibFaults,
    ::testing::Values(
        FaultCase{"unclosed_quote",
                  "@misc{a, title = {T}, note = \"never closed, year = 2020}\n@misc{b, title = {U}}",
                  {{"a", 1, "the value of note is not closed"}},
                  {"b"}},
        FaultCase{"unclosed_brace_stops_at_next_record",
                  "@misc{a,\n title = {T,\n year = 2020\n@misc{b}\n",
                  {{"a", 1, "the value of title is not closed"}},
                  {"b"}},
        FaultCase{"stray_word_between_fields",
                  "@misc{k, title = {T} draft, year = 1}\n\n@misc{b}",
                  {{"k", 1, "expected ',' after the value of title"}},
                  {"b"}},
        FaultCase{"missing_equals",
                  "@misc{z}\n@misc{k, draft, title = {X}}",
                  {{"k", 2, "expected a field name and '=' at \"draft\""}},
                  {"z"}},
        FaultCase{"no_key", "@misc{title = {X}}", {{"", 1, "the record has no key"}}, {}},
        FaultCase{"text_ends_inside_record",
                  "@misc{k, title = {T}, year = 20",
                  {{"k", 1, "the record is not closed"}},
                  {}},
        FaultCase{"comments_and_strings_are_not_faults",
                  "@comment{x}\n@string{a = \"b\"}\n@preamble{\"p\"}\n@misc{k}",
                  {},
                  {"k"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BibParseEntries, KeepsWhatWasReadOfAFaultyRecord) {
  const auto entries = parse_bib_entries("@misc{k, title = {T}, note = \"open\n@misc{b}");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (BibEntry{"misc", "k", Fields{{"title", "T"}}}));
  EXPECT_EQ(entries[1].key, "b");
}

}  // namespace
}  // namespace tamrow::latex_bridge
