#pragma once
// The fidelity run: given a citing LaTeX bundle (one .tex file or a
// directory of .tex and .bib files), every citation occurrence of the
// document (the main file and the files it includes) is resolved
// against the bibliography and checked along one of three roads: an arXiv
// e-print against its latest version (with a structural diff when the cited
// version is older), a legal source against its registry, anything else
// against the DOI registry's article search. Each occurrence gets one score;
// what was found is recorded in the citation graph; citations no rule could
// classify can be queued for an outside judge. One thread, one request at a
// time; failed lookups become verdicts, never errors.

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text_blocks.hpp"
#include "base/time.hpp"
#include "fidelity/scoring.hpp"
#include "public-apis/rate_limit.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::fidelity_runner {

using fidelity::FidelityScore;
using LineSink = std::function<void(std::string_view)>;

// The base addresses of the services (each a setting, with the services'
// public roots as defaults in the command) and the run's seams.
struct RunnerSettings {
  std::filesystem::path data_root;  // graph.sqlite and eprint/ live here
  std::string arxiv_base;           // the query API and the e-print store
  std::string courtlistener_base;
  std::string eurlex_base;
  std::string fedreg_base;
  std::string hudoc_base;
  std::string crossref_base;
  const time::Clock* clock = &time::system_clock();
  time::Sleeper* sleeper = nullptr;                 // the probe's waits; none: really sleep
  public_apis::HostRateLimiter* limiter = nullptr;  // none: the process's own
  LineSink out;   // lines for standard output (each ends in "\n")
  LineSink warn;  // lines for standard error
  // Called after each citation is scored: (done, total).
  std::function<void(std::size_t, std::size_t)> progress;
};

// A registry that left citations without a verdict (it failed, or the run
// gave up on it after it failed at the transport level several times in a
// row), and how many.
struct NotChecked {
  std::string service;
  std::size_t citations = 0;
  // "{n} citation(s) not checked: {service} failed 3 times in a row (…); …"
  // or "… {service} did not answer (…); …".
  std::string summary;
};

// One piece of evidence as the report holds it: its two texts one after
// the other in the report's blocks, its time a value the renderer writes.
struct EvidenceRecord {
  const char* texts = nullptr;
  std::uint32_t source_size = 0;
  std::uint32_t content_blake3_size = 0;
  time::UtcTime as_of;
  std::string_view source() const { return {texts, source_size}; }
  std::string_view content_blake3() const { return {texts + source_size, content_blake3_size}; }
};

// What a citation was found to be: its verdict and the evidence it rests
// on, held once for all the citations that found the same (every citation
// of a key the bibliography lacks shares one, every citation of a key
// shares the answer its registry gave once). The verdict is an index into
// the report's verdicts, which many outcomes share (the reason a registry
// could not be reached is held once however many citations it left); the
// evidence is `evidence_count` records from `first_evidence` on.
struct CitationOutcome {
  std::uint32_t verdict = 0;
  std::uint32_t first_evidence = 0;
  std::uint32_t evidence_count = 0;
};

// One scored citation: its key, file, command and outcome as indexes into
// its report's lists, so that a quarter of a million citations cost a few
// megabytes, not a verdict and its texts each.
struct ScoredCitation {
  std::uint32_t key = 0;      // into FidelityReport::keys
  std::uint32_t file = 0;     // into FidelityReport::files
  std::uint32_t macro = 0;    // into FidelityReport::macros
  std::uint32_t line = 0;     // 1-based
  std::uint32_t outcome = 0;  // into FidelityReport::outcomes
};

struct FidelityReport {
  std::string citing_set_blake3;
  std::vector<ScoredCitation> citations;
  time::UtcTime computed_at;
  // What the citations share, each held once. The lists never move their
  // texts once added (the run looks them up by views into them).
  std::deque<std::string> keys;
  std::deque<std::string> files;
  std::deque<std::string> macros;  // without backslash
  // Deques, so that a run whose citations each found something of their
  // own grows them without ever holding two copies while they move.
  std::deque<fidelity::Verdict> verdicts;
  std::deque<EvidenceRecord> evidence;
  std::deque<CitationOutcome> outcomes;
  TextBlocks evidence_texts;  // what `evidence` views
  // Graph writes that failed ("record citation key@file:line: …"); the
  // scores stand without them, but the user is told.
  std::vector<std::string> graph_write_failures;
  // Sources of the bundle passed over because they are not regular files
  // (a FIFO named like a chapter), as "<path> (a FIFO, not a regular
  // file)": whatever they cite was not checked.
  std::vector<std::string> not_read;
  // Registries that left citations without a verdict, in the order of the
  // run's services. The citations left unasked behind a registry given up
  // on are `unchecked` (indexes into `citations`), each scored unknown.
  std::vector<NotChecked> not_checked;
  std::vector<std::size_t> unchecked;

  const std::string& cite_key(const ScoredCitation& c) const { return keys[c.key]; }
  const std::string& source_file(const ScoredCitation& c) const { return files[c.file]; }
  const std::string& macro_name(const ScoredCitation& c) const { return macros[c.macro]; }
  const fidelity::Verdict& verdict_of(const ScoredCitation& c) const { return verdicts[outcomes[c.outcome].verdict]; }
  std::size_t evidence_count(const ScoredCitation& c) const { return outcomes[c.outcome].evidence_count; }
  const EvidenceRecord& evidence_at(const ScoredCitation& c, std::size_t i) const {
    return evidence[outcomes[c.outcome].first_evidence + i];
  }
  // The citation's whole score, as its road gave it.
  FidelityScore score_of(const ScoredCitation& c) const;
};

Result<FidelityReport, Error> run_fidelity(const std::filesystem::path& bundle,
                                           const std::optional<std::filesystem::path>& bib,
                                           const std::optional<std::filesystem::path>& llm_judge_queue,
                                           const RunnerSettings& settings);

// The report's JSON form: {citing_set_blake3, citations, computed_at}, each
// citation with its verdict object and evidence list.
std::string fidelity_report_json(const FidelityReport& report);
void write_fidelity_report_json(json::Writer& w, const FidelityReport& report);

}  // namespace tamrow::fidelity_runner
