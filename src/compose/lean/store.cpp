/*
 * Opens one store read-only and answers questions about it from the keys of two indexes.
 * open_lean_store checks the format marker and hands back a LeanStore that owns the engine
 * objects. Each question then builds its own Reader on that store, turns predicate IRIs into ids
 * through term2id, finds subjects by name in pos (predicate, object, subject) and reads their
 * other values from spo (subject, predicate, object). Ids met in keys become terms again through
 * id2term. A predicate unknown to the dictionary means an empty answer, while an engine failure
 * comes back as a StoreError of kind Read.
 */
#include "compose/lean/store.hpp"

#include "compose/lean/encoding.hpp"

#include <fmt/core.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/table.h>

#include <array>
#include <cstdarg>
#include <unordered_map>

namespace tamrow::compose::lean {

namespace lay = layout;

namespace {

// Per-open budgets: a search opens every project's store in turn, so each
// open must stay small however many projects there are.
constexpr int kMaxOpenFiles = 32;
// 4u << 20 is 4,194,304 bytes, or 4 MiB, shared by the five column families of one open store.
constexpr std::size_t kBlockCacheBytes = 4u << 20;

// The engine's own info log is discarded, so that nothing of this process
// is ever written into a store directory.
class DiscardLogger : public rocksdb::Logger {
 public:
  DiscardLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::FATAL_LEVEL) {}
  using rocksdb::Logger::Logv;
  // Overriding one Logv hides the base class's other overloads, so the using line above keeps the
  // one that takes a level callable.
  void Logv(const char*, va_list) override {}
};

}  // namespace

// Owns the raw engine pointers. The cache is a member, so it is released only after the destructor
// body has closed the database.
struct LeanStore::Impl {
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  std::shared_ptr<rocksdb::Cache> cache;

  // These indexes follow the order of the descriptor list in open_lean_store. Reordering that list
  // without changing them would read the wrong family.
  rocksdb::ColumnFamilyHandle* def() const { return handles[0]; }
  rocksdb::ColumnFamilyHandle* id2term() const { return handles[1]; }
  rocksdb::ColumnFamilyHandle* term2id() const { return handles[2]; }
  rocksdb::ColumnFamilyHandle* spo() const { return handles[3]; }
  rocksdb::ColumnFamilyHandle* pos() const { return handles[4]; }

  // The order matters: column family handles must go before the database they belong to is closed
  // and deleted. A null db means the open failed, and there is nothing to release.
  ~Impl() {
    if (!db) return;
    for (auto* h : handles) (void)db->DestroyColumnFamilyHandle(h);  // read-only: nothing to lose
    (void)db->Close();  // read-only: closing cannot lose data
    delete db;
  }
};

LeanStore::LeanStore(Impl* impl) : impl_(impl) {}
LeanStore::~LeanStore() = default;
LeanStore::LeanStore(LeanStore&&) noexcept = default;
LeanStore& LeanStore::operator=(LeanStore&&) noexcept = default;
void LeanStore::ImplDelete::operator()(Impl* impl) const { delete impl; }

