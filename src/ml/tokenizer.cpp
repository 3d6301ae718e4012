/*
 * Turns text into token ids as a tokenizer.json describes. Loading reads the model, normalizers,
 * pre-tokenizers, post-processor and added tokens into one TokenizerImpl, and rejects component
 * types it does not know. Encoding cuts the raw text at added tokens, then normalises each stretch
 * between them, splits it into words and gives each word to WordPiece or Unigram. Truncation comes
 * next, leaving room for the special tokens, and assemble() then places those around the
 * sequences. pad_batch() finally lays several encodings out as one rectangle.
 */
#include "ml/tokenizer.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "ml/charsmap.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

namespace tamrow::ml {

using ordered_json = json::ordered_json;

namespace {

// ---- normalizers ------------------------------------------------------------

struct BertNormalize {
  bool clean_text = true;
  bool chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};
struct Lowercase {};
struct UnicodeForm {
  enum Form { Nfc, Nfd, Nfkc, Nfkd } form = Nfc;
};
struct StripAccents {};
struct Strip {
  bool left = true;
  bool right = true;
};
struct Prepend {
  std::string text;
};
// Holds either a compiled regex or a literal; apply() looks at `literal` only when `pattern` is
// empty.
struct Replace {
  std::optional<regex::Regex> pattern;  // a regex pattern
  std::string literal;                  // else this text
  std::string content;
};
struct PrecompiledMap {
  std::shared_ptr<const CharsMap> map;
};
using Normalizer =
    std::variant<BertNormalize, Lowercase, UnicodeForm, StripAccents, Strip, Prepend, Replace, PrecompiledMap>;

// ---- pre-tokenizers ---------------------------------------------------------

struct BertPreTokenize {};
struct WhitespaceSplit {};
struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  bool prepend = true;
  bool split = true;
};
using PreTokenizer = std::variant<BertPreTokenize, WhitespaceSplit, Metaspace>;

// ---- models -----------------------------------------------------------------

struct WordPiece {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::uint32_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;
};

// Move this, do not copy it: the keys of `index` view the strings in `pieces`, and the views in a
// copy would still point into the source object.
struct Unigram {
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::unordered_map<std::string_view, std::uint32_t> index;  // views into `pieces`
  // Length of the longest piece in bytes, which bounds the inner search of unigram_split().
  std::size_t max_piece_bytes = 0;
  std::optional<std::uint32_t> unk_id;
  double unk_score = 0;
  bool byte_fallback = false;
};

// ---- post-processor ---------------------------------------------------------

struct TemplatePiece {
  bool special = false;
  std::string name;  // the special token's name, or "A"/"B"
  std::uint32_t type_id = 0;
};
struct SpecialToken {
  std::vector<std::uint32_t> ids;
};
// Each special piece in `single` and `pair` has an entry in `specials`; read_post_processor()
// ensures it, and added_count() and assemble() rely on it when they call at().
struct Template {
  std::vector<TemplatePiece> single;
  std::vector<TemplatePiece> pair;
  std::unordered_map<std::string, SpecialToken> specials;
};

bool is_control(char32_t c) {
  // Unicode counts these three as control characters, but the normalizer has to turn them into
  // spaces rather than drop them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}

bool is_bert_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || text::is_white_space(c);
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges are listed because Unicode classes some of these characters, such as `$`,
  // `+`, `^` and `|`, as symbols, which the category test below would miss.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
    return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION || t == U_END_PUNCTUATION ||
         t == U_CONNECTOR_PUNCTUATION || t == U_OTHER_PUNCTUATION || t == U_INITIAL_PUNCTUATION ||
         t == U_FINAL_PUNCTUATION;
}

// Covers ideographs only. Kana and Hangul lie outside these ranges, so such text is not broken
// into single characters.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Calls f(code point, raw bytes) for each character. Undecodable bytes arrive as U+FFFD along with
// their original bytes, so a callback can either drop them or copy them unchanged.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = text::decode_next(s, pos);
    // A length of 0 is taken as 1, so the loop moves forward on any input.
    const std::size_t len = d.length == 0 ? 1 : d.length;
    f(d.valid ? d.cp : char32_t{0xFFFD}, s.substr(pos, len));
    pos += len;
  }
}

// Decomposition splits U+00E9 into `e` and the mark U+0301, and the mark is then left out. The
// result is not recomposed, so Hangul syllables, for example, stay split into their jamo.
std::string strip_marks(std::string_view s) {
  std::string out;
  for_each_char(text::nfd(s), [&](char32_t c, std::string_view raw) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.append(raw);
  });
  return out;
}

