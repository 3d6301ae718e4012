#pragma once
// The library doctor's fix step: carries out a plan of duplicate merges and
// key renames, then moves the citations of the user's LaTeX projects to the
// keys the entries now have.
//
// Order: merges, index rebuild, renames (rolled back together when one
// fails), source rewrite, index rebuild. Sources are rewritten only for the
// moves that actually took place, after they took place: a failed rename
// run leaves every citation of a renamed key alone, and a failed merge
// leaves the citations of losers that were not deleted alone.

#include "cite/doctor/keys.hpp"
#include "cite/doctor/rewrite.hpp"
#include "cite/error.hpp"
#include "cite/store/identity.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::cite {

struct DoctorPlan {
  std::vector<MergeGroup> groups;
  std::vector<ReviewCandidate> review_candidates;  // reported only, never acted on
  std::vector<KeyRename> renames;
};

struct DoctorOutcome {
  std::vector<std::string> deleted;  // loser keys, in the order their files went
  std::vector<KeyRename> renames;    // the plan's renames, once all of them succeeded
  std::vector<std::filesystem::path> files_changed;
  std::vector<std::filesystem::path> files_skipped_dirty;
};

// Every key the plan moves, mapped straight to where it ends: a loser to its
// survivor (or the survivor's new key when that is renamed too), a renamed
// key to its new key; a rename wins over a merge of the same key.
RenameMap doctor_rename_map(const DoctorPlan& plan);

// Carries the plan out. `walk_root` bounds the search for citing projects
// (an empty path finds none); `allow_dirty` skips the git check. The first
// failure is returned after the sources of the moves already made have
// been rewritten.
CiteResult<DoctorOutcome> run_library_doctor(const std::filesystem::path& library, const DoctorPlan& plan,
                                             const std::filesystem::path& walk_root, bool allow_dirty);

}  // namespace tamrow::cite