// The Impl stays in a unique_ptr until the marker has been accepted, so each early return closes
// whatever was opened.
Result<LeanStore, StoreError> open_lean_store(const std::filesystem::path& store_dir) {
  auto impl = std::make_unique<LeanStore::Impl>();
  impl->cache = rocksdb::NewLRUCache(kBlockCacheBytes);

  rocksdb::DBOptions db_opts;
  // With creation off, a missing directory or family is reported as an error instead of being
  // made.
  db_opts.create_if_missing = false;
  db_opts.create_missing_column_families = false;
  db_opts.info_log = std::make_shared<DiscardLogger>();
  db_opts.max_open_files = kMaxOpenFiles;
  db_opts.max_file_opening_threads = 1;
  db_opts.paranoid_checks = true;
  // Those statistics guide compaction, which a read-only open does not run, so loading them would
  // only slow the open.
  db_opts.skip_stats_update_on_db_open = true;
  db_opts.stats_dump_period_sec = 0;
  db_opts.stats_persist_period_sec = 0;

  rocksdb::BlockBasedTableOptions table;
  table.block_cache = impl->cache;
  // Index and filter blocks are charged to the block cache too. Otherwise the table readers would
  // hold them outside the budget.
  table.cache_index_and_filter_blocks = true;
  rocksdb::ColumnFamilyOptions cf_opts;
  cf_opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  // Every family gets the same options, and so the same table factory and cache. The order here
  // fixes the handle indexes used by Impl.
  for (auto name : {lay::kCfDefault, lay::kCfId2Term, lay::kCfTerm2Id, lay::kCfSpo, lay::kCfPos})
    cfs.emplace_back(std::string(name), cf_opts);

  rocksdb::Status st = rocksdb::DB::OpenForReadOnly(db_opts, store_dir.string(), cfs,
                                                    &impl->handles, &impl->db);
  // Resetting db makes ~Impl return at once. The search text below lacks its first letter and its
  // ending so that both "Column family" and "column families" match.
  if (!st.ok()) {
    impl->handles.clear();
    impl->db = nullptr;
    // A database whose column families are not this layout's is another
    // engine's store; anything else is a failure to open.
    if (st.IsInvalidArgument() && st.ToString().find("olumn famil") != std::string::npos)
      return tl::unexpected(StoreError{StoreErrorKind::Foreign, st.ToString()});
    return tl::unexpected(StoreError{StoreErrorKind::Open, st.ToString()});
  }

  std::string marker;
  st = impl->db->Get(rocksdb::ReadOptions(), impl->def(), std::string(lay::kMarkerKey), &marker);
  if (st.IsNotFound())
    return tl::unexpected(StoreError{StoreErrorKind::Foreign, "no format marker"});
  if (!st.ok()) return tl::unexpected(StoreError{StoreErrorKind::Read, st.ToString()});
  // The detail carries the version found in the store, which StoreError::message prints beside the
  // one this build reads.
  if (marker != lay::kFormatVersion)
    return tl::unexpected(StoreError{StoreErrorKind::Unsupported, marker});
  return LeanStore(impl.release());
}

