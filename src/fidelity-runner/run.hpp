#pragma once
// The pieces of a fidelity run and the state they share, for the runner
// and for tests that drive one road at a time.

#include "base/http.hpp"
#include "base/position_table.hpp"
#include "base/retry.hpp"
#include "base/time.hpp"
#include "cite/library/cite_http.hpp"
#include "eprint-diff/eprint_diff.hpp"
#include "fidelity-runner/runner.hpp"
#include "fidelity/resolution.hpp"
#include "fidelity/scoring.hpp"
#include "graph/citation_graph.hpp"
#include "graph/llm_judge.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "latex-bridge/bib_store.hpp"
#include "public-apis/crossref/article_search.hpp"
#include "public-apis/eprint/fetcher.hpp"
#include "public-apis/legal/courtlistener.hpp"
#include "public-apis/legal/eurlex.hpp"
#include "public-apis/legal/fedreg.hpp"
#include "public-apis/legal/hudoc.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tamrow::fidelity_runner {

using fidelity::Occurrence;
using fidelity::Resolution;

// One citation command's context. The sentence and the paragraph are views
// into the text of their file, which the run holds (FidelityRun::texts), so
// a paragraph of many citations, or a command of many keys, is held once;
// what is written with a citation is cut from them (context_sentence,
// context_paragraph).
struct CiteContextRecord {
  std::string_view sentence;
  std::string_view paragraph;
  std::vector<std::string> section_path;
  std::size_t start = 0;  // the command, in its file
  std::size_t end = 0;
  std::size_t sentence_at = 0;  // where the sentence begins in its file
  std::size_t paragraph_at = 0;
};

// For each key a file's commands cite, the first command citing it. The
// keys are views into texts that outlive the table (the report's list of
// keys, in a run).
class FirstSites {
 public:
  using value_type = std::pair<std::string_view, std::size_t>;
  using const_iterator = std::deque<value_type>::const_iterator;
  // Adds `key` at `site` unless it is held already; where it is, and
  // whether it was added.
  std::pair<const_iterator, bool> try_emplace(std::string_view key, std::size_t site);
  std::pair<const_iterator, bool> emplace(std::string_view key, std::size_t site) { return try_emplace(key, site); }
  const_iterator find(std::string_view key) const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<value_type> entries_;  // in the order added
  PositionTable table_;
};

// The citation commands of one file and, for each key they cite, its first one.
struct FileContexts {
  std::vector<CiteContextRecord> sites;
  FirstSites first_site;
};
using ContextMap = std::map<std::string, FileContexts>;  // by file

// The first context of `key` in `file`, if any.
const CiteContextRecord* find_context(const ContextMap& contexts, const std::string& file, const std::string& key);

// The sentence and the paragraph a citation is recorded with: whole up to
// 2,000 and 8,000 bytes, else the part of that size around the command, cut
// on character boundaries, so that each citation's record stays small
// whatever the paragraph holds.
std::string context_sentence(const CiteContextRecord& ctx);
std::string context_paragraph(const CiteContextRecord& ctx);

// ---- citation recording ----------------------------------------------------------

struct ContextFindings;
// A citation left for the judge. Recorded with a memo, its sentence,
// paragraph and section path are the memo's (`texts`), shared with every
// other citation of its context, and the context's own three are left
// empty; without one they are the context's.
struct PendingJudgment {
  std::string citation_uuid;
  graph::LlmJudgeContext context;
  const ContextFindings* texts = nullptr;
};

struct RecordOutcome {
  std::optional<PendingJudgment> pending;
  std::vector<std::string> failures;  // each failed write, with its cause
};

// What a context's sentence gives each citation it serves: the texts
// recorded, the signal, the classification (its citation uuid left empty)
// and the coordinate of the source last searched for.
struct ContextFindings {
  std::string sentence;
  std::string paragraph;
  std::vector<std::string> section_path;
  std::string sentence_blake3;  // the keys the graph stores the two texts under
  std::string paragraph_blake3;
  graph::StoredTextIds text_ids;  // their rows, once a store has learnt them
  std::optional<std::string> signal;
  std::optional<graph::NewGraphClassification> classification;
  std::string coordinate_source;
  std::optional<std::string> coordinate;
  bool coordinate_searched = false;
};
using FindingsMemo = std::unordered_map<const CiteContextRecord*, ContextFindings>;

// The judge requests of a run as they are made: each request's id and its
// citation's uuid (back to back in one text), the citation it is about, its
// cited source and the texts it shares with the other citations of its
// context, so that a line of many citations of one sentence holds that
// sentence once, not once per request, until the bundle is written.
struct JudgeQueue {
  struct Entry {
    std::uint32_t citation = 0;  // in the report's citations
    std::uint32_t source = 0;    // in `sources`
    std::size_t ids_at = 0;
    std::uint32_t id_size = 0;
    std::uint32_t uuid_size = 0;
    const ContextFindings* texts = nullptr;
  };
  std::string ids;
  std::vector<graph::CitedSourceSummary> sources;
  std::deque<ContextFindings> own_texts;  // of requests recorded without a memo
  std::vector<Entry> entries;

