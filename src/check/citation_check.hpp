#pragma once
// The citation check of a manuscript project: every main's citations
// resolved against its bibliography and the citation library, scored for
// support, and the keys on which the mains disagree.

#include "base/json.hpp"
#include "base/position_table.hpp"
#include "base/result.hpp"
#include "check/citation_support.hpp"
#include "latex-bridge/citations.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::check {

// Where each line of a text starts, found once so that the line of any
// byte is a binary search away rather than a count from the start.
struct LineStarts {
  std::vector<std::size_t> starts;  // 0, then the byte after each line feed
};

LineStarts line_starts(std::string_view text);

// The 1-based line holding `byte` (the line feed ending a line belongs to
// it); a byte past the end counts as the end of the text.
std::uint32_t line_at(const LineStarts& lines, std::uint64_t byte);

// Where a checked citation stands: one for all the keys of one citation
// command, its sentence, section path, command and bytes those of an
// occurrence its MainReport holds.
struct CitationPlace {
  std::uint32_t file = 0;  // into MainReport::files
  std::uint32_t line = 0;  // 1-based line of the citation command
  std::uint32_t source = 0;      // into MainReport::sources
  std::uint32_t occurrence = 0;  // into that source
  friend bool operator==(const CitationPlace&, const CitationPlace&) = default;
};

// What the check found about a citation beyond its verdict: one for all
// the citations that found the same (every citation of a key the library
// lacks shares one).
struct CitationFinding {
  std::optional<std::string> resolved_entry_key;
  std::optional<latex_bridge::BestPassage> best_passage;
  std::optional<std::string> suggestion;
  std::optional<std::string> detail;
  std::optional<latex_bridge::Admission> admission;
};

// One checked citation: its verdict, and its key, place and finding as
// indexes into its MainReport's lists, so that a quarter of a million
// citations cost a few megabytes, not the text of each one's report.
struct CheckedCitation {
  std::uint32_t key = 0;
  std::uint32_t place = 0;
  std::uint32_t finding = 0;
  latex_bridge::SupportVerdict verdict = latex_bridge::SupportVerdict::unresolvable;
  std::optional<latex_bridge::UnresolvableReason> reason;
  float score = 0;
};

struct MainReport {
  std::string main;
  std::optional<std::string> bib;
  std::vector<CheckedCitation> citations;  // empty when `error` is set
  std::optional<std::string> error;
  // What the citations share, each held once.
  std::vector<std::string> files;  // the main's path as given, or an included file below its directory
  std::deque<std::string> keys;  // a deque: a quarter of a million keys grow it without a second copy
  std::vector<CitationPlace> places;
  std::vector<CitationFinding> findings;
  // The occurrences of the main's files (and of the verdicts added loose),
  // which hold the places' sentences, sections and commands once.
  std::vector<latex_bridge::CiteOccurrences> sources;

  // The index of `file` in `files`, added when new.
  std::uint32_t file_id(std::string_view file);
  // Adds `place`, or reuses the last one when it is the same; its index.
  std::uint32_t add_place(CitationPlace place);
  // Adds the occurrences of one file to `sources`; their source number.
  std::uint32_t add_source(latex_bridge::CiteOccurrences occurrences);
  // Adds the citation `verdict` found at `place` (the verdict's own
  // sentence, section and command are not read).
  void add(std::uint32_t place, latex_bridge::CitationVerdict verdict);
  // Adds the citation `verdict` found in `file` at `line`, its place taken
  // from the verdict.
  void add(latex_bridge::CitationVerdict verdict, std::string_view file, std::uint32_t line);

  const std::string& cite_key(const CheckedCitation& c) const { return keys[c.key]; }
  const CitationPlace& place_of(const CheckedCitation& c) const { return places[c.place]; }
  // The occurrence a place stands for: a view into `sources`, valid until
  // the report next changes.
  latex_bridge::CiteOccurrence occurrence_of(const CitationPlace& p) const { return sources[p.source][p.occurrence]; }
  latex_bridge::CiteOccurrence occurrence_of(const CheckedCitation& c) const { return occurrence_of(place_of(c)); }
  const std::string& file_of(const CheckedCitation& c) const { return files[places[c.place].file]; }
  const CitationFinding& finding_of(const CheckedCitation& c) const { return findings[c.finding]; }
  // The citation's whole verdict, as the scorer gave it.
  latex_bridge::CitationVerdict verdict_of(const CheckedCitation& c) const;

 private:
  // The number of `key` in `keys`, added when new.
  std::uint32_t key_id(std::string&& key);
  std::map<std::string, std::uint32_t, std::less<>> file_ids_;
  // The keys' numbers by hash of the key: a few bytes a key where a
  // quarter of a million keys of one citation would cost a tree node each.
  PositionTable key_slots_;
  // The findings without a passage or suggestion, by (entry, detail).
  std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::uint32_t> plain_findings_;
  // The source of the verdicts added with their own place, once there is one.
  std::optional<std::uint32_t> loose_source_;
};