namespace {

template <class T>
using StoreRes = Result<T, StoreError>;

tl::unexpected<StoreError> read_error(const rocksdb::Status& st) {
  return tl::unexpected(StoreError{StoreErrorKind::Read, st.ToString()});
}

// Seek stops at the first key at or after its target, which may lie beyond the prefix, so each
// scan step has to check this.
bool starts_with(const rocksdb::Slice& key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::string_view(key.data(), prefix.size()) == prefix;
}

// Reads one store for one question. Dictionary look-ups are remembered for
// the length of the question only.
class Reader {
 public:
  // Keeps only a reference to the store, which must therefore outlive the Reader.
  explicit Reader(const LeanStore::Impl& s) : s_(s) {
    ro_.verify_checksums = true;
    // The engine's per-thread operation counters cost a thread-local
    // look-up on every step of a scan; nothing here reads them.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  }

  // Three outcomes: an error when the read fails, an empty optional when the IRI has no entry or
  // one of the wrong width, and otherwise the id.
  StoreRes<std::optional<std::uint64_t>> iri_id(std::string_view iri) {
    std::string value;
    auto st = s_.db->Get(ro_, s_.term2id(), lay::dict_key(lay::kDictIri, iri), &value);
    if (st.IsNotFound()) return std::optional<std::uint64_t>{};
    if (!st.ok()) return read_error(st);
    if (value.size() != lay::kIdWidth) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{lay::get_id(value)};
  }

  // The IRI or blank node with this id; nothing when the dictionary has no
  // usable entry (that solution's evaluation fails).
  StoreRes<std::optional<Term>> node(std::uint64_t id) {
    // Empty results are remembered as well, so an id without a usable entry is looked up once per
    // question. Failed reads return before the emplace and are not remembered.
    if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
    std::string value;
    auto st = s_.db->Get(ro_, s_.id2term(), lay::id_key(id), &value);
    std::optional<Term> t;
    // The first byte of an entry tells IRI from blank node and the rest is its text. Any other
    // first byte leaves the term empty.
    if (st.ok() && !value.empty()) {
      if (value[0] == lay::kDictIri) t = iri(value.substr(1));
      if (value[0] == lay::kDictBlank) t = blank(value.substr(1));
    } else if (!st.IsNotFound() && !st.ok()) {
      return read_error(st);
    }
    nodes_.emplace(id, t);
    return t;
  }

  // IRIs and blank nodes need the dictionary, while plain and language literals are complete in
  // the key. A typed literal holds its text but only the id of its datatype, and it yields nothing
  // unless that id resolves to an IRI.
  StoreRes<std::optional<Term>> term(const lay::RawObject& o) {
    switch (o.tag) {
      case lay::kTagIri:
      case lay::kTagBlank: return node(o.id);
      case lay::kTagString: return std::optional<Term>{literal(o.lexical)};
      case lay::kTagLang: return std::optional<Term>{lang_literal(o.lexical, o.language)};
      case lay::kTagTyped: {
        auto dt = node(o.id);
        if (!dt) return tl::unexpected(dt.error());
        if (!*dt || (*dt)->kind != TermKind::Iri) return std::optional<Term>{};
        return std::optional<Term>{literal(o.lexical, (*dt)->value)};
      }
    }
    return std::optional<Term>{};
  }

  // The values of the four optional predicates of `subject`, each in key
  // order, from one scan of the subject's keys. A value that cannot be
  // decoded is kept as nothing: the solutions holding it fail.
  StoreRes<std::array<std::vector<std::optional<Term>>, 4>> values(std::uint64_t subject,
                                                                   const std::optional<std::uint64_t> (&preds)[4]) {
    std::array<std::vector<std::optional<Term>>, 4> out;
    // One iterator is made on first use and repositioned by Seek for each subject, which spares
    // creating one per match.
    if (!spo_) spo_.reset(s_.db->NewIterator(ro_, s_.spo()));
    const std::string prefix = lay::id_key(subject);
    for (spo_->Seek(prefix); spo_->Valid() && starts_with(spo_->key(), prefix); spo_->Next()) {
      auto key = spo_->key();
      // A usable key holds the subject id, the predicate id and at least one byte of object.
      if (key.size() <= 2 * lay::kIdWidth) continue;
      const std::uint64_t p = lay::get_id(std::string_view(key.data() + lay::kIdWidth, lay::kIdWidth));
      int slot = -1;
      // A predicate whose IRI was not in the dictionary is empty here and matches no key, so its
      // list stays empty.
      for (int i = 0; i < 4; ++i) {
        if (preds[i] && *preds[i] == p) slot = i;
      }
      if (slot < 0) continue;
      auto raw = lay::decode_object(std::string_view(key.data() + 2 * lay::kIdWidth, key.size() - 2 * lay::kIdWidth));
      // The empty entry still counts as a value. Without it the list could look absent, and the
      // search would give an unbound variable where it must give no solution.
      if (!raw) {
        out[slot].emplace_back();
        continue;
      }
      auto t = term(*raw);
      if (!t) return tl::unexpected(t.error());
      out[slot].push_back(std::move(*t));
    }
    // Valid() also turns false on a read error, so the status must be checked before the lists are
    // taken as complete.
    if (!spo_->status().ok()) return read_error(spo_->status());
    return out;
  }

  // False covers both a missing key and a failed read; the caller tells them apart through st.
  bool has_key(rocksdb::ColumnFamilyHandle* cf, const std::string& key, rocksdb::Status& st) {
    std::string value;
    st = s_.db->Get(ro_, cf, key, &value);
    return st.ok();
  }

  const LeanStore::Impl& s_;
  rocksdb::ReadOptions ro_;

 private:
  std::unordered_map<std::uint64_t, std::optional<Term>> nodes_;
  std::unique_ptr<rocksdb::Iterator> spo_;
};

// One optional variable: its values, or a single unbound slot when the
// subject has none.
struct Column {
  std::vector<std::optional<Term>> values;
  bool unbound = false;
  // search_declarations sets unbound when values is empty, so the size is then at least 1 and an
  // absent predicate does not empty the product of the columns.
  std::size_t size() const { return unbound ? 1 : values.size(); }
};

// Whether the lexical form of a plain-literal object key contains `text`,
// read in place: a form without 00 bytes is the key's bytes themselves.
// Nothing when the form must be decoded first.
std::optional<bool> plain_contains(std::string_view obj, std::string_view text) {
  // The object is a tag byte, the text and the two bytes 00 01, hence the minimum of 3. For the
  // name Nat it is 6 bytes long, and the 3 bytes from offset 1 are the text.
  if (obj.size() < 3 || static_cast<unsigned char>(obj[0]) != lay::kTagString) return std::nullopt;
  std::string_view lexical = obj.substr(1, obj.size() - 3);
  if (lexical.find('\0') != std::string_view::npos || obj.substr(obj.size() - 2) != std::string_view("\0\x01", 2))
    return std::nullopt;
  return lexical.find(text) != std::string_view::npos;
}

}  // namespace

StoreRes<std::vector<DeclSolution>> search_declarations(const LeanStore& store,
                                                        const LeanStoreSettings& settings,
                                                        std::string_view text, std::uint64_t limit) {
  std::vector<DeclSolution> out;
  // The limit is tested only after a solution is added, so a limit of 0 would otherwise give one.
  if (limit == 0) return out;
  Reader r(store.impl());
  const std::string& ns = settings.ontology_iri;
  auto name_p = r.iri_id(ns + "declName");
  if (!name_p) return tl::unexpected(name_p.error());
  if (!*name_p) return out;
  std::optional<std::uint64_t> preds[4];
  const std::string pred_iris[4] = {std::string(kRdfType), ns + "typeSignature", ns + "sourceLoc",
                                    ns + "hasSorry"};
  for (int i = 0; i < 4; ++i) {
    auto id = r.iri_id(pred_iris[i]);
    if (!id) return tl::unexpected(id.error());
    preds[i] = *id;
  }

  // For id 7 the scan runs from id_key(7) up to, but not including, id_key(8). The options hold a
  // pointer to upper, which points into end, so both must outlive the iterator.
  const std::string prefix = lay::id_key(**name_p);
  const std::string end = lay::id_key(**name_p + 1);
  rocksdb::Slice upper(end);
  // The name scan reads every block of the predicate once: kept out of the
  // block cache, which stays for the per-subject look-ups.
  rocksdb::ReadOptions scan_opts = r.ro_;
  scan_opts.fill_cache = false;
  scan_opts.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(r.s_.db->NewIterator(scan_opts, r.s_.pos()));
  for (it->Seek(prefix); it->Valid() && starts_with(it->key(), prefix); it->Next()) {
    auto key = it->key();
    if (key.size() < 2 * lay::kIdWidth + 1) continue;
    // The object has no fixed width, so it is found as what remains between the predicate id in
    // front and the subject id at the back.
    std::string_view obj(key.data() + lay::kIdWidth, key.size() - 2 * lay::kIdWidth);
    std::uint64_t subject = lay::get_id(std::string_view(key.data() + key.size() - lay::kIdWidth, lay::kIdWidth));
    // The filter reads only the lexical form, which sits in the key: most
    // names are rejected without decoding or copying anything.
    if (auto quick = plain_contains(obj, text); quick && !*quick) continue;
    auto raw = lay::decode_object(obj);
    if (!raw || raw->tag == lay::kTagBlank) continue;  // a blank node has no string form
    std::optional<Term> name;
    // An IRI name is only an id in the key, so its text can be tested only after the dictionary
    // look-up, by the check after this branch. A literal is tested first, which spares a datatype
    // look-up for names that do not match.
    if (raw->tag == lay::kTagIri) {
      auto n = r.node(raw->id);
      if (!n) return tl::unexpected(n.error());
      name = std::move(*n);
      if (!name) continue;
    } else {
      if (raw->lexical.find(text) == std::string::npos) continue;
      auto n = r.term(*raw);
      if (!n) return tl::unexpected(n.error());
      name = std::move(*n);
      if (!name) continue;
    }
    if (name->value.find(text) == std::string::npos) continue;

    auto values = r.values(subject, preds);
    if (!values) return tl::unexpected(values.error());
    Column cols[4];
    for (int i = 0; i < 4; ++i) {
      cols[i].values = std::move((*values)[i]);
      cols[i].unbound = cols[i].values.empty();
    }
    // Returns true with the slot left unset for an unbound column, and false for a value that
    // could not be decoded, which drops only the combinations holding it.
    auto pick = [&](int i, std::size_t j, std::optional<Term>& slot) {
      if (cols[i].unbound) return true;
      if (!cols[i].values[j]) return false;
      slot = cols[i].values[j];
      return true;
    };
    // Two types, one signature, no location and one sorry value give 2 * 1 * 1 * 1 = 2 solutions.
    // The last column varies fastest, which keeps the documented order.
    for (std::size_t a = 0; a < cols[0].size(); ++a)
      for (std::size_t b = 0; b < cols[1].size(); ++b)
        for (std::size_t c = 0; c < cols[2].size(); ++c)
          for (std::size_t d = 0; d < cols[3].size(); ++d) {
            DeclSolution s{*name, {}, {}, {}, {}};
            if (!pick(0, a, s.kind) || !pick(1, b, s.stmt) || !pick(2, c, s.loc) || !pick(3, d, s.sorry))
              continue;
            out.push_back(std::move(s));
            if (out.size() >= limit) return out;
          }
  }
  if (!it->status().ok()) return read_error(it->status());
  return out;
}

namespace {

// Every subject with tes:declName "name" (a plain literal), in key order.
StoreRes<std::vector<std::uint64_t>> subjects_named(Reader& r, const LeanStoreSettings& settings,
                                                     std::string_view name, bool first_only) {
  std::vector<std::uint64_t> out;
  auto p = r.iri_id(settings.ontology_iri + "declName");
  if (!p) return tl::unexpected(p.error());
  if (!*p) return out;
  // The prefix is the predicate id, the string tag and the encoded name, so the scan starts right
  // at the matching keys instead of walking every name.
  std::string prefix = lay::id_key(**p);
  prefix += static_cast<char>(lay::kTagString);
  lay::put_text(prefix, name);
  std::unique_ptr<rocksdb::Iterator> it(r.s_.db->NewIterator(r.ro_, r.s_.pos()));
  for (it->Seek(prefix); it->Valid() && starts_with(it->key(), prefix); it->Next()) {
    auto key = it->key();
    // Only a subject id may follow the prefix; a key of another length is not read as a match.
    if (key.size() != prefix.size() + lay::kIdWidth) continue;
    out.push_back(lay::get_id(std::string_view(key.data() + prefix.size(), lay::kIdWidth)));
    if (first_only) break;
  }
  if (!it->status().ok()) return read_error(it->status());
  return out;
}

}  // namespace

// One matching subject settles the answer, so the scan is told to stop at the first.
StoreRes<bool> declaration_exists(const LeanStore& store, const LeanStoreSettings& settings,
                                  std::string_view name) {
  Reader r(store.impl());
  auto subjects = subjects_named(r, settings, name, true);
  if (!subjects) return tl::unexpected(subjects.error());
  return !subjects->empty();
}

// Builds the exact spo key for each subject with this name and looks it up, so no subject's values
// are scanned or decoded.
StoreRes<bool> declaration_has_sorry(const LeanStore& store, const LeanStoreSettings& settings,
                                     std::string_view name) {
  Reader r(store.impl());
  auto p = r.iri_id(settings.ontology_iri + "hasSorry");
  if (!p) return tl::unexpected(p.error());
  auto dt = r.iri_id(kXsdBoolean);
  if (!dt) return tl::unexpected(dt.error());
  // If the predicate or the datatype has no id, no key can be built for the triple, and the answer
  // is false.
  if (!*p || !*dt) return false;
  auto subjects = subjects_named(r, settings, name, false);
  if (!subjects) return tl::unexpected(subjects.error());
  const std::string object = lay::encode_literal(literal("true", kXsdBoolean), **dt);
  for (std::uint64_t s : *subjects) {
    std::string key;
    lay::put_id(key, s);
    lay::put_id(key, **p);
    key += object;
    rocksdb::Status st;
    if (r.has_key(r.s_.spo(), key, st)) return true;
    // A missing key moves on to the next subject, but a failed read must not pass for a "no".
    if (!st.IsNotFound()) return read_error(st);
  }
  return false;
}

// Stricter than the search: a short key or a term that cannot be resolved ends the whole read with
// an error instead of being skipped.
StoreRes<std::vector<Triple>> read_all_triples(const LeanStore& store) {
  Reader r(store.impl());
  std::vector<Triple> out;
  std::unique_ptr<rocksdb::Iterator> it(r.s_.db->NewIterator(r.ro_, r.s_.spo()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto key = it->key();
    if (key.size() <= 2 * lay::kIdWidth)
      return tl::unexpected(StoreError{StoreErrorKind::Read, "malformed triple key"});
    auto s = r.node(lay::get_id(std::string_view(key.data(), lay::kIdWidth)));
    if (!s) return tl::unexpected(s.error());
    auto p = r.node(lay::get_id(std::string_view(key.data() + lay::kIdWidth, lay::kIdWidth)));
    if (!p) return tl::unexpected(p.error());
    auto raw = lay::decode_object(std::string_view(key.data() + 2 * lay::kIdWidth, key.size() - 2 * lay::kIdWidth));
    std::optional<Term> o;
    if (raw) {
      auto t = r.term(*raw);
      if (!t) return tl::unexpected(t.error());
      o = std::move(*t);
    }
    if (!*s || !*p || !o) return tl::unexpected(StoreError{StoreErrorKind::Read, "triple with an unknown term"});
    // node and term return copies, so moving out of them leaves the Reader's remembered terms
    // intact.
    out.push_back(Triple{std::move(**s), std::move(**p), std::move(*o)});
  }
  if (!it->status().ok()) return read_error(it->status());
  return out;
}

}  // namespace tamrow::compose::lean
