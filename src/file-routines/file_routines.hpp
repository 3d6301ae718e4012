#pragma once
// Small file routines both programs share: write a file only when its content
// changes, a file's modification time in whole seconds, a citation library
// root with its standard subdirectories, and one fixed row of the `migrate`
// plan.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::file_routines {

// Leaves the file alone (modification time included) when it already holds
// exactly `content`; otherwise creates missing parent directories ("creating
// {dir}: cause") and writes the file in place ("writing {path}: cause").
// The write is not atomic: an interrupted one leaves a partial file that the
// next call replaces, because its content then differs.
tamrow::Status write_if_changed(const std::filesystem::path& path, std::string_view content);

// Whole seconds since the Unix epoch of the last modification, following
// symbolic links; the fraction is dropped and times before the epoch give 0.
Res<std::int64_t> file_mtime(const std::filesystem::path& path);

// A citation library root whose standard subdirectories exist. No lock is
// taken here; the commands that modify the library take it themselves.
struct LibraryLayout {
  std::filesystem::path root;
};

// Holds `root` as paths::hold_data_dir holds a folder written to, then
// creates entries/, pdfs/, supplements/ and embeddings/ under it (with
// missing ancestors, 0700), in that order; the first failure ends the
// routine.
Res<LibraryLayout> open_library_layout(const std::filesystem::path& root);

// One row of the plan `migrate` prints.
struct MigratePlanRow {
  std::string action;
  std::string detail;
  std::optional<std::string> note;
};

// The row for shell profiles that all source the hook already.
MigratePlanRow new_hook_already_present_row();

}  // namespace tamrow::file_routines
