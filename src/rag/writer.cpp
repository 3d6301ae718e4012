#include "rag/writer.hpp"

#include "base/files.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace tamrow::rag {

Res<bool> take_store_writer(UnifiedIndex& store) {
  if (store.access == StoreAccess::ReadWrite) return true;
  if (!store.dir) return failf("a store without a directory cannot be written");
  std::lock_guard sync(store.sync_lock);
  const fs::Path lock_path = *store.dir / kStoreLockFile;
  auto attempt = fs::try_lock_exclusive(lock_path);
  if (!attempt) return tl::unexpected(std::move(attempt.error()).context(fmt::format("lock {}", lock_path.string())));
  if (!*attempt) return false;
  // The lock is ours from here: what the writer before left half-written
  // is a temporary of a writer that died.
  (void)fs::sweep_stale_temporaries(*store.dir, std::chrono::system_clock::now());
  const fs::Path dense_path = *store.dir / kDenseFile;
  std::unique_ptr<retrieval::DenseBackend> dense;
  if (fs::path_exists(dense_path)) {
    auto loaded = retrieval::load_dense_backend(dense_path);
    if (!loaded) return failf("load dense index: {}", loaded.error().display());
    dense = std::move(*loaded);
  } else {
    dense = retrieval::new_dense_backend();
  }
  // Under save_lock until the store is writable, so no save runs on a
  // store half taken.
  std::lock_guard saving(store.save_lock);
  {
    std::unique_lock backend(store.backend_lock);
    store.dense = std::move(dense);
  }
  {
    std::lock_guard writer(store.lexical->writer_mutex);
    store.lexical->access = LexicalAccess::ReadWrite;
  }
  store.registry->read_only = false;
  store.writer_lock = std::move(**attempt);
  store.access = StoreAccess::ReadWrite;
  // What a writer killed between its full-text and registry commits left;
  // a removal that fails now is tried again at the next writer's open.
  (void)remove_lexical_orphans(store);
  return true;
}

Status release_store_writer(UnifiedIndex& store) {
  if (store.access != StoreAccess::ReadWrite) return {};
  std::lock_guard sync(store.sync_lock);
  bool open_writer = false;
  {
    std::lock_guard writer(store.lexical->writer_mutex);
    open_writer = store.lexical->writer.has_value();
  }
  // Committed before the save, whose checkpoint needs no open transaction.
  if (open_writer)
    if (auto committed = commit_lexical(*store.lexical); !committed)
      return tl::unexpected(std::move(committed.error()).context("commit the full-text index"));
  if (auto saved = persist_unified_index(store); !saved) return saved;
  // A save that began after the one above finds the store read-only.
  std::lock_guard saving(store.save_lock);
  store.access = StoreAccess::ReadOnly;
  store.registry->read_only = true;
  {
    std::lock_guard writer(store.lexical->writer_mutex);
    store.lexical->access = LexicalAccess::ReadOnly;
    store.lexical->writer.reset();
  }
  store.writer_lock.release();
  return {};
}

}  // namespace tamrow::rag
