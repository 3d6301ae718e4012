// Summary notes keep the user's body across renders and are replaced whole;
// values bound for a .bib file come out with entities decoded, specials
// escaped once and braces balanced.

#include "cite/render/summaries.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A note without a body of its own gets this text byte for byte. The second and third literals
// join with no break, so the bracketed sentence is one long line ending in a newline.
constexpr std::string_view kTemplate =
    "## Cited claim\n"
    "(One paragraph paraphrasing the specific fact this entry backs in the manuscript, with page "
    "or section references.)\n";

// The title holds quotes so that escaping shows in every rendered note. There is no DOI, PDF
// digest or audit here, which makes "year: 2020" the last line of front matter; the body test
// below searches for exactly that ending.
Entry smith() {
  Entry e;
  e.key = "smith2020";
  e.schema_version = 1;
  e.metadata.title = "Deep \"Nets\"";
  e.metadata.authors = {"Smith, Ann", "Lee, Bo"};
  e.metadata.year = 2020;
  return e;
}

// The note does not exist before the call: a missing file counts as a note without a body, not as
// a read failure.
TEST(RenderEntrySummary, NewNoteGetsFrontMatterAndTemplate) {
  TempDir tmp;
  const auto note = tmp / "smith2020.md";
  ASSERT_TRUE(render_entry_summary(smith(), note));
  EXPECT_EQ(tmp.read("smith2020.md"),
            "---\n"
            "citekey: smith2020\n"
            "schema_version: 1\n"
            "title: \"Deep \\\"Nets\\\"\"\n"
            "authors:\n"
            "  - \"Smith, Ann\"\n"
            "  - \"Lee, Bo\"\n"
            "year: 2020\n"
            "---\n" +
                std::string(kTemplate));
}

// With no authors the "authors:" line stays, with nothing under it, while a missing year drops its
// line altogether.
TEST(RenderEntrySummary, OptionalLinesAndLastAuditOnly) {
  TempDir tmp;
  Entry e = smith();
  e.metadata.authors.clear();
  e.metadata.year.reset();
  e.metadata.doi = "10.1000/XYZ";
  e.pdf.sha256 = "ab12";
  AuditEvent first;
  // The pairs are seconds and nanoseconds: 120000000 ns prints as ".120", while zero nanoseconds
  // print no fraction at all.
  first.at = {1700000000, 0};
  first.by = MetadataSource::crossref;
  first.fields_matched = {"doi"};
  AuditEvent last;
  last.at = {1738314902, 120000000};
  last.by = MetadataSource::open_library;
  last.fields_matched = {"title", "year"};
  e.audits = {first, last};
  ASSERT_TRUE(render_entry_summary(e, tmp / "n.md"));
  EXPECT_EQ(tmp.read("n.md"),
            "---\n"
            "citekey: smith2020\n"
            "schema_version: 1\n"
            "title: \"Deep \\\"Nets\\\"\"\n"
            "authors:\n"
            "doi: 10.1000/XYZ\n"
            "pdf_sha256: ab12\n"
            "verified:\n"
            "  at: 2025-01-31T09:15:02.120+00:00\n"
            "  by: open_library\n"
            "  fields_matched: [title, year]\n"
            "---\n" +
                std::string(kTemplate));

  // A single audit that matched no fields still gets its "verified" block, with the list written
  // as [].
  e.audits = {first};
  e.audits[0].fields_matched.clear();
  ASSERT_TRUE(render_entry_summary(e, tmp / "m.md"));
  EXPECT_NE(tmp.read("m.md").find("  at: 2023-11-14T22:13:20+00:00\n  by: crossref\n"
                                  "  fields_matched: []\n---\n"),
            std::string::npos);
}

