/*
 * Colours Rust source by running a built-in tree-sitter highlight query and giving each byte of
 * the text a colour. The query is compiled on first use together with a colour for each capture
 * and the text predicates of each pattern, since tree-sitter's C library hands predicates over
 * without applying them. `highlight_rust` parses the source, keeps the matches whose predicates
 * hold, turns their captures into coloured spans, and paints the spans in sorted order so that
 * later ones cover earlier ones. The compiled query is shared and only read after it is built;
 * parser, tree and cursor belong to one call.
 */
#include "code-render/highlight.hpp"

#include "base/regex.hpp"
#include "code-index/grammars.hpp"

#include <fmt/core.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <optional>

extern "C" {
// The two symbols mark the start and end of the query text. Its length is their distance, so it
// needs no terminating zero.
extern const char tamrow_code_render_highlights_begin[];
extern const char tamrow_code_render_highlights_end[];
}

namespace tamrow::code_render {

namespace {

// Splits 0xRRGGBB, each cast keeping the low 8 bits: 0xb48ead gives 0xb4, 0x8e and 0xad.
constexpr Rgb hex(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A text predicate of one pattern: (#match? @c "re"), (#eq? @c "text") and
// their negations. Predicates the highlighter does not know are ignored.
struct Predicate {
  std::uint32_t capture = 0;
  bool negate = false;
  // Whether this is set decides how `passes` tests the capture.
  std::optional<regex::Regex> pattern;  // match?; else eq? with `text`
  std::string text;
};

struct Query {
  TSQuery* query = nullptr;
  std::vector<Rgb> colours;                          // by capture id
  std::vector<std::vector<Predicate>> predicates;    // by pattern index
  // Can be set while `query` is not null, when a predicate's regex fails, so users must test this
  // and not the pointer.
  std::string error;                                 // set when the query is unusable
};

std::string_view query_string(const TSQuery* q, std::uint32_t id) {
  std::uint32_t length = 0;
  const char* s = ts_query_string_value_for_id(q, id, &length);
  return {s, length};
}

// Compiled once per process: the query text is built in.
const Query& rust_query() {
  // The static's initialiser runs once even when several threads arrive together. The object is
  // never deleted, so the reference handed out stays good until the process ends.
  static const Query* built = [] {
    auto* out = new Query;
    const std::string_view text(tamrow_code_render_highlights_begin,
                                static_cast<std::size_t>(tamrow_code_render_highlights_end -
                                                         tamrow_code_render_highlights_begin));
    std::uint32_t offset = 0;
    TSQueryError kind = TSQueryErrorNone;
    out->query = ts_query_new(code_index::grammar_of(code_index::CodeLanguage::Rust), text.data(),
                              static_cast<std::uint32_t>(text.size()), &offset, &kind);
    if (out->query == nullptr) {
      out->error = fmt::format("the built-in highlight query does not compile (error {} at byte {})",
                               static_cast<int>(kind), offset);
      return out;
    }
    const std::uint32_t captures = ts_query_capture_count(out->query);
    for (std::uint32_t i = 0; i < captures; ++i) {
      std::uint32_t length = 0;
      const char* name = ts_query_capture_name_for_id(out->query, i, &length);
      // Looked up here once per capture id, so painting needs no comparison of names.
      out->colours.push_back(capture_colour(std::string_view(name, length)));
    }
    const std::uint32_t patterns = ts_query_pattern_count(out->query);
    // One list per pattern, empty for a pattern without predicates, so a match's `pattern_index`
    // is always a valid subscript.
    out->predicates.resize(patterns);
    for (std::uint32_t p = 0; p < patterns; ++p) {
      std::uint32_t count = 0;
      const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(out->query, p, &count);
      // The steps of all the predicates of a pattern come as one flat array, each predicate closed
      // by a Done step. `(#eq? @c "x")` arrives as string, capture, string, Done, so `end - at` is
      // 3.
      for (std::uint32_t at = 0; at < count;) {
        std::uint32_t end = at;
        while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
        // operator, capture, string
        if (end - at == 3 && steps[at].type == TSQueryPredicateStepTypeString &&
            steps[at + 1].type == TSQueryPredicateStepTypeCapture &&
            steps[at + 2].type == TSQueryPredicateStepTypeString) {
          const std::string_view op = query_string(out->query, steps[at].value_id);
          const std::string_view arg = query_string(out->query, steps[at + 2].value_id);
          Predicate pred;
          pred.capture = steps[at + 1].value_id;
          // "not-match?" sets `negate` and leaves "match?" after its first 4 characters, so each
          // operator and its negation share one branch.
          pred.negate = op.starts_with("not-");
          const std::string_view base = pred.negate ? op.substr(4) : op;
          if (base == "match?") {
            auto re = regex::Regex::compile(arg);
            if (!re) {
              out->error = fmt::format("the built-in highlight query's pattern {} does not compile", arg);
              return out;
            }
            pred.pattern = std::move(*re);
            out->predicates[p].push_back(std::move(pred));
          } else if (base == "eq?") {
            pred.text = std::string(arg);
            out->predicates[p].push_back(std::move(pred));
          }
        }
        // Steps over the Done mark to the next predicate's operator.
        at = end + 1;
      }
    }
    return out;
  }();
  return *built;
}

// Decides whether a match counts: all predicates of its pattern must hold, for each node bound to
// the capture they name. A predicate whose capture is not in the match rejects nothing.
bool passes(const Query& q, const TSQueryMatch& match, std::string_view source) {
  for (const auto& pred : q.predicates[match.pattern_index]) {
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& c = match.captures[i];
      if (c.index != pred.capture) continue;
      const std::uint32_t begin = ts_node_start_byte(c.node), end = ts_node_end_byte(c.node);
      const std::string_view text = source.substr(begin, end - begin);
      bool hit = false;
      if (pred.pattern) {
        auto m = pred.pattern->is_match(text);
        // A regex that fails while running counts as no hit, which rejects a plain `match?` and
        // lets a negated one through.
        hit = m && *m;
      } else {
        hit = text == pred.text;
      }
      // Rejects a plain predicate that missed (false == false) and a negated one that hit (true ==
      // true).
      if (hit == pred.negate) return false;
    }
  }
  return true;
}

// One captured node as a half-open byte range, with the pattern index kept to settle ties between
// captures of the same span.
struct Painted {
  std::uint32_t begin, end, pattern;
  Rgb colour;
};

}  // namespace

// Names are compared whole, with no falling back to a shorter one: "function.macro" has its own
// row, and a "function." name without a row gets the foreground colour, not that of "function".
Rgb capture_colour(std::string_view capture) {
  // The scope each capture stands for in a Rust grammar, and the colour of
  // the theme rule that scope falls under.
  struct Row {
    std::string_view capture;
    std::uint32_t colour;
  };
  static constexpr Row kRows[] = {
      {"keyword", 0xb48ead},                // keyword
      {"label", 0xb48ead},                  // storage.modifier.lifetime
      {"type.builtin", 0xb48ead},           // storage.type
      {"type", 0xebcb8b},                   // entity.name.type.class
      {"constructor", 0xebcb8b},            // support.class
      {"function.macro", 0x96b5b4},         // support.function
      {"function.method", 0x8fa1b3},        // entity.name.function
      {"function", 0x8fa1b3},               // entity.name.function
      {"comment.documentation", 0x65737e},  // comment
      {"comment", 0x65737e},                // comment
      {"string", 0xa3be8c},                 // string
      {"escape", 0x96b5b4},                 // constant.character.escape
      {"constant.builtin", 0xd08770},       // constant.numeric, constant.language
      {"constant", 0xd08770},               // constant.other
      {"attribute", 0xd08770},              // entity.other.attribute-name
      {"variable.parameter", 0xbf616a},     // variable.parameter
      {"variable.builtin", 0xbf616a},       // variable.language
      {"property", 0xbf616a},               // variable.other.member
      {"operator", 0xc0c5ce},               // keyword.operator
      {"punctuation.bracket", 0xc0c5ce},    // punctuation.section
      {"punctuation.delimiter", 0xc0c5ce},  // punctuation.separator
  };
  for (const auto& row : kRows)
    if (row.capture == capture) return hex(row.colour);
  return kForeground;
}

// The result has exactly one colour per byte of `source`, so a character of several bytes takes up
// several entries. Bytes that no capture covers keep the foreground colour.
Result<std::vector<Rgb>, std::string> highlight_rust(std::string_view source) {
  const Query& q = rust_query();
  // The failed build is kept like a good one, so each later call returns the same error without
  // compiling again.
  if (!q.error.empty()) return tl::unexpected(q.error);
  std::vector<Rgb> colours(source.size(), kForeground);
  if (source.empty()) return colours;

  // The owning pointers free parser, tree and cursor on every return path, the cursor before the
  // tree it reads.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  if (!parser || !ts_parser_set_language(parser.get(), code_index::grammar_of(code_index::CodeLanguage::Rust)))
    return tl::unexpected(std::string("the Rust grammar does not load"));
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())),
      ts_tree_delete);
  if (!tree) return tl::unexpected(std::string("the parser gave no tree"));
  std::unique_ptr<TSQueryCursor, decltype(&ts_query_cursor_delete)> cursor(ts_query_cursor_new(),
                                                                           ts_query_cursor_delete);
  ts_query_cursor_exec(cursor.get(), q.query, ts_tree_root_node(tree.get()));

  // Spans are collected first and painted later, because the order in which matches arrive is not
  // the order in which they must cover each other.
  std::vector<Painted> painted;
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    if (!passes(q, match, source)) continue;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& c = match.captures[i];
      painted.push_back(Painted{ts_node_start_byte(c.node), ts_node_end_byte(c.node), match.pattern_index,
                                q.colours[c.index]});
    }
  }
  // Outer before inner, and on one span the earliest pattern last, so that
  // it is the one left standing.
  std::stable_sort(painted.begin(), painted.end(), [](const Painted& a, const Painted& b) {
    // Nodes of one tree are nested or apart, so start and then length are enough: a string at 0 to
    // 10 is painted before an escape at 4 to 6 inside it, and the escape keeps its own colour.
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    // On one span, patterns 7 and 2 are sorted as 7, 2; pattern 2 is painted last and its colour
    // stays.
    return a.pattern > b.pattern;
  });
  // Each fill overwrites what lies beneath it, and both ends are held to the source length so that
  // no write can go past the vector.
  for (const auto& p : painted)
    std::fill(colours.begin() + std::min<std::size_t>(p.begin, source.size()),
              colours.begin() + std::min<std::size_t>(p.end, source.size()), p.colour);
  return colours;
}

}  // namespace tamrow::code_render