// Runs one normalizer step. The visitor refers to the local `s`, and each case returns a new
// string, which encode_words() feeds to the next step.
Res<std::string> apply(const Normalizer& n, std::string s) {
  struct Visit {
    std::string& s;
    Res<std::string> operator()(const BertNormalize& b) {
      std::string out;
      out.reserve(s.size());
      for_each_char(s, [&](char32_t c, std::string_view raw) {
        if (b.clean_text) {
          // Tested before whitespace, so a vertical tab, which is both control and white space,
          // vanishes instead of becoming a space. U+FFFD also stands for undecodable bytes here,
          // so those are dropped too.
          if (c == 0 || c == 0xFFFD || is_control(c)) return;
          if (is_bert_whitespace(c)) {
            out.push_back(' ');
            return;
          }
        }
        // The spaces make a later whitespace split give each ideograph a word of its own.
        if (b.chinese_chars && is_cjk(c)) {
          out.push_back(' ');
          out.append(raw);
          out.push_back(' ');
          return;
        }
        out.append(raw);
      });
      // Runs over the whole string after the character pass, because decomposition may turn one
      // character into several.
      if (b.strip_accents) out = strip_marks(out);
      if (b.lowercase) out = text::to_lower(out);
      return out;
    }
    Res<std::string> operator()(const Lowercase&) { return text::to_lower(s); }
    Res<std::string> operator()(const UnicodeForm& u) {
      switch (u.form) {
        case UnicodeForm::Nfc: return text::nfc(s);
        case UnicodeForm::Nfd: return text::nfd(s);
        case UnicodeForm::Nfkc: return text::nfkc(s);
        case UnicodeForm::Nfkd: return text::nfkd(s);
      }
      return s;
    }
    Res<std::string> operator()(const StripAccents&) { return strip_marks(s); }
    Res<std::string> operator()(const Strip& st) {
      std::string_view v = s;
      if (st.left) v = text::trim_start(v);
      if (st.right) v = text::trim_end(v);
      return std::string(v);
    }
    // Empty text stays empty, so the prefix alone never becomes a token.
    Res<std::string> operator()(const Prepend& p) { return s.empty() ? s : p.text + s; }
    Res<std::string> operator()(const Replace& r) {
      if (r.pattern) {
        // `content` is literal text while `$` is special in a regex replacement, so each one is
        // doubled: `$1` is passed on as `$$1`.
        std::string escaped;
        for (char c : r.content) {
          if (c == '$') escaped.push_back('$');
          escaped.push_back(c);
        }
        auto out = r.pattern->replace_all(s, escaped);
        if (!out) return fail(fmt::format("replace: {}", out.error().message));
        return std::move(*out);
      }
      // An empty literal would match at every position without advancing `pos`, and the loop below
      // would not end.
      if (r.literal.empty()) return s;
      std::string out;
      std::size_t pos = 0;
      while (true) {
        const auto hit = s.find(r.literal, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(r.content);
        // The search resumes after the match, so matches do not overlap and replaced text is not
        // searched again: literal `aa` in `aaa` is replaced once and leaves the last `a`.
        pos = hit + r.literal.size();
      }
      out.append(s, pos);
      return out;
    }
    Res<std::string> operator()(const PrecompiledMap& p) { return p.map->normalize(s); }
  };
  return std::visit(Visit{s}, n);
}

// ---- reading the file ---------------------------------------------------------

std::string type_of(const ordered_json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return "";
  return j["type"].get<std::string>();
}

// A value of another type counts as absent, so an explicit null also takes the fallback.
bool bool_or(const ordered_json& j, const char* key, bool fallback) {
  if (!j.contains(key) || !j[key].is_boolean()) return fallback;
  return j[key].get<bool>();
}

Res<std::string> string_member(const ordered_json& j, const char* key, std::string_view what) {
  if (!j.contains(key) || !j[key].is_string()) return fail(fmt::format("{}: missing string `{}`", what, key));
  return j[key].get<std::string>();
}

// Appends the steps of `j` to `out` in the order they are to run. A Sequence is flattened by
// recursion, so nested ones need no type of their own, and null adds nothing. After a failure
// `out` may hold some of the steps; from_json() then drops the whole tokenizer.
Status read_normalizer(const ordered_json& j, std::vector<Normalizer>& out) {
  if (j.is_null()) return {};
  const auto type = type_of(j);
  if (type == "Sequence") {
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      return fail("normalizer Sequence: missing `normalizers`");
    for (const auto& n : j["normalizers"]) {
      auto r = read_normalizer(n, out);
      if (!r) return r;
    }
    return {};
  }
  if (type == "BertNormalizer") {
    BertNormalize b;
    b.clean_text = bool_or(j, "clean_text", true);
    b.chinese_chars = bool_or(j, "handle_chinese_chars", true);
    b.lowercase = bool_or(j, "lowercase", true);
    // No explicit choice: accents go exactly when the text is lower-cased.
    b.strip_accents = bool_or(j, "strip_accents", b.lowercase);
    out.emplace_back(b);
  } else if (type == "Lowercase") {
    out.emplace_back(Lowercase{});
  } else if (type == "NFC") {
    out.emplace_back(UnicodeForm{UnicodeForm::Nfc});
  } else if (type == "NFD") {
    out.emplace_back(UnicodeForm{UnicodeForm::Nfd});
  } else if (type == "NFKC") {
    out.emplace_back(UnicodeForm{UnicodeForm::Nfkc});
  } else if (type == "NFKD") {
    out.emplace_back(UnicodeForm{UnicodeForm::Nfkd});
  } else if (type == "StripAccents") {
    out.emplace_back(StripAccents{});
  } else if (type == "Strip") {
    out.emplace_back(Strip{bool_or(j, "strip_left", true), bool_or(j, "strip_right", true)});
  } else if (type == "Prepend") {
    auto p = string_member(j, "prepend", "normalizer Prepend");
    if (!p) return tl::unexpected(p.error());
    out.emplace_back(Prepend{*p});
  } else if (type == "Replace") {
    Replace r;
    auto content = string_member(j, "content", "normalizer Replace");
    if (!content) return tl::unexpected(content.error());
    r.content = *content;
    // A missing `pattern` becomes null and ends in the error below along with malformed ones.
    const auto& pat = j.contains("pattern") ? j["pattern"] : ordered_json();
    if (pat.is_object() && pat.contains("Regex") && pat["Regex"].is_string()) {
      auto re = regex::Regex::compile(pat["Regex"].get<std::string>());
      if (!re) return fail(fmt::format("normalizer Replace: {}", re.error().to_error().message()));
      r.pattern = std::move(*re);
    } else if (pat.is_object() && pat.contains("String") && pat["String"].is_string()) {
      r.literal = pat["String"].get<std::string>();
    } else {
      return fail("normalizer Replace: `pattern` is neither String nor Regex");
    }
    out.emplace_back(std::move(r));
  } else if (type == "Precompiled") {
    auto b64 = string_member(j, "precompiled_charsmap", "normalizer Precompiled");
    if (!b64) return tl::unexpected(b64.error());
    auto map = CharsMap::from_base64(*b64);
    if (!map) return fail(fmt::format("normalizer Precompiled: {}", map.error().message()));
    out.emplace_back(PrecompiledMap{std::make_shared<const CharsMap>(std::move(*map))});
  } else {
    return fail(fmt::format("unknown normalizer type `{}`", type));
  }
  return {};
}

// Works as read_normalizer() does: null adds no step, and a Sequence is flattened in order.
Status read_pre_tokenizer(const ordered_json& j, std::vector<PreTokenizer>& out) {
  if (j.is_null()) return {};
  const auto type = type_of(j);
  if (type == "Sequence") {
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      return fail("pre-tokenizer Sequence: missing `pretokenizers`");
    for (const auto& p : j["pretokenizers"]) {
      auto r = read_pre_tokenizer(p, out);
      if (!r) return r;
    }
    return {};
  }
  if (type == "BertPreTokenizer") {
    out.emplace_back(BertPreTokenize{});
  } else if (type == "WhitespaceSplit") {
    out.emplace_back(WhitespaceSplit{});
  } else if (type == "Metaspace") {
    Metaspace m;
    if (j.contains("replacement") && j["replacement"].is_string())
      m.replacement = j["replacement"].get<std::string>();
    // pre_tokenize() searches for this string to find where pieces start, so it must not be empty.
    if (m.replacement.empty()) return fail("pre-tokenizer Metaspace: empty replacement");
    // When both are given, `prepend_scheme` wins over `add_prefix_space`.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
      const auto scheme = j["prepend_scheme"].get<std::string>();
      if (scheme != "always" && scheme != "first" && scheme != "never")
        return fail(fmt::format("pre-tokenizer Metaspace: unknown prepend_scheme `{}`", scheme));
      // Texts are pre-tokenised whole, so "first" and "always" agree.
      m.prepend = scheme != "never";
    } else {
      m.prepend = bool_or(j, "add_prefix_space", true);
    }
    m.split = bool_or(j, "split", true);
    out.emplace_back(m);
  } else {
    return fail(fmt::format("unknown pre-tokenizer type `{}`", type));
  }
  return {};
}

