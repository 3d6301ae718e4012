#pragma once
// File chores shared by the extraction steps: whole-file reads as UTF-8
// text, replacing an output file, output names from a document path, and the
// gold-file listing of a directory.

#include "base/files.hpp"
#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

// The whole file as text. Failures carry the bare system message ("No such
// file or directory") or "stream did not contain valid UTF-8"; callers put
// their own "reading {}" in front.
Res<std::string> read_utf8_file(const fs::Path& path);

// Replaces `path` with `data` through the kit's atomic writer: a uniquely
// named temporary beside it, synced and renamed, so a failed or interrupted
// write never leaves a truncated segmentation, batch or gold file behind.
// New files get 0644 less the umask; an existing file keeps its mode.
Status write_output_file(const fs::Path& path, std::string_view data);

// Creates `dir` and its missing parents; the failure is the system error.
Status create_output_dir(const fs::Path& dir);

// The base name every output file of a document is named from: the final
// name of `path` without its last extension ("paper.tar.md" -> "paper.tar",
// ".notes" -> ".notes", "foo." -> "foo"), or `fallback` when the path has no
// final name (empty, a root, ".", or ending in "..").
std::string document_stem(const fs::Path& path, std::string_view fallback = "out");

// `text` with every occurrence of `needle` removed.
std::string remove_all(std::string_view text, std::string_view needle);

// The entries of `dir` whose name has the extension "toml" (a '.' that is
// not the first character, followed by exactly "toml"), sorted by name so
// that every run reads them in the same order. Failures are the bare system
// error; callers say what they were reading.
Res<std::vector<fs::Path>> toml_entries(const fs::Path& dir);

}  // namespace tamrow::extract
