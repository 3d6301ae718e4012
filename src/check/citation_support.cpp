/*
 * Decides whether a cited work supports the sentence that cites it. For each citation the run
 * fetches the work's text chunks, embeds them once, ranks them by similarity to the sentence and
 * passes the top few to the entailment model, whose highest score sets the verdict. Models are
 * loaded lazily, and both the scorer and the embedded sources are kept in the run for later
 * citations. Failures along the way travel as errors up to the public scoring method, which turns
 * them into an unresolvable verdict, so one bad source does not stop the run.
 */
#include "check/citation_support.hpp"

#include "base/log.hpp"
#include "ml/embedder_select.hpp"
#include "ml/nli_scorer.hpp"
#include "rag/corpus/library.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tamrow::check {

namespace lb = latex_bridge;

namespace {

constexpr std::string_view kNoTextDetail =
    "the source is in your library but its text has not been extracted yet; import or ingest the PDF to check it";

// Serves as the sink of a loaded scorer and as the fallback when a scorer has no sink or no scorer
// is available.
void log_chunk_cap(std::string_view source, std::size_t total, std::size_t cap) {
  log::warn("tamrow::check::citations", "capping chunks embedded for source",
            {{"source", std::string(source)}, {"total", std::to_string(total)}, {"cap", std::to_string(cap)}});
}

}  // namespace

// Needs both models: if either fails, the caller gets an error naming the one that did and no
// half-filled scorer.
Res<SupportScorer> load_support_scorer() {
  auto embedder = ml::embedder_from_env();
  if (!embedder) return fail(fmt::format("load embedder: {}", embedder.error().message()));
  auto nli = ml::nli_scorer_from_env();
  if (!nli) return fail(fmt::format("load nli scorer: {}", nli.error().message()));
  SupportScorer s;
  s.embedder = std::move(*embedder);
  s.nli = std::move(*nli);
  s.on_chunk_cap = log_chunk_cap;
  return s;
}

UnitSource library_unit_source(const std::filesystem::path& library) {
  // The path is captured by value, because the returned function may be called long after the
  // argument is gone.
  return [library](std::string_view key) { return rag::library_entry_units(library, key); };
}

std::vector<std::size_t> rank_descending(const std::vector<float>& scores) {
  // A merge sort of our own: "not a number is equal to anything" is no
  // strict weak order, which the standard sorts require.
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::size_t> buf(order.size());
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t lo = 0; lo < order.size(); lo += 2 * width) {
      // Both bounds are clamped, so the last run may be short or have no partner. It is still
      // copied to the buffer, since the swap below replaces the whole order.
      const std::size_t mid = std::min(lo + width, order.size());
      const std::size_t hi = std::min(lo + 2 * width, order.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right one goes first only when strictly greater.
        if (scores[order[j]] > scores[order[i]]) buf[k++] = order[j++];
        else buf[k++] = order[i++];
      }
      while (i < mid) buf[k++] = order[i++];
      while (j < hi) buf[k++] = order[j++];
    }
    order.swap(buf);
  }
  return order;
}

const SupportScorer* SupportRun::scorer() {
  // A failed load is remembered and not tried again, so a run with many citations pays for it
  // once. In that case, or without a loader, the pointer returned is null.
  if (scorer_ != nullptr || load_error_ || !load_) return scorer_;
  auto loaded = load_();
  if (!loaded) {
    load_error_ = loaded.error().message();
    return nullptr;
  }
  loaded_ = std::move(*loaded);
  // Points into this object's own member, so loaded_ must stay in place and unchanged from here
  // on.
  scorer_ = &*loaded_;
  return scorer_;
}

// Returns a pointer into the cache, which stays valid as more works are added because std::map
// does not move its elements. Only successes are stored; after an error the next citation of the
// same work tries again.
Res<const SupportRun::Source*> SupportRun::source(const std::string& library_key) {
  if (auto it = sources_.find(library_key); it != sources_.end()) return &it->second;
  auto units = units_(library_key);
  if (!units) return tl::unexpected(std::move(units.error()));
  Source src;
  for (auto& u : *units) {
    // Other kinds of unit are ignored, so an entry that has units but no pdf_chunk counts as
    // having no text.
    if (u.kind == "pdf_chunk") src.passages.push_back({u.ord, std::move(u.text)});
  }
  // A work without text needs no model: the models are loaded only for
  // the first work that has some.
  const SupportScorer* sc = src.passages.empty() ? nullptr : scorer();
  const std::size_t cap = sc != nullptr ? sc->max_chunks_per_source : kMaxChunksPerSource;
  if (src.passages.size() > cap) {
    if (sc != nullptr && sc->on_chunk_cap) sc->on_chunk_cap(library_key, src.passages.size(), cap);
    else log_chunk_cap(library_key, src.passages.size(), cap);
    // Keeps the first chunks in the order the units arrived: with 600 chunks and a cap of 512, the
    // last 88 are never compared.
    src.passages.resize(cap);
  }
  // Without a scorer the passages are cached with no vectors. The caller must therefore check the
  // scorer before it reads the vectors.
  if (sc != nullptr && !src.passages.empty()) {
    std::vector<std::string> texts;
    texts.reserve(src.passages.size());
    for (const auto& p : src.passages) texts.push_back(p.text);
    auto vectors = sc->embedder->embed_documents(texts);
    if (!vectors) return fail(fmt::format("embed passages of {}: {}", library_key, vectors.error().message()));
    // Passages and vectors are matched by index, so a differing count would pair texts with the
    // wrong vectors or read past the end.
    if (vectors->size() != texts.size()) {
      return fail(fmt::format("embedder returned {} vectors for {} passages of {}", vectors->size(), texts.size(),
                              library_key));
    }
    passages_embedded_ += texts.size();
    src.vectors = std::move(*vectors);
  }
  return &sources_.emplace(library_key, std::move(src)).first->second;
}

