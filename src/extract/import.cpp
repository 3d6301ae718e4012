/*
 * Turns a labelled CSV into a segmentation and a matching gold document. A Layout describes each
 * supported dataset: which headers to look for, which label values mean yes or no, and what to say
 * on failure. The in-memory step builds both documents row by row, giving a sentence the same id
 * and text in each, and the first bad row abandons the whole import. The file step wraps it, and
 * touches the output directory only once the conversion has succeeded.
 */
#include "extract/import.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extract/csv.hpp"
#include "extract/files.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tamrow::extract {

namespace {

// Headers and label values must be written in lower case, because the cells are trimmed and
// lowered before the comparison. Unused array slots stay empty.
struct Layout {
  std::string_view name;
  std::array<std::string_view, 2> text_headers;
  std::array<std::string_view, 2> label_headers;  // empty entries unused
  std::array<std::string_view, 6> yes;
  std::array<std::string_view, 3> no;
  std::string_view missing_text;
  std::string_view missing_label;
  std::string_view unknown_label;  // "row {}: ... {}; ..."
};

// Here "0" counts as checkable along with "1", while the claimify table reads "0" as not
// checkable; label values have no meaning outside their own layout.
constexpr Layout kClaimBuster{
    "claimbuster",
    {"sentence", "text"},
    {"label", "verdict"},
    {"0", "1", "ufs", "cfs", "unimportant", "check-worthy"},
    {"-1", "nfs", "non-factual"},
    "claimbuster CSV missing text column (expected: Text/text/sentence)",
    "claimbuster CSV missing label column (expected: Verdict/verdict/Label/label)",
    "row {}: unknown claimbuster verdict {}; expected NFS/UFS/CFS or -1/0/1",
};

constexpr Layout kClaimify{
    "claimify",
    {"text", "sentence"},
    {"contains_factual_claim", ""},
    {"1", "true", "", "", "", ""},
    {"0", "false", ""},
    "claimify CSV missing text column (expected: sentence/text)",
    "claimify CSV missing label column (expected: contains_factual_claim)",
    "row {}: unknown claimify label {}; expected True/False or 1/0",
};

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  // Skipping empty entries keeps the padding from matching: otherwise a blank claimify label would
  // equal an unused slot in yes and count as checkable.
  for (auto s : set)
    if (!s.empty() && s == v) return true;
  return false;
}

// The first header, from the left, equal to one of `names`.
std::optional<std::size_t> find_column(const std::vector<std::string>& header,
                                       const std::array<std::string_view, 2>& names) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (one_of(text::ascii_lower(text::trim(header[i])), names)) return i;
  return std::nullopt;
}

}  // namespace

