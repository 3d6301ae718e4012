#pragma once
// The subword tokenizer of the in-process models, read from a model's
// tokenizer.json. It covers what the BERT and XLM-RoBERTa families publish:
//
//   normalizers      BertNormalizer, Lowercase, NFC/NFD/NFKC/NFKD, StripAccents,
//                    Strip, Prepend, Replace (text or regex), Precompiled
//                    (a sentencepiece char map), Sequence
//   pre-tokenizers   BertPreTokenizer, WhitespaceSplit, Metaspace, Sequence
//   models           WordPiece, Unigram (Viterbi)
//   post-processors  TemplateProcessing, BertProcessing, RobertaProcessing
//
// A component of any other type fails the load with a message naming it, so a
// model that needs more never gives silently wrong tokens. Added tokens
// ("[CLS]", "<s>", ...) written in the text are recognised before
// normalisation. Encodings come back unpadded; pad_batch() pads a batch on
// the right.
//
// A Tokenizer is immutable after set-up and safe to share between threads.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  friend bool operator==(const Encoding&, const Encoding&) = default;
};

// A batch padded on the right to its longest encoding: rows × width values,
// row-major. The mask is 1 for a real token and 0 for padding.
struct PaddedBatch {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> mask;
};

PaddedBatch pad_batch(std::span<const Encoding> encodings, std::uint32_t pad_id,
                      std::uint32_t pad_type_id = 0);

struct TokenizerImpl;

class Tokenizer {
 public:
  // Failures name the faulty component ("unknown normalizer type `Foo`").
  static Res<Tokenizer> from_json(std::string_view text);
  static Res<Tokenizer> from_file(const std::filesystem::path& path);

  // Caps every encoding at `max_length` tokens, special tokens included:
  // tokens are cut from the end, and of a pair always from the longer
  // sequence first (longest-first, stride 0). No value: no cap. Fails when
  // the cap leaves no room beside the special tokens.
  Status set_truncation(std::optional<std::size_t> max_length);
  std::optional<std::size_t> truncation() const { return max_length_; }

  // One text, with the single-sequence special tokens when `add_special`.
  Res<Encoding> encode(std::string_view text, bool add_special = true) const;
  // A pair: `first` then `second`, with the pair template's special tokens.
  Res<Encoding> encode_pair(std::string_view first, std::string_view second) const;

  // The tokens of `text` before special tokens and truncation (tests and
  // diagnostics).
  Res<std::vector<std::string>> tokens(std::string_view text) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const;
  // How many special tokens the post-processor adds to one text or a pair.
  std::size_t special_tokens_added(bool pair) const;

 private:
  std::shared_ptr<const TokenizerImpl> impl_;
  std::optional<std::size_t> max_length_;
};

}  // namespace tamrow::ml