// The value is read as 64 bits and compared before narrowing, so a large id is refused instead of
// wrapping to another token's id.
Res<std::uint32_t> to_id(const ordered_json& v, std::string_view what) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("{}: id is not an unsigned 32-bit integer", what));
  return v.get<std::uint32_t>();
}

Res<TemplatePiece> read_template_piece(const ordered_json& j) {
  TemplatePiece p;
  // Points into `j`, so both kinds of piece share the checks below without copying the JSON.
  const ordered_json* body = nullptr;
  if (j.is_object() && j.contains("SpecialToken")) {
    p.special = true;
    body = &j["SpecialToken"];
  } else if (j.is_object() && j.contains("Sequence")) {
    body = &j["Sequence"];
  } else {
    return fail("post-processor TemplateProcessing: a piece is neither SpecialToken nor Sequence");
  }
  auto id = string_member(*body, "id", "post-processor TemplateProcessing");
  if (!id) return tl::unexpected(id.error());
  p.name = *id;
  // assemble() treats any sequence name other than `A` as `B`, so other names have to be stopped
  // here.
  if (!p.special && p.name != "A" && p.name != "B")
    return fail(fmt::format("post-processor TemplateProcessing: unknown sequence `{}`", p.name));
  if (body->contains("type_id")) {
    auto t = to_id((*body)["type_id"], "post-processor TemplateProcessing");
    if (!t) return tl::unexpected(t.error());
    p.type_id = *t;
  }
  return p;
}

// [id, token] as the Bert and Roberta processors give their special tokens.
Res<std::pair<std::string, std::uint32_t>> read_id_pair(const ordered_json& j, const char* key,
                                                        std::string_view what) {
  if (!j.contains(key) || !j[key].is_array() || j[key].size() != 2 || !j[key][0].is_string())
    return fail(fmt::format("{}: `{}` is not a [token, id] pair", what, key));
  auto id = to_id(j[key][1], what);
  if (!id) return tl::unexpected(id.error());
  return std::pair{j[key][0].get<std::string>(), *id};
}