Res<ImportedDataset> import_dataset_bytes(std::string_view bytes, std::string_view dataset, std::string source_path) {
  ImportedDataset out;
  out.format = text::ascii_lower(text::trim(dataset));
  const Layout* layout = out.format == "claimbuster" ? &kClaimBuster : out.format == "claimify" ? &kClaimify : nullptr;
  if (layout == nullptr) return failf("unknown format {}; supported: claimbuster, claimify", out.format);

  auto table = read_csv(bytes);
  if (!table) {
    Error e(table.error().message);
    // Record 0 is the header line, which gets its own wording.
    if (table.error().record == 0) return tl::unexpected(std::move(e).context("reading CSV headers"));
    return tl::unexpected(std::move(e).context(fmt::format("reading CSV row {}", table.error().record)));
  }
  const auto text_col = find_column(table->header, layout->text_headers);
  if (!text_col) return fail(std::string(layout->missing_text));
  const auto label_col = find_column(table->header, layout->label_headers);
  if (!label_col) return fail(std::string(layout->missing_label));

  const std::string note = fmt::format("import:{}", out.format);
  out.segments.sentences.reserve(table->rows.size());
  out.gold.sentence.reserve(table->rows.size());
  for (std::size_t r = 0; r < table->rows.size(); ++r) {
    const auto& row = table->rows[r];
    // The columns found in the header index each row directly, so this relies on read_csv
    // returning rows at least as wide as the header.
    std::string sentence = normalise_white_space(row[*text_col]);
    const std::string label = text::ascii_lower(text::trim(row[*label_col]));
    GoldLabel gl;
    if (one_of(label, layout->yes)) {
      gl = GoldLabel::Checkable;
      ++out.checkable;
    } else if (one_of(label, layout->no)) {
      gl = GoldLabel::NotCheckable;
    } else {
      // The format comes from the layout at run time, so each unknown_label needs exactly these
      // two placeholders, row then label. Rows count from 0 at the first data row.
      return tl::unexpected(Error(fmt::format(fmt::runtime(layout->unknown_label), r, label)));
    }
    // Keeps the cast below exact: row 4294967296 would wrap to id 0 and collide with the first
    // sentence.
    if (r > std::numeric_limits<std::uint32_t>::max())
      return failf("row {}: import supports at most u32::MAX rows", r);
    const auto id = static_cast<std::uint32_t>(r);
    // The sentence is copied here, and its size taken, before the next line moves it into the gold
    // document.
    out.segments.sentences.push_back({id, sentence, 0, sentence.size(), false});
    out.gold.sentence.push_back({id, std::move(sentence), gl, std::nullopt, note});
  }

  out.segments.source_path = source_path;
  // The source hash covers the raw CSV bytes, while the segmentation hash needs the finished
  // sentence list, so it must come after the loop. The gold document repeats both.
  out.segments.source_hash = hash::blake3_hex(bytes);
  out.segments.segmentation_hash = segmentation_hash(out.segments.sentences);
  out.gold.source_path = std::move(source_path);
  out.gold.source_hash = out.segments.source_hash;
  out.gold.segmentation_hash = out.segments.segmentation_hash;
  // Without this flag check_gold would refuse the written file, since checkable rows have no
  // claim_type.
  out.gold.binary_only = true;
  return out;
}

Res<ImportReport> import_labelled_dataset(const fs::Path& csv_path, std::string_view dataset, const fs::Path& out,
                                          bool force) {
  // Checked here as well as in the conversion, so that an unknown format fails before the input
  // file is opened.
  const std::string format = text::ascii_lower(text::trim(dataset));
  if (format != "claimbuster" && format != "claimify")
    return failf("unknown format {}; supported: claimbuster, claimify", format);
  auto bytes = fs::read_file(csv_path);
  if (!bytes) {
    const int err = bytes.error().sys_errno();
    // With an errno the error is rebuilt from that number; without one the original is kept.
    Error e = err != 0 ? Error::from_errno(err, "") : bytes.error();
    return tl::unexpected(std::move(e).context(fmt::format("reading input file {}", fs::display(csv_path))));
  }
  auto data = import_dataset_bytes(*bytes, format, fs::display(csv_path));
  if (!data) return tl::unexpected(std::move(data.error()));

  // "data/train.csv" gives "train.segments.json" and "train.gold.toml".
  const std::string stem = document_stem(csv_path, "import");
  const fs::Path segments_path = out / (stem + ".segments.json");
  const fs::Path gold_path = out / (stem + ".gold.toml");
  if (auto st = create_output_dir(out); !st)
    return tl::unexpected(std::move(st.error()).context(fmt::format("creating output directory {}", fs::display(out))));
  // Has to come before both writes. Only the gold file is protected: an existing segments file is
  // replaced even without force.
  if (!force && fs::path_exists(gold_path)) return tl::unexpected(gold_exists_error(gold_path));
  if (auto st = write_output_file(segments_path, render_segmented_doc(data->segments)); !st)
    return tl::unexpected(
        std::move(st.error()).context(fmt::format("writing segments file {}", fs::display(segments_path))));
  // Written second, so a failure here leaves the new segments file in place.
  if (auto st = write_gold_file(data->gold, gold_path); !st) return tl::unexpected(std::move(st.error()));

  ImportReport r;
  r.format = data->format;
  r.rows = data->gold.sentence.size();
  r.checkable = data->checkable;
  // The subtraction holds because a row with any other label has already ended the import: 10 rows
  // with 4 checkable leave 6.
  r.not_checkable = r.rows - r.checkable;
  r.segments_path = fs::display(segments_path);
  r.gold_path = fs::display(gold_path);
  return r;
}

}  // namespace tamrow::extract
