#pragma once
// Rewriting the citation keys of a LaTeX project's .bib and .tex files when
// library keys move (merges, renames, ad-hoc keys given their library key).

#include "cite/doctor/scan.hpp"
#include "cite/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// Old key -> the key its citations move to.
using RenameMap = std::map<std::string, std::string>;

// Why a source file is not rewritten without --allow-dirty: it has
// uncommitted changes (or is untracked), it lies outside any git
// repository, or git could not tell (not installed, failed, hung). In each
// case nothing could restore its old text.
enum class HoldReason { dirty_tree, not_in_repository, git_failed };

// "dirty git tree", "not in a git repository", "git status failed".
std::string_view hold_reason_text(HoldReason reason);

// The file of a project that holds the whole project back, and why.
struct HeldBy {
  std::filesystem::path file;
  HoldReason reason = HoldReason::dirty_tree;
  friend bool operator==(const HeldBy&, const HeldBy&) = default;
};

struct RewriteOutcome {
  std::vector<std::filesystem::path> files_changed;
  std::vector<std::filesystem::path> files_skipped_dirty;
  std::optional<HeldBy> held_by;  // set when files_skipped_dirty is not empty
  friend bool operator==(const RewriteOutcome&, const RewriteOutcome&) = default;
};

// Letters and digits of any script, and + - . / : _ — the characters a key
// can hold. A key is only replaced where no such character touches it.
bool is_key_char(char32_t c);

// Every whole-token occurrence of a map key replaced by its target, in one
// pass: each citation moves once, to the target of its own key, even when a
// target is itself a key of the map (X -> L and L -> S leave X at L).
std::string replace_cite_keys(std::string_view text, const RenameMap& map);

// Rewrites the project's files (its .bib files, then its .tex files) whose
// text changes under the map. Unless `allow_dirty`, a file about to change
// is checked with `git status --porcelain`; if any is dirty (modified,
// staged or untracked), nothing of the project is written and every
// changing file is listed as skipped. Files are replaced through a
// temporary and a rename, keeping their permission bits. Unreadable and
// non-UTF-8 files are passed over. Io on the first failed write.
CiteResult<RewriteOutcome> rewrite_citing_sources(const CitingProject& project, const RenameMap& map,
                                                  bool allow_dirty);

// The check rewrite_citing_sources makes before it writes, and nothing
// else: the file that would hold the project back, none when the rewrite
// would go ahead (no file changes, every changing file is clean, or
// `allow_dirty`).
std::optional<HeldBy> citing_rewrite_held_by(const CitingProject& project, const RenameMap& map, bool allow_dirty);

}  // namespace tamrow::cite
