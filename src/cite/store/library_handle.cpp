#include "cite/store/library_handle.hpp"

#include <chrono>

namespace tamrow::cite {

LibraryHandle::LibraryHandle(std::filesystem::path root, fs::FileLock lock)
    : root_(std::move(root)), lock_(std::move(lock)), identities_(root_) {}

CiteResult<LibraryHandle> LibraryHandle::open(const std::filesystem::path& root) {
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    if (auto made = fs::create_dirs(root / sub, 0777); !made) return cite_fail(CiteError::io(made.error()));
  }
  auto attempt = fs::try_lock_exclusive(root / ".lock", 0666);
  if (!attempt) return cite_fail(CiteError::io(attempt.error()));
  if (!attempt->has_value()) return cite_fail(cite_error::LibraryLocked{});
  // Every writer of the library holds this lock, so a temporary of the
  // atomic writers older than this moment was left by one that died before
  // its rename (a killed ingest leaves thousands in entries/). A temporary
  // that cannot be removed now is tried again by the next command.
  const auto locked_at = std::chrono::system_clock::now();
  for (const char* sub : {"", "entries", "pdfs", "supplements", "embeddings", "ocr"})
    (void)fs::sweep_stale_temporaries(*sub == '\0' ? root : root / sub, locked_at);
  return LibraryHandle(root, std::move(**attempt));
}

CiteResult<IdentityMap*> LibraryHandle::identities() {
  if (auto l = identities_.load(); !l) return tl::unexpected(std::move(l.error()));
  return &identities_;
}

CiteResult<Index*> LibraryHandle::index() {
  if (!index_) {
    auto opened = Index::open(root_);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    index_.emplace(std::move(*opened));
  }
  return &*index_;
}

CiteResult<ReindexReport> LibraryHandle::reindex(ReindexScope scope) {
  auto idx = index();
  if (!idx) return tl::unexpected(std::move(idx.error()));
  return reindex_library(**idx, root_, scope);
}

}  // namespace tamrow::cite
