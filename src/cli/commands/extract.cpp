/*
 * Runs the extract subcommands: run_extract_command picks the `run` overload for the parsed
 * arguments, which calls one operation of the extract library and reports its result. Each
 * overload returns early through failed() when the operation fails. Otherwise all but the prompt
 * one hand answer() both the result struct and a ready human text, and the output context decides
 * which is written. The json_record functions at the top name the JSON keys of those structs. The
 * batch and embed-gold subcommands also pass in an embedder that resolves its model only when
 * vectors are asked for.
 */
#include "cli/commands/extract.hpp"

#include "base/json_read.hpp"
#include "base/time.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/routines.hpp"
#include "extract/answers.hpp"
#include "extract/batch.hpp"
#include "extract/citation.hpp"
#include "extract/classifier.hpp"
#include "extract/coherence.hpp"
#include "extract/eval.hpp"
#include "extract/gold.hpp"
#include "extract/import.hpp"
#include "extract/preprocess/segment.hpp"
#include "extract/prompt.hpp"
#include "ml/embedder_select.hpp"
#include "ml/model.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>

namespace tamrow::extract {

// The envelope data of each subcommand, keys in their published order.

const json::Record<SegmentReport>& json_record(json::Tag<SegmentReport>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The other json_record functions here work the same way.
  static const auto r = json::Record<SegmentReport>("SegmentReport")
                            .field("out_path", &SegmentReport::out_path)
                            .field("sentences", &SegmentReport::sentences)
                            .field("dropped", &SegmentReport::dropped)
                            .field("placeholders", &SegmentReport::placeholders);
  return r;
}
const json::Record<GoldInitReport>& json_record(json::Tag<GoldInitReport>) {
  static const auto r = json::Record<GoldInitReport>("GoldInitReport")
                            .field("out_path", &GoldInitReport::out_path)
                            .field("sentences", &GoldInitReport::sentences);
  return r;
}
const json::Record<BatchReport>& json_record(json::Tag<BatchReport>) {
  static const auto r = json::Record<BatchReport>("BatchReport")
                            .field("out_path", &BatchReport::out_path)
                            .field("requests", &BatchReport::requests)
                            .field("prefiltered", &BatchReport::prefiltered)
                            .field("classified", &BatchReport::classified)
                            .field("pending", &BatchReport::pending)
                            .field("prompt_version", &BatchReport::prompt_version);
  return r;
}
const json::Record<EmbedGoldReport>& json_record(json::Tag<EmbedGoldReport>) {
  static const auto r = json::Record<EmbedGoldReport>("EmbedGoldReport")
                            .field("out_path", &EmbedGoldReport::out_path)
                            .field("rows", &EmbedGoldReport::rows)
                            .field("checkable", &EmbedGoldReport::checkable)
                            .field("dim", &EmbedGoldReport::dim)
                            .field("domains", &EmbedGoldReport::domains);
  return r;
}
const json::Record<AnswerReport>& json_record(json::Tag<AnswerReport>) {
  static const auto r = json::Record<AnswerReport>("AnswerReport")
                            .field("applied", &AnswerReport::applied)
                            .field("pending", &AnswerReport::pending);
  return r;
}
const json::Record<EvalCounts>& json_record(json::Tag<EvalCounts>) {
  // The key "fn_" keeps the member's trailing underscore, although the human line of the eval
  // subcommand prints the same count as "fn". Readers of the JSON depend on the key as spelt here.
  static const auto r = json::Record<EvalCounts>("EvalCounts")
                            .field("tp", &EvalCounts::tp)
                            .field("fp", &EvalCounts::fp)
                            .field("fn_", &EvalCounts::fn_)
                            .field("tn", &EvalCounts::tn)
                            .field("type_match", &EvalCounts::type_match)
                            .field("type_total", &EvalCounts::type_total)
                            .field("opinion_total", &EvalCounts::opinion_total)
                            .field("opinion_fp", &EvalCounts::opinion_fp)
                            .field("excluded", &EvalCounts::excluded);
  return r;
}
const json::Record<FalsePositive>& json_record(json::Tag<FalsePositive>) {
  static const auto r = json::Record<FalsePositive>("FalsePositive")
                            .field("source_path", &FalsePositive::source_path)
                            .field("sentence_id", &FalsePositive::sentence_id)
                            .field("text", &FalsePositive::text)
                            .field("opinion", &FalsePositive::opinion);
  return r;
}
const json::Record<EvalReport>& json_record(json::Tag<EvalReport>) {
  // `total` and `false_positives` hold structs of their own, described by the EvalCounts and
  // FalsePositive records above. Renaming a key there changes this output too.
  static const auto r = json::Record<EvalReport>("EvalReport")
                            .field("docs", &EvalReport::docs)
                            .field("precision", &EvalReport::precision)
                            .field("recall", &EvalReport::recall)
                            .field("f1", &EvalReport::f1)
                            .field("type_accuracy", &EvalReport::type_accuracy)
                            .field("opinion_fp_rate", &EvalReport::opinion_fp_rate)
                            .field("total", &EvalReport::total)
                            .field("false_positives", &EvalReport::false_positives);
  return r;
}
const json::Record<ImportReport>& json_record(json::Tag<ImportReport>) {
  static const auto r = json::Record<ImportReport>("ImportReport")
                            .field("format", &ImportReport::format)
                            .field("rows", &ImportReport::rows)
                            .field("checkable", &ImportReport::checkable)
                            .field("not_checkable", &ImportReport::not_checkable)
                            .field("segments_path", &ImportReport::segments_path)
                            .field("gold_path", &ImportReport::gold_path);
  return r;
}
const json::Record<CountMismatch>& json_record(json::Tag<CountMismatch>) {
  static const auto r = json::Record<CountMismatch>("CountMismatch")
                            .field("stated", &CountMismatch::stated)
                            .field("listed", &CountMismatch::listed)
                            .field("cardinal_text", &CountMismatch::cardinal_text)
                            .field("snippet", &CountMismatch::snippet);
  return r;
}
const json::Record<CitationFinding>& json_record(json::Tag<CitationFinding>) {
  // `entry` is the one key in this file marked SkipIfNone: a finding with no entry is written
  // without the key. Code that reads the JSON must allow for its absence.
  static const auto r = json::Record<CitationFinding>("CitationFinding")
                            .field("sentence_id", &CitationFinding::sentence_id)
                            .field("citation", &CitationFinding::citation)
                            .field("obligation", &CitationFinding::obligation)
                            .field("entry", &CitationFinding::entry, json::SkipIfNone);
  return r;
}
const json::Record<CitationReport>& json_record(json::Tag<CitationReport>) {
  static const auto r = json::Record<CitationReport>("CitationReport")
                            .field("apparatus_present", &CitationReport::apparatus_present)
                            .field("entries", &CitationReport::entries)
                            .field("citations", &CitationReport::citations)
                            .field("internal", &CitationReport::internal)
                            .field("external", &CitationReport::external)
                            .field("findings", &CitationReport::findings);
  return r;
}

}  // namespace tamrow::extract

