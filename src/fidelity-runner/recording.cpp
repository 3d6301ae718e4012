// Recording one citation in the graph: the citation row and its evidence in
// one transaction, then context, classification and coordinate link as
// separate writes, so a later failure leaves the registration standing.
#include "classifier/classifier.hpp"
#include "fidelity-runner/run.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace tamrow::fidelity_runner {

const CiteContextRecord* find_context(const ContextMap& contexts, const std::string& file, const std::string& key) {
  auto it = contexts.find(file);
  if (it == contexts.end()) return nullptr;
  auto site = it->second.first_site.find(key);
  if (site == it->second.first_site.end()) return nullptr;
  return &it->second.sites[site->second];
}

namespace {

// The part of `whole` (which begins at `whole_at` in its file) of at most
// `width` bytes around the command at `command_at`, cut on character
// boundaries.
std::string window_of(std::string_view whole, std::size_t whole_at, std::size_t command_at, std::size_t width) {
  if (whole.size() <= width) return std::string(whole);
  const std::size_t at = command_at > whole_at ? std::min(command_at - whole_at, whole.size()) : 0;
  std::size_t begin = std::min(at > width / 2 ? at - width / 2 : 0, whole.size() - width);
  std::size_t end = begin + width;
  auto continuation = [&](std::size_t i) { return i < whole.size() && (static_cast<unsigned char>(whole[i]) & 0xC0) == 0x80; };
  while (begin < end && continuation(begin)) ++begin;
  while (end > begin && continuation(end)) --end;
  return std::string(whole.substr(begin, end - begin));
}

}  // namespace

std::string context_sentence(const CiteContextRecord& ctx) {
  return window_of(ctx.sentence, ctx.sentence_at, ctx.start, 2000);
}

std::string context_paragraph(const CiteContextRecord& ctx) {
  return window_of(ctx.paragraph, ctx.paragraph_at, ctx.start, 8000);
}

namespace {

std::string like_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The first coordinate of the source the sentence names, if any.
std::optional<std::string> matching_coordinate(graph::CitationGraph& g, const std::string& source_uuid,
                                               std::string_view sentence, std::vector<std::string>& failures) {
  using RK = classifier::CoordRefKind;
  for (const auto& ref : classifier::find_coordinate_references(sentence)) {
    if (ref.kind != RK::Equation && ref.kind != RK::Figure && ref.kind != RK::Section && ref.kind != RK::Label)
      continue;
    auto by_label = g.db().prepare(
        "SELECT uuid, source_uuid, kind, locator_json, content_blake3 FROM graph_coordinates "
        "WHERE source_uuid = ?1 AND json_extract(locator_json, '$.label') = ?2 LIMIT 1");
    if (!by_label) {
      failures.push_back(fmt::format("coordinate lookup: {}", by_label.error().message));
      continue;
    }
    (void)by_label->bind_text(1, source_uuid);
    (void)by_label->bind_text(2, ref.value);
    auto row = by_label->step();
    if (row && *row == sqlite::StepResult::Row) return by_label->column_text(0);
    if (ref.kind == RK::Label) continue;
    // A number is stored inside its form's quotes (`Resolved("3")`), so the
    // quotes keep "1" from matching "10".
    auto by_number = g.db().prepare(
        "SELECT uuid, source_uuid, kind, locator_json, content_blake3 FROM graph_coordinates "
        "WHERE source_uuid = ?1 AND kind = ?2 AND json_extract(locator_json, '$.number') LIKE ?3 ESCAPE '\\' LIMIT 1");
    if (!by_number) {
      failures.push_back(fmt::format("coordinate lookup: {}", by_number.error().message));
      continue;
    }
    (void)by_number->bind_text(1, source_uuid);
    (void)by_number->bind_text(2, classifier::stored_text(ref.kind));
    (void)by_number->bind_text(3, fmt::format("%\"{}\"%", like_escaped(ref.value)));
    auto nrow = by_number->step();
    if (nrow && *nrow == sqlite::StepResult::Row) return by_number->column_text(0);
  }
  return std::nullopt;
}

}  // namespace

