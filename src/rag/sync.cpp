#include "rag/sync.hpp"

#include "base/hash.hpp"
#include "cite/library/entry_store.hpp"
#include "file-routines/file_routines.hpp"
#include "rag/corpus/library.hpp"
#include "rag/sql.hpp"
#include "retrieval/id_slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tamrow::rag {

using detail::sql;

namespace {

struct StoredRow {
  std::uint64_t id = 0;
  std::string content_sha;
  std::string model;
  std::uint32_t model_ver = 0;
  std::uint32_t model_dim = 0;
  std::string kind;
};

using RowKey = std::tuple<std::string, std::string, std::uint32_t>;  // kind, native id, ord

std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > static_cast<std::int64_t>(UINT32_MAX) ? 0 : static_cast<std::uint32_t>(v);
}

std::string capitalised(Corpus c) {
  std::string name(corpus_name(c));
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// `columns` of the rows of a corpus (of one project, when given). Call with
// the registry's mutex held.
Res<sqlite::Stmt> select_corpus_rows(Registry& reg, std::string_view columns, Corpus corpus,
                                     const std::optional<std::string>& project) {
  auto st = sql(reg.db.prepare(fmt::format("SELECT {} FROM units WHERE corpus = ?1{}", columns,
                                           project ? " AND project = ?2" : "")));
  if (!st) return tl::unexpected(st.error());
  if (auto b = sql(st->bind_text(1, corpus_name(corpus))); !b) return tl::unexpected(b.error());
  if (project) {
    if (auto b = sql(st->bind_text(2, *project)); !b) return tl::unexpected(b.error());
  }
  return st;
}

Res<std::map<RowKey, StoredRow>> stored_rows(Registry& reg, Corpus corpus, const std::optional<std::string>& project) {
  std::lock_guard lock(reg.mutex);
  auto st = select_corpus_rows(reg, "kind, native_id, ord, id, content_sha, model, model_ver, model_dim", corpus,
                               project);
  if (!st) return tl::unexpected(st.error());
  std::map<RowKey, StoredRow> rows;
  for (;;) {
    auto step = sql(st->step());
    if (!step) return tl::unexpected(step.error());
    if (*step == sqlite::StepResult::Done) break;
    StoredRow row;
    row.kind = st->column_text(0);
    row.id = from_sql_id(st->column_int64(3));
    row.content_sha = st->column_text(4);
    row.model = st->column_text(5);
    row.model_ver = u32_or_zero(st->column_int64(6));
    row.model_dim = u32_or_zero(st->column_int64(7));
    rows.emplace(RowKey{row.kind, st->column_text(1), u32_or_zero(st->column_int64(2))}, std::move(row));
  }
  return rows;
}

// Drops every unit whose passage recurs in four or more source objects
// (headers, licence blocks): they match every query and say nothing.
std::vector<UnitDraft> drop_boilerplate(std::vector<UnitDraft> units) {
  std::unordered_map<std::string, std::unordered_set<std::string>> natives;
  for (const auto& u : units) natives[u.content_sha].insert(u.native_id);
  std::erase_if(units, [&](const UnitDraft& u) { return natives[u.content_sha].size() >= kBoilerplateNativeIds; });
  return units;
}

// A new store adopts the embedder's dimension while it holds no vector.
Status fit_dimension(UnifiedIndex& index, std::size_t dim) {
  {
    std::unique_lock lock(index.backend_lock);
    if (index.dense->dim() == dim) {
      index.dim = static_cast<std::uint32_t>(dim);
      return {};
    }
  }
  // A save holds the backend it writes until it is done: it is replaced
  // only between saves.
  std::lock_guard saving(index.save_lock);
  std::unique_lock lock(index.backend_lock);
  if (!index.dense->is_empty()) {
    return failf("the dense index holds {}-value vectors but the embedder gives {} values; rebuild the index "
                 "(`tamrow rag rebuild`) to change models of another size",
                 index.dense->dim(), dim);
  }
  if (dim == 0 || dim % 8 != 0 || dim > UINT32_MAX) return failf("embedder dimension {} is not usable", dim);
  index.dense = retrieval::new_dense_backend(static_cast<std::uint32_t>(dim));
  index.dim = static_cast<std::uint32_t>(dim);
  return {};
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// BEGIN IMMEDIATE of a write of the registry, told to its log copier so
// that no closing copy of the log runs inside it.
Status registry_begin(Registry& reg) {
  std::lock_guard lock(reg.mutex);
  if (reg.log_copier) reg.log_copier->begin_write();
  auto st = sql(reg.db.exec("BEGIN IMMEDIATE;"));
  if (!st && reg.log_copier) reg.log_copier->end_write();
  return st;
}

// Takes back the registry's open transaction, if any: what SQLite left
// open after a failed write, so the next BEGIN starts afresh.
void registry_rollback(Registry& reg) {
  std::lock_guard lock(reg.mutex);
  (void)reg.db.rollback_if_open();  // the write's error is the one to report
  if (reg.log_copier) reg.log_copier->end_write();
}

// COMMIT; one that fails leaves no transaction open behind it.
Status registry_commit(Registry& reg) {
  std::lock_guard lock(reg.mutex);
  auto st = sql(reg.db.exec("COMMIT;"));
  if (!st) (void)reg.db.rollback_if_open();  // the commit's error is the one to report
  if (reg.log_copier) reg.log_copier->end_write();
  return st;
}

// The full-text writes of a batch that failed part way: none of them is
// left for the next commit to carry.
void abandon_lexical(UnifiedIndex& index) {
  (void)rollback_lexical(*index.lexical);  // the write's error is the one to report
}

// The registry row of a written unit.
Unit unit_row(std::uint64_t id, const UnitDraft& u, const std::string& model, std::uint32_t dim) {
  Unit row;
  row.id = id;
  row.corpus = u.corpus;
  row.project = u.project;
  row.kind = u.kind;
  row.native_id = u.native_id;
  row.ord = u.ord;
  row.content_sha = u.content_sha;
  row.model = model;
  row.model_dim = dim;
  row.model_ver = kModelVersion;
  row.excerpt = truncate_chars(u.text, kExcerptChars);
  row.rerank_text = rerank_text_of(u.text);
  return row;
}

// Removes ids from the dense index, the full-text index and the registry.
Status remove_everywhere(UnifiedIndex& index, const std::vector<std::uint64_t>& ids) {
  {
    std::unique_lock lock(index.backend_lock);
    for (std::uint64_t id : ids) (void)index.dense->remove(id);  // an id not stored needs no removal
  }
  for (std::uint64_t id : ids) {
    if (auto st = delete_lexical_unit(*index.lexical, id); !st) {
      abandon_lexical(index);
      return st;
    }
  }
  if (auto st = commit_lexical(*index.lexical); !st) return st;
  if (auto st = registry_begin(*index.registry); !st) return st;
  if (auto st = delete_unit_rows(*index.registry, ids); !st) {
    registry_rollback(*index.registry);
    return st;
  }
  return registry_commit(*index.registry);
}

// The number of units when the corpus already holds exactly the units of
// `position` (each unit's id, and where to find it; after duplicates of one
// id): every unit's row, found by its id, holds the embedder's model,
// version and dimension, and what `same(position, content_sha, has_rerank)`
// accepts (the unit's digest, and its rerank text where it needs one); its
// vector is stored; no other row of the corpus (of the project) is stored;
// and the dense index holds no vector without a row. Read straight from the
// rows, without the keyed plan, which costs several times as much; nothing
// when there is work, which the plan then finds.
template <class Same>
Res<std::optional<std::uint64_t>> unchanged_rows(UnifiedIndex& index, const retrieval::tvim::IdSlotMap& position,
                                                 Corpus corpus, const std::optional<std::string>& project,
                                                 const std::string& model, std::uint32_t dim, const Same& same) {
  const auto work = [] { return std::optional<std::uint64_t>(); };
  const std::uint64_t distinct = position.size();
  std::vector<std::uint64_t> ids;
  ids.reserve(distinct);
  std::uint64_t total = 0;
  {
    Registry& reg = *index.registry;
    std::lock_guard lock(reg.mutex);
    auto st = select_corpus_rows(
        reg, "id, content_sha, model = ?3 AND model_ver = ?4 AND model_dim = ?5, rerank_text IS NOT NULL", corpus,
        project);
    if (!st) return tl::unexpected(st.error());
    for (const auto& bound : {sql(st->bind_text(3, model)), sql(st->bind_int64(4, kModelVersion)),
                              sql(st->bind_int64(5, dim))}) {
      if (!bound) return tl::unexpected(bound.error());
    }
    for (;;) {
      auto step = sql(st->step());
      if (!step) return tl::unexpected(step.error());
      if (*step == sqlite::StepResult::Done) break;
      const std::uint64_t id = from_sql_id(st->column_int64(0));
      const auto at = position.find(id);
      if (!at || st->column_int64(2) == 0) return work();  // a row no unit describes, or of another model
      if (!same(*at, st->column_text(1), st->column_int64(3) != 0)) return work();
      ids.push_back(id);
    }
    auto count = sql(reg.db.prepare("SELECT COUNT(*) FROM units"));
    if (!count) return tl::unexpected(count.error());
    auto step = sql(count->step());
    if (!step) return tl::unexpected(step.error());
    total = static_cast<std::uint64_t>(count->column_int64(0));
  }
  if (ids.size() != distinct) return work();  // a unit without a row
  {
    std::shared_lock lock(index.backend_lock);
    for (std::uint64_t id : ids) {
      if (!index.dense->contains(id)) return work();
    }
    // With the corpus's rows the only rows, a vector beyond them has none.
    if (total == ids.size()) {
      if (index.dense->len() != ids.size()) return work();
      return std::optional<std::uint64_t>(distinct);
    }
  }
  auto orphans = dense_orphan_ids(index);
  if (!orphans) return tl::unexpected(orphans.error());
  if (!orphans->empty()) return work();
  return std::optional<std::uint64_t>(distinct);
}

// Each unit's position by its id, in a flat table (a map of nodes costs
// more than the rest of the comparison); a later unit of one id is
// dropped, as the plan drops it.
template <class Units, class IdOf>
retrieval::tvim::IdSlotMap positions_by_id(const Units& units, const IdOf& id_of) {
  retrieval::tvim::IdSlotMap position;
  position.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) (void)position.insert(id_of(units[i]), static_cast<std::uint32_t>(i));
  return position;
}

Res<std::optional<std::uint64_t>> unchanged_units(UnifiedIndex& index, const std::vector<UnitDraft>& units,
                                                  Corpus corpus, const std::optional<std::string>& project,
                                                  const std::string& model, std::uint32_t dim) {
  const auto position = positions_by_id(units, [](const UnitDraft& u) { return unit_id_of(u); });
  return unchanged_rows(index, position, corpus, project, model, dim,
                        [&](std::uint32_t at, const std::string& sha, bool has_rerank) {
                          const UnitDraft& u = units[at];
                          // A text of at most the excerpt's length in bytes has no rerank text.
                          return sha == u.content_sha &&
                                 (has_rerank || u.text.size() <= kExcerptChars || !rerank_text_of(u.text));
                        });
}

}  // namespace

