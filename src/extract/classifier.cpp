/*
 * Gathers the labelled sentences of several gold directories, embeds them in one batch and
 * serialises the result byte by byte. Texts, labels and domain tags are collected in step, so
 * index k means the same sentence in each list and later in the rows. The embedder runs once,
 * after every gold file has loaded, and the file is written last; an error in any step returns
 * before the steps after it.
 */
#include "extract/classifier.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "extract/files.hpp"
#include "extract/gold.hpp"
#include "extract/prefilter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tamrow::extract {

namespace {

// Low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Copies the bit pattern rather than converting the value, so 1.0 is stored as 00 00 80 3F.
void put_f32(std::string& out, float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  put_u32(out, bits);
}

}  // namespace

std::string encode_feature_file(const FeatureSet& set) {
  const std::size_t n = set.rows.size();
  const std::size_t d = n == 0 ? 0 : set.rows.front().size();
  if (n > std::numeric_limits<std::uint32_t>::max()) log::panic("feature file row count exceeds u32::MAX");
  if (d > std::numeric_limits<std::uint32_t>::max()) log::panic("feature file dimension exceeds u32::MAX");
  std::string out;
  // A 12-byte header, 4 bytes per value and 2 bytes per row: 2 rows of 3 values take 40 bytes.
  // Nothing separates the sections, so each row must be as long as the first for a reader to find
  // the labels.
  out.reserve(12 + 4 * n * d + 2 * n);
  out += "TCLF";
  put_u32(out, static_cast<std::uint32_t>(n));
  put_u32(out, static_cast<std::uint32_t>(d));
  for (const auto& row : set.rows)
    for (float v : row) put_f32(out, v);
  for (bool l : set.labels) out.push_back(l ? '\1' : '\0');
  for (std::uint8_t t : set.domains) out.push_back(static_cast<char>(t));
  return out;
}

Status write_feature_file(const fs::Path& path, const FeatureSet& set) {
  return write_output_file(path, encode_feature_file(set));
}

Res<EmbedGoldReport> run_embed_gold(const std::vector<fs::Path>& gold_dirs, const fs::Path& out,
                                    const EmbedTexts& embed) {
  std::vector<std::string> texts;
  FeatureSet set;
  for (std::size_t i = 0; i < gold_dirs.size(); ++i) {
    // The tag is one byte, so directories from the 256th on share 255.
    const auto tag = static_cast<std::uint8_t>(std::min<std::size_t>(i, 255));
    auto entries = toml_entries(gold_dirs[i]);
    if (!entries)
      return tl::unexpected(std::move(entries.error()).context(fmt::format("reading {}", fs::display(gold_dirs[i]))));
    for (const auto& path : *entries) {
      auto gold = load_gold_file(path);
      if (!gold) return tl::unexpected(std::move(gold.error()));
      for (const auto& s : gold->sentence) {
        if (s.label != GoldLabel::Checkable && s.label != GoldLabel::NotCheckable) continue;
        texts.push_back(s.text);
        set.labels.push_back(s.label == GoldLabel::Checkable);
        set.domains.push_back(tag);
      }
    }
  }
  if (texts.empty()) return fail("no labeled (checkable/not-checkable) gold sentences found");
  auto vectors = embed(texts);
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  // If the embedder returns fewer vectors than texts, the tail is dropped from rows, labels and
  // domains alike, which keeps the three equally long.
  const std::size_t n = std::min(vectors->size(), texts.size());
  set.rows.reserve(n);
  for (std::size_t k = 0; k < n; ++k) set.rows.push_back(sentence_feature_row((*vectors)[k], texts[k]));
  set.labels.resize(n);
  set.domains.resize(n);
  if (auto st = write_feature_file(out, set); !st)
    return tl::unexpected(std::move(st.error()).context(fmt::format("writing {}", fs::display(out))));
  EmbedGoldReport r;
  r.out_path = fs::display(out);
  r.rows = n;
  r.checkable = static_cast<std::uint64_t>(std::count(set.labels.begin(), set.labels.end(), true));
  r.dim = n == 0 ? 0 : set.rows.front().size();
  r.domains = gold_dirs.size();
  return r;
}

}  // namespace tamrow::extract