RecordOutcome record_citation(graph::CitationGraph& g, const Occurrence& occ, const std::string& citing_doc_blake3,
                              const std::string& cited_source_uuid, const std::string& cited_kind,
                              const graph::GraphIdentifier& cited_identifier, const ContextMap& contexts,
                              const time::Clock& clock, FindingsMemo* memo) {
  RecordOutcome out;
  const std::string site = fmt::format("{}@{}:{}", occ.key, occ.file, occ.line);
  const std::string as_of = graph::graph_timestamp(clock.now());
  auto fail = [&](std::string what, const std::string& cause) {
    out.failures.push_back(fmt::format("{} {}: {}", what, site, cause));
  };

  // Inside the run's batch a failure takes this citation's rows out again
  // and leaves the batch's other citations standing.
  graph::NewGraphCitation row{citing_doc_blake3, text::from_utf8_lossy(occ.file), occ.line, occ.command,
                              cited_source_uuid, std::nullopt, std::nullopt};
  graph::NewGraphEvidence ev{"citation", "pending", "file://" + occ.file, as_of, site, "cite registration"};
  auto citation = graph::register_graph_citation(g, row, ev);
  if (!citation) {
    fail("record citation", citation.error().message());
    return out;
  }
  const std::string uuid = citation->uuid;

  const CiteContextRecord* ctx = find_context(contexts, occ.file, occ.key);
  if (ctx == nullptr) return out;

  // What the context's sentence tells is the same for every citation it
  // serves: worked out for the first, taken from the memo for the others.
  ContextFindings scratch;
  ContextFindings* f = &scratch;
  bool fresh = true;
  if (memo != nullptr) {
    auto [it, added] = memo->try_emplace(ctx);
    f = &it->second;
    fresh = added;
  }
  if (fresh) {
    f->sentence = context_sentence(*ctx);
    f->paragraph = context_paragraph(*ctx);
    f->sentence_blake3 = graph::context_text_digest(f->sentence);
    f->paragraph_blake3 = graph::context_text_digest(f->paragraph);
    if (const auto signal = classifier::detect_bluebook_signal(f->sentence))
      f->signal = std::string(classifier::stored_text(*signal));
    std::optional<classifier::CitationClassification> cls = classifier::classify_by_bluebook_signal(f->sentence, clock);
    std::string tier = "bluebook";
    if (!cls) {
      cls = classifier::classify_by_cue_phrases(f->sentence, clock);
      tier = "rule_based";
    }
    f->section_path = ctx->section_path;
    if (cls)
      f->classification =
          graph::NewGraphClassification{"", std::string(classifier::stored_text(cls->function)), tier, cls->rationale,
                                        cls->confidence};
  }
  const std::string& sentence = f->sentence;
  const std::string& paragraph = f->paragraph;
  const std::optional<std::string_view> signal =
      f->signal ? std::optional<std::string_view>(*f->signal) : std::nullopt;
  const graph::CitationContextRef c{uuid,       sentence, paragraph, ctx->section_path, ctx->start, ctx->end,
                                    signal,     f->sentence_blake3, f->paragraph_blake3};
  if (auto w = graph::store_citation_context(g, c, &f->text_ids); !w) fail("record context of", w.error().message());

  if (!f->classification) {
    PendingJudgment p;
    p.citation_uuid = uuid;
    auto& j = p.context;
    j.citekey = occ.key;
    j.citing_doc = text::from_utf8_lossy(occ.file);
    j.line = occ.line;
    j.macro_name = occ.command;
    if (memo != nullptr) {
      p.texts = f;
    } else {
      j.sentence_text = std::move(scratch.sentence);
      j.paragraph_text = std::move(scratch.paragraph);
      j.section_path = ctx->section_path;
    }
    j.cited_source = {cited_kind, {graph::IdentifierPair{cited_identifier.scheme, cited_identifier.value}}};
    out.pending = std::move(p);
    return out;
  }
  graph::NewGraphClassification k = *f->classification;
  k.citation_uuid = uuid;
  if (auto w = graph::insert_citation_classification(g, k); !w) fail("record classification of", w.error().message());

  // The coordinate depends on the cited source too; a search that met a
  // query error is made again for the next citation.
  if (!f->coordinate_searched || f->coordinate_source != cited_source_uuid) {
    const std::size_t failed_before = out.failures.size();
    f->coordinate = matching_coordinate(g, cited_source_uuid, sentence, out.failures);
    f->coordinate_source = cited_source_uuid;
    f->coordinate_searched = out.failures.size() == failed_before;
  }
  if (f->coordinate) {
    if (auto w = graph::link_citation_to_coordinate(g, uuid, *f->coordinate); !w)
      fail("link coordinate of", w.error().message());
  }
  return out;
}

