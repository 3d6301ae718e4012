/*
 * Turns errors of the library, the operating system and HTTP into command errors that carry a
 * coded kind and the step that failed. The kind is chosen from the error's type, status or number;
 * cite_failure, typed_failure and key_failure then wrap the error with it. When the disk was full,
 * the text also gets the words of disk_full_words on the way. The other functions look at the
 * storage under the library, search for an entry by its imported key, and rebuild the index after
 * a change.
 */
#include "cli/cite_commands/failures.hpp"

#include "base/files.hpp"
#include "cite/config/global_config.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <unistd.h>

namespace tamrow::cli::cite_cmd {

using errors::CodedKind;

namespace {

// Statuses other than these two share one kind, so 404 and 503 are reported alike.
CodedKind coded_kind_of_status(long status) {
  if (status == 429) return CodedKind::NetworkRateLimited;
  if (status == 451) return CodedKind::NetworkGeoblocked;
  return CodedKind::NetworkHttpStatus;
}

// An operating-system error's kind; one without an errno is uncoded.
CodedKind coded_kind_of_errno(int code) {
  if (code == 0) return CodedKind::None;
  if (code == ENOENT) return CodedKind::FileNotFound;
  if (code == EACCES || code == EPERM) return CodedKind::PermissionDenied;
  return CodedKind::FilesystemIo;
}

}  // namespace

bool is_disk_full(const cite::CiteError& e) {
  if (const auto* sq = e.as<cite::cite_error::Sqlite>()) return sq->source.is_full();
  // A user over quota (EDQUOT) is out of room just as on a full disk, even if the disk itself has
  // space left.
  if (const auto* io = e.as<cite::cite_error::Io>()) return io->code == ENOSPC || io->code == EDQUOT;
  return false;
}

// The room named is that of the resolved library root, whichever file the failed write was for.
// Without a root the general words have to do.
std::string disk_full_words() {
  auto library = paths::resolve_library_root();
  if (!library) return "no space left on the disk";
  return fs::disk_full_text(*library);
}

bool library_unwritable(const std::filesystem::path& library) {
  // access also fails for a folder that does not exist, so a missing library counts as unwritable.
  return fs::on_read_only_mount(library) || ::access(library.c_str(), W_OK) != 0;
}

LibraryStorage library_storage(const std::filesystem::path& library) {
  LibraryStorage out;
  out.read_only = library_unwritable(library);
  out.free_bytes = fs::free_bytes(library);
  // When the free space cannot be found out, `free_bytes` is empty and the disk is not called
  // full. The limit lies above zero room, so the flag can be set while small writes still succeed.
  out.disk_full = out.free_bytes && *out.free_bytes < fs::kNearlyFullDiskBytes;
  // The two states are tested apart: a library can get both lines, the read-only one first.
  if (out.read_only)
    out.lines.push_back(fmt::format("read-only: the library {} takes no writes; commands that file, fix or index "
                                    "entries fail until it does, reads answer from the entry files",
                                    fs::display(library)));
  if (out.disk_full)
    out.lines.push_back(fmt::format("disk full: {}; commands that file, fix or index entries fail until space is freed",
                                    fs::disk_full_text(library)));
  return out;
}

CodedKind coded_kind_of(const cite::CiteError& e) {
  using K = cite::CiteErrorKind;
  switch (e.kind()) {
    case K::Http:
      return coded_kind_of(e.as<cite::cite_error::Http>()->source);
    case K::UpstreamUnavailable: {
      const auto& u = *e.as<cite::cite_error::UpstreamUnavailable>();
      // A transport failure says more than a status, so it is asked first. With neither of them
      // known, the failure still counts as a network one.
      if (u.transport) return coded_kind_of(*u.transport);
      if (u.status) return coded_kind_of_status(*u.status);
      return CodedKind::NetworkHttpStatus;
    }
    case K::ZoteroRateLimited:
    case K::ArxivRateLimited:
      return CodedKind::NetworkRateLimited;
    case K::AuditFailed:
      // A web page that answered with an error status.
      if (e.as<cite::cite_error::AuditFailed>()->verifier == "url-fetch") return CodedKind::NetworkHttpStatus;
      return CodedKind::None;
    case K::EntryNotFound:
      return CodedKind::KeyNotInLibrary;
    case K::LibraryLocked:
      return CodedKind::StoreLocked;
    case K::NotImplementedYet:
      return CodedKind::NotImplemented;
    case K::InvalidArxivId:
      return CodedKind::ArxivIdMalformed;
    case K::MalformedReply:
      return CodedKind::JsonParse;
    case K::TomlParse:
      return CodedKind::TomlParse;
    case K::Sqlite:
      // Unlike an Io error, a SQLite error gets a code only when the disk was full.
      return is_disk_full(e) ? CodedKind::FilesystemIo : CodedKind::None;
    case K::Io: {
      // The library's own refusals carry no system number (an entry file
      // that is a directory, a FIFO or a link it does not follow) and are
      // failed reads all the same.
      const int code = e.as<cite::cite_error::Io>()->code;
      // Zero is caught here because coded_kind_of_errno would answer None for it.
      return code == 0 ? CodedKind::FilesystemIo : coded_kind_of_errno(code);
    }
    default:
      return CodedKind::None;
  }
}

errors::CommandError cite_failure(std::string step, const cite::CiteError& e) {
  std::string text = e.message();
  if (is_disk_full(e)) text = fmt::format("{}: {}", text, disk_full_words());
  // The kind comes from `e` itself, so the words added to the text cannot change it.
  return errors::CommandError::of_kind(coded_kind_of(e), Error(std::move(text)).context(std::move(step)));
}

namespace {

// The error with the disk and its room named when the disk was full.
Error with_disk_named(const Error& e) {
  if (!fs::is_disk_full(e)) return e;
  // The disk's words belong beside the cause, beneath the steps. The error is therefore rebuilt
  // around the longer cause, with its system number kept, and the steps are put back one by one.
  Error named(fmt::format("{}: {}", e.cause(), disk_full_words()), e.sys_errno());
  for (auto step = e.steps().rbegin(); step != e.steps().rend(); ++step) named.context(*step);
  return named;
}

}  // namespace

errors::CommandError cite_failure(std::string step, const Error& e) {
  Error copy = with_disk_named(e);
  copy.context(std::move(step));
  // A number of 0 stays uncoded here, whereas an Io error of the library with code 0 is reported
  // as FilesystemIo.
  return errors::CommandError::of_kind(coded_kind_of_errno(e.sys_errno()), std::move(copy));
}

errors::CommandError typed_failure(const Error& e) {
  return errors::CommandError::of_kind(coded_kind_of_errno(e.sys_errno()), with_disk_named(e));
}

errors::CommandError settings_failure(const Error& e) {
  // The reader's own answer tells a parse failure from the rest; it is
  // asked again only for a file that exists (it writes one that does not).
  if (auto path = paths::resolve_config_path(); path && fs::path_exists(*path)) {
    auto again = cite::config::load_global_config(*path);
    if (!again && again.error().kind() == cite::CiteErrorKind::TomlParse)
      return cite_failure("read global config", again.error());
  }
  // Also reached when the second read succeeds or fails in another way: the caller's first error
  // is then the one reported.
  return errors::CommandError(e);
}

std::optional<std::string> entry_imported_as(const std::filesystem::path& library, std::string_view bib_key) {
  // The search only improves a message, so a library that cannot be listed gives no answer instead
  // of a second error.
  auto keys = cite::list_entry_keys(library);
  if (!keys) return std::nullopt;
  // Loads the whole library, which is costly for a large one; key_failure does so only after a key
  // was not found.
  const auto entries = cite::load_entries(library, *keys);
  for (const auto& e : entries)
    if (e && e->metadata.bib && e->metadata.bib->key == bib_key) return e->key;
  return std::nullopt;
}

errors::CommandError key_failure(const std::filesystem::path& library, std::string_view key, std::string step,
                                 const cite::CiteError& e) {
  if (e.kind() == cite::CiteErrorKind::EntryNotFound) {
    // The kind stays that of a key not in the library, so only the message gains from the hint,
    // not the code.
    if (auto held = entry_imported_as(library, key))
      return errors::CommandError::of_kind(
          coded_kind_of(e),
          Error(fmt::format("{}; the work imported under `{}` is the entry `{}` (try `tamrow cite show {}`)",
                            e.message(), key, *held, *held))
              .context(std::move(step)));
  }
  return cite_failure(std::move(step), e);
}

errors::CommandError coded(CodedKind kind, std::string text) {
  return errors::CommandError::of_kind(kind, Error(std::move(text)));
}

errors::CmdStatus reindex_after_change(const std::filesystem::path& library) {
  // The entry files are already changed by now and nothing here undoes that; the error speaks of
  // the index alone.
  if (auto r = cite::reindex_library(library); !r) return tl::unexpected(cite_failure("reindex", r.error()));
  return {};
}

errors::CmdStatus reindex_after_change(cite::LibraryHandle& library) {
  if (auto r = library.reindex_written(); !r) return tl::unexpected(cite_failure("reindex", r.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