UnitDigest unit_digest(Corpus corpus, std::string_view project, std::string_view kind, std::string_view native_id,
                       std::uint32_t ord, std::string_view text) {
  UnitDigest d;
  d.id = compute_unit_id({corpus, kind, native_id, ord, project});
  d.content_sha = hash::blake3_hex(text);
  d.wants_rerank_text = text.size() > kExcerptChars && rerank_text_of(text).has_value();
  return d;
}

Res<std::optional<std::uint64_t>> unchanged_corpus(UnifiedIndex& index, std::span<const UnitDigest> units,
                                                   Corpus corpus, const std::optional<std::string>& project,
                                                   const ml::Embedder& embedder) {
  std::lock_guard sync_guard(index.sync_lock);
  // A dense index of another dimension is the sync's to refuse or replace.
  if (auto st = fit_dimension(index, embedder.dim()); !st) return std::optional<std::uint64_t>();
  const auto position = positions_by_id(units, [](const UnitDigest& u) { return u.id; });
  auto unchanged = unchanged_rows(index, position, corpus, project, std::string(embedder.model_name()), index.dim,
                                  [&](std::uint32_t at, const std::string& sha, bool has_rerank) {
                                    return sha == units[at].content_sha && (has_rerank || !units[at].wants_rerank_text);
                                  });
  if (!unchanged) return tl::unexpected(std::move(unchanged.error()).context("read stored units"));
  return unchanged;
}

