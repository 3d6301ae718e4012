#pragma once
// The citation check of a manuscript project: every main's citations
// resolved against its bibliography and the citation library, scored for
// support, and the keys on which the mains disagree.

#include "base/json.hpp"
#include "base/result.hpp"
#include "check/citation_support.hpp"
#include "latex-bridge/citations.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// One checked citation and where it stands.
struct CheckedCitation {
  latex_bridge::CitationVerdict verdict;
  std::string file;        // the main's path as given, or an included file below its directory
  std::uint32_t line = 0;  // 1-based line of the citation command
};

struct MainReport {
  std::string main;
  std::optional<std::string> bib;
  std::vector<CheckedCitation> citations;  // empty when `error` is set
  std::optional<std::string> error;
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
