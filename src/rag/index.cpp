#include "rag/index.hpp"

#include "base/files.hpp"
#include "base/toml.hpp"
#include "base/toml_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace tamrow::rag {

Res<std::unique_ptr<UnifiedIndex>> open_unified_index(const fs::Path& dir, StoreAccess access) {
  if (auto st = fs::create_private_dirs(dir); !st) {
    return tl::unexpected(std::move(st.error()).context(fmt::format("create store directory {}", dir.string())));
  }
  auto store = std::make_unique<UnifiedIndex>();
  store->dir = dir;
  store->access = access;
  if (access == StoreAccess::ReadWrite) {
    const fs::Path lock_path = dir / kStoreLockFile;
    auto attempt = fs::try_lock_exclusive(lock_path);
    if (!attempt) return tl::unexpected(attempt.error());
    if (!*attempt) {
      return failf("retrieval store {} is open for writing in another process (lock {} is held)", dir.string(),
                   lock_path.string());
    }
    store->writer_lock = std::move(**attempt);
    // Every writer of the store holds this lock, so a temporary of the
    // atomic writers older than this moment was left by one that died before
    // its rename (a killed index save leaves a partial copy of the index).
    // One that cannot be removed now is tried again at the next open.
    (void)fs::sweep_stale_temporaries(dir, std::chrono::system_clock::now());
  }

  auto registry = open_registry(dir);
  if (!registry) return tl::unexpected(std::move(registry.error()).context("open unit registry"));
  store->registry = std::move(*registry);
  store->registry->read_only = access == StoreAccess::ReadOnly;

  const fs::Path dense_path = dir / kDenseFile;
  if (fs::path_exists(dense_path)) {
    auto backend = retrieval::load_dense_backend(dense_path);
    if (!backend) return failf("load dense index: {}", backend.error().display());
    store->dense = std::move(*backend);
  } else {
    store->dense = retrieval::new_dense_backend();
  }

  auto lexical = open_lexical_index(
      dir / kLexicalDirName, access == StoreAccess::ReadWrite ? LexicalAccess::ReadWrite : LexicalAccess::ReadOnly);
  if (!lexical) return tl::unexpected(std::move(lexical.error()).context("open full-text index"));
  store->lexical = std::move(*lexical);
  if (access == StoreAccess::ReadWrite)
    if (auto removed = remove_lexical_orphans(*store); !removed) return tl::unexpected(std::move(removed.error()));
  return store;
}

std::string manifest_toml(const IndexManifest& m) {
  toml::Table root;
  root.set("model", toml::Value(m.model));
  root.set("dim", toml::Value(m.dim));
  root.set("bit_width", toml::Value(m.bit_width));
  root.set("built_at", toml::Value(time::format_rfc3339(m.built_at, time::Fraction::Auto, time::Zone::PlusZero)));
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  for (Corpus c : kAllCorpora) {
    std::uint64_t n = 0;
    for (const auto& [corpus, count] : m.corpora) {
      if (corpus == c) n = count;
    }
    counts.emplace_back(corpus_name(c), n);
  }
  std::sort(counts.begin(), counts.end());
  toml::Table corpora;
  for (const auto& [name, n] : counts) {
    corpora.set(std::string(name), toml::Value(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))));
  }
  root.set("corpora", toml::Value(std::move(corpora)));
  return toml::to_toml(root);
}

Status persist_unified_index(UnifiedIndex& store, const time::Clock& clock, const PersistProbe& probe) {
  if (!store.dir) return {};
  std::lock_guard saving(store.save_lock);
  if (store.access != StoreAccess::ReadWrite) {
    return failf("retrieval store {} was opened read-only", store.dir->string());
  }
  auto at = [&](PersistStep step) {
    if (probe) probe(step);
  };
  at(PersistStep::Begin);
  const fs::Path dense_path = *store.dir / kDenseFile;
  retrieval::DenseBackend* dense = nullptr;
  std::uint32_t dim = 0;
  {
    // Replaced only under save_lock, which this save holds; the backend
    // copies its changes under its own lock, so writes wait for that copy
    // and not for the disk.
    std::shared_lock lock(store.backend_lock);
    dense = store.dense.get();
    dim = store.dim;
  }
  if (auto saved = dense->save_changes(dense_path); !saved) {
    return failf("save {}: {}", dense_path.string(), saved.error().display());
  }
  at(PersistStep::DenseWritten);
  // The full-text and registry commits made so far go to disk now, so a
  // power cut leaves every saved vector its text and row, but for a write
  // that was under way when the vectors were copied (its vector is then an
  // orphan, which the next start's index sync removes); later commits are
  // written again by that sync.
  if (auto st = checkpoint_lexical(*store.lexical); !st)
    return tl::unexpected(std::move(st.error()).context("checkpoint the full-text index"));
  auto stats = checkpoint_registry(*store.registry);
  if (!stats) return tl::unexpected(std::move(stats.error()).context("checkpoint the registry"));
  IndexManifest manifest;
  manifest.dim = dim;
  manifest.bit_width = store.bit_width;
  manifest.corpora = std::move(stats->per_corpus);
  manifest.model = stats->model.value_or("");
  manifest.built_at = clock.now();

  const fs::Path manifest_path = *store.dir / kManifestFile;
  if (auto st = fs::write_file_atomic(manifest_path, manifest_toml(manifest)); !st) {
    return tl::unexpected(std::move(st.error()).context(fmt::format("write {}", manifest_path.string())));
  }
  at(PersistStep::ManifestWritten);
  return {};
}

Res<std::vector<std::uint64_t>> lexical_orphan_ids(UnifiedIndex& store) {
  auto registered = all_unit_ids(*store.registry);
  if (!registered) return tl::unexpected(registered.error());
  auto ids = lexical_unit_ids(*store.lexical);
  if (!ids) return tl::unexpected(ids.error());
  std::erase_if(*ids, [&](std::uint64_t id) { return registered->count(id) != 0; });
  return std::move(*ids);
}

Res<std::uint64_t> remove_lexical_orphans(UnifiedIndex& store) {
  auto orphans = lexical_orphan_ids(store);
  if (!orphans) return tl::unexpected(std::move(orphans.error()).context("list full-text documents without a unit"));
  // Nothing to remove takes no full-text writer.
  if (orphans->empty()) return std::uint64_t{0};
  for (std::uint64_t id : *orphans)
    if (auto st = delete_lexical_unit(*store.lexical, id); !st)
      return tl::unexpected(std::move(st.error()).context("remove a full-text document without a unit"));
  if (auto st = commit_lexical(*store.lexical); !st)
    return tl::unexpected(std::move(st.error()).context("remove full-text documents without a unit"));
  return static_cast<std::uint64_t>(orphans->size());
}

Res<std::vector<std::uint64_t>> dense_orphan_ids(UnifiedIndex& store) {
  auto registered = all_unit_ids(*store.registry);
  if (!registered) return tl::unexpected(registered.error());
  std::vector<std::uint64_t> ids;
  {
    std::shared_lock lock(store.backend_lock);
    ids = store.dense->all_ids();
  }
  std::erase_if(ids, [&](std::uint64_t id) { return registered->count(id) != 0; });
  return ids;
}

}  // namespace tamrow::rag