// An empty optional inside a successful result means that the file asks for no post-processing; an
// error means that the processor could not be read.
Res<std::optional<Template>> read_post_processor(const ordered_json& j) {
  if (j.is_null()) return std::optional<Template>{};
  const auto type = type_of(j);
  Template t;
  auto special = [](std::string name, std::uint32_t type_id = 0) {
    return TemplatePiece{true, std::move(name), type_id};
  };
  auto seq = [](std::string name, std::uint32_t type_id) { return TemplatePiece{false, std::move(name), type_id}; };
  if (type == "TemplateProcessing") {
    for (const char* which : {"single", "pair"}) {
      if (!j.contains(which) || !j[which].is_array())
        return fail(fmt::format("post-processor TemplateProcessing: missing `{}`", which));
      auto& dest = std::string_view(which) == "single" ? t.single : t.pair;
      for (const auto& piece : j[which]) {
        auto p = read_template_piece(piece);
        if (!p) return tl::unexpected(p.error());
        dest.push_back(std::move(*p));
      }
    }
    if (j.contains("special_tokens") && j["special_tokens"].is_object()) {
      for (const auto& [name, tok] : j["special_tokens"].items()) {
        SpecialToken st;
        if (!tok.contains("ids") || !tok["ids"].is_array())
          return fail(fmt::format("post-processor TemplateProcessing: special token `{}` has no ids", name));
        for (const auto& id : tok["ids"]) {
          auto v = to_id(id, "post-processor TemplateProcessing");
          if (!v) return tl::unexpected(v.error());
          st.ids.push_back(*v);
        }
        t.specials.emplace(name, std::move(st));
      }
    }
    // Checked after both lists and the definitions are read, so that the at() lookups made while
    // encoding cannot throw for a missing name.
    for (const auto* list : {&t.single, &t.pair})
      for (const auto& p : *list)
        if (p.special && !t.specials.contains(p.name))
          return fail(fmt::format("post-processor TemplateProcessing: special token `{}` is not defined", p.name));
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    const auto what = fmt::format("post-processor {}", type);
    auto sep = read_id_pair(j, "sep", what);
    if (!sep) return tl::unexpected(sep.error());
    auto cls = read_id_pair(j, "cls", what);
    if (!cls) return tl::unexpected(cls.error());
    t.specials[cls->first] = SpecialToken{{cls->second}};
    t.specials[sep->first] = SpecialToken{{sep->second}};
    t.single = {special(cls->first), seq("A", 0), special(sep->first)};
    if (type == "BertProcessing") {
      // With one token in A and one in B this gives cls A sep B sep with type ids 0 0 0 1 1, so
      // the last separator belongs to the second sequence.
      t.pair = {special(cls->first), seq("A", 0), special(sep->first), seq("B", 1), special(sep->first, 1)};
    } else {
      // RoBERTa separates a pair with two separators and has one token type.
      t.pair = {special(cls->first), seq("A", 0), special(sep->first), special(sep->first), seq("B", 0),
                special(sep->first)};
    }
  } else {
    return fail(fmt::format("unknown post-processor type `{}`", type));
  }
  return std::optional<Template>{std::move(t)};
}

}  // namespace

// All that loading produces; the encoding methods are const and only append to the vectors they
// are given. `tokens` may be null, in which case only ids are collected. After a failure the
// output vectors may already hold part of the result.
struct TokenizerImpl {
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::variant<WordPiece, Unigram> model;
  std::optional<Template> post;
  // Added tokens, matched in the raw text before normalisation, longest first.
  std::vector<std::pair<std::string, std::uint32_t>> added;

  Status encode_words(std::string_view text, std::vector<std::uint32_t>& ids,
                      std::vector<std::string>* tokens) const;
  Status encode_text(std::string_view text, std::vector<std::uint32_t>& ids,
                     std::vector<std::string>* tokens) const;
  std::size_t added_count(bool pair) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
};

