#pragma once
// Failure helpers shared by the cite command handlers.
//
// A library error stays typed until it leaves the handler: cite_failure
// names the step ("read {key}", "add {id}") and keeps what kind of failure
// it was, so the E-code and exit status are decided in one table at the
// edge (errors::error_code_of), never from a message text.

#include "cite/error.hpp"
#include "cite/store/library_handle.hpp"
#include "cli/errors/fatal.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::cite_cmd {

// A failure with no E-code of its own (reported as E0000).
inline errors::CommandError plain(std::string text) { return errors::CommandError(Error(std::move(text))); }

// The coded kind a library error is reported as; None for the kinds that
// have no code of their own.
errors::CodedKind coded_kind_of(const cite::CiteError& e);
// The coded kind of a failed HTTP exchange (refused, DNS, timeout, TLS, ...).
using errors::coded_kind_of;

// Whether the library error is a write that found the disk full (ENOSPC,
// or SQLite's "database or disk is full").
bool is_disk_full(const cite::CiteError& e);

// Whether the library's folder takes no writes: on a read-only file
// system, or one this user may not write to.
bool library_unwritable(const std::filesystem::path& library);

// The state of the disk under the library that keeps commands from
// filing: "read-only: …" or "disk full: …" lines, none when it takes
// writes and has room. `free_bytes` and the two flags for a JSON answer.
struct LibraryStorage {
  bool read_only = false;
  bool disk_full = false;
  std::optional<std::uint64_t> free_bytes;
  std::vector<std::string> lines;
};
LibraryStorage library_storage(const std::filesystem::path& library);

// "{step}: {library error}", of the error's kind; a full disk is E2005
// with the disk holding the library and its room named.
errors::CommandError cite_failure(std::string step, const cite::CiteError& e);
// "{step}: {error}": a missing file is reported as one (E2001), else plain.
errors::CommandError cite_failure(std::string step, const Error& e);
// The error as it stands, of the kind its system error number gives (a
// missing file, a denied one, another failed read), else uncoded.
errors::CommandError typed_failure(const Error& e);
// Errors of other components carry no kind that has a code.
template <class E>
errors::CommandError cite_failure(std::string step, const E& e) {
  return plain(step + ": " + e.message());
}

// A failure to set up from the global settings (the registry clients, the
// contact addresses): E1001 naming the file and the place when the settings
// file does not parse, else the failure as it stands.
errors::CommandError settings_failure(const Error& e);

// cite_failure for a key the user typed. When the library has no entry of
// that key but an entry was imported from a .bib record under it (the
// library gave the work a key of its own), the message names that entry.
errors::CommandError key_failure(const std::filesystem::path& library, std::string_view key, std::string step,
                                 const cite::CiteError& e);

// The entry imported from a .bib record under `bib_key`, if one was; the
// first in key order. Entries that cannot be read are passed over.
std::optional<std::string> entry_imported_as(const std::filesystem::path& library, std::string_view bib_key);

// A failure of a kind raised by the command itself ("key not in library",
// "not implemented", ...).
errors::CommandError coded(errors::CodedKind kind, std::string text);

// Rebuilds index.sqlite after a handler changed entry files; the failure
// reads "reindex: <cause>".
errors::CmdStatus reindex_after_change(const std::filesystem::path& library);

// The same through the command's handle, which reads only the entry files
// the command wrote when it knows them all (LibraryHandle::reindex_written).
errors::CmdStatus reindex_after_change(cite::LibraryHandle& library);

}  // namespace tamrow::cli::cite_cmd