namespace tamrow::cli::commands {

namespace {

namespace ex = tamrow::extract;
namespace a = args::extract;

// The coherence operation returns a bare list. This wraps it so that the envelope data is an
// object with a count beside the findings; the count is stored, not computed, so whoever fills the
// struct must keep it equal to the size of `findings`.
struct CoherenceData {
  std::uint64_t count_mismatches = 0;
  std::vector<ex::CountMismatch> findings;
};
const json::Record<CoherenceData>& json_record(json::Tag<CoherenceData>) {
  static const auto r = json::Record<CoherenceData>("CoherenceData")
                            .field("count_mismatches", &CoherenceData::count_mismatches)
                            .field("findings", &CoherenceData::findings);
  return r;
}

// The in-process sentence embedder "bge" behind the batching routine.
class BgeBatches final : public support::BatchEmbedder {
 public:
  // Takes a share in the model, so the model lives at least as long as this object.
  explicit BgeBatches(std::shared_ptr<ml::Embedder> model) : model_(std::move(model)) {}
  Res<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) override {
    // Only the message of the model's error is carried over, since the batching interface reports
    // failures as this program's own error type. On success the vectors are moved out, not copied.
    auto vectors = model_->embed(texts);
    if (!vectors) return fail(vectors.error().message());
    return std::move(*vectors);
  }