void JudgeQueue::add(std::uint32_t citation, std::string_view request_id, PendingJudgment pending) {
  Entry e;
  e.citation = citation;
  e.ids_at = ids.size();
  e.id_size = static_cast<std::uint32_t>(request_id.size());
  e.uuid_size = static_cast<std::uint32_t>(pending.citation_uuid.size());
  ids += request_id;
  ids += pending.citation_uuid;
  // The citations of one key come one after another: each new source is
  // most often the one before.
  if (sources.empty() || sources.back() != pending.context.cited_source)
    sources.push_back(std::move(pending.context.cited_source));
  e.source = static_cast<std::uint32_t>(sources.size() - 1);
  e.texts = pending.texts;
  if (e.texts == nullptr) {
    ContextFindings& own = own_texts.emplace_back();
    own.sentence = std::move(pending.context.sentence_text);
    own.paragraph = std::move(pending.context.paragraph_text);
    own.section_path = std::move(pending.context.section_path);
    e.texts = &own;
  }
  entries.push_back(e);
}

void JudgeQueue::fill(graph::LlmJudgeRequest& out, std::size_t i, const FidelityReport& report) const {
  const Entry& e = entries[i];
  const ScoredCitation& c = report.citations[e.citation];
  out.request_id.assign(ids, e.ids_at, e.id_size);
  out.citation_uuid.assign(ids, e.ids_at + e.id_size, e.uuid_size);
  graph::LlmJudgeContext& j = out.context;
  j.citekey = report.cite_key(c);
  j.citing_doc = text::from_utf8_lossy(report.source_file(c));
  j.line = c.line;
  j.macro_name = report.macro_name(c);
  j.sentence_text = e.texts->sentence;
  j.paragraph_text = e.texts->paragraph;
  j.section_path = e.texts->section_path;
  j.cited_source = sources[e.source];
  j.prior_classifications.clear();
  out.response.reset();
}

graph::GraphRes<std::string> register_source(FidelityRun& run, graph::GraphSourceKind kind,
                                      const graph::GraphIdentifier& identifier, const graph::NewGraphEvidence& evidence) {
  // What the source is registered with, but the time: a citation whose
  // source and evidence the run registered already adds nothing new.
  std::string what = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", graph::stored_text(kind), identifier.scheme,
                                 identifier.value, evidence.source_url, evidence.body, evidence.note.value_or(""));
  if (auto known = run.registered.find(what); known != run.registered.end()) return known->second;
  auto src = graph::upsert_graph_source(*run.graph, kind, identifier, evidence);
  if (!src) return tl::unexpected(src.error());
  return run.registered.emplace(std::move(what), src->uuid).first->second;
}

void commit_graph_batch(FidelityRun& run) {
  if (!run.batch) return;
  const std::size_t n = std::exchange(run.batch_citations, 0);
  if (auto c = run.batch->commit(); !c) {
    (void)run.batch->rollback();
    run.batch.reset();
    run.registered.clear();
    run.graph_failed(fmt::format("commit of the graph rows of {} citation(s): {}; those rows were not kept", n,
                                 c.error().message));
    return;
  }
  run.batch.reset();
}

void open_graph_batch(FidelityRun& run) {
  if (run.batch || run.graph->db().in_transaction()) return;
  auto tx = sqlite::Transaction::begin(run.graph->db(), sqlite::TxKind::Deferred);
  // Without a batch each write commits on its own, as it did before batches.
  if (!tx) return;
  run.batch.emplace(std::move(*tx));
}

void graph_batch_lost(FidelityRun& run) {
  if (!run.batch || run.graph->db().in_transaction()) return;
  // SQLite rolled the whole batch back itself (a full disk, an I/O error):
  // the rows of the batch's earlier citations went with it.
  const std::size_t n = std::exchange(run.batch_citations, 0);
  run.batch.reset();
  run.registered.clear();
  run.graph_failed(fmt::format("the graph rows of the batch's {} citation(s) were rolled back with it", n));
}

}  // namespace tamrow::fidelity_runner