namespace {

// The unknown token is required and must be in the vocabulary, so wordpiece_split() has an id to
// fall back on and needs no error result. The prefix and the length limit keep their defaults when
// absent or of the wrong type.
Res<WordPiece> read_wordpiece(const ordered_json& j) {
  WordPiece w;
  if (!j.contains("vocab") || !j["vocab"].is_object()) return fail("model WordPiece: missing `vocab`");
  for (const auto& [token, id] : j["vocab"].items()) {
    auto v = to_id(id, "model WordPiece");
    if (!v) return tl::unexpected(v.error());
    w.vocab.emplace(token, *v);
  }
  auto unk = string_member(j, "unk_token", "model WordPiece");
  if (!unk) return tl::unexpected(unk.error());
  const auto it = w.vocab.find(*unk);
  if (it == w.vocab.end()) return fail(fmt::format("model WordPiece: unk token `{}` is not in the vocabulary", *unk));
  w.unk_id = it->second;
  if (j.contains("continuing_subword_prefix") && j["continuing_subword_prefix"].is_string())
    w.prefix = j["continuing_subword_prefix"].get<std::string>();
  if (j.contains("max_input_chars_per_word") && j["max_input_chars_per_word"].is_number_unsigned())
    w.max_chars = j["max_input_chars_per_word"].get<std::size_t>();
  return w;
}

// A piece's position in the `vocab` array is its id, so the order of the file has to be kept,
// repeated pieces included.
Res<Unigram> read_unigram(const ordered_json& j) {
  Unigram u;
  if (!j.contains("vocab") || !j["vocab"].is_array()) return fail("model Unigram: missing `vocab`");
  const auto& vocab = j["vocab"];
  u.pieces.reserve(vocab.size());
  u.scores.reserve(vocab.size());
  double min_score = std::numeric_limits<double>::infinity();
  for (const auto& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return fail("model Unigram: a vocabulary entry is not a [piece, score] pair");
    u.pieces.push_back(entry[0].get<std::string>());
    u.scores.push_back(entry[1].get<double>());
    min_score = std::min(min_score, u.scores.back());
  }
  // The index is built once `pieces` is complete. A reallocation moves the strings, and short ones
  // keep their characters inside the string object, so views taken earlier could dangle.
  for (std::size_t i = 0; i < u.pieces.size(); ++i) {
    u.index.emplace(u.pieces[i], static_cast<std::uint32_t>(i));  // the first of a repeated piece wins
    u.max_piece_bytes = std::max(u.max_piece_bytes, u.pieces[i].size());
  }
  if (j.contains("unk_id") && !j["unk_id"].is_null()) {
    auto id = to_id(j["unk_id"], "model Unigram");
    if (!id) return tl::unexpected(id.error());
    // The id is later used as an index into `pieces` when token text is asked for.
    if (*id >= u.pieces.size()) return fail(fmt::format("model Unigram: unk_id {} is outside the vocabulary", *id));
    u.unk_id = *id;
  }
  // An unknown character costs more than any piece, so it is the last resort.
  u.unk_score = (u.pieces.empty() ? 0.0 : min_score) - 10.0;
  u.byte_fallback = bool_or(j, "byte_fallback", false);
  return u;
}

// The split of one pre-token by Viterbi: the segmentation with the highest
// total piece score. Characters no piece covers become the unknown piece;
// neighbouring unknowns are fused into one.
Status unigram_split(const Unigram& u, std::string_view word, std::vector<std::uint32_t>& ids,
                     std::vector<std::string>* tokens) {
  // `best[i]` describes the best way found to cover the first i bytes. With pieces `a` at -1, `b`
  // at -1.5 and `ab` at -2, the word `ab` first gets -1 at offset 1 and -2 at offset 2; going on
  // from offset 1 with `b` would give -2.5, so `ab` stays.
  const std::size_t n = word.size();
  struct Best {
    double score = -std::numeric_limits<double>::infinity();
    std::size_t start = 0;
    std::uint32_t id = 0;
    bool unknown = false;
    bool reached = false;
  };
  std::vector<Best> best(n + 1);
  best[0].score = 0;
  best[0].reached = true;
  // Byte length of the character starting at each offset, and 0 at offsets inside a character and
  // at the end. Both loops below step by it, so pieces are tried only between whole characters.
  std::vector<std::size_t> char_len(n + 1, 0);
  for (std::size_t pos = 0; pos < n;) {
    const auto d = text::decode_next(word, pos);
    char_len[pos] = d.length == 0 ? 1 : d.length;
    pos += char_len[pos];
  }
  for (std::size_t start = 0; start < n; start += char_len[start]) {
    if (!best[start].reached) continue;
    const double base = best[start].score;
    bool single_char = false;
    // Every piece that starts here, ending at a character boundary.
    for (std::size_t end = start + char_len[start]; end <= n && end - start <= u.max_piece_bytes;
         end += char_len[end]) {
      const auto it = u.index.find(word.substr(start, end - start));
      if (it != u.index.end()) {
        const double s = base + u.scores[it->second];
        // The strict comparison keeps the first of equal scores. Starts are visited in ascending
        // order, so that is the one whose last piece begins earliest.
        if (!best[end].reached || s > best[end].score) best[end] = Best{s, start, it->second, false, true};
        if (end == start + char_len[start]) single_char = true;
      }
      // `char_len[n]` is 0, so without this exit the loop would stay at the end of the word for
      // ever when the length limit allows it.
      if (end == n) break;
    }
    // If no piece matches this one character alone, it may be taken as unknown. Either way the
    // next boundary is reached, so by induction every boundary is, and the walk back from the end
    // always arrives at 0.
    if (!single_char) {
      const std::size_t end = start + char_len[start];
      const double s = base + u.unk_score;
      if (!best[end].reached || s > best[end].score)
        best[end] = Best{s, start, u.unk_id.value_or(0), true, true};
    }
  }
  // Walk back from the end.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // start, end
  std::vector<bool> unknown;
  // Each entry names where its last piece starts, so following `start` from n yields the spans
  // last to first; both lists are reversed afterwards. An empty word produces no spans.
  for (std::size_t end = n; end > 0;) {
    const auto& b = best[end];
    spans.emplace_back(b.start, end);
    unknown.push_back(b.unknown);
    end = b.start;
  }
  std::reverse(spans.begin(), spans.end());
  std::reverse(unknown.begin(), unknown.end());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (unknown[i]) {
      // An unknown character is spelled out as byte pieces: U+00E9 is the bytes C3 A9 and becomes
      // `<0xC3>` and `<0xA9>`. The ids are gathered first and emitted only if every byte has a
      // piece, so a character is never half spelled.
      if (u.byte_fallback) {
        bool all = true;
        std::vector<std::uint32_t> bytes;
        for (std::size_t p = spans[i].first; p < spans[i].second; ++p) {
          const auto it = u.index.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(word[p])));
          if (it == u.index.end()) {
            all = false;
            break;
          }
          bytes.push_back(it->second);
        }
        if (all) {
          for (auto b : bytes) {
            ids.push_back(b);
            if (tokens) tokens->push_back(u.pieces[b]);
          }
          continue;
        }
      }
      // Only reached when an unknown character really has to be emitted, so a vocabulary without
      // `unk_id` still works for words its pieces cover. Fusing below is off under byte fallback,
      // because the next unknown character may have byte pieces of its own.
      if (!u.unk_id) return fail(fmt::format("model Unigram: no piece covers {} and there is no unk_id",
                                             json::debug_quoted(word.substr(spans[i].first, spans[i].second - spans[i].first))));
      // Neighbouring unknown characters become one unknown token.
      while (i + 1 < spans.size() && unknown[i + 1] && !u.byte_fallback) ++i;
      ids.push_back(*u.unk_id);
      if (tokens) tokens->push_back(u.pieces[*u.unk_id]);
      continue;
    }
    // A span's id is stored at its end offset, the index at which the search recorded it.
    const auto id = best[spans[i].second].id;
    ids.push_back(id);
    if (tokens) tokens->push_back(u.pieces[id]);
  }
  return {};
}

