/*
 * Checks how a SCIP index is decoded and flattened into one row per occurrence. Index texts are
 * encoded to protobuf bytes, in the larger tests under two schemas, Index and UnpackedIndex, which
 * must give the same result. Small handwritten indexes are compared with rows spelled out in full.
 * A generated one is read twice from the same bytes, by decode_index and by protoc's text output
 * passed through parse_protoc_text, and the two readings must agree. The last test goes through
 * files on disk and pins the first step of each error.
 */
#include "scip/occurrences.hpp"
#include "support/scip_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

namespace tamrow::scip {
namespace {

using testing::encode_scip_text;

// Fields the reader steps over, in every message, around the ones it reads.
constexpr const char* kIndexText = R"(
metadata { version: 1 tool_info { name: "scip-python" version: "0.6.6" arguments: "index" } project_root: "file:///p" }
external_symbols { symbol: "scip-python python requests 2.31 requests/get()." display_name: "get_external" kind: 17 }
external_symbols { symbol: "scip-python python mypkg 0.1 mypkg/fetch()." display_name: "fetch_external" }
documents {
  relative_path: "mypkg/fetch.py"
  language: "python"
  text: "def fetch(): ..."
  occurrences { range: [0, 4, 9] symbol: "scip-python python mypkg 0.1 mypkg/fetch()." symbol_roles: 1
                override_documentation: "doc" syntax_kind: 15 enclosing_range: [0, 0, 3, 1] skipped_double: 2.5 }
  occurrences { range: [6, 2, 14] symbol: "scip-python python requests 2.31 requests/get()." symbol_roles: 8
                diagnostics { severity: 2 code: "W1" message: "unused" } }
  occurrences { symbol: "local 7" symbol_roles: 1 }
  occurrences { range: [3, 0, 1] symbol: "" symbol_roles: 1 }
  occurrences { range: [-4, 0, 1] symbol: "scip-python python mypkg 0.1 mypkg/Élan#" symbol_roles: 3 }
  symbols { symbol: "scip-python python mypkg 0.1 mypkg/fetch()." display_name: "fetch"
            documentation: "Fetches." relationships { symbol: "x" is_reference: true } skipped_fixed64: 77 skipped_fixed32: -3 }
  symbols { symbol: "local 7" display_name: "" }
}
documents {
  relative_path: "mypkg/later.py"
  occurrences { range: [11, 0, 5] symbol: "scip-python python mypkg 0.1 mypkg/fetch()." }
  occurrences { range: [2147483647, 0] symbol: "one_word" symbol_roles: 16 }
  symbols { symbol: "scip-python python mypkg 0.1 mypkg/fetch()." display_name: "fetch_again" }
}
)";

TEST(ScipOccurrences, AProtocEncodedIndexFlattensInDocumentAndOccurrenceOrder) {
  // The packed and the one-per-field forms of `range` read the same.
  const std::string unpacked_text = [] {
    std::string t = kIndexText;
    // UnpackedOccurrence has none of the skipped-only fields but ranges.
    for (const char* drop : {"override_documentation: \"doc\" syntax_kind: 15 ", "skipped_double: 2.5 ",
                             "diagnostics { severity: 2 code: \"W1\" message: \"unused\" }", "language: \"python\"",
                             "text: \"def fetch(): ...\""}) {
      // Each dropped text must occur in kIndexText exactly as spelled, spaces included: find would
      // otherwise give npos and erase would throw. One erase is enough because each occurs once.
      t.erase(t.find(drop), std::string(drop).size());
    }
    return t;
  }();
  const std::string pkg = "scip-python python mypkg 0.1 mypkg/";
  // Rows hold the start line plus one, so range [6, 2, 14] gives 7 and [11, 0, 5] gives 12. The
  // seven occurrences leave six rows, as the one with an empty symbol is dropped. The largest
  // int32 start, 2147483647, becomes 2147483648, which only an unsigned 32-bit line can hold.
  // Roles 8 and 16 lack bit 1 and so are not definitions.
  const std::vector<ScipOccurrence> want = {
      // The later document's display name replaces the earlier ones.
      {"mypkg/fetch.py", pkg + "fetch().", "fetch_again", 1, true},
      {"mypkg/fetch.py", "scip-python python requests 2.31 requests/get().", "get_external", 7, false},
      // No range: line 0. An empty display name names nothing.
      {"mypkg/fetch.py", "local 7", "7", 0, true},
      // A negative start line counts as 0; roles 3 hold the Definition bit.
      {"mypkg/fetch.py", pkg + "Élan#", "Élan", 1, true},
      {"mypkg/later.py", pkg + "fetch().", "fetch_again", 12, false},
      {"mypkg/later.py", "one_word", "one_word", 2147483648u, false},
  };
  for (const auto& [message, text] : {std::pair{"Index", std::string(kIndexText)}, std::pair{"UnpackedIndex", unpacked_text}}) {
    auto got = flatten_index(encode_scip_text(text, message));
    // A fatal assertion, since the next line dereferences the result.
    ASSERT_TRUE(got) << message << ": " << got.error().message();
    EXPECT_EQ(*got, want) << message;
  }
}

// The external names come first in the text, so "s a" shows a document name replacing one already
// given. For "s b" the document's display name is empty and must not displace "only_external".
TEST(ScipOccurrences, DocumentNamesWinOverExternalOnes) {
  auto got = flatten_index(encode_scip_text(R"(
external_symbols { symbol: "s a" display_name: "external" }
external_symbols { symbol: "s b" display_name: "only_external" }
documents { relative_path: "x.cc"
  occurrences { range: [1] symbol: "s a" symbol_roles: 1 }
  occurrences { range: [2] symbol: "s b" }
  symbols { symbol: "s a" display_name: "from_document" }
  symbols { symbol: "s b" display_name: "" } }
)"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "from_document");
  EXPECT_EQ((*got)[1].name, "only_external");
}

// A run is made of letters, digits and underscores, non-ASCII letters included, and the last one
// wins even inside parentheses: `resize(ab12cd)` gives "ab12cd". A hyphen or an invalid byte ends
// a run, so "a-b_c" gives "b_c" and "x\xff" gives "x". Without any run the name is empty.
TEST(ScipOccurrences, NameFromSymbolIsTheLastIdentifierRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"scip-python python mypkg 0.1 mypkg/fetch().", "fetch"},
      {"local 7", "7"},
      {"cxx . . $ ns/Widget#resize(ab12cd).", "ab12cd"},
      {"scip-clang cxx . . $ ns/snake_case_name.", "snake_case_name"},
      {"npm pkg 1.0 `src/ü.ts`/Größe.", "Größe"},
      {"npm pkg 1.0 名前#", "名前"},
      {"...", ""},
      {"", ""},
      {"bad \xff bytes", "bytes"},
      {"pkg x\xff", "x"},
      {"pkg é_x", "é_x"},
      {"pkg Ωx.", "Ωx"},
      {"pkg a-b_c().", "b_c"},
  };
  for (const auto& [symbol, name] : cases) EXPECT_EQ(name_from_symbol(symbol), name) << symbol;
}

