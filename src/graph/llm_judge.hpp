#pragma once
// The LLM-judge bundle: one JSON file holding the citations that no rule
// classified, each with its citing context, and the answers an outside agent
// records for them. The file is the whole state shared by the fidelity run
// that writes it and the `cite llm-judge` subcommands that answer and commit
// it; nothing of it is kept between commands.

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "graph/citation_graph.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tamrow::graph {

using IdentifierPair = std::array<std::string, 2>;  // (scheme, value)

struct CitedSourceSummary {
  std::string kind;
  std::vector<IdentifierPair> identifiers;
  bool operator==(const CitedSourceSummary&) const = default;
};

struct PriorClassification {
  std::string tier;
  std::string function;
  float confidence = 0;
  std::optional<std::string> rationale;
  bool operator==(const PriorClassification&) const = default;
};

struct LlmJudgeContext {
  std::string citekey;
  std::string citing_doc;
  std::uint32_t line = 0;
  std::string macro_name;  // without its backslash
  std::string sentence_text;
  std::string paragraph_text;
  std::vector<std::string> section_path;
  CitedSourceSummary cited_source;
  std::vector<PriorClassification> prior_classifications;
  bool operator==(const LlmJudgeContext&) const = default;
};

struct LlmJudgeResponse {
  std::string function;  // stored as given, unchecked
  float confidence = 0;
  std::optional<std::string> rationale;
  std::string answered_at;
  bool operator==(const LlmJudgeResponse&) const = default;
};

struct LlmJudgeRequest {
  std::string request_id;
  std::string citation_uuid;
  LlmJudgeContext context;
  std::optional<LlmJudgeResponse> response;  // none while pending
  bool operator==(const LlmJudgeRequest&) const = default;
};

struct LlmJudgeBatch {
  std::uint32_t version = 1;
  std::string created_at;
  std::string bundle_path;
  std::vector<LlmJudgeRequest> requests;
  bool operator==(const LlmJudgeBatch&) const = default;
};

const json::Record<CitedSourceSummary>& json_record(json::Tag<CitedSourceSummary>);
const json::Record<PriorClassification>& json_record(json::Tag<PriorClassification>);
const json::Record<LlmJudgeContext>& json_record(json::Tag<LlmJudgeContext>);
const json::Record<LlmJudgeResponse>& json_record(json::Tag<LlmJudgeResponse>);
const json::Record<LlmJudgeRequest>& json_record(json::Tag<LlmJudgeRequest>);
const json::Record<LlmJudgeBatch>& json_record(json::Tag<LlmJudgeBatch>);

// ---- request identifiers ---------------------------------------------------------

// Makes request identifiers of 29 characters: the Unix time in milliseconds
// as 13 decimal digits, then 16 lower-case hex digits mixing that time with
// a seed fixed for the generator. Within one generator identifiers never
// repeat: one made in the same millisecond as the one before (or when the
// clock stepped back) takes that one's hex value plus one.
class RequestIdGenerator {
 public:
  // A random seed.
  explicit RequestIdGenerator(const time::Clock& clock = time::system_clock());
  RequestIdGenerator(const time::Clock& clock, std::uint64_t seed) : clock_(&clock), seed_(seed) {}

  std::string next();

 private:
  const time::Clock* clock_;
  std::uint64_t seed_;
  std::mutex mu_;
  bool have_last_ = false;
  std::uint64_t last_millis_ = 0;
  std::uint64_t last_value_ = 0;
};

// An identifier from the process's own generator.
std::string make_llm_judge_request_id();

// ---- the bundle ------------------------------------------------------------------

// Version 1, created now, no requests.
LlmJudgeBatch new_llm_judge_batch(std::string bundle_path, const time::Clock& clock = time::system_clock());

// The file's text, with the reader's message and position on failure
// ("missing field `request_id` at line 4 column 3").
Res<LlmJudgeBatch> read_llm_judge_batch(const std::filesystem::path& path);
// Parses bundle text (what read_llm_judge_batch does after reading the file).
Res<LlmJudgeBatch> parse_llm_judge_batch(std::string_view text);

// The on-disk text: pretty-printed, two blanks of indent, every member
// written, no line feed after the final brace.
std::string llm_judge_batch_text(const LlmJudgeBatch& batch);
// Replaces the file whole (temporary sibling, then rename), so a failure
// part way never leaves a damaged bundle. The text is written as it is made,
// never held whole.
Status write_llm_judge_batch(const LlmJudgeBatch& batch, const std::filesystem::path& path);
// The same for a batch whose requests (those of `head` ignored) are handed
// over one at a time: `next` gives the next request, or null after the last,
// which stays valid until it is called again. The file's bytes are those
// of write_llm_judge_batch for the same requests, and a run whose requests
// share their texts never holds a copy of them all.
Status write_llm_judge_batch(const LlmJudgeBatch& head, const std::function<const LlmJudgeRequest*()>& next,
                             const std::filesystem::path& path);

struct RequestCounts {
  std::size_t total = 0;
  std::size_t pending = 0;
  std::size_t answered = 0;
  bool operator==(const RequestCounts&) const = default;
};
RequestCounts count_llm_judge_requests(const LlmJudgeBatch& batch);

// The first request, in list order, without a response.
const LlmJudgeRequest* next_pending_llm_judge_request(const LlmJudgeBatch& batch);

// Sets the response of the first request whose id equals `request_id`
// byte for byte, replacing any earlier one. Fails with "no request with id
// {}" and changes nothing when none has it, and refuses a confidence that is
// not a finite number, which the file has no way to hold.
Status record_llm_judge_answer(LlmJudgeBatch& batch, std::string_view request_id, std::string function,
                               float confidence, std::optional<std::string> rationale,
                               const time::Clock& clock = time::system_clock());

// One tier-"llm_judge" classification row per answered request, in list
// order; pending requests give none.
std::vector<NewGraphClassification> llm_judge_classification_rows(const LlmJudgeBatch& batch);

// The lock that serialises read-modify-write runs on one bundle: an
// exclusive lock on a hidden sibling ".<name>.lock", waited for, which is
// removed again when the lock is released. The bundle itself is replaced by
// rename on every write, so it cannot carry the lock. Taking it removes the
// bundle's temporaries left by a writer that died.
Res<fs::FileLock> lock_llm_judge_batch(const std::filesystem::path& path);

// Under that lock: reads the bundle, records the answer and writes the bundle
// back; returns the counts after the change. Two answers to one bundle run
// one after the other, so neither is lost.
Res<RequestCounts> answer_llm_judge_request(const std::filesystem::path& path, std::string_view request_id,
                                            std::string function, float confidence,
                                            std::optional<std::string> rationale,
                                            const time::Clock& clock = time::system_clock());

// Inserts every answered classification into the graph, each in its own
// transaction; the rows inserted before a failure stay. Returns how many
// were inserted.
Res<std::size_t> commit_llm_judge_batch(CitationGraph& g, const LlmJudgeBatch& batch);

}  // namespace tamrow::graph
