/*
 * Turns a list of triples into a new RocksDB store with five column families. Terms become numeric
 * ids through a dictionary, and each triple becomes two index keys with empty values, one led by
 * the subject and one by the predicate. Index entries, dictionary and format marker are staged in
 * one write batch, which is applied and then flushed. A small owner object closes the database on
 * each way out.
 */
#include "compose/lean/writer.hpp"

#include "compose/lean/encoding.hpp"

#include <fmt/core.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <system_error>
#include <unordered_map>

namespace tamrow::compose::lean {

namespace lay = layout;

namespace {

class Dictionary {
 public:
  std::uint64_t id(const Term& t) {
    // The kind is part of the key, so a blank node and an IRI with the same text get different
    // ids. Literals must not come here: they would be filed as IRIs.
    std::string key = lay::dict_key(t.kind == TermKind::Blank ? lay::kDictBlank : lay::kDictIri, t.value);
    // A known key leaves the map and the counter as they are: terms a, b, a get ids 1, 2, 1.
    auto [it, fresh] = ids_.emplace(key, next_);
    if (fresh) {
      ++next_;
      order_.push_back(key);
    }
    return it->second;
  }

  std::string object(const Term& t) {
    switch (t.kind) {
      case TermKind::Iri: return lay::encode_node(lay::kTagIri, id(t));
      case TermKind::Blank: return lay::encode_node(lay::kTagBlank, id(t));
      case TermKind::Literal: break;
    }
    // A language tag wins over a datatype. 0 stands for "no datatype id" and cannot clash, since
    // ids start at 1.
    std::uint64_t dt = t.datatype.empty() || !t.language.empty() ? 0 : id(iri(t.datatype));
    return lay::encode_literal(t, dt);
  }

  void write(rocksdb::WriteBatch& batch, rocksdb::ColumnFamilyHandle* id2term,
             rocksdb::ColumnFamilyHandle* term2id, rocksdb::Status& st) const {
    // Goes by first appearance because the hash map has no stable order. With no terms, `st` keeps
    // the value the caller passed in.
    for (const auto& key : order_) {
      std::string id = lay::id_key(ids_.at(key));
      st = batch.Put(id2term, id, key);
      if (st.ok()) st = batch.Put(term2id, key, id);
      if (!st.ok()) return;
    }
  }

 private:
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::vector<std::string> order_;
  std::uint64_t next_ = 1;
};

struct OpenDb {
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  ~OpenDb() {
    if (!db) return;
    // RocksDB wants the column family handles released before the database is closed and deleted.
    for (auto* h : handles) (void)db->DestroyColumnFamilyHandle(h);  // releasing handles only
    (void)db->Close();  // everything was flushed and checked before
    delete db;
  }
};

Status engine_failure(std::string_view step, const rocksdb::Status& st) {
  return failf("{}: {}", step, st.ToString());
}

}  // namespace

Status write_lean_store(const std::filesystem::path& store_dir, const std::vector<Triple>& triples) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink also counts as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(store_dir, ec)))
    return failf("write lean store {}: already exists", store_dir.string());

  // Runs before the database is created, so a bad triple leaves no directory behind.
  for (const auto& t : triples) {
    if (t.subject.kind == TermKind::Literal || t.predicate.kind != TermKind::Iri)
      return failf("write lean store {}: triple {} {} {} is not RDF", store_dir.string(),
                   to_ntriples(t.subject), to_ntriples(t.predicate), to_ntriples(t.object));
  }

  rocksdb::DBOptions db_opts;
  db_opts.create_if_missing = true;
  db_opts.create_missing_column_families = true;
  db_opts.error_if_exists = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  // This order fixes the handle indexes used below: 0 default, 1 id2term, 2 term2id, 3 spo, 4 pos.
  for (auto name : {lay::kCfDefault, lay::kCfId2Term, lay::kCfTerm2Id, lay::kCfSpo, lay::kCfPos})
    cfs.emplace_back(std::string(name), rocksdb::ColumnFamilyOptions());

  OpenDb out;
  auto st = rocksdb::DB::Open(db_opts, store_dir.string(), cfs, &out.handles, &out.db);
  if (!st.ok()) {
    // Nothing was opened, so the destructor must find nothing to release.
    out.handles.clear();
    out.db = nullptr;
    return engine_failure(fmt::format("create lean store {}", store_dir.string()), st);
  }

  Dictionary dict;
  rocksdb::WriteBatch batch;
  for (const auto& t : triples) {
    std::uint64_t s = dict.id(t.subject);
    std::uint64_t p = dict.id(t.predicate);
    std::string o = dict.object(t.object);
    std::string spo, pos;
    lay::put_id(spo, s);
    lay::put_id(spo, p);
    spo += o;
    // The object sits between predicate and subject here. A repeated triple builds the same two
    // keys again, which adds no entry.
    lay::put_id(pos, p);
    pos += o;
    lay::put_id(pos, s);
    st = batch.Put(out.handles[3], spo, rocksdb::Slice());
    if (st.ok()) st = batch.Put(out.handles[4], pos, rocksdb::Slice());
    if (!st.ok()) return engine_failure("write lean store", st);
  }
  // Comes after the loop, when every term, datatypes included, has its id.
  dict.write(batch, out.handles[1], out.handles[2], st);
  if (!st.ok()) return engine_failure("write lean store", st);
  st = batch.Put(out.handles[0], std::string(lay::kMarkerKey), std::string(lay::kFormatVersion));
  if (!st.ok()) return engine_failure("write lean store", st);

  // The flush below makes the batch durable in table files; the log
  // would only be written to be thrown away.
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  st = out.db->Write(wo, &batch);
  if (!st.ok()) return engine_failure("write lean store", st);
  // Names all five families, because without a log unflushed data could not be recovered.
  st = out.db->Flush(rocksdb::FlushOptions(), out.handles);
  if (!st.ok()) return engine_failure("flush lean store", st);
  return {};
}

}  // namespace tamrow::compose::lean
