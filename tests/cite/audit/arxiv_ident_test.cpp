/*
 * Checks how arXiv identifiers are read out of loose text, one table row per input. Two tables
 * drive the parser: accepted spellings must yield the id without its version, the version as a
 * number and the style flag, while refused ones must yield an exact message. A third table drives
 * the text normaliser, which prints a parsed id with its version and otherwise returns the text
 * with its prefixes stripped.
 */
#include "cite/audit/arxiv_ident.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

TEST(ParseArxivId, AcceptedForms) {
  struct Case {
    const char* input;
    const char* id;
    // Unset when the input names no version. Leading zeros drop out, so v007 gives 7, and
    // 4294967295 is the largest value the 32-bit type holds; the refusal table has the next number
    // up.
    std::optional<std::uint32_t> version;
    bool new_style;
  };
  const Case cases[] = {
      {"2301.12345v2", "2301.12345", 2, true},
      {"2301.1234", "2301.1234", std::nullopt, true},
      {"  arXiv:2301.12345\n", "2301.12345", std::nullopt, true},
      {"ARXIV:2301.12345v1", "2301.12345", 1, true},
      {"https://arxiv.org/pdf/2301.12345v2.pdf", "2301.12345", 2, true},
      {"http://arxiv.org/abs/2301.12345", "2301.12345", std::nullopt, true},
      {"arxiv.org/abs/hep-th/9901001v3", "hep-th/9901001", 3, false},
      {"10.48550/ARXIV.2301.12345", "2301.12345", std::nullopt, true},
      {"10.48550/arXiv.2301.12345v4", "2301.12345", 4, true},
      {"hep-th/9901001v3", "hep-th/9901001", 3, false},
      {"2301.12345v007", "2301.12345", 7, true},
      {"2301.12345v4294967295", "2301.12345", 4294967295u, true},
      {"0000.0001", "0000.0001", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_arxiv_id(c.input);
    // The assertion ends the test at the first refused row, because the lines below dereference
    // the result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->new_style, c.new_style);
  }
}

TEST(ParseArxivId, RefusedFormsAndTheirMessages) {
  // The rows also fix the order of the checks. `arXiv:hep-th/12v0` has both a short suffix and
  // version 0, and the version is what gets reported. Only a lower-case v starts a version, so
  // `V2` stays in the suffix, and a prefix in an unlisted mix of case, such as `ARXiv:`, ends up
  // in the YYMM part.
  const std::pair<const char*, const char*> cases[] = {
      {" \t ", "empty input"},
      {"2301.12345v4294967296", "invalid version digits `4294967296`"},
      {"2301.12345v0", "arXiv versions are 1-indexed; got v0 in `2301.12345v0`"},
      {"arXiv:hep-th/12v0", "arXiv versions are 1-indexed; got v0 in `hep-th/12v0`"},
      {"arXiv:", "empty body in ``"},
      {".pdf", "empty body in ``"},
      {"https://arxiv.org/abs/", "empty body in ``"},
      {"/9901001", "missing category in `/9901001`"},
      {"math.GT/0309136", "invalid category chars in `math.GT`"},
      {"hep_th/9901001", "invalid category chars in `hep_th`"},
      {"hep-th/99", "old-style suffix must be 7 digits, got `99`"},
      {"hep-th/9901001/2", "old-style suffix must be 7 digits, got `9901001/2`"},
      {"v12345", "missing `.` in new-style id `v12345`"},
      {"ARXiv:2301.12345", "YYMM prefix must be 4 digits, got `ARXiv:2301`"},
      {"2301.12345V2", "new-style suffix must be 4-5 digits, got `12345V2`"},
      {"2301.12345.6", "new-style suffix must be 4-5 digits, got `12345.6`"},
      {"2301.123", "new-style suffix must be 4-5 digits, got `123`"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto r = parse_arxiv_id(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
}

// Text that does not parse is no error here: `arXiv:arXiv:notanid` loses both prefixes and comes
// back as plain text, and blank input comes back empty.
TEST(NormalizeArxivIdText, PrintedFormOrStrippedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"2301.12345v2", "2301.12345v2"},
      {"arXiv:2301.12345", "2301.12345"},
      {"https://arxiv.org/abs/hep-th/9901001v1", "hep-th/9901001v1"},
      {"arXiv:arXiv:notanid", "notanid"},
      {"  arxiv:ArXiv:word ", "word"},
      {"ArXiv:arxiv:word", "arxiv:word"},  // the passes run in a fixed order
      {"   ", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_arxiv_id_text(input), expected);
  }
}

}  // namespace
}  // namespace tamrow::cite::audit
