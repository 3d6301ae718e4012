/*
 * Turns a document into numbered sentences with byte offsets, and reads and writes the result as
 * JSON. Plain text and LaTeX share one path: lines are classified, runs of kept lines form
 * paragraphs, and the bridge's splitter cuts these into sentences. Up to three texts of equal
 * length run side by side: the source, the view that sentence text is taken from, and the text the
 * splitter reads. One offset must mean the same place in them, so a step that changes a length
 * would break the recorded spans. The segmentation digest is computed last, over the finished
 * sentence list.
 */
#include "extract/preprocess/segment.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extract/files.hpp"
#include "extract/patterns.hpp"
#include "extract/preprocess/latex.hpp"
#include "extract/preprocess/lines.hpp"
#include "extract/white_space.hpp"
#include "latex-bridge/sentences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tamrow::extract {

const json::Record<Sentence>& json_record(json::Tag<Sentence>) {
  static const auto r = json::Record<Sentence>("Sentence")
                            .field("id", &Sentence::id)
                            .field("text", &Sentence::text)
                            .field("start", &Sentence::start)
                            .field("end", &Sentence::end)
                            .field("has_placeholder", &Sentence::has_placeholder);
  return r;
}

const json::Record<SegmentedDoc>& json_record(json::Tag<SegmentedDoc>) {
  static const auto r = json::Record<SegmentedDoc>("SegmentedDoc")
                            .field("schema", &SegmentedDoc::schema)
                            .field("source_path", &SegmentedDoc::source_path)
                            .field("source_hash", &SegmentedDoc::source_hash)
                            .field("segmentation_hash", &SegmentedDoc::segmentation_hash)
                            .field("sentences", &SegmentedDoc::sentences)
                            .field("dropped", &SegmentedDoc::dropped);
  return r;
}

namespace {

// Needs a letter and then at least three more characters before the closing bracket: "[Name]"
// matches, while "[abc]" is too short and "[1951]" starts with a digit.
const regex::Regex& placeholder_pattern() {
  static const regex::Regex re = compile_fixed(R"(\[[A-Za-z][^\]\n]{3,}\])");
  return re;
}

// Shifting the value out byte by byte makes the digest independent of the machine's byte order:
// 258 with N = 4 is hashed as 02 01 00 00. N may be at most 8, since a larger one would shift a
// 64-bit value by its full width.
template <std::size_t N>
void put_le(hash::Blake3& h, std::uint64_t v) {
  std::array<std::uint8_t, N> b{};
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(hash::ByteView(b.data(), b.size()));
}

// Turns the sentence ranges of one paragraph into sentences.
// `read` is what the splitter reads in place of `text` (as long as it):
// the text itself, or for LaTeX its sentence view.
void emit_paragraph(std::string_view text, std::string_view read, std::size_t base, std::size_t end,
                    latex_bridge::SentenceSource source, std::vector<Sentence>& out) {
  const std::string_view p = text.substr(base, end - base);
  for (const auto& r : latex_bridge::split_sentences(read.substr(base, end - base), source)) {
    const std::string_view raw = p.substr(r.begin, r.end - r.begin);
    const std::string_view trimmed = trim_white_space(raw);
    // Blank ranges are skipped before an id is given out, which keeps the ids free of gaps. `out`
    // holds the sentences of earlier paragraphs too, so its size is the next id for the whole
    // document.
    if (trimmed.empty()) continue;
    Sentence s;
    s.id = static_cast<std::uint32_t>(out.size());
    s.text = normalise_white_space(trimmed);
    // `trimmed` still points into `p`, so the pointer difference is its offset in the paragraph.
    // With base 100, a range beginning at 10 and two leading spaces, the start is 112. The
    // normalised copy can't serve here: it is a separate string and may be shorter than the span.
    s.start = base + static_cast<std::size_t>(trimmed.data() - p.data());
    s.end = s.start + trimmed.size();
    s.has_placeholder = has_placeholder(s.text);
    out.push_back(std::move(s));
  }
}

}  // namespace

bool has_placeholder(std::string_view text) {
  return text.find('[') != std::string_view::npos && matches(placeholder_pattern(), text);
}

std::string segmentation_hash(const std::vector<Sentence>& sentences) {
  hash::Blake3 h;
  for (const auto& s : sentences) {
    // Field order and byte widths are part of the digest. Changing either gives the same sentences
    // another hash, which no longer agrees with the one stored in existing segment files.
    put_le<4>(h, s.id);
    h.update(s.text);
    put_le<8>(h, s.start);
    put_le<8>(h, s.end);
    const std::uint8_t ff = 0xFF;
    h.update(hash::ByteView(&ff, 1));
  }
  return hash::to_hex(h.finish());
}