  void add(std::uint32_t citation, std::string_view request_id, PendingJudgment pending);
  // Entry `i` as the bundle holds it, for the report the citations are of.
  void fill(graph::LlmJudgeRequest& out, std::size_t i, const FidelityReport& report) const;
};

// Registers the occurrence as a citation of the source, with its context,
// its function as far as the signal and cue-phrase rules tell, and a link to
// the coordinate its sentence points at. Unclassified citations come back
// as a pending judgment. Writes that fail are listed, never fatal.
RecordOutcome record_citation(graph::CitationGraph& g, const Occurrence& occ, const std::string& citing_doc_blake3,
                              const std::string& cited_source_uuid, const std::string& cited_kind,
                              const graph::GraphIdentifier& cited_identifier, const ContextMap& contexts,
                              const time::Clock& clock, FindingsMemo* memo = nullptr);

// The source of `identifier`, registered once a run for each distinct
// evidence: a later citation of it takes the uuid the first registration
// gave.
struct FidelityRun;
graph::GraphRes<std::string> register_source(FidelityRun& run, graph::GraphSourceKind kind,
                                      const graph::GraphIdentifier& identifier, const graph::NewGraphEvidence& evidence);

// The run's graph writes are made in batches, each one transaction, so that
// the rows of many citations cost one commit: a batch is opened before a
// citation is recorded and committed once it holds enough citations, before
// a registry is asked anything (no lock is held over the network), and at
// the end of the run. A commit that fails loses the rows of its batch's
// citations and is listed with the graph write failures; the next batch
// starts afresh.
inline constexpr std::size_t kGraphBatchCitations = 10000;
void open_graph_batch(FidelityRun& run);
void commit_graph_batch(FidelityRun& run);
// After a failed write: when SQLite rolled the batch back itself, says so,
// with how many citations' rows were lost.
void graph_batch_lost(FidelityRun& run);

// ---- version snapshots -----------------------------------------------------------

struct VersionSnapshot {
  eprint_diff::LatexObjects objects;
  std::filesystem::path bundle_root;
};

// Why a version's objects could not be had: one line naming the version
// ("2301.00001v3: withdrawn"), and whether arXiv did not answer (no reply,
// a failed status, its rate limit) rather than answering that it has no
// source to give.
struct SnapshotFailure {
  std::string text;
  bool unreached = false;
};

// One version's objects: the bundle from the fetcher (cache or network),
// its main file located and extracted.
std::variant<VersionSnapshot, SnapshotFailure> snapshot_version(public_apis::eprint::EprintFetcher& fetcher,
                                                           const std::string& arxiv_id, std::uint32_t version);

// ---- the run's state -------------------------------------------------------------

struct ArxivSourceState {
  std::optional<eprint_diff::LatexObjects> latest_objects;
  std::optional<std::string> failure;
  bool not_checked = false;  // arXiv was given up on before this source was asked about
  bool unreached = false;    // arXiv did not answer what the latest version is, or did not send it
  std::optional<std::uint32_t> latest_version;
  std::map<std::uint32_t, std::filesystem::path> bundle_roots;
};

// A diff with the equation numbers of its keys on both sides, so a number
// a citing sentence names can be matched to the change of that equation.
struct MemoDiff {
  eprint_diff::EprintDiff diff;
  std::map<std::string, std::string> from_numbers;  // key -> resolved number
};

struct Clients {
  cite::CiteHttpClient arxiv_api;
  public_apis::eprint::EprintFetcher eprints;
  public_apis::legal::CourtListenerClient courts;
  public_apis::legal::EurLexClient eurlex;
  public_apis::legal::FedRegClient fedreg;
  public_apis::legal::HudocClient hudoc;
  public_apis::crossref::CrossrefArticleSearch articles;
};

// The clients of `settings`, wired to its limiter and clock.
Clients build_clients(const RunnerSettings& settings);

// One gate per registry: after three transport failures in a row the run
// stops asking it, and the citations left are scored unknown unasked.
struct RegistryGates {
  retry::GiveUpGate arxiv{"arXiv"};
  retry::GiveUpGate courts{"CourtListener"};
  retry::GiveUpGate eurlex{"EUR-Lex"};
  retry::GiveUpGate fedreg{"the Federal Register"};
  retry::GiveUpGate hudoc{"HUDOC"};
  retry::GiveUpGate crossref{"Crossref"};
};

// The reason of a citation left unchecked behind a given-up registry.
std::string not_checked_reason(const retry::GiveUpGate& gate);

