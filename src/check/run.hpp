#pragma once
// One style-check run over a manuscript: optionally fix what can be fixed,
// run the nineteen rules, keep the asked-for checks and what the baseline
// does not silence, optionally write a new baseline. The answer is a
// record; how it is shown is the caller's business.

#include "base/result.hpp"
#include "check/fix.hpp"
#include "style-checks/engine.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::check {

struct StyleCheckRequest {
  std::vector<std::string> checks{};  // empty: keep every check's findings
  std::optional<std::filesystem::path> baseline{};
  std::optional<std::filesystem::path> write_baseline{};
  bool fix = false;
};

struct StyleCheckCounts {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t infos = 0;
};

StyleCheckCounts count_style_findings(const std::vector<style::StyleFinding>& findings);
StyleCheckCounts count_style_findings(const style::FindingTable& findings);

// An include the manuscript's walk does not follow because of where it
// points (an absolute path, a way up through "..", a link that leads out of
// the LaTeX root): the source it is written in (below the LaTeX root), the
// target as written and why it is passed over.
struct SkippedInclude {
  std::filesystem::path file;
  std::string target;
  std::string reason;
  friend bool operator==(const SkippedInclude&, const SkippedInclude&) = default;
};

// Every such include of the .tex sources below the project's LaTeX root, in
// the order of the sources and then as written.
std::vector<SkippedInclude> skipped_includes(const std::filesystem::path& project_root);

struct StyleCheckRun {
  std::vector<style::StyleFinding> findings;  // after the filter and the baseline
  // Set when a baseline was written: the number of distinct keys it holds.
  std::optional<std::size_t> baseline_entries{};
  // One message per entry below the project or the LaTeX root that could
  // not be read and was passed over; everything else was checked.
  std::vector<std::string> skipped{};
  std::vector<SkippedInclude> skipped_includes{};
  // The .tex sources the rules could not read (not UTF-8, too large,
  // unreadable): the manuscript was not checked whole.
  std::vector<style::SkippedSource> skipped_sources{};
  // Sources with fixes the fix pass did not write (with `fix`).
  std::vector<UnfixedSource> not_fixed{};
};

// The same run with its findings kept compactly, as the command reports them.
struct StyleCheckTableRun {
  style::FindingTable findings;
  std::optional<std::size_t> baseline_entries{};
  std::vector<std::string> skipped{};
  std::vector<SkippedInclude> skipped_includes{};
  std::vector<style::SkippedSource> skipped_sources{};
  std::vector<UnfixedSource> not_fixed{};
};

// The names in `names` that name no check, in the order given.
std::vector<std::string> unknown_check_names(const std::vector<std::string>& names);

// "unknown check 'x' (valid checks: em_dashes, overfull, ...)", for the
// first unknown name.
std::string unknown_check_message(const std::vector<std::string>& unknown);

// The failure of a run whose LaTeX root is not a directory, saying where
// the checks looked and how to point them elsewhere; nothing when it is
// one. What `require_latex_sources` says first.
std::optional<Error> missing_latex_root(const std::filesystem::path& project_root);

// Succeeds when the project's LaTeX root exists and holds at least one
// .tex file; otherwise the checks would read nothing and say nothing, so
// the failure says where they looked and how to point them elsewhere.
Status require_latex_sources(const std::filesystem::path& project_root);

// The rules named in `only` (every rule when it is empty) run on the project
// root, on a pool of worker threads, the findings joined back in registry
// order.
style::FindingTable check_all_styles(const std::filesystem::path& project_root,
                                     const std::vector<std::string>& only = {});
std::vector<style::StyleFinding> run_all_style_checks(const std::filesystem::path& project_root,
                                                      const std::vector<std::string>& only = {});

// The run as the request asks. `after_fix` hears the number of fixes made
// before the rules run again (only with `fix`). Fails when a check name is
// unknown, when there are no LaTeX sources to check (require_latex_sources),
// or when fixing, reading the baseline ("reading baseline <path>") or
// writing the new one ("writing baseline <path>") fails.
Res<StyleCheckTableRun> run_style_check_table(
    const StyleCheckRequest& request, const std::filesystem::path& project_root,
    const std::function<void(std::size_t)>& after_fix = {});
Res<StyleCheckRun> run_style_check(const StyleCheckRequest& request,
                                   const std::filesystem::path& project_root,
                                   const std::function<void(std::size_t)>& after_fix = {});

}  // namespace tamrow::check