// Greedy, longest match first: from each position the longest vocabulary entry is taken, and
// pieces after the first are looked up with the prefix. With `un`, `##aff` and `##able` in the
// vocabulary, `unaffable` gives those three. There is no backtracking, so a word fails if the
// greedy choice leaves a rest that nothing matches.
void wordpiece_split(const WordPiece& w, std::string_view word, std::vector<std::uint32_t>& ids,
                     std::vector<std::string>* tokens) {
  // Cutting only at these offsets keeps characters whole. An `n` followed by the two-byte U+00E9
  // gives 0, 1, 3, which makes `chars` 2.
  std::vector<std::size_t> bounds;  // byte offsets of character starts, and the end
  for (std::size_t pos = 0; pos < word.size();) {
    bounds.push_back(pos);
    const auto d = text::decode_next(word, pos);
    pos += d.length == 0 ? 1 : d.length;
  }
  bounds.push_back(word.size());
  const std::size_t chars = bounds.size() - 1;
  auto unknown = [&] {
    ids.push_back(w.unk_id);
    if (tokens) {
      // The vocabulary maps text to id only, so the text is found by a scan; this happens just
      // when the caller wants token texts.
      for (const auto& [t, id] : w.vocab)
        if (id == w.unk_id) {
          tokens->push_back(t);
          break;
        }
    }
  };
  // The limit counts characters, not bytes, and also bounds the work of the nested loops below,
  // which try many substrings.
  if (chars > w.max_chars) return unknown();
  // Held back until the whole word has matched, since a failure at a later position must leave a
  // single unknown token and none of the pieces found so far.
  std::vector<std::pair<std::string, std::uint32_t>> pieces;
  std::size_t start = 0;
  while (start < chars) {
    std::size_t end = chars;
    std::optional<std::pair<std::string, std::uint32_t>> found;
    while (end > start) {
      std::string sub(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (start > 0) sub = w.prefix + sub;
      const auto it = w.vocab.find(sub);
      if (it != w.vocab.end()) {
        found = std::pair{std::move(sub), it->second};
        break;
      }
      --end;
    }
    if (!found) return unknown();  // the whole word becomes one unknown token
    pieces.push_back(std::move(*found));
    start = end;
  }
  for (auto& [t, id] : pieces) {
    ids.push_back(id);
    if (tokens) tokens->push_back(std::move(t));
  }
}

// Pre-tokenisation: each step splits every current piece further.
std::vector<std::string> pre_tokenize(const std::vector<PreTokenizer>& steps, std::string text) {
  // Without any steps the whole text is one word.
  std::vector<std::string> pieces{std::move(text)};
  for (const auto& step : steps) {
    std::vector<std::string> next;
    for (auto& piece : pieces) {
      if (std::holds_alternative<BertPreTokenize>(step) || std::holds_alternative<WhitespaceSplit>(step)) {
        const bool punct = std::holds_alternative<BertPreTokenize>(step);
        std::string cur;
        // Whitespace ends a piece and is dropped. With BertPreTokenize, punctuation ends a piece
        // as well and becomes one itself: `don't stop` gives `don`, `'`, `t`, `stop`.
        for_each_char(piece, [&](char32_t c, std::string_view raw) {
          if (is_bert_whitespace(c)) {
            if (!cur.empty()) next.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            cur.clear();
          } else if (punct && is_punctuation(c)) {
            if (!cur.empty()) next.push_back(std::move(cur));
            cur.clear();
            next.emplace_back(raw);
          } else {
            cur.append(raw);
          }
        });
        if (!cur.empty()) next.push_back(std::move(cur));
      } else {
        const auto& m = std::get<Metaspace>(step);
        std::string s;
        // Only the plain space is replaced; tabs and newlines remain unless an earlier step
        // removed them.
        for (char c : piece) {
          if (c == ' ')
            s += m.replacement;
          else
            s.push_back(c);
        }
        // Added to every piece that reaches this step: after a WhitespaceSplit, `a b` arrives as
        // two pieces and both get the marker. Text that began with a space already has it and does
        // not get a second one.
        if (m.prepend && !s.starts_with(m.replacement)) s = m.replacement + s;
        if (!m.split) {
          next.push_back(std::move(s));
          continue;
        }
        // Each replacement character starts a new piece.
        std::size_t start = 0;
        while (start < s.size()) {
          // Searching from `start + 1` skips the marker that opens the current piece. Two markers
          // before `a` therefore give a piece holding one marker alone, then one holding a marker
          // and `a`.
          auto next_start = s.find(m.replacement, start + 1);
          if (next_start == std::string::npos) next_start = s.size();
          next.push_back(s.substr(start, next_start - start));
          start = next_start;
        }
      }
    }
    pieces = std::move(next);
  }
  return pieces;
}

}  // namespace

