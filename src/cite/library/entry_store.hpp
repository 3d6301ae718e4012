#pragma once
// The entry files of a library: `<library>/entries/<key>.toml`, one per
// work, the library's source of truth. Listing, loading, writing and removing
// them, and the paths of files named after a key.
//
// A citation key comes from outside (a .bib file, a registry record, a
// command line) and ends up as a file name, so every path built from a key
// goes through validate_citekey first: a key can never name a file outside
// its directory.

#include "base/files.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

using Path = std::filesystem::path;

// Refuses, with InvalidCitekey, a key that is empty, is "." or "..", or
// holds "/" or a NUL byte.
CiteStatus validate_citekey(std::string_view key);

// `<dir>/<key><suffix>` for a valid key, e.g. ("embeddings", key, ".bin").
// The one builder of key-named paths; others build on it.
CiteResult<Path> key_file_path(const Path& dir, std::string_view key, std::string_view suffix);

// What an entry file's name adds to its key.
inline constexpr std::string_view kEntrySuffix = ".toml";

// `<library>/entries/<key>.toml`. Touches no file.
CiteResult<Path> entry_toml_path(const Path& library, std::string_view key);

// `<library>/pdfs/<key>.pdf`. Touches no file.
CiteResult<Path> entry_pdf_path(const Path& library, std::string_view key);

// The keys of all entries, sorted by their bytes: every name in `entries/`
// ending in ".toml" without that ending, invalid UTF-8 replaced by U+FFFD.
// Names whose stem is no valid key (".toml", "..toml") are not entries.
// A missing or unreadable directory is Io, never an empty list.
CiteResult<std::vector<std::string>> list_entry_keys(const Path& library);

// The entry stored under `key`: InvalidCitekey for a key that cannot name a
// file, EntryNotFound when the file has no status (missing), Io when it
// cannot be read (not a regular file, too large) or is not UTF-8, its
// message naming the file, TomlParse (with the path) for any syntax or
// shape error. Nothing is normalised beyond the shape.
CiteResult<Entry> load_entry(const Path& library, std::string_view key);

// An entry file that could not be loaded, and why (load_entry's error,
// which names the file).
struct UnreadableEntry {
  std::string key;
  CiteError error;
};

// The entries stored under `keys`, each as load_entry answers it, in the
// order of `keys`. Whole-library commands read thousands of files; they are
// read and parsed on several threads, so the answer is the same, only sooner.
std::vector<CiteResult<Entry>> load_entries(const Path& library, const std::vector<std::string>& keys);

// The entries under `keys`, loaded as load_entries loads them but a slice
// of a few thousand at a time, each slice handed to `take` (its keys and
// their answers, in the order of `keys`): a pass over the whole library
// holds one slice of entries, never the library.
void for_each_entry_slice(
    const Path& library, const std::vector<std::string>& keys,
    const std::function<void(std::span<const std::string> keys, std::vector<CiteResult<Entry>>& entries)>& take);

// Runs `work(i)` for every i below `n`, shared out among the cores when
// there are enough to be worth threads: the whole-library passes (reading
// every entry, computing every entry's comparison forms). `work` must be
// safe to run at once for different i.
void for_each_entry_in_parallel(std::size_t n, const std::function<void(std::size_t)>& work);

// A new entry as every path that files one builds it: the current file
// format and key algorithm, created, updated and discovered at `now`, no
// PDF, audits or Zotero link yet.
Entry new_entry(std::string key, Metadata metadata, AuditStatus status, DiscoveredBy discovered_by,
                MetadataSource source_of_truth, UtcTime now);

// Saves the entry whole to `<library>/entries/<entry.key>.toml` through a
// hidden temporary of a fresh name and a rename, so readers see the old or
// the new file.
// TomlSerialise when the entry cannot be written as TOML (a path that is not
// UTF-8, an unsigned value above the TOML integer range), Io when the file
// cannot be written (a missing `entries/` included). On failure the old file
// is untouched. Creates no directory and changes no field.
CiteStatus write_entry(const Path& library, const Entry& entry);

// The entry as one file of a batch write (fs::write_files_atomic), for a
// command that saves many entries with one sync: its path and its TOML.
// Fails as write_entry does before anything is written.
CiteResult<fs::BatchFile> entry_batch_file(const Path& library, const Entry& entry);

// True when the entry file has a status (symbolic links followed); false on
// any error, an invalid key included.
bool entry_exists(const Path& library, std::string_view key);

// Removes the entry file: EntryNotFound when it has no status, Io when the
// removal fails.
CiteStatus remove_entry_file(const Path& library, std::string_view key);

}  // namespace tamrow::cite
