/*
 * Scores predicted checkability against gold labels, document by document. Each gold file is
 * loaded with its batch, their hashes are compared, and every gold sentence is then counted as a
 * hit, a miss or excluded. The counts are summed over all documents before any ratio is taken, so
 * long documents weigh more than short ones. The first failure ends the whole run without a
 * report.
 */
#include "extract/eval.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "extract/files.hpp"

#include <fmt/format.h>

namespace tamrow::extract {

// A counter added to EvalCounts must be added here as well, or the totals leave it at 0.
EvalCounts& EvalCounts::operator+=(const EvalCounts& o) {
  tp += o.tp;
  fp += o.fp;
  fn_ += o.fn_;
  tn += o.tn;
  type_match += o.type_match;
  type_total += o.type_total;
  opinion_total += o.opinion_total;
  opinion_fp += o.opinion_fp;
  excluded += o.excluded;
  return *this;
}

bool is_opinion(ClaimType t) {
  return t == ClaimType::NormativePosition || t == ClaimType::ProposalCommitment || t == ClaimType::AuthorStance;
}

Res<EvalCounts> score_document(const GoldDoc& gold, const ExtractBatch& batch, std::vector<FalsePositive>& fps) {
  // Sentences are paired by id, and an id means the same sentence on both sides only if source and
  // segmentation agree.
  if (gold.source_hash != batch.source_hash)
    return failf("source hash mismatch: gold {} vs batch {} \u2014 re-run segment/gold-init", gold.source_hash,
                 batch.source_hash);
  if (gold.segmentation_hash != batch.segmentation_hash)
    return failf(
        "segmentation hash mismatch: gold was annotated against a different segmentation \u2014 re-run "
        "segment/gold-init (gold {}, batch {})",
        gold.segmentation_hash, batch.segmentation_hash);
  EvalCounts c;
  // False positives are held back here and handed to the caller at the end, so a failure midway
  // leaves fps untouched.
  std::vector<FalsePositive> found;
  for (const auto& g : gold.sentence) {
    const ExtractRequest* req = nullptr;
    for (const auto& r : batch.requests)
      if (r.sentence_id == g.id) {
        req = &r;
        break;
      }
    // A sentence without a request or an answer, or with any other gold label, counts as excluded
    // and affects no ratio. This comes before the text comparison, so excluded sentences cannot
    // cause a mismatch error.
    if (req == nullptr || !req->response || (g.label != GoldLabel::Checkable && g.label != GoldLabel::NotCheckable)) {
      ++c.excluded;
      continue;
    }
    if (req->sentence_text != g.text)
      return failf(
          "sentence {} text mismatch between gold and batch \u2014 re-run segment/gold-init\n  gold:  {}\n  batch: {}",
          g.id, text::truncate_bytes(g.text, 80), text::truncate_bytes(req->sentence_text, 80));
    const bool predicted = req->response->checkable;
    if (g.label == GoldLabel::Checkable) {
      if (predicted) {
        ++c.tp;
        // Type accuracy covers only true positives whose gold sentence has a type; a missing
        // predicted type counts as a wrong one.
        if (g.claim_type) {
          ++c.type_total;
          if (req->response->claim_type && *req->response->claim_type == *g.claim_type) ++c.type_match;
        }
      } else {
        ++c.fn_;
      }
      continue;
    }
    const bool opinion = g.claim_type && is_opinion(*g.claim_type);
    if (opinion) ++c.opinion_total;
    if (predicted) {
      ++c.fp;
      if (opinion) ++c.opinion_fp;
      found.push_back({gold.source_path, g.id, g.text, opinion});
    } else {
      ++c.tn;
    }
  }
  fps.insert(fps.end(), found.begin(), found.end());
  return c;
}

void compute_metrics(EvalReport& r) {
  auto ratio = [](double num, double den) { return den == 0 ? 0.0 : num / den; };
  const EvalCounts& t = r.total;
  // One operand is widened first so that the sum cannot wrap in 32 bits. With tp 6, fp 2 and fn_
  // 4, precision is 0.75, recall 0.6 and f1 about 0.667.
  r.precision = ratio(t.tp, double(t.tp) + t.fp);
  r.recall = ratio(t.tp, double(t.tp) + t.fn_);
  r.f1 = ratio(2 * r.precision * r.recall, r.precision + r.recall);
  r.type_accuracy = ratio(t.type_match, t.type_total);
  r.opinion_fp_rate = ratio(t.opinion_fp, t.opinion_total);
}

Res<EvalReport> run_eval(const fs::Path& gold_dir, const fs::Path& batches_dir) {
  auto entries = toml_entries(gold_dir);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  EvalReport report;
  for (const auto& path : *entries) {
    auto gold = load_gold_file(path);
    if (!gold) return tl::unexpected(std::move(gold.error()));
    // A stem of "report.gold" leads to "report.batch.json".
    const std::string name = remove_all(document_stem(path), ".gold");
    auto batch = read_extract_batch(batches_dir / (name + ".batch.json"));
    if (!batch) return tl::unexpected(std::move(batch.error()).context(fmt::format("no batch for gold doc {}", name)));
    auto counts = score_document(*gold, *batch, report.false_positives);
    if (!counts) return tl::unexpected(std::move(counts.error()));
    report.total += *counts;
    ++report.docs;
  }
  compute_metrics(report);
  return report;
}

}  // namespace tamrow::extract
