#include "ml/tokenizer.hpp"
#include "ml/charsmap.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrow::ml {
namespace {

using Tokens = std::vector<std::string>;

// A small BERT-style tokenizer whose splits can be worked out by hand.
std::string bert_json(const std::string& model_extra = "", const std::string& post = "") {
  return R"({
    "version": "1.0",
    "added_tokens": [
      {"id": 0, "content": "[PAD]", "special": true},
      {"id": 1, "content": "[UNK]", "special": true},
      {"id": 2, "content": "[CLS]", "special": true},
      {"id": 3, "content": "[SEP]", "special": true}
    ],
    "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                   "strip_accents": null, "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": )" +
         (post.empty() ? R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})" : post) + R"(,
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              )" + model_extra + R"(
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "un": 4, "##aff": 5,
                        "##able": 6, "hello": 7, "world": 8, "!": 9, "a": 10, "##a": 11,
                        "cafe": 12, ",": 13, "b": 14}}
  })";
}

Tokenizer load(const std::string& text) {
  auto t = Tokenizer::from_json(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? std::move(*t) : *Tokenizer::from_json(bert_json());
}

TEST(WordPiece, SplitsWorkedByHand) {
  const auto t = load(bert_json());
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      // Lower-cased, then the longest piece first, continuations with "##".
      {"UnAffable!", {"un", "##aff", "##able", "!"}},
      // Accents go with lower-casing; punctuation stands alone.
      {"Café,hello", {"cafe", ",", "hello"}},
      // Any white space separates; control characters vanish.
      {"hello\tworld\n hel\x01lo", {"hello", "world", "hello"}},
      // A word with no full split is one unknown token, not a partial split.
      {"unaffx world", {"[UNK]", "world"}},
      // Chinese characters are words of their own (and unknown here).
      {"a\xE4\xB8\xAD" "a", {"a", "[UNK]", "a"}},
      // Special tokens written in the text are kept whole, never lower-cased.
      {"[CLS]hello[SEP]", {"[CLS]", "hello", "[SEP]"}},
      {"aaa", {"a", "##a", "##a"}},
      {"", {}},
      {"  \t ", {}},
  };
  for (const auto& c : cases) {
    auto got = t.tokens(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.tokens) << c.text;
  }
}

TEST(WordPiece, LongWordsAreUnknownAndIdsFollowTheTemplate) {
  const auto t = load(bert_json(R"("max_input_chars_per_word": 5,)"));
  EXPECT_EQ(*t.tokens("unaffable hello"), (Tokens{"[UNK]", "hello"}));

  const auto bert = load(bert_json());
  auto single = bert.encode("hello world");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->ids, (std::vector<std::uint32_t>{2, 7, 8, 3}));
  EXPECT_EQ(single->type_ids, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(bert.encode("hello", false)->ids, (std::vector<std::uint32_t>{7}));

  auto pair = bert.encode_pair("hello", "world !");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->ids, (std::vector<std::uint32_t>{2, 7, 3, 8, 9, 3}));
  EXPECT_EQ(pair->type_ids, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
}

TEST(PostProcessors, TemplateAndRobertaLayouts) {
  const auto templ = load(bert_json("", R"({"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
               {"Sequence": {"id": "B", "type_id": 1}}],
      "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                         "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}})"));
  EXPECT_EQ(templ.encode("hello")->ids, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(templ.encode_pair("a", "b")->ids, (std::vector<std::uint32_t>{10, 3, 14}));
  EXPECT_EQ(templ.encode_pair("a", "b")->type_ids, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(templ.special_tokens_added(false), 1u);

  const auto roberta =
      load(bert_json("", R"({"type": "RobertaProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})"));
  auto pair = roberta.encode_pair("a", "b");
  EXPECT_EQ(pair->ids, (std::vector<std::uint32_t>{2, 10, 3, 3, 14, 3}));
  EXPECT_EQ(pair->type_ids, (std::vector<std::uint32_t>(6, 0)));
  EXPECT_EQ(roberta.special_tokens_added(true), 4u);
}

TEST(Truncation, SingleTextsKeepTheirSpecialTokens) {
  auto t = load(bert_json());
  ASSERT_TRUE(t.set_truncation(8).has_value());
  auto e = t.encode("a a a a a a a a a a a a");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 10, 10, 10, 10, 10, 10, 3}));
  // No room beside the three special tokens of a pair is refused.
  EXPECT_FALSE(t.set_truncation(3).has_value());
}