// Encodes a stretch of text that holds no added tokens: normalizers first, in file order, then the
// pre-tokenizers, then the model once per word. Ids are appended, so encode_text() can call it for
// one stretch after another.
Status TokenizerImpl::encode_words(std::string_view raw, std::vector<std::uint32_t>& ids,
                                   std::vector<std::string>* tokens) const {
  std::string text(raw);
  for (const auto& n : normalizers) {
    auto r = apply(n, std::move(text));
    if (!r) return tl::unexpected(r.error());
    text = std::move(*r);
  }
  // Without this, a Metaspace step would prepend its marker to the empty text and create a token
  // out of nothing.
  if (text.empty()) return {};
  for (const auto& word : pre_tokenize(pre_tokenizers, std::move(text))) {
    if (word.empty()) continue;
    if (const auto* w = std::get_if<WordPiece>(&model)) {
      wordpiece_split(*w, word, ids, tokens);
    } else {
      auto r = unigram_split(std::get<Unigram>(model), word, ids, tokens);
      if (!r) return r;
    }
  }
  return {};
}

Status TokenizerImpl::encode_text(std::string_view text, std::vector<std::uint32_t>& ids,
                                  std::vector<std::string>* tokens) const {
  // Cut the raw text at every added token (the leftmost, then the longest).
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size() && !added.empty()) {
    const std::pair<std::string, std::uint32_t>* hit = nullptr;
    for (const auto& a : added) {
      // An empty token would match everywhere without advancing `pos`. compare() clips at the end
      // of the text, so a token longer than the rest simply does not match. `added` is sorted by
      // length, so the first match is the longest.
      if (!a.first.empty() && text.compare(pos, a.first.size(), a.first) == 0) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    auto r = encode_words(text.substr(start, pos - start), ids, tokens);
    if (!r) return r;
    ids.push_back(hit->second);
    if (tokens) tokens->push_back(hit->first);
    pos += hit->first.size();
    start = pos;
  }
  // Encodes what follows the last added token, or the whole text if none was found.
  return encode_words(text.substr(start), ids, tokens);
}

// Number of ids that the template adds around the sequences. A template with cls A sep B sep gives
// 2 for a single text and 3 for a pair, provided each special token has one id.
std::size_t TokenizerImpl::added_count(bool pair) const {
  if (!post) return 0;
  std::size_t n = 0;
  for (const auto& p : pair ? post->pair : post->single)
    if (p.special) n += post->specials.at(p.name).ids.size();
  return n;
}

// Added tokens are looked up first, so they win over a vocabulary entry with the same text.
std::optional<std::uint32_t> TokenizerImpl::token_to_id(std::string_view token) const {
  for (const auto& a : added)
    if (a.first == token) return a.second;
  if (const auto* w = std::get_if<WordPiece>(&model)) {
    const auto it = w->vocab.find(std::string(token));
    if (it != w->vocab.end()) return it->second;
    return std::nullopt;
  }
  const auto& u = std::get<Unigram>(model);
  const auto it = u.index.find(token);
  if (it != u.index.end()) return it->second;
  return std::nullopt;
}

Res<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error().message());
  if (!doc->is_object()) return fail("tokenizer.json is not a JSON object");
  const auto& j = *doc;
  auto impl = std::make_shared<TokenizerImpl>();
  // Treats an absent key like an explicit null. For the normalizer, pre-tokenizer and
  // post-processor that means "none"; for the model it gives an empty type, which is an error.
  auto member = [&](const char* key) { return j.contains(key) ? j[key] : ordered_json(); };

  const auto model = member("model");
  const auto model_type = type_of(model);
  if (model_type == "WordPiece") {
    auto w = read_wordpiece(model);
    if (!w) return tl::unexpected(w.error());
    impl->model = std::move(*w);
  } else if (model_type == "Unigram") {
    auto u = read_unigram(model);
    if (!u) return tl::unexpected(u.error());
    // `index` holds views into `pieces`; moving the vector keeps its buffer.
    impl->model = std::move(*u);
  } else {
    return fail(fmt::format("unknown model type `{}`", model_type));
  }
  if (auto r = read_normalizer(member("normalizer"), impl->normalizers); !r) return tl::unexpected(r.error());
  if (auto r = read_pre_tokenizer(member("pre_tokenizer"), impl->pre_tokenizers); !r)
    return tl::unexpected(r.error());
  auto post = read_post_processor(member("post_processor"));
  if (!post) return tl::unexpected(post.error());
  impl->post = std::move(*post);

  const auto added = member("added_tokens");
  if (added.is_array()) {
    for (const auto& a : added) {
      auto content = string_member(a, "content", "added token");
      if (!content) return tl::unexpected(content.error());
      auto id = to_id(a.contains("id") ? a["id"] : ordered_json(), "added token");
      if (!id) return tl::unexpected(id.error());
      impl->added.emplace_back(*content, *id);
    }
    // encode_text() takes the first match, so longer tokens have to come first. The stable sort
    // keeps file order among tokens of equal length.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  }
  Tokenizer t;
  t.impl_ = std::move(impl);
  return t;
}

Res<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return tl::unexpected(text.error());
  return from_json(*text);
}