Res<std::vector<ml::Vector>> embed_unit_texts(const ml::Embedder& embedder, std::span<const UnitDraft> units) {
  std::vector<ml::Vector> out;
  out.reserve(units.size());
  for (std::size_t begin = 0; begin < units.size(); begin += kEmbedBatch) {
    const std::size_t end = std::min(units.size(), begin + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) texts.push_back(units[i].text);
    auto vectors = embedder.embed_documents(texts);
    if (!vectors) return failf("{}", vectors.error().message());
    if (vectors->size() != texts.size()) {
      return failf("the embedder returned {} vectors for {} texts", vectors->size(), texts.size());
    }
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

Res<SyncReport> sync_corpus(UnifiedIndex& index, std::vector<UnitDraft> units, Corpus corpus,
                            const ml::Embedder& embedder, const SyncOptions& options) {
  std::lock_guard sync_guard(index.sync_lock);
  if (!options.keep_recurring) units = drop_boilerplate(std::move(units));

  if (auto st = fit_dimension(index, embedder.dim()); !st) return tl::unexpected(st.error());
  const std::string model(embedder.model_name());
  const std::uint32_t dim = index.dim;

  auto unchanged_only = unchanged_units(index, units, corpus, options.project, model, dim);
  if (!unchanged_only) return tl::unexpected(std::move(unchanged_only.error()).context("read stored units"));
  if (*unchanged_only) return SyncReport{0, 0, **unchanged_only};

  auto rows = stored_rows(*index.registry, corpus, options.project);
  if (!rows) return tl::unexpected(std::move(rows.error()).context("read stored units"));

  std::unordered_set<std::uint64_t> with_vector;
  {
    std::shared_lock lock(index.backend_lock);
    for (const auto& [key, row] : *rows) {
      if (index.dense->contains(row.id)) with_vector.insert(row.id);
    }
  }
  auto orphans = dense_orphan_ids(index);
  if (!orphans) return tl::unexpected(orphans.error());
  auto reranked = unit_ids_with_rerank_text(*index.registry);
  if (!reranked) return tl::unexpected(reranked.error());

  // The plan.
  std::vector<std::pair<std::uint64_t, const UnitDraft*>> to_embed;
  std::vector<std::pair<std::uint64_t, std::string>> rerank_updates;
  std::uint64_t unchanged = 0;
  std::unordered_set<std::uint64_t> seen;
  std::set<RowKey> desired;
  std::vector<std::uint64_t> stale;
  for (const UnitDraft& u : units) {
    const std::uint64_t id = unit_id_of(u);
    if (!seen.insert(id).second) continue;
    RowKey key{u.kind, u.native_id, u.ord};
    desired.insert(key);
    auto it = rows->find(key);
    // A row stored under another id for the same key (an id scheme of an
    // older build) would otherwise stay beside the new one for good.
    if (it != rows->end() && it->second.id != id) stale.push_back(it->second.id);
    const bool same = it != rows->end() && it->second.id == id && it->second.model_ver == kModelVersion &&
                      it->second.model_dim == dim && it->second.content_sha == u.content_sha &&
                      it->second.model == model && with_vector.count(id) != 0;
    if (same) {
      ++unchanged;
      if (reranked->count(id) == 0) {
        if (auto text = rerank_text_of(u.text)) rerank_updates.emplace_back(id, std::move(*text));
      }
    } else {
      to_embed.emplace_back(id, &u);
    }
  }
  const std::set<std::string> kept(options.keep_native_ids.begin(), options.keep_native_ids.end());
  std::vector<std::uint64_t> removals;
  for (const auto& [key, row] : *rows) {
    if (desired.count(key) != 0 || kept.count(std::get<1>(key)) != 0) continue;
    if (options.kinds &&
        std::find(options.kinds->begin(), options.kinds->end(), std::get<0>(key)) == options.kinds->end()) {
      continue;
    }
    removals.push_back(row.id);
  }
  removals.insert(removals.end(), stale.begin(), stale.end());
  removals.insert(removals.end(), orphans->begin(), orphans->end());
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());

  const std::uint64_t existing = rows->size();
  const std::uint64_t removed = removals.size();
  if (!options.force && removed > kRemovalGuardUnits && 2 * removed > existing) {
    return failf(
        "refusing to reconcile {}: the plan drops {} of {} units, leaving {}. This usually means the desired set was "
        "built from a source that describes only part of the corpus. Re-run with the full source, or pass force to "
        "accept the deletion.",
        capitalised(corpus), removed, existing, removed > existing ? 0 : existing - removed);
  }

  // Embed.
  std::vector<UnitDraft> embed_units;
  embed_units.reserve(to_embed.size());
  for (const auto& [id, u] : to_embed) embed_units.push_back(*u);
  std::vector<ml::Vector> vectors;
  vectors.reserve(embed_units.size());
  if (options.progress && !embed_units.empty()) options.progress(EmbedProgress{0, embed_units.size()});
  for (std::size_t begin = 0; begin < embed_units.size(); begin += kEmbedBatch) {
    const std::size_t end = std::min(embed_units.size(), begin + kEmbedBatch);
    auto batch = embed_unit_texts(embedder, std::span<const UnitDraft>(embed_units).subspan(begin, end - begin));
    if (!batch) return tl::unexpected(batch.error());
    for (auto& v : *batch) vectors.push_back(std::move(v));
    if (options.progress) options.progress(EmbedProgress{end, embed_units.size()});
  }
  // A vector of the wrong length is refused before anything is written.
  for (const auto& v : vectors) {
    if (v.size() != dim) return failf("the embedder gave a vector of {} values, the index holds {}", v.size(), dim);
  }

  // Write: dense, full text, registry.
  {
    std::unique_lock lock(index.backend_lock);
    for (std::uint64_t id : removals) (void)index.dense->remove(id);  // absent ids need nothing
    for (const auto& [id, u] : to_embed) (void)index.dense->remove(id);
    if (!to_embed.empty()) {
      std::vector<std::uint64_t> ids;
      std::vector<float> flat;
      ids.reserve(to_embed.size());
      flat.reserve(to_embed.size() * dim);
      for (std::size_t i = 0; i < to_embed.size(); ++i) {
        ids.push_back(to_embed[i].first);
        flat.insert(flat.end(), vectors[i].begin(), vectors[i].end());
      }
      if (auto added = index.dense->add(ids, flat); !added) {
        return failf("add vectors: {}", added.error().display());
      }
    }
  }
  for (std::uint64_t id : removals) {
    if (auto st = delete_lexical_unit(*index.lexical, id); !st) {
      abandon_lexical(index);
      return tl::unexpected(st.error());
    }
  }
  for (const auto& [id, u] : to_embed) {
    if (auto st = index_lexical_unit(*index.lexical, id, *u); !st) {
      abandon_lexical(index);
      return tl::unexpected(st.error());
    }
  }
  if (auto st = commit_lexical(*index.lexical); !st) return tl::unexpected(st.error());

  // The row writes go in one transaction: one journal flush for the whole
  // plan instead of one per row (10,000 rows were minutes on a busy disk).
  // A failure rolls the rows back; the next sync finds the vectors without
  // rows and the units without rows, and converges.
  if (auto st = registry_begin(*index.registry); !st) return tl::unexpected(st.error());
  auto write_rows = [&]() -> Status {
    if (auto st = delete_unit_rows(*index.registry, removals); !st) return st;
    for (const auto& [id, u] : to_embed) {
      if (auto st = upsert_unit_row(*index.registry, unit_row(id, *u, model, dim)); !st) return st;
    }
    return registry_commit(*index.registry);
  };
  if (auto st = write_rows(); !st) {
    registry_rollback(*index.registry);
    return tl::unexpected(st.error());
  }
  if (!rerank_updates.empty()) {
    if (auto n = update_rerank_texts(*index.registry, rerank_updates); !n) return tl::unexpected(n.error());
  }
  return SyncReport{to_embed.size(), removed, unchanged};
}

Res<EmbeddedBatch> embed_units_batch(std::vector<UnitDraft> units, const ml::Embedder& embedder) {
  EmbeddedBatch batch;
  batch.model = std::string(embedder.model_name());
  batch.dim = embedder.dim();
  auto vectors = embed_unit_texts(embedder, units);
  if (!vectors) return tl::unexpected(vectors.error());
  for (const auto& v : *vectors) {
    if (v.size() != batch.dim)
      return failf("the embedder gave a vector of {} values, its dimension is {}", v.size(), batch.dim);
  }
  batch.units = std::move(units);
  batch.vectors = std::move(*vectors);
  return batch;
}

Res<std::vector<std::uint64_t>> write_embedded_units(UnifiedIndex& index, EmbeddedBatch batch, bool defer_persist,
                                                    const std::function<bool()>& meanwhile) {
  std::vector<std::uint64_t> added_ids;
  if (batch.units.empty()) {
    if (meanwhile && !meanwhile()) return failf("the write beside the index's failed");
    return added_ids;
  }
  if (batch.vectors.size() != batch.units.size())
    return failf("{} vectors for {} units", batch.vectors.size(), batch.units.size());
  std::lock_guard sync_guard(index.sync_lock);
  if (auto st = fit_dimension(index, batch.dim); !st) return tl::unexpected(st.error());
  const std::uint32_t dim = index.dim;
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::pair<std::uint64_t, std::size_t>> kept;  // id, position
  std::vector<std::uint64_t> kept_ids;
  for (std::size_t i = 0; i < batch.units.size(); ++i) {
    const std::uint64_t id = unit_id_of(batch.units[i]);
    if (seen.insert(id).second) {
      kept.emplace_back(id, i);
      kept_ids.push_back(id);
    }
  }
  // Each store's part of the write runs under that store's own lock, side
  // by side: the vectors go into the dense index, and the registry's check
  // of which units it holds and then its rows, on threads of their own,
  // while the full-text rows and then the caller's own part are written
  // here. What each costs grows with its store (the nearest centroid among
  // more centroids, b-tree pages no longer cached), so side by side a write
  // costs about the dearest of them instead of their sum. Nothing is
  // committed before all are in: a vector the index refuses, a row the
  // registry refuses, or a failing part of the caller's, still fails the
  // write before any store keeps a row of it.
  Status dense_added;
  auto add_dense = [&] {
    std::unique_lock lock(index.backend_lock);
    std::vector<float> flat;
    flat.reserve(kept.size() * dim);
    for (const auto& [id, i] : kept) {
      (void)index.dense->remove(id);  // absent ids need nothing
      flat.insert(flat.end(), batch.vectors[i].begin(), batch.vectors[i].end());
    }
    if (auto added = index.dense->add(kept_ids, flat); !added)
      dense_added = failf("add vectors: {}", added.error().display());
  };
  // Begun and written, not committed: the commit waits for the others.
  // First, which of the units the registry holds already: those stay if
  // the write is taken back.
  Status rows_written;
  auto write_rows = [&] {
    auto stored = stored_unit_ids(*index.registry, kept_ids);
    if (!stored) {
      rows_written = tl::unexpected(std::move(stored.error()));
      return;
    }
    for (std::uint64_t id : kept_ids)
      if (!stored->contains(id)) added_ids.push_back(id);
    if (auto st = registry_begin(*index.registry); !st) {
      rows_written = std::move(st);
      return;
    }
    for (const auto& [id, i] : kept) {
      if (auto st = upsert_unit_row(*index.registry, unit_row(id, batch.units[i], batch.model, dim)); !st) {
        rows_written = std::move(st);
        return;
      }
    }
  };
  // A side thread that cannot start leaves its part to this one, done
  // before the full-text rows.
  auto beside = [](proc::SideThread& side, auto& part) {
    if (!side.start(part)) part();
  };
  beside(index.dense_side, add_dense);
  beside(index.rows_side, write_rows);
  // Every way out waits for both parts first: they use this call's state.
  struct PartsIn {
    UnifiedIndex& index;
    void operator()() {
      index.dense_side.wait();
      index.rows_side.wait();
    }
    ~PartsIn() { (*this)(); }
  } parts_in{index};
  // A failure from here on takes this write's new units out of every
  // store again, so the failed call leaves nothing of itself behind and
  // the next one starts from the last commit.
  auto undo = [&](Error error) -> Res<std::vector<std::uint64_t>> {
    parts_in();
    abandon_lexical(index);
    registry_rollback(*index.registry);
    // What this cannot take out (its own writes may meet the same full
    // disk) is an orphan without a registry row, which queries never show
    // and the next open of the store removes.
    (void)remove_everywhere(index, added_ids);
    return tl::unexpected(std::move(error));
  };
  for (const auto& [id, i] : kept) {
    if (auto st = index_lexical_unit(*index.lexical, id, batch.units[i]); !st) return undo(std::move(st.error()));
  }
  if (meanwhile && !meanwhile()) return undo(Error("the write beside the index's failed"));
  parts_in();
  if (!dense_added) {
    abandon_lexical(index);
    registry_rollback(*index.registry);
    return tl::unexpected(std::move(dense_added.error()));
  }
  if (!rows_written) return undo(std::move(rows_written.error()));
  // The registry commits only once the full-text rows are in: a unit's row
  // says the unit is stored, and what a failed write cannot take back must
  // be a full-text row or a vector without a unit row, which the next open
  // sweeps away, never a unit row without its text.
  if (auto st = commit_lexical(*index.lexical); !st) return undo(std::move(st.error()));
  if (auto st = registry_commit(*index.registry); !st) return undo(std::move(st.error()));
  if (!defer_persist) {
    if (auto st = persist_unified_index(index); !st) return tl::unexpected(st.error());
  }
  return added_ids;
}

Res<std::uint64_t> sync_units_batch(UnifiedIndex& index, std::vector<UnitDraft> units, const ml::Embedder& embedder,
                                    bool defer_persist) {
  if (units.empty()) return std::uint64_t{0};
  // The dimension is checked before the embedder is asked anything.
  {
    std::lock_guard sync_guard(index.sync_lock);
    if (auto st = fit_dimension(index, embedder.dim()); !st) return tl::unexpected(st.error());
  }
  auto batch = embed_units_batch(std::move(units), embedder);
  if (!batch) return tl::unexpected(batch.error());
  std::unordered_set<std::uint64_t> distinct;
  for (const auto& u : batch->units) distinct.insert(unit_id_of(u));
  auto written = write_embedded_units(index, std::move(*batch), defer_persist);
  if (!written) return tl::unexpected(written.error());
  return static_cast<std::uint64_t>(distinct.size());
}

Status remove_units(UnifiedIndex& index, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return {};
  std::lock_guard sync_guard(index.sync_lock);
  return remove_everywhere(index, ids);
}

Res<std::uint64_t> prune_corpus_units(UnifiedIndex& index, Corpus corpus, const std::optional<std::string>& project) {
  std::lock_guard sync_guard(index.sync_lock);
  UnitFilter filter;
  filter.corpus = corpus;
  filter.project = project;
  auto ids = select_unit_ids(*index.registry, filter);
  if (!ids) return tl::unexpected(ids.error());
  if (ids->empty()) return std::uint64_t{0};
  if (auto st = remove_everywhere(index, *ids); !st) return tl::unexpected(st.error());
  return static_cast<std::uint64_t>(ids->size());
}

Res<std::vector<UnitDraft>> entry_unit_of(const fs::Path& library, std::string_view key) {
  auto entry = cite::load_entry(library, key);
  if (!entry) return failf("{}", entry.error().message());
  return std::vector<UnitDraft>{entry_metadata_unit(*entry)};
}

Res<LibrarySyncReport> sync_library_corpus(const ml::Embedder& embedder, const fs::Path& index_dir,
                                           const fs::Path& library, bool deep, bool force,
                                           const ProgressSink& progress, bool deterministic) {
  // The library is checked before the store is opened (and created).
  if (auto layout = file_routines::open_library_layout(library); !layout)
    return failf("open library: {}", layout.error().message());
  if (auto keys = cite::list_entry_keys(library); !keys) return failf("list keys: {}", keys.error().message());
  auto index = open_unified_index(index_dir);
  if (!index) return tl::unexpected(index.error());
  return sync_library_corpus(embedder, **index, library, deep, force, progress, deterministic);
}

Res<LibraryScan> scan_library_entries(const fs::Path& library, const std::vector<std::string>& keys, bool deep,
                                      const ProgressSink& progress, const SkippedEntrySink& skip) {
  LibraryScan scan;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    auto units = deep ? library_entry_units(library, key) : entry_unit_of(library, key);
    if (units) {
      for (auto& u : *units) scan.units.push_back(std::move(u));
    } else if (skip) {
      skip(key, units.error());
      scan.skipped.push_back(key);
    } else {
      return tl::unexpected(units.error());
    }
    if (progress) progress(ScanProgress{i + 1, keys.size(), key});
  }
  return scan;
}

