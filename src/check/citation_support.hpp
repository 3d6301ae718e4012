#pragma once
// Does the cited work back the citing sentence? The work's text chunks are
// ranked by cosine similarity to the sentence, and the best six go to the
// entailment model as premises with the sentence as hypothesis. Some chunk
// entailing the sentence with probability 0.5 or more backs the citation.

#include "base/result.hpp"
#include "latex-bridge/citations.hpp"
#include "ml/model.hpp"
#include "rag/unit.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::check {

inline constexpr std::size_t kSupportTopK = 6;
inline constexpr std::size_t kMaxChunksPerSource = 512;
inline constexpr float kEntailmentThreshold = 0.5F;

// Told when a source has more chunks than are embedded.
using ChunkCapSink = std::function<void(std::string_view source, std::size_t total, std::size_t cap)>;

// The two models of a run and its fixed numbers.
struct SupportScorer {
  std::shared_ptr<const ml::Embedder> embedder;
  std::shared_ptr<const ml::NliScorer> nli;
  std::size_t top_k = kSupportTopK;
  std::size_t max_chunks_per_source = kMaxChunksPerSource;
  float entailment_threshold = kEntailmentThreshold;
  // None: a warning "capping chunks embedded for source" in the log.
  ChunkCapSink on_chunk_cap;
};

// The embedder from TAMROW_EMBEDDER, the entailment scorer from
// TAMROW_NLI_SCORER and TAMROW_NLI_ONNX_VARIANT (legacy VORLANE_ names),
// fetching missing model files into the model cache.
Res<SupportScorer> load_support_scorer();

// A library entry's units; the library corpus's own by default.
using UnitSource = std::function<Res<std::vector<rag::UnitDraft>>(std::string_view library_key)>;
UnitSource library_unit_source(const std::filesystem::path& library);

struct Passage {
  std::uint32_t ord = 0;
  std::string text;
};

// Positions of `scores`, highest first; equal scores, and scores that are
// not numbers, keep their order.
std::vector<std::size_t> rank_descending(const std::vector<float>& scores);

// Loads the models when a run first needs them.
using ModelLoader = std::function<Res<SupportScorer>()>;

// The detail of a citation whose support was not measured because the
// models could not be loaded.
inline constexpr std::string_view kModelUnavailableDetail = "not checked: model unavailable";

// One run's scoring: the scorer, where the units come from, and the chunk
// vectors of every source already embedded in this run, so a work cited
// many times is embedded once.
class SupportRun {
 public:
  SupportRun(const SupportScorer& scorer, UnitSource units) : scorer_(&scorer), units_(std::move(units)) {}
  // The models are loaded by `load` when the first cited work with text is
  // scored, so a run that has nothing to score never loads them. When they
  // cannot be loaded, every later citation of a work with text is
  // `unresolvable` (model_unavailable): what needs no model (resolution,
  // whether the work has text) is still reported.
  SupportRun(ModelLoader load, UnitSource units) : load_(std::move(load)), units_(std::move(units)) {}

  // The verdict of one resolved citation. A work without extracted text is
  // `unresolvable` (source_text_unavailable). A failure to score (the
  // units cannot be read, a model call fails) is `unresolvable`
  // (scorer_unavailable) with the failure in `detail`: never a verdict on
  // support that was not measured.
  latex_bridge::CitationVerdict score(const latex_bridge::CiteOccurrence& occurrence, const std::string& key,
                                      const std::string& library_key);

  // Chunk embeddings computed so far (for the benchmark's account).
  std::size_t passages_embedded() const { return passages_embedded_; }

  // Why the models could not be loaded, once a load was tried and failed.
  const std::optional<std::string>& models_unavailable() const { return load_error_; }

 private:
  struct Source {
    std::vector<Passage> passages;
    std::vector<ml::Vector> vectors;
  };
  // The scorer, loading it on first use; null when it cannot be loaded.
  const SupportScorer* scorer();
  Res<const Source*> source(const std::string& library_key);
  Res<latex_bridge::CitationVerdict> score_or_error(const latex_bridge::CiteOccurrence& occurrence,
                                                    const std::string& key, const std::string& library_key);

  const SupportScorer* scorer_ = nullptr;
  ModelLoader load_;
  std::optional<SupportScorer> loaded_;
  std::optional<std::string> load_error_;
  UnitSource units_;
  std::map<std::string, Source, std::less<>> sources_;
  std::size_t passages_embedded_ = 0;
};

}  // namespace tamrow::check
