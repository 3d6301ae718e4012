#pragma once
// Moving one entry to a new citation key: its entry file, its PDF and the
// audit trail that records the move.

#include "cite/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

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

// Deletes `entries/<new_key>.toml` after a failed rename; a failure to do so
// is logged (the library then holds the entry twice), not returned.
void cleanup_new_key_entry(const std::filesystem::path& library, std::string_view new_key);

}  // namespace tamrow::cite