 private:
  std::shared_ptr<ml::Embedder> model_;
};

// Loads "bge" when the subcommand first needs vectors, once per command.
ex::EmbedTexts bge_embedder() {
  // Captures nothing, so the returned function may outlive this call and be copied freely. Calling
  // bge_embedder() loads nothing by itself: the inner function, handed to the batching routine as
  // a factory, is what resolves the model, and a failure to resolve it comes back as an ordinary
  // error from there.
  return [](const std::vector<std::string>& texts) {
    return support::embed_texts_in_batches(texts, []() -> Res<std::unique_ptr<support::BatchEmbedder>> {
      auto model = ml::resolve_embedder("bge");
      if (!model) return fail(model.error().message());
      return std::make_unique<BgeBatches>(std::move(*model));
    });
  };
}

// Human lines, or the envelope of `command` with `data`.
template <class T>
errors::CmdStatus answer(std::string_view command, const T& data, const std::string& human) {
  // Writes exactly one of the two forms. Callers build `human` in either case, so making it must
  // be cheap and free of side effects; `command` is used only for the envelope's metadata. The
  // envelope points at `data`, which therefore has to stay alive until the write returns. A failed
  // write becomes the command's error even though the operation itself has already succeeded.
  tamrow::Status st = [&]() -> tamrow::Status {
    if (!output::ctx().machine()) return output::write_stdout_line(human);
    output::Envelope<T> env{.ok = true, .data = &data, .meta = output::new_envelope_meta(command)};
    return output::write_envelope_data(env);
  }();
  if (!st) return tl::unexpected(errors::CommandError(std::move(st.error())));
  return {};
}

// Call only after `r` has tested false: it reads the error without checking. The error is moved
// out, so `r` should not be used again afterwards.
template <class T>
errors::CmdStatus failed(Res<T>& r) {
  return tl::unexpected(errors::CommandError(std::move(r.error())));
}

errors::CmdStatus run(const a::Segment& args) {
  auto r = ex::run_segment(args.file, args.out);
  if (!r) return failed(r);
  return answer("extract-segment", *r,
                fmt::format("{} sentences ({} placeholder-flagged), {} boilerplate lines dropped -> {}\n",
                            r->sentences, r->placeholders, r->dropped, r->out_path));
}

errors::CmdStatus run(const a::GoldInit& args) {
  auto r = ex::run_gold_init(args.segments, args.out, args.force);
  if (!r) return failed(r);
  return answer("extract-gold-init", *r, fmt::format("{} sentences to annotate -> {}\n", r->sentences, r->out_path));
}

errors::CmdStatus run(const a::Batch& args) {
  // Filled by position, so the order here must follow the field order of BatchOptions.
  ex::BatchOptions opts{args.segments, args.out, args.prefilter, args.classifier};
  // The embedder is passed whether or not the prefilter or classifier was asked for; that costs
  // nothing until it is called.
  auto r = ex::run_extract_batch(opts, bge_embedder(), time::system_clock());
  if (!r) return failed(r);
  // The counts of prefiltered, classified and pending sentences are shown only when at least one
  // local step was requested. Without either, the short line calls the same `requests` number
  // requests instead of sentences. The JSON form carries all the counts in both cases.
  const std::string human =
      args.prefilter || args.classifier
          ? fmt::format("{} sentences: {} prefiltered + {} local-clf (no LLM), {} pending ({}) -> {}\n", r->requests,
                        r->prefiltered, r->classified, r->pending, r->prompt_version, r->out_path)
          : fmt::format("{} requests ({}) -> {}\n", r->requests, r->prompt_version, r->out_path);
  return answer("extract-batch", *r, human);
}

errors::CmdStatus run(const a::EmbedGold& args) {
  auto r = ex::run_embed_gold(args.gold, args.out, bge_embedder());
  if (!r) return failed(r);
  return answer("extract-embed-gold", *r,
                fmt::format("{} rows ({} checkable), dim {}, {} domain(s) -> {}\n", r->rows, r->checkable, r->dim,
                            r->domains, r->out_path));
}

errors::CmdStatus run(const a::Prompt& args) {
  auto batch = ex::read_extract_batch(args.batch);
  // The batch is read in full before anything is printed, so an unreadable one leaves standard
  // output empty.
  if (!batch) return failed(batch);
  // The agent reads this text whatever the output format: no envelope.
  if (auto st = output::write_stdout_line(ex::render_extract_prompt(*batch)); !st) return failed(st);
  return {};
}

errors::CmdStatus run(const a::AnswerBatch& args) {
  auto r = ex::run_answer_batch(args.batch, args.responses, time::system_clock());
  if (!r) return failed(r);
  return answer("extract-answer-batch", *r, fmt::format("applied {}, {} pending\n", r->applied, r->pending));
}

errors::CmdStatus run(const a::Eval& args) {
  auto r = ex::run_eval(args.gold, args.batches);
  if (!r) return failed(r);
  // A reference into `*r`, which is why `*r` is passed on to answer() unmoved.
  const auto& t = r->total;
  std::string human = fmt::format("docs: {}\n", r->docs);
  human += fmt::format("checkable  P {:.3f}  R {:.3f}  F1 {:.3f}\n", r->precision, r->recall, r->f1);
  human += fmt::format("type accuracy   {:.3f}\n", r->type_accuracy);
  // The rate is followed by the counts for opinions, so with opinion_fp 2 and opinion_total 8 the
  // line ends in "(2/8)".
  human += fmt::format("opinion-FP rate {:.3f}  ({}/{})\n", r->opinion_fp_rate, t.opinion_fp, t.opinion_total);
  human += fmt::format("tp {} fp {} fn {} tn {} excluded {}\n", t.tp, t.fp, t.fn_, t.tn, t.excluded);
  // One indented line per false positive. An opinion from a.md, sentence 3, starts "FP [OPINION
  // a.md] s3:"; without the opinion flag it starts "FP [a.md] s3:".
  for (const auto& fp : r->false_positives)
    human += fmt::format("  FP [{}{}] s{}: {}\n", fp.opinion ? "OPINION " : "", fp.source_path, fp.sentence_id,
                         fp.text);
  return answer("extract-eval", *r, human);
}

errors::CmdStatus run(const a::Import& args) {
  auto r = ex::import_labelled_dataset(args.file, args.dataset, args.out, args.force);
  if (!r) return failed(r);
  // Names two output paths, segments first and gold second, because one import yields both.
  return answer("extract-import", *r,
                fmt::format("{} rows ({} checkable, {} not) [{}] -> {} + {}\n", r->rows, r->checkable,
                            r->not_checkable, r->format, r->segments_path, r->gold_path));
}

errors::CmdStatus run(const a::Coherence& args) {
  auto r = ex::run_coherence(args.file);
  if (!r) return failed(r);
  // The size must come first: a braced list is evaluated left to right, so the count is read
  // before the findings are moved out of `*r`. Swapping the fields of CoherenceData would need
  // this line rethought, and `r` is not to be read below it.
  CoherenceData data{r->size(), std::move(*r)};
  std::string human = fmt::format("{} count-mismatch nudge(s)\n", data.count_mismatches);
  for (const auto& m : data.findings)
    human += fmt::format("  states {} ({}), lists {}: {}\n", m.stated, m.cardinal_text, m.listed, m.snippet);
  return answer("extract-coherence", data, human);
}

errors::CmdStatus run(const a::Citations& args) {
  auto r = ex::run_citations(args.segments, args.bib);
  if (!r) return failed(r);
  std::string human = fmt::format("apparatus {} ({} entries) | {} citation(s): {} internal, {} external\n",
                                  r->apparatus_present ? "present" : "absent", r->entries, r->citations,
                                  r->internal, r->external);
  // The human line leaves out the finding's `entry`, which appears only in the JSON form.
  for (const auto& f : r->findings) human += fmt::format("  s{} [{}] {}\n", f.sentence_id, f.obligation, f.citation);
  return answer("extract-citations", *r, human);
}

}  // namespace

// The overload is chosen from the alternative's type at compile time, so adding a subcommand to
// ExtractCommand without a matching `run` above stops the build instead of failing when it is
// used.
errors::CmdStatus run_extract_command(const ExtractCommand& command) {
  return std::visit([](const auto& args) { return run(args); }, command);
}

}  // namespace tamrow::cli::commands
