#pragma once
// One command's hold on a library: the lock that keeps other commands out,
// the identities of its entries (read once, kept up to date as the command
// files entries) and its index (opened once). Every path that files new
// entries works through one handle, so a command that files thousands of
// entries reads the library once and opens the index once.

#include "base/files.hpp"
#include "cite/error.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/index.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace tamrow::cite {

class LibraryHandle {
 public:
  // Creates entries/, pdfs/, supplements/ and embeddings/ when missing, then
  // takes the library's lock without waiting: LibraryLocked when another
  // command holds it, Io when the directories or the lock file cannot be
  // made. The root is kept as given.
  static CiteResult<LibraryHandle> open(const std::filesystem::path& root);

  LibraryHandle(LibraryHandle&&) noexcept = default;
  LibraryHandle& operator=(LibraryHandle&&) noexcept = default;

  const std::filesystem::path& root() const { return root_; }

  // The entries' identities, answered from the index, which the first call
  // brings up to date (IdentityMap::load_from_index).
  CiteResult<IdentityMap*> identities();
  // Lets the identities go, for a command done filing entries that goes on
  // to whole-library work (a reindex) on a large library; the next call of
  // identities() brings the index up to date again.
  void release_identities();

  // The index, opened (and created) on first use.
  CiteResult<Index*> index();

  // Brings the index in line with the entry files (reindex_library) through
  // the held connection; the report names the entry files passed over.
  CiteResult<ReindexReport> reindex(ReindexScope scope = ReindexScope::Changed);

 private:
  LibraryHandle(std::filesystem::path root, fs::FileLock lock);

  std::filesystem::path root_;
  fs::FileLock lock_;
  // On the heap, so the identities (which look entries up through it) keep
  // it when the handle moves; declared first, so it is closed after them.
  std::unique_ptr<Index> index_;
  IdentityMap identities_;
  bool identities_loaded_ = false;
};

}  // namespace tamrow::cite
