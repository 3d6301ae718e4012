// Record identifiers: the nesting rules at both levels, each family's record
// rules (by key and by position), and the TOML and JSON forms written back.

#include "cite/library/entry_toml.hpp"
#include "cite/library/record_ident_json.hpp"

#include "base/toml_read.hpp"
#include "base/toml_write.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

// Parses `value` as the right-hand side of a one-line document and hands only that value to
// read_record_ident, so callers pass bare TOML such as `"legal"` or `{ legal = { ... } }`. The
// result is the reader's own, a refusal included. Because the reader never sees the key `v`, that
// key does not show up in the key paths it reports.
toml::Read<RecordIdent> read_text(const std::string& value) {
  auto doc = toml::parse("v = " + value + "\n");
  EXPECT_TRUE(doc) << value << ": " << (doc ? "" : doc.error().render());
  // Input that is not TOML at all also comes back as an error, which keeps the dereference below
  // off a failed parse. The EXPECT above has already marked the test as failed by then, so a case
  // that wants a refusal cannot pass merely because its text was mistyped.
  if (!doc) return tl::unexpected(toml::error_at("unparsable test input", {}));
  return read_record_ident(*doc->root.as_table().find("v"));
}

// These three lists end up inside error messages that are compared in full, so the spelling and
// order of the names both count. A variant added to a family or moved within it changes the text
// here as well. The names are exact: `u_s_code`, `rx_cui`, `eu_ct` and `open_stax` are known,
// while `us_code`, `rxcui`, `euct` and `openstax` are refused below.
constexpr const char* kLegalNames =
    "one of `bluebook`, `ecli`, `celex`, `federal_register`, `u_s_code`, `hudoc`";
constexpr const char* kPharmaNames =
    "one of `nct`, `isrctn`, `eudract`, `eu_ct`, `ndc`, `unii`, `rx_cui`, `spl_set_id`, `fda_application`, `atc`";
constexpr const char* kEduNames =
    "one of `open_stax`, `libre_texts`, `handle`, `ark`, `isbn_section`, `course_local`";

// Builds the refusal for a name that is in none of the expected ones. For example, unknown("x",
// "one of `a`, `b`") gives "unknown variant `x`, expected one of `a`, `b`". It serves the family
// level, the variant level and the enum fields inside records, which share this wording.
std::string unknown(const char* name, const char* names) {
  return std::string("unknown variant `") + name + "`, expected " + names;
}