// Text counts as front matter only when the note opens with a marker line and a later marker
// closes it. In "---\n---\nno later marker" the second marker follows at once and is not taken as
// the closing one, so the whole text is body.
TEST(RenderEntrySummary, BodyIsKeptAcrossRenders) {
  struct Case {
    const char* name;
    std::string note;
    std::string body;
  };
  const Case cases[] = {
      {"after front matter", "---\nold: 1\n---\nMy paraphrase", "My paraphrase"},
      {"no opening marker", "Just my text\n---\nmore\n", "Just my text\n---\nmore\n"},
      {"empty front matter", "---\n---\nno later marker", "---\n---\nno later marker"},
      {"no closing marker", "---\nold: 1\nbody", "---\nold: 1\nbody"},
      {"empty body", "---\nold: 1\n---\n", ""},
      {"shorter than a marker", "---", "---"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto note = tmp.write("n.md", c.note);
    ASSERT_TRUE(render_entry_summary(smith(), note)) << c.name;
    const std::string once = tmp.read("n.md");
    // The sizes are unsigned: if the output were shorter than the body, the subtraction below
    // would wrap round and substr would throw instead of failing the case by name.
    ASSERT_GE(once.size(), c.body.size()) << c.name;
    EXPECT_EQ(once.substr(once.size() - c.body.size()), c.body) << c.name;
    EXPECT_TRUE(once.starts_with("---\ncitekey: smith2020\n")) << c.name;
    // A second render finds its own front matter and keeps the body again.
    ASSERT_TRUE(render_entry_summary(smith(), note)) << c.name;
    const std::string twice = tmp.read("n.md");
    // The search takes the first match, which is the end of the generated front matter because it
    // stands before any user text. Comparing what follows in both renders shows that front matter
    // does not pile up in the body.
    const std::string fm_end = "year: 2020\n---\n";
    ASSERT_NE(twice.find(fm_end), std::string::npos) << c.name;
    EXPECT_EQ(twice.substr(twice.find(fm_end) + fm_end.size()),
              once.substr(once.find(fm_end) + fm_end.size()))
        << c.name;
  }
}

TEST(RenderEntrySummary, ReplacesTheNoteWholeAndKeepsItsMode) {
  TempDir tmp;
  const auto note = tmp.write("n.md", "---\nx\n---\nbody\n");
  // 0600 is narrower than the mode a new file usually gets, so a replacement that did not copy the
  // old mode would show.
  ASSERT_EQ(::chmod(note.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(note.c_str(), &before), 0);
  ASSERT_TRUE(render_entry_summary(smith(), note));
  struct stat after {};
  ASSERT_EQ(::stat(note.c_str(), &after), 0);
  // A new inode: the old text was never truncated in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"n.md"}) << "a temporary left";
}

// Renaming a new file onto the link's own path would turn the link into a plain file and leave the
// real note stale, so the link has to be followed first.
TEST(RenderEntrySummary, NoteBehindASymlinkIsReplacedAtItsTarget) {
  TempDir tmp;
  const auto real = tmp.write("notes/real.md", "body\n");
  const auto link = tmp / "link.md";
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(render_entry_summary(smith(), link));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_TRUE(tmp.read("notes/real.md").ends_with("---\nbody\n"));
}

TEST(RenderEntrySummary, ReadFailuresWriteNothing) {
  TempDir tmp;
  // A directory where the note should be.
  stdfs::create_directory(tmp / "dir.md");
  auto r = render_entry_summary(smith(), tmp / "dir.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);

  // Not UTF-8: the user's text is left as it is.
  const std::string latin1 = "---\nx\n---\ncaf\xE9\n";
  // The byte E9 announces a longer UTF-8 sequence, but a newline follows it. The front matter
  // around it is well formed, so only the encoding can cause the refusal.
  tmp.write("bad.md", latin1);
  r = render_entry_summary(smith(), tmp / "bad.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
  EXPECT_EQ(tmp.read("bad.md"), latin1);

  // A parent that is a file: the note cannot be written.
  tmp.write("file", "x");
  // Nothing can exist below a plain file, and this too must come back as an Io error.
  r = render_entry_summary(smith(), tmp / "file" / "n.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

// The result includes its surrounding quotes, so an empty string gives two quotes. In the TeX
// title the backslash and the quote after it are escaped separately, which makes four characters
// of two. A control character without a short form becomes \x and two hex digits, and letters
// outside ASCII pass unchanged.
TEST(YamlQuote, EscapesWhatADoubleQuotedScalarNeeds) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // TeX in titles: a bare backslash would be read as a YAML escape.
      {"{\\\"U}ber \\alpha", "\"{\\\\\\\"U}ber \\\\alpha\""},
      {"two\nlines\ttab", "\"two\\nlines\\ttab\""},
      {"bell\x07", "\"bell\\x07\""},
      {"M\u00FCller", "\"M\u00FCller\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(yaml_quote(in), out) << in;
}

// Entities are decoded before specials are escaped, and a decoded ampersand can complete another
// entity: "&amp;lt;" becomes "&lt;" and then "<". A backslash protects the next character only if
// it is not itself the second of a pair, so "\\&" still gains one. In "{\{}" the closing brace
// pairs with the escaped one, leaving the first brace to be written out. An escaped dollar opens
// no mathematics.
TEST(EscapeHtmlText, EntitiesSpecialsAndBraces) {
  const std::pair<const char*, const char*> cases[] = {
      {"Smith &amp; Jones", "Smith \\& Jones"},
      {"50% of R_0", "50\\% of R\\_0"},
      {"already \\&", "already \\&"},
      {"\\\\&", "\\\\\\&"},
      {"&#39;a&apos;", "'a'"},
      {"&amp;lt;b&gt;", "<b>"},
      {"&quot;q&quot; #1", "\"q\" \\#1"},
      {"$x^2$ {ok} ~", "$x^2$ {ok} ~"},
      {"na\u00EFve", "na\u00EFve"},
      // Unpaired braces would end the .bib value early or run past it.
      {"a } b", "a \\textbraceright{} b"},
      {"set {x", "set \\textbraceleft{}x"},
      {"} {ok} {", "\\textbraceright{} {ok} \\textbraceleft{}"},
      {"open \\{ only", "open \\textbraceleft{} only"},
      // BibTeX counts escaped braces too, so the outer one is the odd one.
      {"{\\{}", "\\textbraceleft{}\\{}"},
      // Nothing inside mathematics is escaped; outside it, as before.
      {"Sampling algorithms for $\\ell_{p}$ regression", "Sampling algorithms for $\\ell_{p}$ regression"},
      {"Is water H{$_2$}O?", "Is water H{$_2$}O?"},
      {"a_b $x_1 & y$ c_d", "a\\_b $x_1 & y$ c\\_d"},
      {"$$\\sum_i x_i$$ and \\(a_1\\) \\[b_2\\] e_f", "$$\\sum_i x_i$$ and \\(a_1\\) \\[b_2\\] e\\_f"},
      {"costs \\$5 & more_", "costs \\$5 \\& more\\_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_html_text(in), out) << in;
}

}  // namespace
}  // namespace tamrow::cite
