#pragma once
// The library doctor's fix step: carries out a plan of duplicate merges and
// key renames, then moves the citations of the user's LaTeX projects to the
// keys the entries now have.
//
// Order: the check of the citing sources, merges, index rebuild, renames
// (rolled back together when one fails), source rewrite, index rebuild.
// Sources are rewritten only for the moves that actually took place, after
// they took place: a failed rename run leaves every citation of a renamed
// key alone, and a failed merge leaves the citations of losers that were
// not deleted alone. A move that a source citing its key could not follow
// (the source would not be rewritten) is not made at all, so no source is
// left citing a key the library no longer holds.

#include "cite/doctor/keys.hpp"
#include "cite/doctor/rewrite.hpp"
#include "cite/error.hpp"
#include "cite/store/identity.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

struct DoctorPlan {
  std::vector<MergeGroup> groups;
  std::vector<ReviewCandidate> review_candidates;  // reported only, never acted on
  std::vector<KeyRename> renames;
};

// A move of the plan that was not made because a project citing its key
// would not have been rewritten.
struct HeldMove {
  enum class Kind { merge, rename };
  Kind kind = Kind::merge;
  std::string key;     // the loser, or the entry to rename
  std::string target;  // its survivor, or its new key
  HeldBy held_by;      // the file that kept the project from being rewritten
  friend bool operator==(const HeldMove&, const HeldMove&) = default;
};

struct DoctorOutcome {
  std::vector<std::string> deleted;  // loser keys, in the order their files went
  std::vector<KeyRename> renames;    // the renames made, once all of them succeeded
  std::vector<std::filesystem::path> files_changed;
  std::vector<std::filesystem::path> files_skipped_dirty;
  std::vector<HeldMove> held;  // in plan order: merges, then renames
};

// Every key the plan moves, mapped straight to where it ends: a loser to its
// survivor (or the survivor's new key when that is renamed too), a renamed
// key to its new key; a rename wins over a merge of the same key.
RenameMap doctor_rename_map(const DoctorPlan& plan);

// Called after each step of a run ("record", "merge", "reindex", "renames",
// "rewrite") with the step's name; answering false ends the run at once,
// as a crash would, leaving the record behind. Lets tests stop a run
// between any two steps.
using DoctorStepHook = std::function<bool(std::string_view step)>;

// Where a run keeps the record of the fix it is making (the whole plan, the
// search root and the dirty setting), written durably before the first
// entry changes and removed when the run ends. A record found later means a
// run was cut short: the library may lack losers whose citations still
// stand in the sources.
std::filesystem::path doctor_record_path(const std::filesystem::path& library);

// The plan less the moves a citing project could not follow: every project
// under `walk_root` that cites a key the plan moves and would not be
// rewritten (a file of it is not committed, lies outside any repository, or
// git cannot tell; never with `allow_dirty`) keeps every key it cites where
// it is. The merge of such a loser and the rename of such an entry are
// left out, as is a rename onto the key of a loser that stays.
struct HeldPlan {
  DoctorPlan plan;
  std::vector<HeldMove> held;
};
CiteResult<HeldPlan> hold_back_moves(const DoctorPlan& plan, const std::filesystem::path& walk_root,
                                     bool allow_dirty);

// Carries the plan out, less what hold_back_moves holds back (listed in
// the outcome's `held`). `walk_root` bounds the search for citing projects
// (an empty path finds none); `allow_dirty` skips the git check. The first
// failure is returned after the sources of the moves already made have
// been rewritten. Io when the record cannot be written (nothing changed).
CiteResult<DoctorOutcome> run_library_doctor(const std::filesystem::path& library, const DoctorPlan& plan,
                                             const std::filesystem::path& walk_root, bool allow_dirty,
                                             const DoctorStepHook& after_step = {});

// Finishes the run a record describes, if there is one: the merges whose
// losers are still there, the renames not yet made, then the sources
// rewritten for every move the plan made, and the record removed. Nothing
// (nullopt) when there is no record; an unreadable record is Io and stays
// for the user to inspect.
CiteResult<std::optional<DoctorOutcome>> resume_library_doctor(const std::filesystem::path& library,
                                                                const DoctorStepHook& after_step = {});

}  // namespace tamrow::cite