// A value is two nested tables with exactly one key each: the outer key picks the family, the
// inner one the variant, and the record sits inside. The same four kinds of refusal apply at both
// levels. A bare string is first looked up as a name: a known one such as "legal" fails for having
// no content, an unknown one such as "court" fails as an unknown variant.
TEST(RecordIdentRead, RefusesMalformedValuesWithTheirMessage) {
  const std::string unit = "invalid type: unit variant, expected newtype variant";
  const std::string zero = "wanted exactly 1 element, found 0 elements";
  // The two count messages are not built alike: this one has no "found" before the number. They
  // are compared character by character, so the difference has to stay.
  const std::string many = "wanted exactly 1 element, more than 1 element";
  const std::string kind = "wanted string or table";
  // The rows go from the outer level inwards, then family by family. In a record given by key, the
  // first required field that is absent is the one named: a `bluebook` with a case name, a
  // reporter and a page but no volume reports `volume`. Unknown keys are skipped without an error,
  // so `Year = 2` does not count as `year` and the row still ends in a missing field.
  struct Case {
    // TOML text for the value alone. A date is refused in two ways depending on depth: in place of
    // a family table it is neither string nor table, but in place of a record it is read as a
    // table without the wanted keys, so `bluebook = 2020-01-01` reports the missing `case_name`
    // and not a wrong type.
    std::string value;
    // The full message. Numbers separate a wrong value from a wrong type: -1 and 4294967296, one
    // past the largest u32, are an "invalid value", while "2020" in quotes is an "invalid type".
    // The same split holds for `sector`, where "" and "31" are strings of the wrong length and 3
    // is not a string. By position, a length error states the full field count of the struct, even
    // where a shorter array would be accepted.
    std::string message;
  } cases[] = {
      // the family level
      {R"("legal")", unit},
      {R"("court")", unknown("court", "one of `legal`, `pharma`, `edu`")},
      {"{}", zero},
      {"{ legal = { hudoc = [\"1\", \"x\", 1] }, edu = {} }", many},
      {"5", kind},
      {"[]", kind},
      {"2020-01-01T00:00:00Z", kind},
      // the variant level
      {R"({ legal = "bluebook" })", unit},
      {R"({ legal = "court" })", unknown("court", kLegalNames)},
      {"{ legal = {} }", zero},
      {"{ pharma = { nct = { digits = \"1\" }, unii = { code = \"x\" } } }", many},
      {"{ edu = 3 }", kind},
      {"{ legal = { Bluebook = {} } }", unknown("Bluebook", kLegalNames)},
      {"{ legal = { us_code = [] } }", unknown("us_code", kLegalNames)},
      {"{ pharma = { NCT = {} } }", unknown("NCT", kPharmaNames)},
      {"{ pharma = { rxcui = {} } }", unknown("rxcui", kPharmaNames)},
      {"{ pharma = { euct = {} } }", unknown("euct", kPharmaNames)},
      {"{ edu = { openstax = {} } }", unknown("openstax", kEduNames)},
      // legal records
      {"{ legal = { bluebook = {} } }", "missing field `case_name`"},
      {R"({ legal = { bluebook = { case_name = "x", reporter = "r", first_page = 1 } } })", "missing field `volume`"},
      {R"({ legal = { bluebook = { case_name = "x", volume = 1, reporter = "r", first_page = 1, Year = 2 } } })",
       "missing field `year`"},
      {R"({ legal = { bluebook = "x" } })", "invalid type: string \"x\", expected struct BluebookCitation"},
      {"{ legal = { bluebook = 2020-01-01 } }", "missing field `case_name`"},
      {"{ legal = { federal_register = { volume = 1 } } }", "missing field `page`"},
      {"{ legal = { federal_register = { volume = 1, page = 2, year = -1 } } }",
       "invalid value: integer `-1`, expected u32"},
      {"{ legal = { federal_register = { volume = 1, page = 2, year = 4294967296 } } }",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({ legal = { federal_register = { volume = 1, page = 2, year = "2020" } } })",
       "invalid type: string \"2020\", expected u32"},
      {R"({ legal = { celex = { sector = "", year = 1, document_type = "L", natural_number = "1" } } })",
       "invalid value: string \"\", expected a character"},
      {R"({ legal = { celex = { sector = "31", year = 1, document_type = "L", natural_number = "1" } } })",
       "invalid value: string \"31\", expected a character"},
      {R"({ legal = { celex = { sector = 3, year = 1, document_type = "L", natural_number = "1" } } })",
       "invalid type: integer `3`, expected a character"},
      {"{ legal = { u_s_code = [42] } }", "invalid length 1, expected struct USCodeCite with 2 elements"},
      {R"({ legal = { hudoc = ["1"] } })", "invalid length 1, expected struct HudocCitation with 3 elements"},
      {R"({ legal = { federal_register = [1, 2] } })",
       "invalid length 2, expected struct FederalRegisterCite with 3 elements"},
      // pharma records
      {"{ pharma = { ndc = {} } }", "missing field `labeler`"},
      {R"({ pharma = { ndc = { labeler = "1", package = "2", normalised_11 = "3" } } })", "missing field `product`"},
      {R"({ pharma = { ndc = { labeler = "1", product = "2", package = "3", segments = "FourFourTwo" } } })",
       "missing field `normalised_11`"},
      {R"({ pharma = { ndc = ["1", "2", "3", "fiveFourOne", "4"] } })",
       unknown("fiveFourOne", "one of `FourFourTwo`, `FiveThreeTwo`, `FiveFourOne`")},
      {R"({ pharma = { ndc = ["1", "2", "3", { FiveFourOne = { a = 1 } }, "4"] } })", "expected empty table"},
      {R"({ pharma = { fda_application = { application_type = "ANDA", number = "1" } } })",
       unknown("ANDA", "one of `Nda`, `Anda`, `Bla`")},
      {R"({ pharma = { fda_application = ["Bla"] } })",
       "invalid length 1, expected struct FdaApplication with 2 elements"},
      {"{ pharma = { nct = { digits = 123 } } }", "invalid type: integer `123`, expected a string"},
      {R"({ pharma = { nct = "x" } })", "invalid type: string \"x\", expected struct NctNumber"},
      {R"({ pharma = { nct = { registry = "x" } } })", "missing field `digits`"},
      {"{ pharma = { rx_cui = { id = -1 } } }", "invalid value: integer `-1`, expected u32"},
      {R"({ pharma = { eudract = { year = "2004", sequence = "1", check = "2" } } })",
       "invalid type: string \"2004\", expected u32"},
      // edu records
      {"{ edu = { open_stax = {} } }", "missing field `book_slug`"},
      {R"({ edu = { open_stax = { book_slug = "b" } } })", "missing field `page_slug`"},
      {R"({ edu = { libre_texts = { library = "chem", page_id = 12 } } })",
       "invalid type: integer `12`, expected a string"},
      {R"({ edu = { course_local = { institution = "i", term = "t" } } })", "missing field `course`"},
      {R"({ edu = { course_local = { institution = "i", course = "c", term = "t", component = "x", integrity = {} } } })",
       "missing field `blake3`"},
      {R"({ edu = { course_local = { institution = "i", course = "c", term = "t", component = "x", integrity = "h" } } })",
       "invalid type: string \"h\", expected struct CourseIntegrity"},
      {R"({ edu = { isbn_section = ["978"] } })", "invalid length 1, expected struct IsbnSection with 2 elements"},
      {R"({ edu = { course_local = ["i", "c", "t"] } })",
       "invalid length 3, expected struct CourseLocalRef with 5 elements"},
      {"{ edu = { ark = 2020-01-01T00:00:00Z } }", "missing field `naan`"},
  };
  // In arrays a field that may be left out by key can still be required: `federal_register = [1,
  // 2]` is refused for its missing third element, although the table form does without `year`.
  // `course_local` is the exception, with three elements refused and four accepted in
  // accepted_cases, where the integrity record is simply absent.
  for (const auto& c : cases) {
    auto got = read_text(c.value);
    // An ASSERT and not an EXPECT, because the next line reads the error, which exists only after
    // a refusal. The first value wrongly accepted therefore ends the whole test, while a wrong
    // message lets the remaining rows run.
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message, c.message) << c.value;
  }
}