Res<SyncReport> reconcile_library(UnifiedIndex& index, LibraryScan scan, const ml::Embedder& embedder, bool deep,
                                  bool force, const ProgressSink& progress) {
  SyncOptions options;
  if (!deep) options.kinds = std::vector<std::string>{"entry"};
  options.keep_native_ids = std::move(scan.skipped);
  options.force = force;
  options.progress = progress;
  return sync_corpus(index, std::move(scan.units), Corpus::Library, embedder, options);
}

Res<LibrarySyncReport> sync_library_corpus(const ml::Embedder& embedder, UnifiedIndex& index, const fs::Path& library,
                                           bool deep, bool force, const ProgressSink& progress, bool deterministic) {
  const auto start = std::chrono::steady_clock::now();
  auto emit = [&](const SyncProgress& p) {
    if (progress) progress(p);
  };
  if (auto layout = file_routines::open_library_layout(library); !layout)
    return failf("open library: {}", layout.error().message());
  auto keys = cite::list_entry_keys(library);
  if (!keys) return failf("list keys: {}", keys.error().message());

  auto scan = scan_library_entries(library, *keys, deep, progress);
  if (!scan) return tl::unexpected(scan.error());
  LibrarySyncReport out;
  out.entries = keys->size();
  out.units = scan->units.size();
  PhaseTimings t;
  t.scan = ms_since(start);

  const auto reconcile_start = std::chrono::steady_clock::now();
  auto report = reconcile_library(index, std::move(*scan), embedder, deep, force, progress);
  if (!report) return tl::unexpected(report.error());
  t.reconcile = ms_since(reconcile_start);

  emit(PersistProgress{});
  const auto persist_start = std::chrono::steady_clock::now();
  if (auto st = persist_unified_index(index); !st) return tl::unexpected(st.error());
  t.persist = ms_since(persist_start);
  emit(DoneProgress{report->added, report->removed, report->unchanged});

  if (!deterministic) out.phase_ms = t;
  out.added = report->added;
  out.removed = report->removed;
  out.unchanged = report->unchanged;
  return out;
}

