/*
 * Checks the builders that turn error values into debug text: Struct for named fields, tuple and
 * list for positional items, and quoted_text, integer and duration for single values. Nested forms
 * are built from the inside out, since a finished inner text is handed to the outer builder as one
 * of its items.
 */
#include "cli/errors/debug.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::errors::debug {
namespace {

TEST(DebugRendering, CompactForms) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(Struct("LibraryLocked").str(), "LibraryLocked");
  EXPECT_EQ(tuple("Timeout", {duration(std::chrono::seconds(60))}), "Timeout(60s)");
  EXPECT_EQ(Struct("EntryNotFound").field("key", quoted_text("a\"b\\c\n")).str(), R"(EntryNotFound { key: "a\"b\\c\n" })");
  EXPECT_EQ(Struct("UpstreamUnavailable")
                .field("service", quoted_text("crossref"))
                .field("identifier", quoted_text("10.1/x"))
                .field("attempts", integer(3u))
                .field("detail", quoted_text("503"))
                .str(),
            R"(UpstreamUnavailable { service: "crossref", identifier: "10.1/x", attempts: 3, detail: "503" })");
  // InvalidChar is passed as ready text and appears without quotes; only quoted_text adds them.
  EXPECT_EQ(tuple("Hypergraph", {tuple("InvalidUlid", {"InvalidChar"})}), "Hypergraph(InvalidUlid(InvalidChar))");
  EXPECT_EQ(list({quoted_text("a"), quoted_text("b")}), R"(["a", "b"])");
  EXPECT_EQ(list({}), "[]");
  // The explicit length 2 keeps the NUL in the string; built from the literal alone, it would stop
  // after the escape byte.
  EXPECT_EQ(quoted_text(std::string("\x1b\0", 2)), R"("\u{1b}\0")");
}

// Escaping is judged byte by byte: the short escapes, then the ASCII
// controls and DEL; bytes from 0x80 up, UTF-8 or not, pass as they are.
TEST(DebugRendering, QuotedTextEscapesAsciiOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"'single'", R"("'single'")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"c1\xc2\x85", "\"c1\xc2\x85\""},
      {"raw\xff", "\"raw\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted_text(in), want) << in;
}

TEST(DebugRendering, Durations) {
  using namespace std::chrono;
  // The largest unit that leaves a whole part of at least one is chosen, and trailing zeros of the
  // fraction are dropped: 1500 ms gives 1.5s, 250 ms stays in ms. Zero falls through to ns.
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(60), "60s"},           {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"},
      {nanoseconds(1000001), "1.000001ms"}, {microseconds(10), "10µs"}, {nanoseconds(7), "7ns"},
      {nanoseconds(1000000001), "1.000000001s"}, {nanoseconds(0), "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration(d), text);
}

TEST(DebugRendering, PrettyFormNestsByFourSpaces) {
  const std::string inner = Struct("Install").field("path", quoted_text("/bin/t")).field("source", "Io(2)").str(true);
  EXPECT_EQ(inner, "Install {\n    path: \"/bin/t\",\n    source: Io(2),\n}");
  // The inner text already has line breaks, so each of its lines has to move right by four: path
  // goes from 4 spaces to 8.
  EXPECT_EQ(tuple("Outer", {inner}, true), "Outer(\n    Install {\n        path: \"/bin/t\",\n        source: Io(2),\n    },\n)");
  EXPECT_EQ(list({}, true), "[]");
}

}  // namespace
}  // namespace tamrow::cli::errors::debug