// The limit has to exceed the special tokens of a pair, so that encode_pair() can subtract them
// without wrapping and still has room for at least one token. With 4 of them, 5 is the smallest
// limit accepted. A refused value leaves the former limit in force, and nullopt removes it.
Status Tokenizer::set_truncation(std::optional<std::size_t> max_length) {
  if (max_length && *max_length <= impl_->added_count(true))
    return fail(fmt::format("max length {} leaves no room beside {} special tokens", *max_length,
                            impl_->added_count(true)));
  max_length_ = max_length;
  return {};
}

namespace {

// Builds the final sequence from the template. For a pair with A = [7, 8], B = [9], cls = 101 and
// sep = 102, the Bert layout gives ids 101 7 8 102 9 102 and type ids 0 0 0 0 1 1. Without a
// template the sequences are simply joined, the second with type 1.
Encoding assemble(const std::optional<Template>& post, bool pair, std::vector<std::uint32_t> a,
                  std::vector<std::uint32_t> b) {
  Encoding e;
  if (!post) {
    e.ids = std::move(a);
    e.type_ids.assign(e.ids.size(), 0);
    if (pair) {
      e.ids.insert(e.ids.end(), b.begin(), b.end());
      e.type_ids.resize(e.ids.size(), 1);
    }
    return e;
  }
  for (const auto& p : pair ? post->pair : post->single) {
    const auto& src = p.special ? post->specials.at(p.name).ids : (p.name == "A" ? a : b);
    e.ids.insert(e.ids.end(), src.begin(), src.end());
    // resize() fills only the newly added positions, so earlier pieces keep their type.
    e.type_ids.resize(e.ids.size(), p.type_id);
  }
  return e;
}

}  // namespace

Res<Encoding> Tokenizer::encode(std::string_view text, bool add_special) const {
  std::vector<std::uint32_t> ids;
  if (auto r = impl_->encode_text(text, ids, nullptr); !r) return tl::unexpected(r.error());
  const std::size_t specials = add_special ? impl_->added_count(false) : 0;
  // Cuts from the end, before the special tokens are added, so the closing one is kept: a limit of
  // 512 with 2 specials leaves 510 ids. set_truncation() checks the pair template only, so min()
  // guards against a single template with more specials than the limit.
  if (max_length_ && ids.size() + specials > *max_length_) ids.resize(*max_length_ - std::min(specials, *max_length_));
  if (!add_special) return assemble(std::nullopt, false, std::move(ids), {});
  return assemble(impl_->post, false, std::move(ids), {});
}

Res<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  if (auto r = impl_->encode_text(first, a, nullptr); !r) return tl::unexpected(r.error());
  if (auto r = impl_->encode_text(second, b, nullptr); !r) return tl::unexpected(r.error());
  if (max_length_) {
    // Cannot wrap, because set_truncation() accepts only limits above this count.
    const std::size_t room = *max_length_ - impl_->added_count(true);
    // Longest first: one token at a time from the longer sequence, the
    // second when both are as long, so the first keeps the odd token.
    std::size_t na = a.size();
    std::size_t nb = b.size();
    if (na + nb > room) {
      // Computes the outcome directly instead of removing tokens in a loop. With room 508, lengths
      // 300 and 400 both become 254, while 10 and 600 become 10 and 498, since a short side is
      // kept whole. With room 5, two long sides get 3 and 2. No branch lengthens a side, because
      // the total is known to exceed the room.
      const std::size_t half = room / 2;
      if (na <= half + room % 2) {
        nb = room - na;
      } else if (nb <= half) {
        na = room - nb;
      } else {
        na = half + room % 2;
        nb = half;
      }
    }
    a.resize(na);
    b.resize(nb);
  }
  return assemble(impl_->post, true, std::move(a), std::move(b));
}

// Gives the token texts for the plain text alone: no special tokens are added and the length limit
// is not applied.
Res<std::vector<std::string>> Tokenizer::tokens(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> out;
  if (auto r = impl_->encode_text(text, ids, &out); !r) return tl::unexpected(r.error());
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return impl_->token_to_id(token);
}

// Counts the model's own vocabulary. Added tokens that are not part of it are left out, so this is
// not necessarily one more than the highest id that encoding can produce.
std::size_t Tokenizer::vocab_size() const {
  if (const auto* w = std::get_if<WordPiece>(&impl_->model)) return w->vocab.size();
  return std::get<Unigram>(impl_->model).pieces.size();
}

std::size_t Tokenizer::special_tokens_added(bool pair) const { return impl_->added_count(pair); }

// Lays the encodings out row by row, each padded on the right to the longest. Lengths 3 and 5 give
// width 5 and a first mask row of 1 1 1 0 0; token i of row r is at r * width + i. The mask tells
// real tokens from padding, even where a real token has the same id as `pad_id`.
PaddedBatch pad_batch(std::span<const Encoding> encodings, std::uint32_t pad_id, std::uint32_t pad_type_id) {
  PaddedBatch b;
  b.rows = encodings.size();
  for (const auto& e : encodings) b.width = std::max(b.width, e.ids.size());
  b.ids.assign(b.rows * b.width, pad_id);
  b.type_ids.assign(b.rows * b.width, pad_type_id);
  b.mask.assign(b.rows * b.width, 0);
  for (std::size_t r = 0; r < b.rows; ++r) {
    const auto& e = encodings[r];
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
      b.ids[r * b.width + i] = e.ids[i];
      // Requires `type_ids` to be as long as `ids`, which assemble() guarantees for its results.
      b.type_ids[r * b.width + i] = e.type_ids[i];
      b.mask[r * b.width + i] = 1;
    }
  }
  return b;
}

}  // namespace tamrow::ml