Res<lb::CitationVerdict> SupportRun::score_or_error(const lb::CiteOccurrence& occurrence, const std::string& key,
                                                   const std::string& library_key) {
  lb::CitationVerdict v = lb::new_citation_verdict(occurrence, key);
  v.resolved_entry_key = library_key;
  auto src = source(library_key);
  if (!src) return tl::unexpected(std::move(src.error()));
  const Source& s = **src;
  // Tested before the models, so a work without text is reported as such even when the models
  // could not be loaded.
  if (s.passages.empty()) {
    v.verdict = lb::SupportVerdict::unresolvable;
    v.reason = lb::UnresolvableReason::source_text_unavailable;
    v.detail = std::string(kNoTextDetail);
    return v;
  }
  const SupportScorer* models = scorer();
  if (models == nullptr) {
    v.verdict = lb::SupportVerdict::unresolvable;
    v.reason = lb::UnresolvableReason::model_unavailable;
    v.detail = std::string(kModelUnavailableDetail);
    return v;
  }

  const std::string sentence(occurrence.sentence);
  auto query = models->embedder->embed_queries(std::span<const std::string>(&sentence, 1));
  if (!query) return fail(fmt::format("embed sentence: {}", query.error().message()));
  if (query->empty()) return fail("embedder returned no query vector");

  std::vector<float> sims(s.passages.size());
  for (std::size_t i = 0; i < sims.size(); ++i) sims[i] = ml::cosine_similarity(query->front(), s.vectors[i]);
  auto order = rank_descending(sims);
  // At least one passage is scored even if top_k is 0, and never more than exist: three passages
  // with a top_k of 6 give 3.
  const std::size_t k = std::min(order.size(), std::max<std::size_t>(models->top_k, 1));
  order.resize(k);

  std::vector<ml::NliPair> pairs;
  pairs.reserve(k);
  // Pair i is built from passage order[i]; the same mapping leads from the best score back to its
  // passage below.
  for (std::size_t pos : order) pairs.push_back({s.passages[pos].text, sentence});
  auto scores = models->nli->score(pairs);
  if (!scores) return fail(fmt::format("score entailment: {}", scores.error().message()));

  float best_entailment = 0;
  // No scores at all count as unsupported, with an entailment of 0% in the suggestion and no best
  // passage.
  if (scores->empty()) {
    v.verdict = lb::SupportVerdict::unsupported;
  } else {
    // Only as many scores as pairs are read; of equal entailments the later
    // pair wins.
    const std::size_t n = std::min(scores->size(), order.size());
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (!((*scores)[best].entailment > (*scores)[i].entailment)) best = i;
    }
    const auto& sc = (*scores)[best];
    const Passage& p = s.passages[order[best]];
    v.best_passage = lb::BestPassage{p.text, p.ord, sc.entailment, sc.neutral, sc.contradiction};
    v.score = sc.entailment;
    best_entailment = sc.entailment;
    // The threshold is inclusive: with the default, 0.50 backs the citation and 0.49 does not.
    v.verdict = sc.entailment >= models->entailment_threshold ? lb::SupportVerdict::backed
                                                             : lb::SupportVerdict::unsupported;
  }
  if (v.verdict == lb::SupportVerdict::unsupported) {
    v.suggestion = fmt::format(
        "The cited source does not clearly support this sentence (best passage entailment {:.0f}%). Check that the "
        "citation points at the right work, or cite the specific passage that makes this claim.",
        best_entailment * 100.0F);
  }
  return v;
}

// Never returns an error. On failure it starts from a fresh verdict, because the partly filled one
// was lost with the error, and puts the message in the detail.
lb::CitationVerdict SupportRun::score(const lb::CiteOccurrence& occurrence, const std::string& key,
                                      const std::string& library_key) {
  auto v = score_or_error(occurrence, key, library_key);
  if (v) return std::move(*v);
  lb::CitationVerdict out = lb::new_citation_verdict(occurrence, key);
  out.resolved_entry_key = library_key;
  out.verdict = lb::SupportVerdict::unresolvable;
  out.reason = lb::UnresolvableReason::scorer_unavailable;
  out.detail = fmt::format("could not score this citation: {}", v.error().message());
  return out;
}

}  // namespace tamrow::check