namespace {

// The paragraphs of `view` (the text itself, or a LaTeX source's sentence
// view), cut into sentences. Lines are classified as they read in the view;
// a line that reads blank there while the source has something on it
// (a comment, a display's inner line) is passed over without ending the
// paragraph, unless a sentence must end on it. A paragraph is also cut at
// every break inside it.
SegmentedDoc segment_view(std::string_view source, std::string_view view, std::string_view read,
                          const std::vector<std::size_t>& breaks, latex_bridge::SentenceSource kind,
                          std::string source_path) {
  SegmentedDoc doc;
  doc.source_path = std::move(source_path);
  doc.source_hash = hash::blake3_hex(source);

  // `para_begin` and `para_end` mean something only while `open` is true. A paragraph still open
  // after the last line is closed by the call behind the loop.
  bool open = false;
  std::size_t para_begin = 0;
  std::size_t para_end = 0;
  auto close = [&] {
    if (!open) return;
    std::size_t from = para_begin;
    // Breaks on either edge of the paragraph are left out, as they would only produce empty
    // pieces. A paragraph 10..50 with breaks at 10, 30 and 50 is emitted as 10..30 and 30..50. The
    // binary search relies on the breaks being in ascending order.
    auto b = std::upper_bound(breaks.begin(), breaks.end(), para_begin);
    for (; b != breaks.end() && *b < para_end; ++b) {
      emit_paragraph(view, read, from, *b, kind, doc.sentences);
      from = *b;
    }
    emit_paragraph(view, read, from, para_end, kind, doc.sentences);
    open = false;
  };
  // Both ends count here, unlike in `close`: a break exactly at the end of the line's content also
  // ends the paragraph.
  auto breaks_within = [&](std::size_t begin, std::size_t end) {
    auto b = std::lower_bound(breaks.begin(), breaks.end(), begin);
    return b != breaks.end() && *b <= end;
  };
  const auto lines = split_lines(view);
  for (std::size_t no = 0; no < lines.size(); ++no) {
    const Line& line = lines[no];
    const LineVerdict v = classify_line(line.content);
    if (v.cls == LineClass::Kept) {
      if (!open) para_begin = line.offset;
      open = true;
      // The end moves forward with kept lines only. Lines passed over between two kept ones
      // therefore lie inside the paragraph, while those after the last kept line stay outside.
      para_end = line.offset + line.content.size();
      continue;
    }
    // Taken from the source and not from the view, so that a dropped line is recorded as it was
    // written, including what the view blanks out.
    const std::string_view written = source.substr(line.offset, line.content.size());
    // For plain text the view is the source itself, so a blank line fails the second test and
    // closes the paragraph.
    if (v.cls == LineClass::Blank && !trim_white_space(written).empty() &&
        !breaks_within(line.offset, line.offset + line.content.size()))
      continue;
    close();
    if (v.cls == LineClass::Dropped) {
      // Line numbers count from 0. One too large for 32 bits is held at the maximum instead of
      // wrapping round to a small number.
      const auto line_no = static_cast<std::uint32_t>(std::min<std::size_t>(no, 0xFFFFFFFFu));
      doc.dropped.push_back({line_no, v.reason, std::string(written)});
    }
  }
  close();
  doc.segmentation_hash = segmentation_hash(doc.sentences);
  return doc;
}

bool is_latex_path(const fs::Path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = text::ascii_lower(c);
  return ext == ".tex" || ext == ".ltx";
}

}  // namespace

SegmentedDoc segment_document(std::string_view text, std::string source_path) {
  return segment_view(text, text, text, {}, latex_bridge::SentenceSource::plain, std::move(source_path));
}

SegmentedDoc segment_latex_document(std::string_view text, std::string source_path) {
  // `view` and `read` are locals that the call below only borrows from; the returned document owns
  // its strings, so it may outlive both.
  const LatexView view = latex_sentence_view(text);
  // Sentences end where the LaTeX bridge's reader ends them (math, braces,
  // ties and citation commands read as it reads them); their text is the
  // view's.
  const std::string read = latex_bridge::latex_sentence_view(view.text);
  return segment_view(text, view.text, read, view.breaks, latex_bridge::SentenceSource::latex,
                      std::move(source_path));
}

std::string render_segmented_doc(const SegmentedDoc& doc) { return json::to_text(doc, json::Style::Pretty); }

json::JResult<SegmentedDoc> parse_segmented_doc(std::string_view text) { return json::from_text<SegmentedDoc>(text); }

Res<SegmentedDoc> read_segmented_doc(const fs::Path& path) {
  auto text = read_utf8_file(path);
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading segments {}", fs::display(path))));
  auto doc = parse_segmented_doc(*text);
  if (!doc) return tl::unexpected(json::to_error(doc.error()));
  return std::move(*doc);
}

// The file is read and segmented before the output directory is created, so a failed read leaves
// no new directory behind. The counts in the report come from the document that was just written.
Res<SegmentReport> run_segment(const fs::Path& file, const fs::Path& out) {
  auto text = read_utf8_file(file);
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading {}", fs::display(file))));
  const SegmentedDoc doc =
      is_latex_path(file) ? segment_latex_document(*text, fs::display(file)) : segment_document(*text, fs::display(file));
  if (auto st = create_output_dir(out); !st) return tl::unexpected(std::move(st.error()));
  const fs::Path path = out / (document_stem(file) + ".segments.json");
  if (auto st = write_output_file(path, render_segmented_doc(doc)); !st) return tl::unexpected(std::move(st.error()));
  SegmentReport r;
  r.out_path = fs::display(path);
  r.sentences = doc.sentences.size();
  r.dropped = doc.dropped.size();
  r.placeholders = static_cast<std::uint64_t>(std::count_if(
      doc.sentences.begin(), doc.sentences.end(), [](const Sentence& s) { return s.has_placeholder; }));
  return r;
}

}  // namespace tamrow::extract