struct DivergenceEntry {
  std::string main;
  std::optional<latex_bridge::SupportVerdict> verdict;  // none: this main does not cite the key
};

struct Divergence {
  std::string cite_key;
  std::vector<DivergenceEntry> per_main;
  bool cited_in_every_main = false;
};

// A library entry that could not be read while matching; it matched nothing.
struct UnreadableLibraryEntry {
  std::string key;
  std::string message;
};

struct CheckReport {
  std::vector<MainReport> mains;
  std::vector<Divergence> divergences;  // ascending by key
  std::vector<UnreadableLibraryEntry> unreadable_entries;
  // The sources passed over because they are not regular files (a FIFO
  // named like a chapter), each once, as "<path> (a FIFO, not a regular
  // file)": their citations were not checked.
  std::vector<std::string> not_read;
  // Why the models could not be loaded, when a run needed them and they
  // could not be: no citation's support was then measured.
  std::optional<std::string> models_unavailable;
};

// The verdicts of one main by value, unresolvable split by reason.
struct VerdictCounts {
  std::size_t total = 0, backed = 0, contested = 0, unsupported = 0, unresolvable = 0;
  std::size_t not_in_library = 0, no_fulltext = 0, could_not_check = 0;
  std::size_t not_checked = 0;  // models unavailable
};
VerdictCounts count_verdicts(const MainReport& m);

// Checks every main, in order, with one set of loaded models. A main
// without a bibliography, an unreadable main or bibliography, or a library
// that cannot be listed ends that main only, with its error.
CheckReport run_citation_check(const std::vector<std::filesystem::path>& mains, const std::filesystem::path& library,
                               const SupportScorer& scorer, const UnitSource& units);
CheckReport run_citation_check(const std::vector<std::filesystem::path>& mains, const std::filesystem::path& library,
                               const SupportScorer& scorer);
// The same, reading every main before any model is needed: the models are
// loaded by `load` for the first cited work that has text. When they cannot
// be loaded the run goes on without them and says so in
// `models_unavailable`.
CheckReport run_citation_check(const std::vector<std::filesystem::path>& mains, const std::filesystem::path& library,
                               const ModelLoader& load, const UnitSource& units);
CheckReport run_citation_check(const std::vector<std::filesystem::path>& mains, const std::filesystem::path& library,
                               const ModelLoader& load);

// Keys on which the comparable mains (no error, at least one citation)
// disagree: in verdict, or in whether they cite the key at all.
std::vector<Divergence> find_divergences(const std::vector<MainReport>& mains);

// True when a main ended with an error, the mains diverge, or a citation
// could not be scored because scoring failed.
bool check_project_has_problems(const CheckReport& report);

// What a run amounts to. `unknown`, with the reason, when it measured the
// support of no citation (no models; no main; every main failed or cites
// nothing; no cited work is in the library with text), whatever else it
// found: a run that checked nothing is never clean. Otherwise `flagged`
// when it has problems (check_project_has_problems), else `clean`.
struct CheckOutcome {
  enum class Kind { clean, flagged, unknown };
  Kind kind = Kind::clean;
  std::string reason;  // unknown only
};
CheckOutcome check_project_outcome(const CheckReport& report);

// The `.tex` files below `root` that hold \documentclass outside a comment,
// in walk order, as `root / relative` (just `relative` for "."). Version
// control, caches and build output are not entered; at most 6 levels.
Res<std::vector<std::filesystem::path>> find_main_tex_files(const std::filesystem::path& root,
                                                            std::vector<std::string>* not_read = nullptr);

// The library entry each of `keys` stands for in the bibliography `bib`,
// found as the check finds it (the record read as the import reads it, then
// matched by identity); keys the file or the library lacks are left out.
Res<std::map<std::string, std::string>> library_entries_of_bib_keys(const std::filesystem::path& bib,
                                                                    const std::vector<std::string>& keys,
                                                                    const std::filesystem::path& library);

// The keys of the records of the bibliography `bib` that are works, as the
// import reads them, in file order and each once: `@set` and `@xdata`
// records, and records without a key, are none.
Res<std::vector<std::string>> bib_work_keys(const std::filesystem::path& bib);

// The `@set` records of the bibliography `bib` by key, each with its
// members (bib_set_members); of two under one key, the later.
Res<std::map<std::string, std::vector<std::string>>> bib_sets(const std::filesystem::path& bib);

// The report as a JSON object (the stable form agents read).
void write_check_report(json::Writer& w, const CheckReport& report);
std::string check_report_json(const CheckReport& report);
// The report for people.
std::string check_report_human(const CheckReport& report);

}  // namespace tamrow::check
