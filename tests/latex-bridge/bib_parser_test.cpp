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
        BibCase{"only_key", "@misc{onlykey}", {{"misc", "onlykey", {}}}},
        BibCase{"empty_body", "@misc{}", {{"misc", "", {}}}},
        BibCase{"later_field_wins_and_duplicate_keys_kept",
                "@a{k, x = {1}, X = {2}}\n@b{k, y = 3}",
                {{"a", "k", Fields{{"x", "2"}}}, {"b", "k", Fields{{"y", "3"}}}}},
        BibCase{"parenthesised_form_not_understood",
                "@article(k, title = {T})",
                {{"article(k, title =", "T", {}}}},
        BibCase{"stray_at_swallows_next_type",
                "% mail me: a@b.org\n@book{k, title = {T}}",
                {{"b.org\n@book", "k", Fields{{"title", "T"}}}}},
        BibCase{"at_inside_body_opens_nothing",
                "@misc{k, email = {x@y.z}}",
                {{"misc", "k", Fields{{"email", "x@y.z"}}}}},
        BibCase{"quoted_value_ends_at_first_quote",
                "@misc{k, author = \"M{\\\"u}ller\", year = 1}",
                {{"misc", "k", Fields{{"author", "M{\\"}, {"u}ller\", year", "1"}}}}},
        BibCase{"stray_word_joins_next_name",
                "@misc{k, draft, title = {X}}",
                {{"misc", "k", Fields{{"draft, title", "X"}}}}},
        BibCase{"unclosed_quote_drops_field_and_stops",
                "@misc{k, title = {T}, note = \"never closed, year = 2020}",
                {{"misc", "k", Fields{{"title", "T"}}}}},
        BibCase{"concatenation_kept_as_written",
                "@misc{k, month = jan # \"~1\",\n}",
                {{"misc", "k", Fields{{"month", "jan # \"~1\""}}}}},
        BibCase{"crlf_line_ends",
                "@misc{k,\r\n  Title = {T},\r\n  year = 2020\r\n}\r\n",
                {{"misc", "k", Fields{{"title", "T"}, {"year", "2020"}}}}},
        BibCase{"at_last_character", "@misc{k}\n@", {{"misc", "k", {}}, {"", "", {}}}},
        BibCase{"text_ends_inside_body",
                "@misc{k, title = {T}, year = 20",
                {{"misc", "k", Fields{{"title", "T"}, {"year", "20"}}}}},
        BibCase{"unclosed_braced_value_takes_rest",
                "@misc{k, title = {T, year = 2020",
                {{"misc", "k", Fields{{"title", "T, year = 2020"}}}}},
        BibCase{"string_macro_is_plain_entry",
                "@string{abbr = \"text\"}",
                {{"string", "abbr = \"text\"", {}}}},
        BibCase{"equals_with_nothing_after", "@misc{k, note =}", {{"misc", "k", Fields{{"note", ""}}}}},
        BibCase{"unicode_names_lowercased_and_nbsp_trimmed",
                "@misc{\xC2\xA0k\xC2\xA0, \xC3\x9C" "BER = {x}}",
                {{"misc", "k", Fields{{"\xC3\xBC" "ber", "x"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamrow::latex_bridge
