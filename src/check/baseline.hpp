#pragma once
// Baselines: a file of "<file>:<line>:<check>" keys whose findings a run
// of `tamrow check` keeps quiet, so that old findings do not drown new ones.

#include "base/result.hpp"
#include "style-checks/style_check.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::check {

using StyleBaselineSet = std::set<std::string>;

// The one form of a key: "<file>:<line>:<check>", the file as given (shown
// with replacement characters where it is not UTF-8), the line "0" when there
// is none.
std::string baseline_key(const std::filesystem::path& file, std::optional<std::uint32_t> line,
                         std::string_view check);

// "<file>:<line>:<check>", the line "0" when the finding has none. The file
// is written relative to `project_root` when it lies below it, so that a
// baseline committed with the manuscript matches in every checkout; with an
// empty root, or a file elsewhere, the path is written as it stands.
std::string finding_baseline_key(const style::FindingView& f,
                                 const std::filesystem::path& project_root = {});
std::string finding_baseline_key(const style::StyleFinding& f,
                                 const std::filesystem::path& project_root = {});

// True when the finding stays: the set is empty or holds neither its key nor
// (as baselines written by earlier versions did) the key with the file's
// full path. The command line's is_new_against_baseline looks up the key of
// the file as given and nothing else; this filter is the one `check` runs,
// since only it knows the project root.
bool is_outside_baseline(const StyleBaselineSet& baseline, const style::FindingView& f,
                         const std::filesystem::path& project_root = {});
bool is_outside_baseline(const StyleBaselineSet& baseline, const style::StyleFinding& f,
                         const std::filesystem::path& project_root = {});

// One key per line; blank lines and lines starting with '#' (after
// trimming) are ignored. Fails with "reading baseline <path>".
Res<StyleBaselineSet> read_style_baseline(const std::filesystem::path& path);

// The keys of the findings, sorted and without duplicates, one per line.
std::string render_style_baseline(const style::FindingTable& findings,
                                  const std::filesystem::path& project_root = {},
                                  std::size_t* distinct_keys = nullptr);
std::string render_style_baseline(const std::vector<style::StyleFinding>& findings,
                                  const std::filesystem::path& project_root = {},
                                  std::size_t* distinct_keys = nullptr);

}  // namespace tamrow::check