Res<DoctorReport> doctor_index(UnifiedIndex& index) {
  auto ids = all_unit_ids(*index.registry);
  if (!ids) return tl::unexpected(ids.error());
  auto orphans = dense_orphan_ids(index);
  if (!orphans) return tl::unexpected(orphans.error());
  DoctorReport r;
  r.registry_rows = ids->size();
  r.backend_orphans = orphans->size();
  std::shared_lock lock(index.backend_lock);
  for (std::uint64_t id : *ids) {
    if (!index.dense->contains(id)) ++r.registry_dangling;
  }
  r.backend_vectors = index.dense->len();
  const retrieval::QuantiserInfo quantiser = index.dense->quantiser();
  r.legacy_codes = quantiser.legacy && r.backend_vectors > 0;
  r.dense_format = quantiser.format_version;
  r.dense_centroids = quantiser.centroids;
  return r;
}

Status wipe_index_files(const fs::Path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return {};
  const std::string registry = kRegistryFile;
  const std::vector<std::string> own = {registry,          registry + "-wal", registry + "-shm",
                                        registry + "-journal", kDenseFile,    kManifestFile,
                                        kLexicalDirName,   kStoreLockFile};
  for (const std::string& name : own) {
    const fs::Path p = dir / name;
    std::filesystem::remove_all(p, ec);
    if (ec) return failf("remove {}: {}", p.string(), ec.message());
  }
  // Temporaries the atomic writer may have left beside the dense file.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(kDenseFile) + ".") || name.starts_with(std::string(kManifestFile) + ".")) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  if (ec) return failf("list {}: {}", dir.string(), ec.message());
  if (std::filesystem::is_empty(dir, ec) && !ec) std::filesystem::remove(dir, ec);
  return {};
}

}  // namespace tamrow::rag
