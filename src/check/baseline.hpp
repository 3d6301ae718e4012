#pragma once
// Baselines: a file of "<file>:<line>:<check>" keys whose findings a run
// of `tamrow check` keeps quiet, so that old findings do not drown new ones.

#include "base/result.hpp"
#include "style-checks/style_check.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tamrow::check {

using StyleBaselineSet = std::set<std::string>;

// "<file>:<line>:<check>", the line "0" when the finding has none.
std::string finding_baseline_key(const style::StyleFinding& f);

// True when the finding stays: the set is empty or does not hold its key.
bool is_outside_baseline(const StyleBaselineSet& baseline, const style::StyleFinding& f);

// One key per line; blank lines and lines starting with '#' (after
// trimming) are ignored. Fails with "reading baseline <path>".
Res<StyleBaselineSet> read_style_baseline(const std::filesystem::path& path);

// The keys of the findings, sorted and without duplicates, one per line.
std::string render_style_baseline(const std::vector<style::StyleFinding>& findings,
                                  std::size_t* distinct_keys = nullptr);

}  // namespace tamrow::check