// The index of each text of one of the report's lists (keys, files,
// commands): a table of positions in the list, whose texts it hashes, so
// that a list of a quarter of a million keys is indexed in a few bytes a
// key, not a node each.
class NameIndex {
 public:
  std::optional<std::uint32_t> find(const std::deque<std::string>& names, std::string_view name) const;
  // The index of `name` in `names`, added when new.
  std::uint32_t id(std::deque<std::string>& names, std::string_view name);

 private:
  PositionTable table_;
};

// A source a registry found, which each citation of its key is recorded
// against.
struct FoundSource {
  graph::GraphSourceKind kind = graph::GraphSourceKind::CrossrefArticle;
  std::string scheme;
  std::string identifier;
  std::string kind_text;
  std::string note;
  std::string url;
  std::string body;
  time::UtcTime fetched_at;
};

// What one key was found to be, kept for the rest of the run so that the
// key's later citations are scored alike without asking again: a legal
// registry's or the article search's answer (found, not found, or an error
// it sent back), or the arXiv check of the key in one file, whatever it met
// (arXiv is asked about each version once a run). A request that never
// reached a legal registry or the article search is no answer and is not
// kept: it counts towards giving the registry up, and the next citation
// asks again. Once the registry is given up on, the key's citations are
// all left unasked, alike.
struct KeyAnswer {
  FidelityScore score;              // as its first citation was scored
  std::optional<FoundSource> found;  // the legal and article roads
  const retry::GiveUpGate* unreached = nullptr;
  std::string unreached_reason;
  retry::GiveUpGate* given_up = nullptr;  // the registry given up on, which counts each citation left unasked
};

struct FidelityRun {
  graph::CitationGraph* graph = nullptr;
  const RunnerSettings* settings = nullptr;
  Clients* clients = nullptr;
  std::string citing_doc_blake3;
  std::deque<std::string> texts;  // the citing files' texts, which `contexts` views
  ContextMap contexts;
  // The bibliography's records, compact; the first record of a key is its entry.
  latex_bridge::BibStore bib;
  std::map<std::string, ArxivSourceState> arxiv_states;
  std::vector<std::pair<std::string, std::string>> probed_entries;  // (id, entry text)
  std::vector<std::tuple<std::string, std::uint32_t, eprint_diff::LatexObjects>> fetched_latest;
  std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, MemoDiff> diff_memo;
  std::vector<std::string> graph_write_failures;
  // The bundle's sources passed over as not regular files, each named.
  std::vector<std::string> not_read;
  RegistryGates gates;
  // The registries' answers by key; the arXiv checks by (key, file), since
  // the sentence that cites a key in a file may name a changed equation.
  std::unordered_map<std::string, KeyAnswer> answers;
  std::map<std::pair<std::string, std::string>, KeyAnswer> arxiv_answers;

  // The open batch of graph writes, the citations recorded in it, and the
  // source uuid of each registration made since the last lost batch.
  std::optional<sqlite::Transaction> batch;
  std::size_t batch_citations = 0;
  std::unordered_map<std::string, std::string> registered;
  FindingsMemo findings;

  const time::Clock& clock() const { return *settings->clock; }
  void warn(const std::string& line) const;
  void graph_failed(std::string what);
};

// The bibliography's entry of `key`, made whole; none when it has none.
std::optional<latex_bridge::BibEntry> bib_entry(const FidelityRun& run, std::string_view key);

// What one road gives back.
struct RoadResult {
  FidelityScore score;
  std::optional<PendingJudgment> pending;
  bool not_checked = false;  // its registry had been given up on
  // The registry whose failure (or the run's giving up on it) kept the
  // verdict from being reached, and that failure; none for a verdict
  // reached, "not found" included.
  const retry::GiveUpGate* unreached = nullptr;
  std::string unreached_reason;
};

// ---- the arXiv side ----------------------------------------------------------------

// The latest version of every identifier (ascending), from a fresh cached
// snapshot or a probe with three retries (4, 8, 16 s) on arXiv's rate
// limit, and that version's objects.
void probe_arxiv_sources(FidelityRun& run, const std::vector<std::string>& ids);
// The probed works, the fetched latest versions and their coordinates.
void register_arxiv_sources(FidelityRun& run);
RoadResult check_arxiv_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res);

// The coordinate a citing sentence names among the changed items of a diff:
// ("equation" or "figure", the reference's value). Labels match a change's
// whole label; equation numbers match the number the equation had in the
// cited version. A short value never matches inside a longer one.
std::optional<std::pair<std::string, std::string>> find_changed_coordinate(const MemoDiff& memo,
                                                                          const std::string& sentence);

// ---- legal and article lookups ------------------------------------------------------

RoadResult check_legal_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res);
// The citation `occ` scored as `answer` says, at its own place (key, file,
// command, line), with the registry the answer left unreached.
void take_answer(RoadResult& out, const Occurrence& occ, const KeyAnswer& answer);
// The verdict of a citation whose key the bibliography lacks.
fidelity::Verdict unlisted_verdict();
RoadResult check_article_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res);

}  // namespace tamrow::fidelity_runner
