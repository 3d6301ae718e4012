#pragma once
// Rewriting the citation keys of a LaTeX project's .bib and .tex files when
// library keys move (merges, renames, ad-hoc keys given their library key).

#include "cite/doctor/scan.hpp"
#include "cite/error.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// Old key -> the key its citations move to.
using RenameMap = std::map<std::string, std::string>;

struct RewriteOutcome {
  std::vector<std::filesystem::path> files_changed;
  std::vector<std::filesystem::path> files_skipped_dirty;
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

}  // namespace tamrow::cite