TEST(Truncation, PairsLoseTokensFromTheLongerSideFirst) {
  auto t = load(bert_json());
  ASSERT_TRUE(t.set_truncation(13).has_value());  // 10 tokens beside [CLS] [SEP] [SEP]
  auto words = [](std::size_t n, const char* w) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::string(w) + " ";
    return s;
  };
  struct Case {
    std::size_t a, b, want_a, want_b;
  };
  const std::vector<Case> cases = {
      {3, 4, 3, 4},     // fits
      {2, 20, 2, 8},    // only the long second side shrinks
      {20, 3, 7, 3},    // only the long first side shrinks
      {20, 20, 5, 5},   // both long: an even split
      {6, 20, 5, 5},    // the second shrinks to the first's length, then both
      {20, 5, 5, 5},
  };
  for (const auto& c : cases) {
    auto e = t.encode_pair(words(c.a, "a"), words(c.b, "b"));
    ASSERT_TRUE(e.has_value());
    const auto na = static_cast<std::size_t>(std::count(e->ids.begin(), e->ids.end(), 10u));
    const auto nb = static_cast<std::size_t>(std::count(e->ids.begin(), e->ids.end(), 14u));
    EXPECT_EQ(na, c.want_a) << c.a << "+" << c.b;
    EXPECT_EQ(nb, c.want_b) << c.a << "+" << c.b;
    EXPECT_LE(e->ids.size(), 13u);
  }
  // An odd room gives the first side the extra token.
  ASSERT_TRUE(t.set_truncation(14).has_value());
  auto e = t.encode_pair(words(20, "a"), words(20, "b"));
  EXPECT_EQ(std::count(e->ids.begin(), e->ids.end(), 10u), 6);
  EXPECT_EQ(std::count(e->ids.begin(), e->ids.end(), 14u), 5);
}

TEST(Tokenizer, UnknownComponentsAreNamed) {
  const auto base = json::parse(bert_json());
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"normalizer", R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"}, {"type": "Fancy"}]})",
       "unknown normalizer type `Fancy`"},
      {"pre_tokenizer", R"({"type": "ByteLevel", "add_prefix_space": false})", "unknown pre-tokenizer type `ByteLevel`"},
      {"post_processor", R"({"type": "ByteLevel"})", "unknown post-processor type `ByteLevel`"},
      {"model", R"({"type": "BPE", "vocab": {}, "merges": []})", "unknown model type `BPE`"},
      {"post_processor", R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<x>"}}], "pair": []})",
       "post-processor TemplateProcessing: special token `<x>` is not defined"},
  };
  for (const auto& c : cases) {
    auto doc = *base;
    doc[c.key] = *json::parse(c.value);
    auto t = Tokenizer::from_json(json::to_text(doc));
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
  EXPECT_FALSE(Tokenizer::from_json("[1, 2]").has_value());
  EXPECT_FALSE(Tokenizer::from_json("{\"model\": ").has_value());
}

// A Unigram model small enough to do the Viterbi search by hand.
std::string unigram_json() {
  return R"({
    "added_tokens": [{"id": 0, "content": "<unk>", "special": true}],
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Replace", "pattern": {"String": "``"}, "content": "\""},
        {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
    "post_processor": null,
    "model": {"type": "Unigram", "unk_id": 0, "vocab": [
        ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581a", -3.0], ["\u2581ab", -4.0], ["b", -2.5],
        ["c", -3.0], ["\u2581abc", -9.5], ["bc", -3.2], ["\"", -1.0]]}
  })";
}

