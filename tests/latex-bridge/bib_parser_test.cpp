/*
 * Pins what the `.bib` reader makes of a text, through both of its entry points.
 * `parse_bib_entries` returns records alone and keeps what it could read of a broken one, while
 * `parse_bib_file` returns the records read whole, with errors for those that failed and warnings
 * for those read past a slip. Three tables of cases drive the parameterised suites for plain
 * records, faults and slips. The last tests build chains of `@string` macros to check the limits
 * on how far one value, and one file, may expand.
 */
#include "latex-bridge/bib_parser.hpp"

#include <gtest/gtest.h>

namespace tamrow::latex_bridge {
namespace {

using Fields = std::map<std::string, std::string>;

// `name` becomes part of the gtest name through the lambda that ends the table, so it must be
// unique within the table and hold only letters, digits and underscores. The same holds for the
// other two case types.
struct BibCase {
  const char* name;
  std::string text;
  std::vector<BibEntry> want;
};

class BibParse : public ::testing::TestWithParam<BibCase> {};

TEST_P(BibParse, YieldsEntries) {
  const auto& c = GetParam();
  // Compares the whole list, so a record too many, one missing or one out of order fails the case.
  EXPECT_EQ(parse_bib_entries(c.text), c.want);
}

// Field names are lowercased while types and keys stay as written: `@Article{K1, Title = ...}`
// gives `Article`, `K1` and `title`. Only the outer delimiters of a value go, and blanks just
// inside them stay, but a line break with the blanks around it becomes one blank. Macro names
// match in any case, `jan # "~1"` joins to `January~1`, and a name without a definition stands for
// itself. In the parenthesised form, a `)` inside a braced value does not end the record.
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
  // Only this reader is used here, since it alone returns the errors.
  const BibFile file = parse_bib_file(c.text);
  EXPECT_EQ(file.errors, c.errors);
  // Keys are enough to show that a faulty record is left out and that those after it are read, in
  // order.
  std::vector<std::string> keys;
  for (const auto& e : file.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, c.good_keys);
}

// A broken record ends at the next line that opens a record, even an indented one, so `@misc{a`
// followed by `@misc{b, ...}` costs only `a`. Lines such as `@ me, or` and `@home here}}` open
// nothing and stay inside the value. An unclosed `@string` is reported with an empty key and the
// macro's name in the message, whereas an unclosed `@comment` or `@preamble` ends at the next
// record without an error.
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
        FaultCase{"text_ends_inside_record",
                  "@misc{k, title = {T}, year = 20",
                  {{"k", 1, "the record is not closed"}},
                  {}},
        FaultCase{"comments_and_strings_are_not_faults",
                  "@comment{x}\n@string{a = \"b\"}\n@preamble{\"p\"}\n@misc{k}",
                  {},
                  {"k"}},
        // A record not closed ends where the next one starts, wherever it
        // broke: the next record is read, not skipped.
        FaultCase{"broken_in_the_key",
                  "@misc{a\n@misc{b, title = {B}}\n@misc{c}",
                  {{"a", 1, "the record is not closed"}},
                  {"b", "c"}},
        FaultCase{"broken_after_a_number",
                  "@misc{a, year = 2001\n  @misc{b}\n@misc{c}",
                  {{"a", 1, "the record is not closed"}},
                  {"b", "c"}},
        FaultCase{"broken_after_a_slip",
                  "@misc{a, title = {A} oops\n@misc{b}\n@misc{c}",
                  {{"a", 1, "the record is not closed"}},
                  {"b", "c"}},
        FaultCase{"string_not_closed",
                  "@string{j = {J}\n@misc{b, journal = j}\n@misc{c}",
                  {{"", 1, "@string j is not closed"}},
                  {"b", "c"}},
        // A line that starts with `@` but no record is text of the value.
        FaultCase{"at_line_that_starts_no_record_stays_in_the_value",
                  "@misc{a, note = {mail\n@ me, or\n@home here}}\n@misc{b}",
                  {},
                  {"a", "b"}},
        FaultCase{"comment_not_closed_ends_at_the_next_record",
                  "@comment{ jabref-meta: x;\n@misc{b}\n@preamble{ \"\\x\"\n@misc{c}",
                  {},
                  {"b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The live record after a commented-out copy of itself: the copy is no
// record, and the live one is read whole by both readers.
TEST(BibComments, ACommentedOutCopyIsNoRecord) {
  const std::string text =
      "% A simpler way would be:\n"
      "%@ARTICLE{10.1:18,\n"
      "%  AUTHOR = {{KS in NJ}},\n"
      "%  TITLEADDON = {Comment on the article},\n"
      "%}\n"
      "\n"
      "@ARTICLE{10.1:18,\n"
      "  AUTHOR = {{KS in NJ}},\n"
      "  TITLE = {From this article},\n"
      "  DATE = {2019-01-15}\n"
      "}\n";
  // Only the outer pair of braces is removed, so `{{KS in NJ}}` is read as `{KS in NJ}`. The
  // copy's `titleaddon` must not turn up among these fields.
  const BibEntry live{"ARTICLE", "10.1:18",
                      Fields{{"author", "{KS in NJ}"}, {"title", "From this article"}, {"date", "2019-01-15"}}};
  const BibFile file = parse_bib_file(text);
  // The commented-out copy has to pass silently: no error, and no warning either.
  EXPECT_TRUE(file.errors.empty());
  EXPECT_TRUE(file.warnings.empty());
  EXPECT_EQ(file.entries, std::vector<BibEntry>{live});
  EXPECT_EQ(parse_bib_entries(text), std::vector<BibEntry>{live});
}

struct SlipCase {
  const char* name;
  std::string text;
  Fields fields;  // of the one record, every field after the slip included
  std::vector<BibParseError> warnings;
};

class BibSlips : public ::testing::TestWithParam<SlipCase> {};

// A slip inside a record is a warning of that record; the fields after it
// (the DOI, typically) are read all the same.
TEST_P(BibSlips, WarnsAndReadsOnAtTheNextField) {
  const auto& c = GetParam();
  // The added record shows that reading on after the slip does not run past the end of the record
  // that holds it.
  const BibFile file = parse_bib_file(c.text + "\n@misc{next}\n");
  EXPECT_TRUE(file.errors.empty());
  // Stops the test here if the count is off, because the lines below index both entries.
  ASSERT_EQ(file.entries.size(), 2u);
  EXPECT_EQ(file.entries[0].fields, c.fields);
  EXPECT_EQ(file.entries[1].key, "next");
  EXPECT_EQ(file.warnings, c.warnings);
  // The other reader must give the same fields, here with the record as the last thing in the
  // text.
  EXPECT_EQ(parse_bib_entries(c.text)[0].fields, c.fields);
}

// After a slip, reading resumes at the next field. In `title = {T} draft, year = 1` the stray word
// is dropped and `year` is read, and `note =,` leaves no `note` field at all. Where the key is
// missing, `title = {X}` is taken as a field and the key is empty. The quote in `M\"uller` would
// end the value under BibTeX's own rules; here it is kept as text, backslash included, and the
// warning gives the spelling to use.
INSTANTIATE_TEST_SUITE_P(
    Cases, BibSlips,
    ::testing::Values(
        SlipCase{"missing_comma_between_fields",
                 "@article{k,\n  title = {T}\n  doi = {10.1/x},\n  year = 2001\n}",
                 Fields{{"title", "T"}, {"doi", "10.1/x"}, {"year", "2001"}},
                 {{"k", 3, "expected ',' after the value of title"}}},
        SlipCase{"stray_word_between_fields",
                 "@misc{k, title = {T} draft, year = 1}",
                 Fields{{"title", "T"}, {"year", "1"}},
                 {{"k", 1, "expected ',' after the value of title"}}},
        SlipCase{"field_name_without_value",
                 "@misc{k,\n draft,\n title = {X}}",
                 Fields{{"title", "X"}},
                 {{"k", 2, "expected a field name and '=' at \"draft\""}}},
        SlipCase{"equals_with_nothing_after",
                 "@misc{k, note =, doi = {10.1/y}}",
                 Fields{{"doi", "10.1/y"}},
                 {{"k", 1, "the value of note is missing"}}},
        SlipCase{"no_key", "@misc{title = {X}}", Fields{{"title", "X"}}, {{"", 1, "the record has no key"}}},
        SlipCase{"escaped_quote_inside_quoted_value",
                 "@misc{k,\n title = \"Der M\\\"uller Weg\",\n doi = {10.1/z}}",
                 Fields{{"title", "Der M\\\"uller Weg"}, {"doi", "10.1/z"}},
                 {{"k", 2, "a \\\" inside the quoted value of title was read as an umlaut; write {\\\"u} there"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BibParseEntries, KeepsWhatWasReadOfAFaultyRecord) {
  // The fields before the break survive and the open `note` is dropped. This is where the two
  // readers differ: in the fault cases above, `parse_bib_file` leaves such a record out.
  const auto entries = parse_bib_entries("@misc{k, title = {T}, note = \"open\n@misc{b}");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (BibEntry{"misc", "k", Fields{{"title", "T"}}}));
  EXPECT_EQ(entries[1].key, "b");
}


// `@string` macros that double at each step: the chain `s0 = "ab"`,
// `sK = sK-1 # sK-1`, then a record whose title is the last one, then a
// plain record. Up to the bound the title is read whole; one step past it
// the macro and the record that uses it fail, naming the field and the
// bound, and the record after them is read.
std::string doubling_chain(int depth) {
  std::string text = "@string{s0 = \"ab\"}\n";
  // Each macro is written after the one it uses, so it can be expanded when it is read: `s1` is
  // `abab`, `s2` is eight bytes.
  for (int k = 1; k <= depth; ++k) {
    const std::string prev = "s" + std::to_string(k - 1);
    text += "@string{s" + std::to_string(k) + " = " + prev + " # " + prev + "}\n";
  }
  return text;
}

TEST(BibMacroBound, DoublingDepths) {
  const std::string bound = "the bound of 4 MiB on a value with its @string macros expanded";
  struct Case {
    int depth;
    std::vector<BibParseError> errors;
  };
  const Case cases[] = {
      {0, {}},
      {10, {}},
      {21, {}},  // 2 << 21 bytes: exactly the bound
      {22,
       {{"", 23, "@string s22 is over " + bound},
        {"bomb", 24, "the value of title uses @string s22, which is over " + bound}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // `year` follows the oversized title, and a plain record follows both, to show that the
    // failure is confined to the one record.
    const std::string text = doubling_chain(c.depth) + "@misc{bomb, title = s" + std::to_string(c.depth) +
                             ", year = 2001}\n@misc{after, title = {T}}\n";
    const BibFile file = parse_bib_file(text);
    EXPECT_EQ(file.errors, c.errors);
    // Guards the call to `back()` on the next line.
    ASSERT_FALSE(file.entries.empty());
    EXPECT_EQ(file.entries.back(), (BibEntry{"misc", "after", Fields{{"title", "T"}}}));
    if (c.errors.empty()) {
      ASSERT_EQ(file.entries.size(), 2u);
      // `s0` holds two bytes and each step doubles them: depth 10 gives 2048 bytes, depth 21 gives
      // 4194304, which is 4 MiB.
      EXPECT_EQ(file.entries[0].fields.at("title").size(), std::size_t{2} << c.depth);
    } else {
      EXPECT_EQ(file.entries.size(), 1u);
    }
    // This reader also returns records that were only partly read, so the bound is checked on
    // every value it hands out, at every depth.
    for (const auto& e : parse_bib_entries(text))
      for (const auto& [name, value] : e.fields) EXPECT_LE(value.size(), kMaxBibValueBytes) << e.key << " " << name;
  }
}

// A value joined in the record itself is bound the same way, and values
// of the bound's size, each within it, cannot add up without end: the
// file's macros expand to at most its budget, and the records past it fail.
TEST(BibMacroBound, ValuesJoinedInTheRecordAndTheFilesBudget) {
  // `s21` is exactly at the bound, so the macro itself is accepted, and the one byte of `{x}`
  // takes the joined value over it. The error therefore names the field and no macro.
  const std::string joined =
      doubling_chain(21) + "@misc{twice, title = {x} # s21}\n@misc{after, title = {T}}\n";
  const BibFile one = parse_bib_file(joined);
  EXPECT_EQ(one.errors, (std::vector<BibParseError>{
                            {"twice", 23, "the value of title is over the bound of 4 MiB on a value with its @string "
                                          "macros expanded"}}));
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].key, "after");

  // Building s21 copies 8 MiB less 4 bytes; each use copies 4 MiB more.
  const std::size_t budget = bib_expansion_budget(0);
  // The counts below are worked out from 32 MiB, so another budget ends the test here. The text is
  // under 1 KiB and gets the same budget as an empty one.
  ASSERT_EQ(budget, std::size_t{32} << 20);
  // Step K of the chain writes `2 << K` bytes, so steps 1 to 21 write 4 + 8 + ... + 4 MiB, which
  // adds up to 8 MiB less 4 bytes.
  std::string text = doubling_chain(21);
  for (int i = 0; i < 8; ++i) text += "@misc{use" + std::to_string(i) + ", title = s21}\n";
  const BibFile file = parse_bib_file(text);
  EXPECT_EQ(file.entries.size(), 6u);  // 8 MiB - 4 + 6 * 4 MiB fits in 32 MiB; a seventh use does not
  ASSERT_EQ(file.errors.size(), 2u);
  EXPECT_EQ(file.errors[0],
            (BibParseError{"use6", 29, "the value of title is over the bound of 32 MiB on the @string text expanded in this file"}));
  // For a large text the budget grows with its size: 100 MiB of text may expand to eight times as
  // much.
  EXPECT_EQ(bib_expansion_budget(std::size_t{100} << 20), std::size_t{800} << 20);
}

}  // namespace
}  // namespace tamrow::latex_bridge
