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

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::cite_cmd {

// A failure with no E-code of its own (reported as E0000).
inline errors::CommandError plain(std::string text) { return errors::CommandError(Error(std::move(text))); }

// The coded kind a library error is reported as; None for the kinds that
// have no code of their own.
errors::CodedKind coded_kind_of(const cite::CiteError& e);
// The coded kind of a failed HTTP exchange (refused, DNS, timeout, TLS, ...).
using errors::coded_kind_of;

// "{step}: {library error}", of the error's kind.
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
