// Segmentation of a 5 MB manuscript: paragraphs of prose with
// abbreviations, inline math, citations, headings and page markers, the mix
// the line filters and the sentence scanner see in practice. Reports bytes
// per second (MB/s in the counters).
#include "extract/preprocess/segment.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Repeats one fixed paragraph into a long text and times two stages on it: splitting the text into
// sentences, and rendering an already split document to a string. Each benchmark builds its input
// before the timed loop, so the loop covers its own stage alone. The two rates count different
// bytes: the first its input, the second its output.
std::string manuscript(std::size_t bytes) {
  const std::string paragraph =
      "## Section\n"
      "\n"
      "Unemployment fell by 3.2% in 2019, e.g. in Spain and Portugal, as Fig. 3 shows. As Sec. 2\n"
      "explains, the estimate $\\hat\\beta = 0.42$ is robust.\\cite{smith2020} Dr. Smith et al. argue\n"
      "that the U.S. Federal Reserve responded (see p. 14). Why does this matter? Because\n"
      "wages, prices and rents moved together [12]; the two effects are hard to separate.\n"
      "<!-- page 7 -->\n"
      "Committee: Review board\n"
      "The estimates in Table 4 use approx. 12,000 firms. Fill in [Country name] here.\n"
      "\n";
  std::string out;
  // The loop stops at the first length of at least `bytes`, so the overshoot is less than one
  // paragraph and this reserve covers it without a reallocation.
  out.reserve(bytes + paragraph.size());
  while (out.size() < bytes) out += paragraph;
  return out;
}

void BM_SegmentManuscript(benchmark::State& state) {
  const std::string text = manuscript(5 * 1000 * 1000);
  std::size_t sentences = 0;
  for (auto _ : state) {
    auto doc = tamrow::extract::segment_document(text, "paper.md");
    sentences = doc.sentences.size();
    benchmark::DoNotOptimize(doc);
  }
  // Uses the real length, since whole paragraphs carry the text past the 5,000,000 bytes asked
  // for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["sentences"] = static_cast<double>(sentences);
}
BENCHMARK(BM_SegmentManuscript)->Unit(benchmark::kMillisecond);

void BM_RenderSegmentation(benchmark::State& state) {
  const auto doc = tamrow::extract::segment_document(manuscript(5 * 1000 * 1000), "paper.md");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = tamrow::extract::render_segmented_doc(doc);
    // `doc` stays the same between passes, so the last pass's size stands for each of them in the
    // rate below.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderSegmentation)->Unit(benchmark::kMillisecond);

}  // namespace