// protoc's text reading of an index, for the fields the reader keeps. The
// fixture's strings are plain ASCII without quotes or backslashes, so a
// value is the text between its quotes.
Index parse_protoc_text(const std::string& text) {
  // The kind of an open message decides which fields are kept. Other stands for messages that are
  // passed over, so a `message` or `symbol` field nested in one cannot overwrite a value of the
  // message around it.
  enum class Kind { Document, Occurrence, DocumentSymbol, ExternalSymbol, Other };
  Index out;
  // One entry for each open brace, the innermost last.
  std::vector<Kind> stack;
  std::istringstream in(text);
  // Needs both quotes to be there; a bare pair of quotes gives an empty string.
  auto unquote = [](std::string_view v) { return std::string(v.substr(1, v.size() - 2)); };
  for (std::string line; std::getline(in, line);) {
    // The indentation is dropped because nesting is followed by the stack alone. Each line must
    // hold something besides spaces, or substr would throw. The view points into `line` and is
    // good only until the next getline.
    const std::string_view l = std::string_view(line).substr(line.find_first_not_of(' '));
    if (l == "}") {
      stack.pop_back();
      continue;
    }
    // Tested before the field split below, as an opening line has no ": ". A string value cannot
    // be mistaken for one, since its line ends in a quote.
    if (l.ends_with(" {")) {
      const auto name = l.substr(0, l.size() - 2);
      const Kind top = stack.empty() ? Kind::Other : stack.back();
      Kind k = Kind::Other;
      // The position counts as well as the name: `documents` and `external_symbols` are taken at
      // the top level only, `occurrences` and `symbols` only directly inside a document. Each
      // match appends an empty element, which the field lines that follow fill through back().
      if (stack.empty() && name == "documents") {
        k = Kind::Document;
        out.documents.emplace_back();
      } else if (stack.empty() && name == "external_symbols") {
        k = Kind::ExternalSymbol;
        out.external_symbols.emplace_back();
      } else if (top == Kind::Document && name == "occurrences") {
        k = Kind::Occurrence;
        out.documents.back().occurrences.emplace_back();
      } else if (top == Kind::Document && name == "symbols") {
        k = Kind::DocumentSymbol;
        out.documents.back().symbols.emplace_back();
      }
      // Pushed for Other too, so that every closing brace pops the message it belongs to.
      stack.push_back(k);
      continue;
    }
    // Splits at the first ": ", so a later one stays part of the value.
    const auto colon = l.find(": ");
    const auto key = l.substr(0, colon);
    const auto value = l.substr(colon + 2);
    if (stack.empty()) continue;
    switch (stack.back()) {
      case Kind::Document:
        if (key == "relative_path") out.documents.back().relative_path = unquote(value);
        break;
      case Kind::Occurrence: {
        auto& o = out.documents.back().occurrences.back();
        if (key == "range") o.range.push_back(std::stoi(std::string(value)));
        if (key == "symbol") o.symbol = unquote(value);
        if (key == "symbol_roles") o.symbol_roles = std::stoi(std::string(value));
        break;
      }
      case Kind::DocumentSymbol:
      case Kind::ExternalSymbol: {
        // Both kinds carry the same two fields and differ only in the list that holds the entry
        // being filled.
        auto& info = stack.back() == Kind::ExternalSymbol ? out.external_symbols.back()
                                                          : out.documents.back().symbols.back();
        if (key == "symbol") info.symbol = unquote(value);
        if (key == "display_name") info.display_name = unquote(value);
        break;
      }
      case Kind::Other:
        break;
    }
  }
  return out;
}

