#pragma once
// Moving one entry to a new citation key: its entry file, its PDF and the
// audit trail that records the move.

#include "cite/error.hpp"
#include "cite/store/identity.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

struct KeyRename {
  std::string old_key;
  std::string new_key;
  friend bool operator==(const KeyRename&, const KeyRename&) = default;
};

// Where the doctor's error events go.
inline constexpr std::string_view kDoctorKeysLogTarget = "tamrow_cite::doctor::keys";

// Writes the entry under `new_key` (with a "rekey:{old}->{new}" audit event,
// key algorithm 2), moves `pdfs/<old>.pdf` along, then deletes the old
// entry file. Refuses with EntryExists, touching nothing, when another entry
// already holds `new_key`. A failure after the new file was written removes
// it again and puts a moved PDF back, so the entry stays whole under its old
// key. Does not touch the index.
CiteStatus rekey_entry(const std::filesystem::path& library, const KeyRename& rename);

// The renames that realign the library with the key algorithm. An entry
// whose recorded key algorithm is the current one, and whose key does not
// start with the surname part that algorithm gives its first author now,
// moves to the algorithm's key, with a letter suffix when that is taken.
// An entry filed under another version of the algorithm keeps its key, so
// a change of the algorithm renames nothing filed before it. The losers of
// `groups` are not renamed (they go) and their keys count as free; a key
// handed to an earlier entry of the list counts as taken. Entries that do
// not load are passed over (the duplicate scan reports them); a failure to
// list the entries is returned.
CiteResult<std::vector<KeyRename>> plan_key_renames(const std::filesystem::path& library,
                                                    const std::vector<MergeGroup>& groups);

// Deletes `entries/<new_key>.toml` after a failed rename; a failure to do so
// is logged (the library then holds the entry twice), not returned.
void cleanup_new_key_entry(const std::filesystem::path& library, std::string_view new_key);

}  // namespace tamrow::cite
