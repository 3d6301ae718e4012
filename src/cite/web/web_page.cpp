/*
 * Reads an HTML page into a title, site name, authors, year and body blocks. The bytes are made
 * valid UTF-8 and parsed with Gumbo; small helpers search the tree with selectors from a fixed
 * table, and a walker turns the first content root that yields blocks into paragraphs and
 * equations. Metadata is tried source by source, a later one only when the earlier gave nothing.
 * Node pointers and attribute views point into the parser's output, so results are copied into
 * strings before that output is destroyed.
 */
#include "cite/web/web_page.hpp"

#include "base/text.hpp"
#include "cite/web/web_selector.hpp"

#include <gumbo.h>

#include <array>
#include <functional>

namespace tamrow::cite::web {

namespace {

// ---- selectors ------------------------------------------------------------------

const Selector& compiled(std::string_view text) {
  // Every selector here is a constant of this file; a typo is a bug.
  static const auto parse = [](std::string_view t) {
    auto s = parse_selector(t);
    if (!s) std::abort();
    return *s;
  };
  // One table, built once (thread-safe static initialisation).
  static const std::vector<std::pair<std::string, Selector>> table = [] {
    std::vector<std::pair<std::string, Selector>> t;
    for (std::string_view s :
         {"div.post-content", "div.entry-content", "div.postcontent", "article", "main", "script", "style", "noscript",
          "div#jp-post-flair", "div.sharedaddy", "div.jp-relatedposts", "div#comments", "ol.commentlist",
          "div.comment", "form", "nav", "footer", "meta[property=\"og:title\"]", "meta[name=\"twitter:title\"]",
          "meta[property=\"og:site_name\"]", "meta[name=\"author\"]", "a[rel~=\"author\"]",
          "meta[property=\"article:published_time\"]", "meta[property=\"article:modified_time\"]", "title"})
      t.emplace_back(std::string(s), parse(s));
    return t;
  }();
  // The search is by exact text: a selector used below must also stand in the table, spelled the
  // same, or the lookup aborts. The returned reference stays good because the table is static.
  for (const auto& [k, v] : table)
    if (k == text) return v;
  std::abort();
}

// Tried in this order; a later root is used only when the earlier ones are absent or yield no
// blocks.
constexpr std::array<std::string_view, 5> kContentRoots = {"div.post-content", "div.entry-content", "div.postcontent",
                                                           "article", "main"};
constexpr std::array<std::string_view, 12> kSkipped = {"script",         "style",         "noscript",
                                                       "div#jp-post-flair", "div.sharedaddy", "div.jp-relatedposts",
                                                       "div#comments",   "ol.commentlist", "div.comment",
                                                       "form",           "nav",           "footer"};

// ---- gumbo views ------------------------------------------------------------------

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

std::string tag_of(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Gumbo has no name for a tag outside its list, so the name is cut from the source text, which
  // must still be in memory. The call narrows the piece to the bare name, and the loop lower-cases
  // it to agree with the known names.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string t(piece.data, piece.length);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// The view points into the parse tree and ends with it. An attribute that is present but empty
// gives an empty view, not none.
std::optional<std::string_view> attr(const GumboNode* n, std::string_view name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, std::string(name).c_str());
  if (a == nullptr) return std::nullopt;
  return std::string_view(a->value);
}

bool matches(const GumboNode* n, std::string_view selector) {
  if (!is_element(n)) return false;
  const std::string tag = tag_of(n);
  ElementView view{tag, [n](std::string_view name) { return attr(n, name); }};
  return web::matches(compiled(selector), view);
}

// White space nodes count as text: without them the blank between two inline elements would be
// lost and their words would join.
bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

const GumboVector& children(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// Document order, stopping when `visit` returns true.
const GumboNode* find_first(const GumboNode* n, const std::function<bool(const GumboNode*)>& visit) {
  if (is_element(n) && visit(n)) return n;
  if (n->type != GUMBO_NODE_DOCUMENT && !is_element(n)) return nullptr;
  const GumboVector& kids = children(n);
  for (unsigned i = 0; i < kids.length; ++i)
    if (const GumboNode* hit = find_first(static_cast<const GumboNode*>(kids.data[i]), visit)) return hit;
  return nullptr;
}

void for_each(const GumboNode* n, const std::function<void(const GumboNode*)>& visit) {
  if (is_element(n)) visit(n);
  if (n->type != GUMBO_NODE_DOCUMENT && !is_element(n)) return;
  const GumboVector& kids = children(n);
  for (unsigned i = 0; i < kids.length; ++i) for_each(static_cast<const GumboNode*>(kids.data[i]), visit);
}

void all_text(const GumboNode* n, std::string& out) {
  if (is_text(n)) {
    out += n->v.text.text;
    return;
  }
  if (!is_element(n)) return;
  const GumboVector& kids = children(n);
  for (unsigned i = 0; i < kids.length; ++i) all_text(static_cast<const GumboNode*>(kids.data[i]), out);
}

// The trimmed `content` of the first element matching `selector` that has
// one; empty counts as absent.
std::optional<std::string> meta_content(const GumboNode* root, std::string_view selector) {
  const GumboNode* hit =
      find_first(root, [&](const GumboNode* n) { return matches(n, selector) && attr(n, "content").has_value(); });
  if (hit == nullptr) return std::nullopt;
  std::string v(text::trim(*attr(hit, "content")));
  if (v.empty()) return std::nullopt;
  return v;
}

// ---- body walk ----------------------------------------------------------------------

bool is_paragraph(std::string_view tag) {
  static constexpr std::array<std::string_view, 10> kTags = {"p",  "li", "h1", "h2", "h3", "h4",
                                                             "h5", "h6", "dd", "pre"};
  for (auto t : kTags)
    if (t == tag) return true;
  return false;
}

bool is_container(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kTags = {"ul",    "ol",     "dl",      "tr",     "td",
                                                             "div",   "main",   "table",   "tbody",  "header",
                                                             "center", "section", "article", "blockquote"};
  for (auto t : kTags)
    if (t == tag) return true;
  return false;
}

// Collects the body in document order. walk follows the block structure and gathers loose text in
// a buffer, inline_text flattens what lies below a node into one string, and emit turns a finished
// string into a block or drops it when blank.
struct Walker {
  std::vector<ocr::OcrBlock> blocks;
  std::size_t math = 0;

  void emit(std::string_view text) {
    if (auto b = make_block(text)) blocks.push_back(std::move(*b));
  }
  void flush(std::string& buffer) {
    emit(buffer);
    buffer.clear();
  }

  // Block tags below this point no longer split the text: a list nested in an li ends up in the
  // li's own block.
  void inline_text(const GumboNode* n, std::string& out) {
    const GumboVector& kids = children(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids.data[i]);
      if (is_text(c)) {
        out += c->v.text.text;
      } else if (is_element(c)) {
        const std::string tag = tag_of(c);
        if (tag == "br") {
          out += ' ';
        } else if (tag == "img") {
          auto src = attr(c, "src");
          std::optional<std::string> latex;
          // Only an image whose address contains latex.php is asked for a formula. When none comes
          // out the alt text stands in, and an image without alt adds nothing.
          if (src && src->find("latex.php") != std::string_view::npos) latex = latex_of_image_src(*src);
          if (latex) {
            // The dollar signs mark the formula inside running text and let make_block recognise a
            // paragraph that is one formula and nothing else.
            out += "$" + *latex + "$";
            ++math;
          } else if (auto alt = attr(c, "alt")) {
            out += *alt;
          }
        } else {
          inline_text(c, out);
        }
      }
    }
  }

  void walk(const GumboNode* n, std::string& buffer) {
    const GumboVector& kids = children(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids.data[i]);
      if (is_text(c)) {
        buffer += c->v.text.text;
        continue;
      }
      if (!is_element(c)) continue;
      bool skipped = false;
      for (auto s : kSkipped)
        if (matches(c, s)) skipped = true;
      if (skipped) continue;
      const std::string tag = tag_of(c);
      if (is_paragraph(tag)) {
        // The loose text gathered so far precedes this paragraph in the page, so it must become a
        // block first to keep the order.
        flush(buffer);
        std::string text;
        inline_text(c, text);
        emit(text);
      } else if (is_container(tag)) {
        if (!text::trim(buffer).empty()) flush(buffer);
        walk(c, buffer);
      } else {
        // A tag in neither list, such as a or em, is taken as inline and continues the loose text
        // around it.
        inline_text(c, buffer);
      }
    }
  }
};

}  // namespace

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = text::decode_next(s, pos);
    if (d.valid && text::is_white_space(d.cp)) {
      // The blank is only noted here and written before the next character, so runs at either end
      // disappear: "  a   b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Bytes that do not decode are copied as they are. The loop moves on by d.length, so
      // decode_next must report at least one byte.
      out.append(s.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

// The last word is taken as the family name: "Given Middle Family" becomes "Family, Given Middle".
// A single word, or a name that already has a comma, is only trimmed.
std::string author_comma_form(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.find(',') != std::string_view::npos) return std::string(t);
  std::vector<std::string> words;
  std::string collapsed = collapse_white_space(t);
  for (std::size_t i = 0; i <= collapsed.size();) {
    std::size_t j = collapsed.find(' ', i);
    if (j == std::string::npos) j = collapsed.size();
    if (j > i) words.push_back(collapsed.substr(i, j - i));
    i = j + 1;
  }
  if (words.size() <= 1) return std::string(t);
  std::string out = words.back() + ",";
  for (std::size_t i = 0; i + 1 < words.size(); ++i) out += " " + words[i];
  return out;
}

std::string strip_site_suffix(std::string_view title, std::string_view site_name) {
  std::string_view t = text::trim(title);
  const std::string site = std::string(text::trim(site_name));
  auto iequal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (l(a[i]) != l(b[i])) return false;
    }
    return true;
  };
  for (std::string_view sep : {" | ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " - "}) {
    // Only the part after the last separator is compared with the site name. With the site "My
    // Site", "Part 1 | Part 2 | my site" becomes "Part 1 | Part 2", which by itself would stay
    // whole because "Part 2" is not the site.
    auto at = t.rfind(sep);
    if (at == std::string_view::npos) continue;
    std::string_view before = text::trim(t.substr(0, at));
    std::string_view after = text::trim(t.substr(at + sep.size()));
    if (iequal(after, site) && !before.empty()) return std::string(before);
  }
  return std::string(t);
}

