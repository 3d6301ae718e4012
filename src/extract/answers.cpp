/*
 * Takes the answers to a batch's requests from a JSON text and stores them as responses in the
 * batch file. run_answer_batch drives the path: it reads the batch, reads and parses the answers,
 * applies them in memory and writes the batch back to its own path. The write comes last, so an
 * error in reading, parsing or checking returns before the file is touched.
 */
#include "extract/answers.hpp"

#include "base/files.hpp"
#include "extract/files.hpp"

#include <fmt/format.h>

namespace tamrow::extract {

const json::Record<AnswerRecord>& json_record(json::Tag<AnswerRecord>) {
  static const auto r = json::Record<AnswerRecord>("AnswerRecord")
                            .field("request_id", &AnswerRecord::request_id)
                            .field("checkable", &AnswerRecord::checkable)
                            .field("claim_type", &AnswerRecord::claim_type)
                            .field("standalone_rewrite", &AnswerRecord::standalone_rewrite)
                            .field("embedded", &AnswerRecord::embedded, json::MayBeAbsent)
                            .field("confidence", &AnswerRecord::confidence);
  return r;
}

json::JResult<std::vector<AnswerRecord>> parse_answers(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // substr clamps to the text's length, so a text of fewer than three bytes compares unequal and
  // goes to the parser whole.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return json::from_text<std::vector<AnswerRecord>>(text);
}

namespace {

// The claim type of an answer with checkable=false is not looked at, while embedded claims are
// checked in both cases.
Status check_answer(const AnswerRecord& a) {
  if (a.checkable) {
    if (!a.claim_type) return failf("{}: checkable=true requires claim_type", a.request_id);
    if (!is_checkable(*a.claim_type))
      return failf("{}: checkable=true with non-checkable claim_type {}", a.request_id,
                   claim_type_display(*a.claim_type));
  }
  for (const auto& e : a.embedded)
    if (!is_checkable(e.claim_type))
      return failf("{}: embedded claim has non-checkable claim_type {}", a.request_id,
                   claim_type_display(e.claim_type));
  return {};
}

}  // namespace

Status apply_answers(ExtractBatch& batch, const std::vector<AnswerRecord>& answers, const time::Clock& clock) {
  // Checked in full first, so a refusal leaves the batch as it was.
  std::vector<std::size_t> targets;
  targets.reserve(answers.size());
  for (const auto& a : answers) {
    // The batch size stands for "not found", as no index reaches it. If two requests shared an id,
    // the first would take the answer.
    std::size_t found = batch.requests.size();
    for (std::size_t i = 0; i < batch.requests.size(); ++i)
      if (batch.requests[i].request_id == a.request_id) {
        found = i;
        break;
      }
    if (found == batch.requests.size()) return failf("no request with id {}", a.request_id);
    if (auto st = check_answer(a); !st) return st;
    // targets[k] belongs to answers[k]; the second pass relies on this pairing.
    targets.push_back(found);
  }
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const AnswerRecord& a = answers[k];
    ExtractResponse resp;
    resp.checkable = a.checkable;
    resp.claim_type = a.claim_type;
    resp.standalone_rewrite = a.standalone_rewrite;
    resp.embedded = a.embedded;
    resp.confidence = a.confidence;
    resp.answered_at = extract_timestamp(clock);
    // The whole response is replaced, so a request already decided by the prefilter or the
    // classifier can be answered too, and its decided_by is then cleared.
    batch.requests[targets[k]].response = std::move(resp);
  }
  return {};
}

Res<AnswerReport> run_answer_batch(const fs::Path& batch_path, const fs::Path& responses_path,
                                   const time::Clock& clock) {
  auto batch = read_extract_batch(batch_path);
  if (!batch) return tl::unexpected(std::move(batch.error()));
  auto text = read_utf8_file(responses_path);
  if (!text)
    return tl::unexpected(
        std::move(text.error()).context(fmt::format("reading responses {}", fs::display(responses_path))));
  auto answers = parse_answers(*text);
  if (!answers) return tl::unexpected(json::to_error(answers.error()));
  if (auto st = apply_answers(*batch, *answers, clock); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = write_extract_batch(*batch, batch_path); !st) return tl::unexpected(std::move(st.error()));
  // The first count is of answers, not of requests: two answers for `s3` count as 2, though
  // pending falls by one at most.
  return AnswerReport{answers->size(), pending_count(*batch)};
}

}  // namespace tamrow::extract