// The path runs from the outermost key to the field at fault. The record also lacks `reporter` and
// the fields after it, yet the bad volume is what gets reported, so a value that cannot be read
// takes precedence over a later field that is missing.
TEST(RecordIdentRead, ErrorsNameTheKeyPath) {
  auto got = read_text("{ legal = { bluebook = { case_name = \"x\", volume = -1 } } }");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().keys, (std::vector<std::string>{"legal", "bluebook", "volume"}));
}

// Pairs an input with the identifier it must give. The input need not be in the form the writer
// produces, so the tests compare identifiers and never the written text with `value`.
struct Accepted {
  std::string value;
  RecordIdent want;
};

// Has at least one row for each variant of the three families; a new variant needs a row here to
// be covered by the round trip. Some rows carry content that must vanish: the unknown keys `court`
// and `url`, and array elements beyond the last field. Others show that content is not judged: an
// empty ordinal, an empty uuid and year 0 are all kept. `sector = "é"` passes because the limit is
// one character, not one byte.
std::vector<Accepted> accepted_cases() {
  return {
      {R"({ legal = { bluebook = { case_name = "Roe v. Wade", volume = 410, reporter = "U.S.", first_page = 113, year = 1973, court = "ignored" } } })",
       LegalIdent{BluebookCitation{"Roe v. Wade", 410, "U.S.", 113, 1973}}},
      {R"({ legal = { ecli = { country = "NL", court = "HR", year = 0, ordinal = "" } } })",
       LegalIdent{EcliCitation{"NL", "HR", 0, ""}}},
      {R"({ legal = { celex = { sector = "é", year = 4294967295, document_type = "R", natural_number = "0001" } } })",
       LegalIdent{CelexCode{"é", 4294967295u, "R", "0001"}}},
      {R"({ legal = { celex = { sector = "\"", year = 2016, document_type = "R", natural_number = "679" } } })",
       LegalIdent{CelexCode{"\"", 2016, "R", "679"}}},
      {"{ legal = { federal_register = { volume = 85, page = 12345 } } }",
       LegalIdent{FederalRegisterCite{85, 12345, std::nullopt}}},
      {"{ legal = { federal_register = [85, 12345, 2020] } }", LegalIdent{FederalRegisterCite{85, 12345, 2020}}},
      {R"({ legal = { u_s_code = [42, "1983", "extra"] } })", LegalIdent{USCodeCite{42, "1983"}}},
      {R"({ legal = { hudoc = { application_number = "12345/67" } } })",
       LegalIdent{HudocCitation{"12345/67", std::nullopt, std::nullopt}}},
      {R"({ legal = { hudoc = { application_number = "1", respondent = "France", year = 2001 } } })",
       LegalIdent{HudocCitation{"1", "France", 2001}}},
      {R"({ pharma = { nct = { digits = "01234567" } } })", PharmaIdent{NctNumber{"01234567"}}},
      {R"({ pharma = { isrctn = ["12"] } })", PharmaIdent{IsrctnNumber{"12"}}},
      {R"({ pharma = { eudract = { year = 2004, sequence = "000123", check = "45" } } })",
       PharmaIdent{EudractNumber{2004, "000123", "45"}}},
      {R"({ pharma = { eu_ct = { year = 2023, sequence = "1", group_three = "2", group_four = "3" } } })",
       PharmaIdent{EuCtNumber{2023, "1", "2", "3"}}},
      // the normalised code and the layout are kept as stored, even when they disagree
      {R"({ pharma = { ndc = { labeler = "12345", product = "678", package = "9", segments = { FiveFourOne = {} }, normalised_11 = "x" } } })",
       PharmaIdent{NdcCode{"12345", "678", "9", NdcSegments::FiveFourOne, "x"}}},
      {R"({ pharma = { unii = { code = "R16CO5Y76E" } } })", PharmaIdent{Unii{"R16CO5Y76E"}}},
      {"{ pharma = { rx_cui = { id = 4294967295 } } }", PharmaIdent{RxCui{4294967295u}}},
      {R"({ pharma = { spl_set_id = { uuid = "" } } })", PharmaIdent{SplSetId{""}}},
      {R"({ pharma = { fda_application = ["Bla", "125057", "extra"] } })",
       PharmaIdent{FdaApplication{FdaApplicationType::Bla, "125057"}}},
      {R"({ pharma = { atc = { code = "N02BE01" } } })", PharmaIdent{AtcCode{"N02BE01"}}},
      {R"({ edu = { open_stax = { book_slug = "physics", page_slug = "1-1" } } })",
       EduIdent{OpenStaxRef{"physics", "1-1"}}},
      {R"({ edu = { libre_texts = { library = "chem", page_id = "12" } } })", EduIdent{LibreTextsRef{"chem", "12"}}},
      {R"({ edu = { handle = { prefix = "20.500", suffix = "1", url = "dropped" } } })",
       EduIdent{HandleRef{"20.500", "1"}}},
      {R"({ edu = { ark = { naan = "13030", name = "tf5p30086k" } } })", EduIdent{ArkRef{"13030", "tf5p30086k"}}},
      {R"({ edu = { isbn_section = ["978-3", "2.1", "extra"] } })", EduIdent{IsbnSection{"978-3", "2.1"}}},
      {R"({ edu = { course_local = ["MIT", "6.001", "F24", "L1"] } })",
       EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", std::nullopt}}},
      {R"({ edu = { course_local = ["MIT", "6.001", "F24", "L1", ["ab"]] } })",
       EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", CourseIntegrity{"ab"}}}},
  };
}

