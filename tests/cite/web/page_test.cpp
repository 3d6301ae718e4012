// Reading HTML pages: title, site name, authors, year, and the body walk
// into text and equation blocks.

#include "cite/web/web_page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tamrow::cite::web {
namespace {

// Each helper fills one part of the page and leaves the other empty, so what a case yields comes
// from its own fragment.
std::string head(const std::string& h) { return "<html><head>" + h + "</head><body></body></html>"; }
std::string body(const std::string& b) { return "<html><head></head><body>" + b + "</body></html>"; }

// Blocks as "T:text" or "E:latex".
std::vector<std::string> describe(const std::vector<ocr::OcrBlock>& blocks) {
  // Order is kept, so comparing the lists also checks the sequence of blocks. A block of neither
  // kind would leave no entry.
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<ocr::TextBlock>(&b)) out.push_back("T:" + t->text);
    if (const auto* e = std::get_if<ocr::EquationBlock>(&b)) out.push_back("E:" + e->latex);
  }
  return out;
}

// The Open Graph title comes first, then the Twitter one, then the title element; an empty or
// missing content attribute passes the turn on. A site name is cut from the end of the title
// element only when the page declares it, whatever its case. With "Example" declared, "A – B –
// Example" loses just its last part and gives "A – B", while "Part A - Part B" stays whole under
// the site name "Other". "| Site" also stays, as nothing stands before the separator.
TEST(WebPage, Titles) {
  struct Case {
    std::string html;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {head(R"(<meta property="og:title" content=" A   Study "><title>A Study | Example Site</title>)"), "A Study"},
      {head(R"(<meta property="og:site_name" content="example site"><title> A Study | Example Site </title>)"), "A Study"},
      {head(R"(<meta property="og:site_name" content="Example"><title>A &ndash; B &#8211; Example</title>)"), "A \xE2\x80\x93 B"},
      {head(R"(<meta property="og:site_name" content="Other"><title>Part A - Part B</title>)"), "Part A - Part B"},
      {head(R"(<meta property="og:site_name" content="Site"><title> | Site</title>)"), "| Site"},
      {head(R"(<title>A Study | Example Site</title>)"), "A Study | Example Site"},
      {head(R"(<meta property="og:title" content=""><meta name="twitter:title" content="Tweet  Title"><title>T</title>)"),
       "Tweet Title"},
      {head(R"(<meta property="og:title"><meta property="og:title" content="Second">)"), "Second"},
      {head(R"(<title>  </title>)"), std::nullopt},
      {head(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(read_web_page(c.html).title, c.title);
  }
}

// The rel attribute is read as a list of words, so "external author" counts and "authors" does
// not. Names are compared after white space is collapsed, which is why the second link, broken
// over two lines, adds no second Ada Lovelace.
TEST(WebPage, Authors) {
  EXPECT_EQ(read_web_page(body(R"(<a rel="author">Ada Lovelace</a><a rel="external author">  Ada
      Lovelace </a><a rel="authors">Not Me</a>)"))
                .authors,
            (std::vector<std::string>{"Lovelace, Ada"}));
  EXPECT_EQ(read_web_page(head(R"(<meta name="author" content="Lovelace, Ada King">)")).authors,
            (std::vector<std::string>{"Lovelace, Ada King"}));
  // A single word has no given name to move, so it is only trimmed and gets no comma.
  EXPECT_EQ(read_web_page(head(R"(<meta name="author" content=" Plato ">)")).authors,
            (std::vector<std::string>{"Plato"}));
  // Author links win over the meta value.
  EXPECT_EQ(read_web_page(R"(<meta name="author" content="Meta Name"><a rel="author">Link Name</a>)").authors,
            (std::vector<std::string>{"Name, Link"}));
  // The last word becomes the family name and all words before it stay together as given names.
  EXPECT_EQ(author_comma_form("Ada King Lovelace"), "Lovelace, Ada King");
}

// The first four characters must be digits and the year at least 1000, so "0999" is refused. A
// published time that is present but malformed ends the search: "21-03" gives no year although a
// modified time follows. Only an empty or absent one lets the modified time answer.
TEST(WebPage, Years) {
  struct Case {
    std::string meta;
    std::optional<std::uint32_t> year;
  };
  const Case cases[] = {
      {R"(<meta property="article:published_time" content="2021-03-04T10:00:00Z">)", 2021},
      {R"(<meta property="article:published_time" content="21-03"><meta property="article:modified_time" content="2020-01-01">)",
       std::nullopt},
      {R"(<meta property="article:published_time" content="0999-01-01">)", std::nullopt},
      {R"(<meta property="article:published_time" content="+2021">)", std::nullopt},
      {R"(<meta property="article:modified_time" content="2018-05-05">)", 2018},
      {R"(<meta property="article:published_time" content="">)"
       R"(<meta property="article:modified_time" content="2018">)",
       2018},
      {R"(<meta property="article:published_time" content="201\xC3\xA9">)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(read_web_page(head(c.meta)).year, c.year);
  }
  // The first four characters, "+999", would pass as a signed number, so the sign has to be
  // refused explicitly.
  EXPECT_EQ(year_of("+999x"), std::nullopt);
  EXPECT_EQ(year_of("9999"), 9999u);
}

TEST(WebPage, BodyWalk) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> blocks;
    // Rows that leave this out expect no recovered formula, including those whose text already
    // holds dollar signs.
    std::size_t math = 0;
  };
  // Content roots are tried in order of preference, not of appearance: the post-content div wins
  // over a main element that stands before it. A root that yields no blocks, such as an article
  // with only a nav, hands over to the next. Text that is one formula from end to end becomes an
  // equation; "$x$ and $y$" also starts and ends with a dollar, but the dollars inside keep it
  // text.
  const Case cases[] = {
      {"text around a paragraph", body("<main>one<p>two</p>three</main>"), {"T:one", "T:two", "T:three"}},
      {"no content root", body("<div><p>text</p></div>"), {}},
      {"root with only a nav falls through", body("<article><nav><p>menu</p></nav></article><main><p>real</p></main>"),
       {"T:real"}},
      {"preferred root wins", body("<main><p>main</p></main><div class=\"post-content\"><p>post</p></div>"), {"T:post"}},
      {"formula image alone", body(R"(<main><p><img src="/latex.php?latex=E%3Dmc%5E2&bg=fff"></p></main>)"),
       {"E:E=mc^2"}, 1},
      {"formula after words", body(R"(<main><p>Energy is <img src="/latex.php?latex=E%3Dmc%5E2&bg=fff"></p></main>)"),
       {"T:Energy is $E=mc^2$"}, 1},
      {"dollar inside", body("<main><p>$x$ and $y$</p></main>"), {"T:$x$ and $y$"}},
      {"script inside a paragraph counts", body("<main><p>a<script>b</script></p><script>gone</script></main>"),
       {"T:ab"}},
      {"skipped subtrees", body(R"(<main><p>kept</p><div class="sharedaddy"><p>x</p></div><form><p>y</p></form></main>)"),
       {"T:kept"}},
      {"containers flush the buffer", body("<main>lead <em>in</em><ul><li>a</li><li>b<br>c</li></ul>tail</main>"),
       {"T:lead in", "T:a", "T:b c", "T:tail"}},
      {"other images give their alt", body(R"(<main><p>x <img src="/a.png" alt="[fig]"> <img src="/latex.php?bg=1" alt="alt"></p></main>)"),
       {"T:x [fig] alt"}},
      {"empty formula", body(R"(<main><p>$$</p></main>)"), {"E:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = read_web_page(c.html);
    EXPECT_EQ(describe(page.blocks), c.blocks);
    // Formulas count only when they were read from an image address, not when the page typed them
    // between dollars.
    EXPECT_EQ(page.math_recovered, c.math);
  }
}

// The value is decoded as a query string: a plus is a space and %2B a plus, so "a+%2B+b" gives "a
// + b". A percent sign without two hex digits stays as it is, and a byte that is not UTF-8 becomes
// the replacement character. The parameter name must match whole, and a blank value counts as no
// formula.
TEST(WebPage, LatexImageAddresses) {
  struct Case {
    const char* src;
    std::optional<std::string> latex;
  };
  const Case cases[] = {
      {"https://s0.wp.com/latex.php?latex=E%3Dmc%5E2&bg=fff", "E=mc^2"},
      {"/latex.php?bg=fff&latex=a+%2B+b", "a + b"},
      {"/latex.php?latex=100%25&x", "100%"},
      {"/latex.php?latex=50%zz", "50%zz"},
      {"/latex.php?latex=%C3%A9", "\xC3\xA9"},
      {"/latex.php?latex=%FF", "\xEF\xBF\xBD"},
      {"/latex.php?latex=+", std::nullopt},
      {"/latex.php?latexx=1", std::nullopt},
      {"/latex.php", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(latex_of_image_src(c.src), c.latex);
  }
}

TEST(WebPage, BlogPostFixture) {
  // Binary mode hands the reader the bytes as stored, with no line ending conversion on any
  // platform.
  std::ifstream in(std::string(WEB_FIXTURES) + "/blog_post.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto page = read_web_page(ss.str());
  EXPECT_EQ(page.title, "Why the Sum Converges");
  EXPECT_EQ(page.site_name, "Notes on Analysis");
  EXPECT_EQ(page.authors, (std::vector<std::string>{"Lovelace, Ada King"}));
  EXPECT_EQ(page.year, 2019u);
  // The list is compared whole, so an extra block from a part of the page that should be skipped
  // fails as surely as a lost one.
  EXPECT_EQ(describe(page.blocks),
            (std::vector<std::string>{"T:Opening words with a stress.", "T:The series $\\sum_{n>0} 2^{-n}$ equals one.",
                                      "E:E=mc^2", "T:First point", "T:Second line", "T:$x$ and $y$",
                                      "T:Closing remark."}));
  // The blocks above show four formulas, the series, E=mc^2, x and y, yet only two count as
  // recovered.
  EXPECT_EQ(page.math_recovered, 2u);
}

}  // namespace
}  // namespace tamrow::cite::web