TEST(ScipIndexDecode, AgreesWithProtocOccurrenceByOccurrence) {
  // A generated index: ranges of three and four elements, negative and
  // large numbers, every role bit, symbols with and without names, and
  // fields the reader skips between the ones it keeps.
  std::string text = R"(metadata { version: 1 tool_info { name: "gen" arguments: "a" } })";
  for (int d = 0; d < 40; ++d) {
    text += fmt::format("documents {{ relative_path: \"dir_{}/file {}.py\" language: \"python\"", d % 7, d);
    for (int i = 0; i < 60; ++i) {
      // Every ninth start is pushed far below zero: i = 0 in document 0 gives -2147483647, while i
      // = 1 in document 1 gives 7919 + 104729 = 112648. All of them fit an int, which stoi needs
      // when protoc's text is read back.
      const long start = (i * 7919L + d * 104729L) % 2147483647L - (i % 9 == 0 ? 2147483647L : 0);
      // Odd i adds a fourth range element. Roles run from -64 to 63: i = 11 gives 407 % 64 - 64 =
      // -41.
      text += fmt::format(
          " occurrences {{ range: [{}, {}, {}{}] symbol: \"scip-python python p{} 1.0 m{}/f{}().\" symbol_roles: {}"
          " syntax_kind: {} enclosing_range: [1, 2, 3, 4]{} }}",
          start, i, i + 3, i % 2 ? fmt::format(", {}", i + 9) : "", d % 3, d, i % 17, (i * 37) % 64 - (i % 11 == 0 ? 64 : 0),
          i % 5, i % 4 == 0 ? R"( diagnostics { severity: 1 message: "m" })" : "");
    }
    // Declares symbols for i = 0, 3, 6, 9, 12 and 15, with an empty display name for the odd ones.
    for (int i = 0; i < 17; i += 3)
      text += fmt::format(" symbols {{ symbol: \"scip-python python p{} 1.0 m{}/f{}().\" display_name: \"{}\""
                          " documentation: \"doc\" kind: 12 }}",
                          d % 3, d, i, i % 2 ? "" : fmt::format("name_{}_{}", d, i));
    text += " }\n";
  }
  for (int e = 0; e < 20; ++e)
    text += fmt::format("external_symbols {{ symbol: \"npm ext 2.0 e{}.\" display_name: \"E{}\" }}\n", e, e);
  for (const char* message : {"Index", "UnpackedIndex"}) {
    std::string t = text;
    // Compared as a string_view because == on two const char* would compare addresses.
    if (std::string_view(message) == "UnpackedIndex") {
      // The unpacked schema has fewer skipped fields: keep only those it knows.
      for (const char* drop : {" language: \"python\"", R"( diagnostics { severity: 1 message: "m" })"}) {
        // Searches from the start after each erase until no copy is left, since these texts occur
        // in many documents and occurrences.
        for (auto at = t.find(drop); at != std::string::npos; at = t.find(drop)) t.erase(at, std::string(drop).size());
      }
      // The number after syntax_kind varies, so the cut runs from the key up to the next "
      // enclosing_range", which must follow it in every occurrence.
      for (auto at = t.find(" syntax_kind: "); at != std::string::npos; at = t.find(" syntax_kind: "))
        t.erase(at, t.find(" enclosing_range", at) - at);
    }
    // Both readers get these same bytes, so a difference can only come from the reading.
    const std::string bytes = encode_scip_text(t, message);
    auto ours = decode_index(bytes);
    ASSERT_TRUE(ours) << message << ": " << ours.error().message();
    const Index theirs = parse_protoc_text(testing::decode_scip_bytes(bytes, message));
    // The sizes are checked fatally, here and for the occurrences, because the loops index our
    // lists by the length of protoc's.
    ASSERT_EQ(ours->documents.size(), theirs.documents.size()) << message;
    for (std::size_t d = 0; d < theirs.documents.size(); ++d) {
      const auto& a = ours->documents[d];
      const auto& b = theirs.documents[d];
      EXPECT_EQ(a.relative_path, b.relative_path);
      ASSERT_EQ(a.occurrences.size(), b.occurrences.size()) << message << " document " << d;
      // Compared one by one so that a failure names the occurrence instead of printing two whole
      // lists.
      for (std::size_t i = 0; i < b.occurrences.size(); ++i)
        EXPECT_EQ(a.occurrences[i], b.occurrences[i]) << message << " document " << d << " occurrence " << i;
      EXPECT_EQ(a.symbols, b.symbols) << message << " document " << d;
    }
    EXPECT_EQ(ours->external_symbols, theirs.external_symbols) << message;
  }
}

// Covers one file that reads well and two failures, one in opening and one in parsing, told apart
// by the first step of the error.
TEST(ScipOccurrences, ReadingAFileFlattensItOrNamesTheFailure) {
  testing::TempDir dir;
  testing::write_scip_fixture(dir / "index.scip",
                              R"(documents { relative_path: "a.py" occurrences { range: [4] symbol: "p p p 1 a/f()." symbol_roles: 1 } })");
  auto got = read_scip_index(dir / "index.scip");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<ScipOccurrence>{{"a.py", "p p p 1 a/f().", "f", 5, true}}));

  auto missing = read_scip_index(dir / "none.scip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().steps().at(0), "reading SCIP index at " + fs::display(dir / "none.scip"));
  // The tag 0x12 announces a length-delimited field of 9 bytes, but only the 5 of "short" follow,
  // so the message is cut off. The explicit size 7 is the tag, the length and those 5 bytes.
  dir.write("broken.scip", std::string("\x12\x09short", 7));
  auto broken = read_scip_index(dir / "broken.scip");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().steps().at(0), "parsing SCIP index protobuf");
}

}  // namespace
}  // namespace tamrow::scip