// Checks each row three times: the input against the expected value, the written text read again
// against the same value, and a second writing against the first. Comparing with `want` both
// times, and not the second reading with the first, means a fault that both readings share is
// still noticed.
TEST(RecordIdentRead, ReadsEveryFamilyAndWritesItBackToTheSameValue) {
  for (const auto& c : accepted_cases()) {
    auto got = read_text(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().render();
    EXPECT_EQ(*got, c.want) << c.value;

    // Written as sections and read again: the same identifier.
    toml::Table doc;
    // Stored under `v` again so that the lookup after parsing is the same as in read_text. The
    // writer returns the whole nested value, from the family key downwards, and what the input
    // held beyond the known fields is already gone at this point.
    doc.set("v", write_record_ident_toml(*got));
    auto text = toml::to_toml(doc);
    auto parsed = toml::parse(text);
    ASSERT_TRUE(parsed) << text;
    auto again = read_record_ident(*parsed->root.as_table().find("v"));
    ASSERT_TRUE(again) << text << again.error().render();
    EXPECT_EQ(*again, c.want) << text;
    // And writing that gives the same text.
    toml::Table doc2;
    doc2.set("v", write_record_ident_toml(*again));
    EXPECT_EQ(toml::to_toml(doc2), text);
  }
}

// Compares the exact text, so key order, blank lines and headers are all fixed. Only a table that
// holds plain values gets a header: there is no separate `[metadata]` or
// `[metadata.record_ident.legal]`. An absent optional field leaves no trace, since TOML has no
// null. A present integrity record becomes a section of its own after the plain fields; otherwise
// these would fall under its header when read back.
TEST(RecordIdentWrite, SectionLayoutLeavesAbsentFieldsOut) {
  struct Case {
    RecordIdent id;
    const char* text;
  } cases[] = {
      {LegalIdent{HudocCitation{"1", std::nullopt, std::nullopt}},
       "[metadata.record_ident.legal.hudoc]\napplication_number = \"1\"\n"},
      {LegalIdent{FederalRegisterCite{85, 1, std::nullopt}},
       "[metadata.record_ident.legal.federal_register]\nvolume = 85\npage = 1\n"},
      {EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", std::nullopt}},
       "[metadata.record_ident.edu.course_local]\ninstitution = \"MIT\"\ncourse = \"6.001\"\nterm = \"F24\"\n"
       "component = \"L1\"\n"},
      {EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", CourseIntegrity{"ab"}}},
       "[metadata.record_ident.edu.course_local]\ninstitution = \"MIT\"\ncourse = \"6.001\"\nterm = \"F24\"\n"
       "component = \"L1\"\n\n[metadata.record_ident.edu.course_local.integrity]\nblake3 = \"ab\"\n"},
      {PharmaIdent{FdaApplication{FdaApplicationType::Anda, "1"}},
       "[metadata.record_ident.pharma.fda_application]\napplication_type = \"Anda\"\nnumber = \"1\"\n"},
  };
  for (const auto& c : cases) {
    toml::Table meta;
    // The identifier goes into `meta` before `meta` is moved into the document. The extra level
    // gives the headers their `metadata.record_ident` prefix.
    meta.set("record_ident", write_record_ident_toml(c.id));
    toml::Table doc;
    doc.set("metadata", std::move(meta));
    EXPECT_EQ(toml::to_toml(doc), c.text);
  }
}

// The form is compact, with fields in a fixed order, and enum values are plain strings. It differs
// from the TOML form for absent values: a missing `year` is left out there but written as null
// here, while a missing `integrity` is left out in both. The expected texts are raw strings, so
// `\n` in the ark row is a backslash and an n, the escape for the real line feed in the input.
TEST(RecordIdentWrite, JsonFormNullsAbsentScalarsAndOmitsAbsentIntegrity) {
  struct Case {
    RecordIdent id;
    const char* json;
  } cases[] = {
      {LegalIdent{HudocCitation{"1", std::nullopt, std::nullopt}},
       R"({"legal":{"hudoc":{"application_number":"1","respondent":null,"year":null}}})"},
      {LegalIdent{HudocCitation{"1", "France", 2001}},
       R"({"legal":{"hudoc":{"application_number":"1","respondent":"France","year":2001}}})"},
      {LegalIdent{FederalRegisterCite{85, 1, std::nullopt}},
       R"({"legal":{"federal_register":{"volume":85,"page":1,"year":null}}})"},
      {LegalIdent{BluebookCitation{"A v. B", 4294967295u, "U.S.", 0, 1973}},
       R"({"legal":{"bluebook":{"case_name":"A v. B","volume":4294967295,"reporter":"U.S.","first_page":0,"year":1973}}})"},
      {LegalIdent{CelexCode{"\"", 2016, "R", "679"}},
       R"({"legal":{"celex":{"sector":"\"","year":2016,"document_type":"R","natural_number":"679"}}})"},
      {LegalIdent{USCodeCite{42, "1983"}}, R"({"legal":{"u_s_code":{"title":42,"section":"1983"}}})"},
      {PharmaIdent{NdcCode{"1", "2", "3", NdcSegments::FiveThreeTwo, "4"}},
       R"({"pharma":{"ndc":{"labeler":"1","product":"2","package":"3","segments":"FiveThreeTwo","normalised_11":"4"}}})"},
      {PharmaIdent{FdaApplication{FdaApplicationType::Bla, "7"}},
       R"({"pharma":{"fda_application":{"application_type":"Bla","number":"7"}}})"},
      {PharmaIdent{RxCui{5}}, R"({"pharma":{"rx_cui":{"id":5}}})"},
      {EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", std::nullopt}},
       R"({"edu":{"course_local":{"institution":"MIT","course":"6.001","term":"F24","component":"L1"}}})"},
      {EduIdent{CourseLocalRef{"MIT", "6.001", "F24", "L1", CourseIntegrity{"ab"}}},
       R"({"edu":{"course_local":{"institution":"MIT","course":"6.001","term":"F24","component":"L1","integrity":{"blake3":"ab"}}}})"},
      {EduIdent{ArkRef{"1\n", "x"}}, R"({"edu":{"ark":{"naan":"1\n","name":"x"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_ident_json(c.id), c.json);
}

// The identifier is written through the caller's writer as one complete value. It has to follow a
// key() call directly, and afterwards the writer is back in the outer object, ready for the key
// `b`.
TEST(RecordIdentWrite, JsonGoesInsideASurroundingDocument) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("a").integer(1).key("record_ident");
  write_record_ident_json(w, PharmaIdent{Unii{"X"}});
  w.key("b").null().end_object();
  // Holds only if the identifier closed each object it opened; one left open would take the
  // end_object() meant for the outer object.
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"({"a":1,"record_ident":{"pharma":{"unii":{"code":"X"}}},"b":null})");
}

}  // namespace
}  // namespace tamrow::cite