std::optional<std::uint32_t> year_of(std::string_view date) {
  if (date.size() < 4) return std::nullopt;
  // The fourth byte must end a character: no multi-byte character may
  // straddle the cut.
  if (date.size() > 4 && (static_cast<unsigned char>(date[4]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view digits = date.substr(0, 4);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t y = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    y = y * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // "2021-05-03" builds 2, 20, 202, 2021 and passes; "0987" gives 987 and is turned down.
  if (y < 1000 || y > 9999) return std::nullopt;
  return y;
}

std::optional<std::string> latex_of_image_src(std::string_view src) {
  auto q = src.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = src.substr(q + 1);
  std::optional<std::string_view> raw;
  for (std::size_t i = 0; i <= query.size();) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    auto eq = pair.find('=');
    // Without a "=", eq is npos and the whole pair is the name; a bare "latex" then has an empty
    // value and gives none in the end.
    std::string_view name = pair.substr(0, eq);
    if (name == "latex") {
      raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      break;
    }
    i = j + 1;
  }
  if (!raw) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const char c = (*raw)[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw->size() && text::hex_digit_value((*raw)[i + 1]) >= 0 && text::hex_digit_value((*raw)[i + 2]) >= 0) {
      // In "x%5E2" this is 5 * 16 + 14 = 94, the code of "^", so the formula reads "x^2". A "%"
      // without two hex digits after it is kept as it stands.
      bytes += static_cast<char>(text::hex_digit_value((*raw)[i + 1]) * 16 + text::hex_digit_value((*raw)[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is decoded only once the bytes are together, since one character may be spread over
  // several escapes.
  std::string decoded(text::trim(text::from_utf8_lossy(bytes)));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

std::optional<ocr::OcrBlock> make_block(std::string_view raw) {
  std::string t = collapse_white_space(raw);
  if (t.empty()) return std::nullopt;
  // The second dollar sign must be the last character: "$x^2$" is an equation, while "$a$ and $b$"
  // has its second at index 2 and stays text.
  if (t.size() >= 2 && t.front() == '$' && t.back() == '$' &&
      t.find('$', 1) == t.size() - 1) {
    ocr::EquationBlock eq;
    eq.latex = t.substr(1, t.size() - 2);
    return ocr::OcrBlock(std::move(eq));
  }
  ocr::TextBlock tb;
  tb.text = std::move(t);
  return ocr::OcrBlock(std::move(tb));
}

// The whole page counts as one OCR page. The backend name set here travels into the transcript
// header, where promotion tests for it before replacing a transcript.
ocr::OcrDocument web_document(std::vector<ocr::OcrBlock> blocks) {
  ocr::OcrDocument doc;
  doc.schema_version = 1;
  doc.backend = "web";
  doc.model_name = "web";
  doc.page_count = 1;
  ocr::OcrPage page;
  page.blocks = std::move(blocks);
  doc.pages.push_back(std::move(page));
  return doc;
}

WebPage read_web_page(std::string_view html) {
  // utf8 must live as long as out: Gumbo keeps pointers into the source text, and tag_of reads
  // through them.
  const std::string utf8 = text::from_utf8_lossy(html);
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.data(), utf8.size());
  const GumboNode* root = out->document;
  WebPage page;

  // Read first because the title fallback below needs it to cut off the site's name.
  page.site_name = meta_content(root, "meta[property=\"og:site_name\"]");
  if (auto t = meta_content(root, "meta[property=\"og:title\"]"))
    page.title = collapse_white_space(*t);
  else if (auto tw = meta_content(root, "meta[name=\"twitter:title\"]"))
    page.title = collapse_white_space(*tw);
  else if (const GumboNode* title = find_first(root, [](const GumboNode* n) { return matches(n, "title"); })) {
    std::string raw;
    all_text(title, raw);
    std::string t(text::trim(raw));
    if (page.site_name) t = strip_site_suffix(t, *page.site_name);
    page.title = collapse_white_space(t);
  }
  if (page.title && page.title->empty()) page.title.reset();

  for_each(root, [&](const GumboNode* n) {
    if (!matches(n, "a[rel~=\"author\"]")) return;
    std::string raw;
    all_text(n, raw);
    std::string name = author_comma_form(collapse_white_space(raw));
    // An author link may occur several times on a page; comparing the finished comma forms keeps
    // the first of each.
    if (!name.empty() && std::find(page.authors.begin(), page.authors.end(), name) == page.authors.end())
      page.authors.push_back(std::move(name));
  });
  if (page.authors.empty())
    if (auto a = meta_content(root, "meta[name=\"author\"]")) {
      std::string name = author_comma_form(*a);
      if (!name.empty()) page.authors.push_back(std::move(name));
    }

  std::optional<std::string> date = meta_content(root, "meta[property=\"article:published_time\"]");
  // The modified time stands in only for a missing or empty published time; a published time
  // without a usable year leaves the year unset.
  if (!date) date = meta_content(root, "meta[property=\"article:modified_time\"]");
  if (date) page.year = year_of(*date);

  for (auto selector : kContentRoots) {
    const GumboNode* content = find_first(root, [&](const GumboNode* n) { return matches(n, selector); });
    if (content == nullptr) continue;
    // Each root gets a fresh walker, so the blocks and the math count both come from the one root
    // that is kept.
    Walker w;
    std::string buffer;
    w.walk(content, buffer);
    // Loose text after the last paragraph is still in the buffer and would be lost without this.
    w.flush(buffer);
    if (!w.blocks.empty()) {
      page.blocks = std::move(w.blocks);
      page.math_recovered = w.math;
      break;
    }
  }

  // After this call root and the nodes below it are gone; page holds only copies.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return page;
}

}  // namespace tamrow::cite::web
