#pragma once
// The citation graph: one SQLite file (graph.sqlite under the data root)
// recording cited sources and the identifiers they are known by, their
// citable parts (equations, figures, sections), every citation found in a
// citing document with its context, the function each citation serves, and
// where each recorded fact came from.
//
// Rows are only ever inserted; the one update is linking a citation to the
// coordinate it points at. Every write of more than one statement, and every
// insert of a context, a classification or a list of coordinates, runs in a
// deferred transaction of its own, or in a savepoint when the caller holds a
// transaction (so that many writes can share one commit), so a failure
// leaves nothing of the call behind and the handle stays usable.

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamrow::graph {

// ---- errors -------------------------------------------------------------------

struct CitationGraphError {
  enum class Kind { Sqlite, RecordNotFound, InvalidIdentifier, TransactionFailed, Json };
  Kind kind = Kind::Sqlite;
  std::string detail;  // the cause's own text

  // "SQLite error: {}", "not found: {}", "invalid identifier: {}",
  // "transaction failed: {}", "JSON error: {}".
  std::string message() const;
  Error to_error() const { return Error(message()); }
};

template <class T>
using GraphRes = Result<T, CitationGraphError>;
using GraphStatus = Result<void, CitationGraphError>;

// ---- vocabulary ---------------------------------------------------------------

enum class GraphSourceKind {
  Arxiv,
  UsCase,
  EuRegulation,
  EuCase,
  UsStatute,
  FederalRegister,
  CrossrefArticle,
  Unverified,
};
// The stored text ("arxiv", "us_case", ..., "unverified").
std::string_view stored_text(GraphSourceKind k);
// Reading never fails: any text other than the first seven is Unverified.
GraphSourceKind source_kind_from_stored(std::string_view text);
// The variant's name ("Arxiv", "CrossrefArticle"), as people are shown it.
std::string_view display_name(GraphSourceKind k);

// ---- records ------------------------------------------------------------------

struct GraphSource {
  std::string uuid;
  GraphSourceKind kind = GraphSourceKind::Unverified;
  std::optional<std::string> current_version_uuid;
  std::optional<std::string> supersedes_uuid;
  std::string created_at;
  std::string updated_at;
  bool operator==(const GraphSource&) const = default;
};

struct GraphIdentifier {
  std::string scheme;
  std::string value;
  bool operator==(const GraphIdentifier&) const = default;
};

struct NewGraphEvidence {
  std::string subject_type;  // "source", "identifier", "coordinate", "citation", "amendment"
  std::string subject_uuid;  // stored exactly as given
  std::string source_url;
  std::string as_of;
  std::string body;  // hashed, never stored
  std::optional<std::string> note;
};

struct NewGraphCoordinate {
  std::string kind;     // "equation", "figure", "section", ...
  std::string content;  // hashed, never stored
  json::json locator;   // stored compact with sorted keys
};

struct GraphCoordinate {
  std::string uuid;
  std::string source_uuid;
  std::string kind;
  json::json locator;
  std::string content_blake3;
  bool operator==(const GraphCoordinate&) const = default;
};

struct GraphCitation {
  std::string uuid;
  std::string citing_doc_blake3;
  std::string source_file;
  std::int64_t line = 0;
  std::string macro_name;
  std::string cited_source_uuid;
  std::optional<std::string> cited_coordinate_uuid;
  std::optional<std::string> cited_version_uuid;
  std::string created_at;
  bool operator==(const GraphCitation&) const = default;
};

struct NewGraphCitationContext {
  std::string citation_uuid;
  std::string sentence_text;
  std::string paragraph_text;
  std::vector<std::string> section_path;  // outermost first
  std::size_t byte_range_start = 0;
  std::size_t byte_range_end = 0;
  std::optional<std::string> bluebook_signal;
};

struct GraphCitationContext {
  std::string uuid;
  std::string citation_uuid;
  std::string sentence_text;
  std::string paragraph_text;
  std::vector<std::string> section_path;
  std::size_t byte_range_start = 0;
  std::size_t byte_range_end = 0;
  std::optional<std::string> bluebook_signal;
  time::UtcTime created_at;
};

struct NewGraphClassification {
  std::string citation_uuid;
  std::string function;
  std::string tier;  // "bluebook", "rule_based", "fine_tuned", "llm_judge"
  std::optional<std::string> rationale;
  float confidence = 0;
};

struct GraphClassification {
  std::string uuid;
  std::string citation_uuid;
  std::string function;
  std::string tier;
  std::optional<std::string> rationale;
  float confidence = 0;
  time::UtcTime created_at;
};

// ---- the handle ---------------------------------------------------------------

// One open graph: owns its connection and closes it when destroyed. Use it
// from one thread at a time.
class CitationGraph {
 public:
  CitationGraph(sqlite::Db db, const time::Clock* clock);

  sqlite::Db& db() { return db_; }
  const time::Clock& clock() const { return *clock_; }

  // The statement for `sql`, prepared at its first use on this handle and
  // rewound for each later one, so a run of many rows parses each statement
  // once. `sql` must outlive the handle (a literal). Bind every parameter
  // anew: the previous use's values are still bound.
  GraphRes<sqlite::Stmt*> statement(std::string_view sql);

  // A fresh ULID for a new row. Its random part comes from a pool filled
  // from the system's generator a few hundred ids at a time, instead of one
  // system call per row.
  std::string new_ulid();

  // How many times writes on the handle were undone: a transaction rolled
  // back (by SQLite itself too) or a write scope's savepoint undone. A row
  // id learnt since the count last changed names a row that is there.
  std::uint64_t rollbacks() const { return *rollbacks_; }
  void count_rollback() { ++*rollbacks_; }

 private:
  sqlite::Db db_;
  const time::Clock* clock_;
  // Where SQLite's rollback hook counts, which a move of the handle leaves in place.
  std::unique_ptr<std::uint64_t> rollbacks_ = std::make_unique<std::uint64_t>(0);
  std::array<unsigned char, 4000> random_pool_{};
  std::size_t random_used_ = random_pool_.size();
  // Declared after the connection, so finalized before it closes.
  std::unordered_map<std::string_view, sqlite::Stmt> statements_;
};

// One call's writes: a transaction of its own when the connection is
// outside any, else a savepoint inside the caller's, so that a failure
// undoes this call's rows and leaves the caller's earlier ones standing.
// Undone when it ends without commit().
class WriteScope {
 public:
  static GraphRes<WriteScope> begin(CitationGraph& g, sqlite::TxKind kind = sqlite::TxKind::Deferred);
  WriteScope(WriteScope&& other) noexcept;
  WriteScope& operator=(WriteScope&&) = delete;
  ~WriteScope();
  GraphStatus commit();

 private:
  WriteScope(CitationGraph* g, bool nested) : g_(g), nested_(nested) {}
  CitationGraph* g_;
  bool nested_;
};

// Opens (creating when missing) the graph at `path`: write-ahead logging, a
// 5000 ms busy wait, then both table batches, which change nothing on a file
// that already has them. `clock` stamps every row written through the handle
// and must outlive it.
GraphRes<CitationGraph> open_citation_graph(const std::filesystem::path& path,
                                            const time::Clock& clock = time::system_clock());

// ---- writes ---------------------------------------------------------------------

// Records a source under `identifier` with the evidence for it. A known
// identifier gives the stored source back unchanged (its kind included);
// either way one evidence row is added.
GraphRes<GraphSource> upsert_graph_source(CitationGraph& g, GraphSourceKind kind, const GraphIdentifier& identifier,
                                          const NewGraphEvidence& evidence);

// Joins the caller's transaction when there is one.
GraphStatus insert_graph_evidence(CitationGraph& g, const NewGraphEvidence& evidence);

// All of them or none; returned in input order.
GraphRes<std::vector<GraphCoordinate>> insert_graph_coordinates(CitationGraph& g, std::string_view source_uuid,
                                                                const std::vector<NewGraphCoordinate>& coordinates);

// An unknown citation uuid changes nothing and is no error.
GraphStatus link_citation_to_coordinate(CitationGraph& g, std::string_view citation_uuid,
                                        std::string_view coordinate_uuid);

// At most one context per citation: a second fails and stores nothing.
// Each distinct sentence or paragraph text is stored once, however many
// contexts share it.
GraphRes<GraphCitationContext> insert_citation_context(CitationGraph& g, const NewGraphCitationContext& context);

// A context to store that views its texts where they already are: the
// citation recorder gives thousands of citations one sentence, and neither
// copies nor hashes it again for each. Empty digests are computed here.
struct CitationContextRef {
  std::string_view citation_uuid;
  std::string_view sentence_text;
  std::string_view paragraph_text;
  const std::vector<std::string>& section_path;
  std::size_t byte_range_start = 0;
  std::size_t byte_range_end = 0;
  std::optional<std::string_view> bluebook_signal;
  std::string_view sentence_blake3;   // context_text_digest(sentence_text), or empty
  std::string_view paragraph_blake3;  // context_text_digest(paragraph_text), or empty
};
struct StoredContext {
  std::string uuid;
  time::UtcTime created_at;
};
// The rows of a context's two texts, as a store of it left them.
struct StoredTextIds {
  std::int64_t sentence = 0;
  std::int64_t paragraph = 0;
  std::optional<std::uint64_t> rollbacks;  // CitationGraph::rollbacks() when they were learnt
};
// What insert_citation_context does, for a context given by reference.
// With `ids` of the same two texts learnt since the last rollback, the texts
// are not looked up again; after a store `ids` holds the rows used.
GraphRes<StoredContext> store_citation_context(CitationGraph& g, const CitationContextRef& context,
                                               StoredTextIds* ids = nullptr);
// The key a context text is stored under: its full BLAKE3 digest in hex.
std::string context_text_digest(std::string_view text);

GraphRes<GraphClassification> insert_citation_classification(CitationGraph& g,
                                                             const NewGraphClassification& classification);

// A citation row as the citation recorder supplies it; the store adds the
// uuid and created_at.
struct NewGraphCitation {
  std::string citing_doc_blake3;
  std::string source_file;
  std::int64_t line = 0;
  std::string macro_name;
  std::string cited_source_uuid;
  std::optional<std::string> cited_coordinate_uuid;
  std::optional<std::string> cited_version_uuid;
};
// One statement; joins the caller's transaction when there is one.
GraphRes<GraphCitation> insert_graph_citation(CitationGraph& g, const NewGraphCitation& citation);

// A citation row and the evidence of its registration, both or neither: in
// a transaction of their own outside any, else in the caller's, where a
// citation row whose evidence could not be written is taken out again. No
// savepoint is made: one copies every page it touches, and a run records
// many citations in one transaction. Should taking the row out fail too,
// the caller's transaction is rolled back whole rather than kept with a
// citation that has no evidence (the failure says so).
GraphRes<GraphCitation> register_graph_citation(CitationGraph& g, const NewGraphCitation& citation,
                                                const NewGraphEvidence& evidence);

// ---- reads ----------------------------------------------------------------------

GraphRes<std::optional<GraphSource>> find_source_by_identifier(CitationGraph& g, std::string_view scheme,
                                                               std::string_view value);

// Columns uuid, kind, current_version_uuid, supersedes_uuid, created_at,
// updated_at, in this order.
GraphRes<GraphSource> read_graph_source_row(const sqlite::Stmt& row);
// Columns uuid, source_uuid, kind, locator_json, content_blake3.
GraphRes<GraphCoordinate> read_graph_coordinate_row(const sqlite::Stmt& row);

// Every recorded citation of the source, from all citing documents and runs.
GraphRes<std::vector<GraphCitation>> find_citations_for_source(CitationGraph& g, std::string_view source_uuid);

// ---- the per-source view ------------------------------------------------------

// The source known by an identifier of exactly `value` in any scheme, else
// the one with an identifier containing `value` (compared byte for byte, no
// wildcards); among several, the oldest.
GraphRes<std::optional<GraphSource>> find_source_by_exact_identifier_value(CitationGraph& g, std::string_view value);
GraphRes<std::optional<GraphSource>> find_source_by_identifier_substring(CitationGraph& g, std::string_view value);

// The source's identifiers, by scheme then value.
GraphRes<std::vector<GraphIdentifier>> list_source_identifiers(CitationGraph& g, std::string_view source_uuid);

// (kind, count) pairs, by kind.
using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
GraphRes<Counts> count_coordinates_by_kind(CitationGraph& g, std::string_view source_uuid);
// Distinct citing documents among the source's citations.
GraphRes<std::uint64_t> count_citing_documents(CitationGraph& g, std::string_view source_uuid);
// (function, count) over the classifications of the source's citations, by function.
GraphRes<Counts> count_functions_for_source(CitationGraph& g, std::string_view source_uuid);

// ---- value conventions ----------------------------------------------------------

// RFC 3339 with +00:00 and the fewest of 0, 3, 6 or 9 fraction digits.
std::string graph_timestamp(time::UtcTime t);
// The first 16 lower-case hex digits of the BLAKE3 digest.
std::string short_blake3(std::string_view bytes);

}  // namespace tamrow::graph
