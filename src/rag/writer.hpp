#pragma once
// The writer role of an open store, passed between processes that share its
// directory: a process that opened the store read-only because another
// wrote it takes the role once that one lets go, and a writer hands it on
// without closing the store, so its searches go on throughout.

#include "base/result.hpp"
#include "rag/index.hpp"

namespace tamrow::rag {

// For a store opened read-only: takes its writer lock when no other process
// holds it (false, and nothing changed, while one does). Once held, the
// dense index is read again from unified.tvim (the writer before may have
// saved since the open), the registry and the full-text index accept
// writes (the full-text writer's own lock is taken at its first write),
// and temporaries of writers that died are swept, with the full-text
// documents no registry row owns (remove_lexical_orphans). True for a store
// that was writable already.
Res<bool> take_store_writer(UnifiedIndex& store);

// For a writable store: saves it (persist_unified_index), commits and
// closes the full-text writer, then lets go of the writer lock; the store
// stays open for reading. A failed save leaves the store writable. Nothing
// to do for a read-only store.
Status release_store_writer(UnifiedIndex& store);

}  // namespace tamrow::rag