TEST(Unigram, ViterbiWorkedByHand) {
  const auto t = load(unigram_json());
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      // ▁ab (-4) beats ▁a + b (-5.5).
      {"ab", {"\xE2\x96\x81" "ab"}},
      // ▁a + bc (-6.2) beats ▁ab + c (-7) and ▁abc (-9.5).
      {"abc", {"\xE2\x96\x81" "a", "bc"}},
      // Every blank starts a new piece; runs of blanks are one blank first.
      {"ab  c", {"\xE2\x96\x81" "ab", "\xE2\x96\x81", "c"}},
      // Characters no piece covers are unknown, neighbours fused into one.
      {"xyz", {"\xE2\x96\x81", "<unk>"}},
      {"axyb", {"\xE2\x96\x81" "a", "<unk>", "b"}},
      // A literal Replace.
      {"``", {"\xE2\x96\x81", "\""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = t.tokens(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.tokens) << c.text;
  }
  EXPECT_EQ(t.encode("ab")->ids, (std::vector<std::uint32_t>{3}));
}

// The XLM-R-style fixture was made by Debian's spm_train with a few
// normalisation rules of its own; its expected ids are spm_encode's.
TEST(Unigram, AgreesWithSentencepiece) {
  const std::string dir = TAMROW_ML_FIXTURES "/xlmr-tiny";
  auto t = Tokenizer::from_file(dir + "/tokenizer.json");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto expected = json::parse(*fs::read_file(dir + "/expected.json"));
  ASSERT_TRUE(expected.has_value());
  std::size_t checked = 0;
  for (const auto& c : (*expected)["tokens"]) {
    const auto text = c["text"].get<std::string>();
    auto e = t->encode(text, false);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->ids, c["ids"].get<std::vector<std::uint32_t>>()) << text;
    ++checked;
  }
  EXPECT_GE(checked, 8u);
}

// The fixture's char map was compiled by spm_train from rules of our own:
// fullwidth capitals to ASCII and the fi ligature to two letters.
TEST(CharsMap, ReplacesWhatTheRulesName) {
  auto doc = json::parse(*fs::read_file(TAMROW_ML_FIXTURES "/xlmr-tiny/tokenizer.json"));
  ASSERT_TRUE(doc.has_value());
  const auto b64 = (*doc)["normalizer"]["normalizers"][0]["precompiled_charsmap"].get<std::string>();
  auto map = CharsMap::from_base64(b64);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_EQ(map->normalize("\xEF\xBC\xA1\xEF\xBC\xBA x \xEF\xAC\x81sh"), "AZ x fish");
  EXPECT_EQ(map->normalize("plain text, caf\xC3\xA9"), "plain text, caf\xC3\xA9");
  EXPECT_EQ(map->lookup("\xEF\xAC\x81"), std::optional<std::string_view>("fi"));
  EXPECT_FALSE(map->lookup("a").has_value());
  EXPECT_FALSE(CharsMap::from_base64("AAAA!").has_value());
  // A trie size past the end of the blob.
  EXPECT_FALSE(CharsMap::from_bytes(std::string("\xFF\x00\x00\x00", 4)).has_value());
}

TEST(PadBatch, PadsOnTheRightToTheLongest) {
  const std::vector<Encoding> batch = {{{5, 6, 7}, {0, 0, 1}}, {{8}, {0}}, {{}, {}}};
  const auto b = pad_batch(batch, 1, 0);
  EXPECT_EQ(b.rows, 3u);
  EXPECT_EQ(b.width, 3u);
  EXPECT_EQ(b.ids, (std::vector<std::uint32_t>{5, 6, 7, 8, 1, 1, 1, 1, 1}));
  EXPECT_EQ(b.type_ids, (std::vector<std::uint32_t>{0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.mask, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tamrow::ml
