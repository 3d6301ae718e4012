// The entry file's records: readers described once as field tables in
// declaration order, and the writer that lays the document out in the same
// order. Every time stamp goes through read_entry_datetime and
// format_entry_datetime, so all seven of them share one form.

#include "cite/library/entry_toml.hpp"

#include "base/toml_read.hpp"
#include "base/toml_write.hpp"

namespace tamrow::cite {

namespace {

using toml::dflt;
using toml::opt;
using toml::read_bool;
using toml::read_string;
using toml::read_u32;
using toml::read_u64;
using toml::read_usize;
using toml::Record;
using toml::req;
using toml::Value;

// Turns a name from the file into an enumerator by its position in `names`: the third name gives
// index 2, which is cast to the enumerator with value 2. The list must therefore follow the
// enumerators, counted from zero without gaps. Reordering one without the other would still
// compile but read files as the wrong value.
template <class E>
toml::Read<E> read_named(const Value& v, std::span<const std::string_view> names) {
  auto idx = toml::read_unit_variant(v, names);
  if (!idx) return tl::unexpected(std::move(idx.error()));
  return static_cast<E>(*idx);
}

// Counterpart of path_of. The text is checked by toml::read_path first, and its error passes
// through unchanged, so a bad path is reported before any path object is made.
toml::Read<std::filesystem::path> read_fs_path(const Value& v) {
  auto s = toml::read_path(v);
  if (!s) return tl::unexpected(std::move(s.error()));
  return std::filesystem::path(std::move(*s));
}

// Shared by the list fields: authors in Metadata, fields_matched and fields_changed in AuditEvent.
// strings_value writes the same shape back.
const auto read_strings = toml::seq_of(read_string);

// Collects the pairs into a std::map, so the fields end up sorted by name whatever their order in
// the file, and write_metadata sets them in that sorted order. If a name came up twice, the later
// value would replace the earlier one.
toml::Read<std::map<std::string, std::string>> read_bib_fields(const Value& v) {
  auto pairs = toml::read_map(v, read_string);
  if (!pairs) return tl::unexpected(std::move(pairs.error()));
  std::map<std::string, std::string> out;
  for (auto& [name, value] : *pairs) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records {
  // The kinds of field differ in what a missing key means: req makes it an error, opt leaves the
  // optional empty, and dflt keeps the value the record started with. A new field needs a line
  // here and a matching one at the same place in write_metadata, otherwise it is lost on the way
  // in or out.
  const Record<Metadata> kMetadata{"struct Metadata",
                                   {
                                       req("type", &Metadata::type, read_entry_type),
                                       req("title", &Metadata::title, read_string),
                                       req("authors", &Metadata::authors, read_strings),
                                       opt("year", &Metadata::year, read_u32),
                                       opt("edition", &Metadata::edition, read_u32),
                                       opt("series", &Metadata::series, read_string),
                                       opt("volume", &Metadata::volume, read_string),
                                       opt("number", &Metadata::number, read_string),
                                       opt("pages", &Metadata::pages, read_string),
                                       opt("publisher", &Metadata::publisher, read_string),
                                       opt("address", &Metadata::address, read_string),
                                       opt("journal", &Metadata::journal, read_string),
                                       opt("booktitle", &Metadata::booktitle, read_string),
                                       opt("isbn", &Metadata::isbn, read_string),
                                       opt("issn", &Metadata::issn, read_string),
                                       opt("doi", &Metadata::doi, read_string),
                                       opt("record_ident", &Metadata::record_ident, read_record_ident),
                                       opt("locator", &Metadata::locator, read_locator),
                                       opt("arxiv_id", &Metadata::arxiv_id, read_string),
                                       opt("arxiv_version", &Metadata::arxiv_version, read_u32),
                                       opt("url", &Metadata::url, read_string),
                                       opt("eid", &Metadata::eid, read_string),
                                       opt("langid", &Metadata::langid, read_string),
                                       opt("bib", &Metadata::bib, read_bib_source),
                                   }};

  // `fields` may be missing because write_metadata leaves it out when the map is empty. Making it
  // required would refuse files written here.
  const Record<BibSource> kBibSource{"struct BibSource",
                                     {
                                         req("type", &BibSource::type, read_string),
                                         req("key", &BibSource::key, read_string),
                                         dflt("fields", &BibSource::fields, read_bib_fields),
                                     }};

  // Must stay declared above kPdf. Members are initialised in declaration order, and kPdf passes
  // this one to record_of while it is being built.
  const Record<PdfIdentity> kPdfIdentity{"struct PdfIdentity",
                                         {
                                             req("checked_at", &PdfIdentity::checked_at, read_entry_datetime),
                                             req("title_overlap", &PdfIdentity::title_overlap, toml::read_f32),
                                             req("author_hits", &PdfIdentity::author_hits, read_usize),
                                             req("author_total", &PdfIdentity::author_total, read_usize),
                                             req("accepted", &PdfIdentity::accepted, read_bool),
                                         }};

  // Only `present` is required, so a table holding nothing but `present = false` is a complete
  // record. The nested identity uses the sibling member directly; going through records() here
  // would re-enter the static's initialisation before it has finished.
  const Record<Pdf> kPdf{"struct Pdf",
                         {
                             req("present", &Pdf::present, read_bool),
                             opt("path", &Pdf::path, read_fs_path),
                             opt("sha256", &Pdf::sha256, read_string),
                             opt("size_bytes", &Pdf::size_bytes, read_u64),
                             opt("acquired_from", &Pdf::acquired_from, read_acquired_from),
                             opt("identity", &Pdf::identity, toml::record_of(kPdfIdentity)),
                         }};

  // `label` is the one key that may be missing here. write_supplement still writes it even when it
  // is empty, so a file that lacked it gains the key once it is written back.
  const Record<Supplement> kSupplement{"struct Supplement",
                                       {
                                           req("filename", &Supplement::filename, read_string),
                                           req("path", &Supplement::path, read_fs_path),
                                           req("media_type", &Supplement::media_type, read_string),
                                           dflt("label", &Supplement::label, read_string),
                                           req("sha256", &Supplement::sha256, read_string),
                                           req("size_bytes", &Supplement::size_bytes, read_u64),
                                           req("added_at", &Supplement::added_at, read_entry_datetime),
                                       }};

  // All three keys are required, and so is the table itself in kEntry. write_provenance sets them
  // without condition to match.
  const Record<Provenance> kProvenance{"struct Provenance",
                                       {
                                           req("discovered_by", &Provenance::discovered_by, read_discovered_by),
                                           req("discovered_at", &Provenance::discovered_at, read_entry_datetime),
                                           req("source_of_truth", &Provenance::source_of_truth, read_metadata_source),
                                       }};

  // No key in here is required, yet kEntry requires the `zotero` table itself. An empty table is
  // accepted and leaves the link at its starting values; a missing table is an error.
  const Record<ZoteroLink> kZoteroLink{"struct ZoteroLink",
                                       {
                                           dflt("sync_enabled", &ZoteroLink::sync_enabled, read_bool),
                                           dflt("item_key", &ZoteroLink::item_key, read_string),
                                           opt("last_pushed_at", &ZoteroLink::last_pushed_at, read_entry_datetime),
                                           opt("last_pushed_version", &ZoteroLink::last_pushed_version, read_u64),
                                       }};

  // Each event carries a schema_version of its own, separate from the one at the top of the entry.
  // Both lists are required even when nothing matched or changed, which is why strings_value
  // writes an empty array instead of leaving the key out.
  const Record<AuditEvent> kAuditEvent{"struct AuditEvent",
                                       {
                                           req("at", &AuditEvent::at, read_entry_datetime),
                                           req("by", &AuditEvent::by, read_metadata_source),
                                           req("schema_version", &AuditEvent::schema_version, read_u32),
                                           req("fields_matched", &AuditEvent::fields_matched, read_strings),
                                           req("fields_changed", &AuditEvent::fields_changed, read_strings),
                                           req("audit_hash", &AuditEvent::audit_hash, read_string),
                                       }};

  // Missing keys are tolerated at two levels: kEntry accepts an entry with no `embeddings` table,
  // and this record accepts a table with only some of its keys. Whatever is missing keeps its
  // starting value.
  const Record<Embeddings> kEmbeddings{"struct Embeddings",
                                       {
                                           dflt("version", &Embeddings::version, read_u32),
                                           dflt("sha256", &Embeddings::sha256, read_string),
                                           dflt("model_name", &Embeddings::model_name, read_string),
                                           dflt("dim", &Embeddings::dim, read_u32),
                                       }};

  // The nested records are reached through functions such as read_metadata, which call records()
  // only when a value is being read. By then the static is complete, so this table does not depend
  // on where the other members are declared. The keys marked dflt are those a file may lack; for
  // citekey_algorithm_version the starting value comes from read_entry.
  const Record<Entry> kEntry{"struct Entry",
                             {
                                 req("schema_version", &Entry::schema_version, read_u32),
                                 req("key", &Entry::key, read_string),
                                 req("audit_status", &Entry::audit_status, read_audit_status),
                                 req("created_at", &Entry::created_at, read_entry_datetime),
                                 req("updated_at", &Entry::updated_at, read_entry_datetime),
                                 req("metadata", &Entry::metadata, read_metadata),
                                 req("pdf", &Entry::pdf, read_pdf),
                                 dflt("supplements", &Entry::supplements, read_supplements),
                                 req("provenance", &Entry::provenance, read_provenance),
                                 req("zotero", &Entry::zotero, read_zotero_link),
                                 dflt("audits", &Entry::audits, read_audit_events),
                                 dflt("embeddings", &Entry::embeddings, read_embeddings),
                                 dflt("citekey_algorithm_version", &Entry::citekey_algorithm_version, read_u32),
                             }};
};

// The tables are built by the first call and shared by later ones. Initialisation of a local
// static is thread-safe, but nothing that runs while Records is being constructed may call this
// function.
const Records& records() {
  static const Records r;
  return r;
}

// ---- writing -------------------------------------------------------------------

Value name_value(std::string_view name) { return Value(name); }

// Time stamps are stored as TOML strings, not native date-times, because read_entry_datetime
// accepts only strings.
Value time_value(UtcTime t) { return Value(format_entry_datetime(t)); }

// An empty list yields an empty array, not a missing key. The readers of authors, fields_matched
// and fields_changed depend on that, since those keys are required.
Value strings_value(const std::vector<std::string>& items) {
  toml::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

// The error text of the TOML writer, without context, for TomlSerialise.
Res<Value> u64_value(std::uint64_t v) { return Value::from_u64(v); }

// Can fail, because TOML text must be UTF-8 while a file system path need not be. This is one of
// the two reasons an entry may not be writable; the other is u64_value.
Res<Value> path_of(const std::filesystem::path& p) { return toml::path_value(p.native()); }

// Sets the keys in the order of kPdf and skips the absent optional ones. A failed conversion
// returns at once and the partly filled table is dropped, so a caller gets a complete table or an
// error.
Res<toml::Table> write_pdf(const Pdf& pdf) {
  toml::Table t;
  t.set("present", pdf.present);
  if (pdf.path) {
    auto v = path_of(*pdf.path);
    if (!v) return tl::unexpected(std::move(v.error()));
    t.set("path", std::move(*v));
  }
  serialize_entry_optional_string(t, "sha256", pdf.sha256);
  if (pdf.size_bytes) {
    // TOML integers are signed 64-bit, so the upper half of the unsigned range has no form in the
    // file: 9223372036854775807 is written, while one more is an error.
    auto v = u64_value(*pdf.size_bytes);
    if (!v) return tl::unexpected(std::move(v.error()));
    t.set("size_bytes", std::move(*v));
  }
  if (pdf.acquired_from) t.set("acquired_from", name_value(name_of(*pdf.acquired_from)));
  if (pdf.identity) {
    const auto& id = *pdf.identity;
    // Both counts are converted before the identity table is started, so the calls to set below
    // run without interruption in the order of kPdfIdentity.
    auto hits = u64_value(id.author_hits);
    if (!hits) return tl::unexpected(std::move(hits.error()));
    auto total = u64_value(id.author_total);
    if (!total) return tl::unexpected(std::move(total.error()));
    toml::Table it;
    it.set("checked_at", time_value(id.checked_at));
    // Widening to double is exact, so no precision is lost here. The float nearest 0.1 becomes
    // about 0.10000000149 as a double, which is why the stored number can differ from the decimal
    // someone had in mind.
    it.set("title_overlap", static_cast<double>(id.title_overlap));
    it.set("author_hits", std::move(*hits));
    it.set("author_total", std::move(*total));
    it.set("accepted", id.accepted);
    t.set("identity", std::move(it));
  }
  return t;
}

// The two conversions that can fail come first; the keys are then set in the order of kSupplement.
// That order, not the order of the conversions, decides the layout.
Res<toml::Table> write_supplement(const Supplement& s) {
  auto path = path_of(s.path);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto size = u64_value(s.size_bytes);
  if (!size) return tl::unexpected(std::move(size.error()));
  toml::Table t;
  t.set("filename", s.filename);
  t.set("path", std::move(*path));
  t.set("media_type", s.media_type);
  t.set("label", s.label);
  t.set("sha256", s.sha256);
  t.set("size_bytes", std::move(*size));
  t.set("added_at", time_value(s.added_at));
  return t;
}

// Holds only names and a time stamp, neither of which can fail to convert, so it returns a plain
// table where write_pdf returns a Res.
toml::Table write_provenance(const Provenance& p) {
  toml::Table t;
  t.set("discovered_by", name_value(name_of(p.discovered_by)));
  t.set("discovered_at", time_value(p.discovered_at));
  t.set("source_of_truth", name_value(name_of(p.source_of_truth)));
  return t;
}

// sync_enabled and item_key are written even at their defaults, while the two last_pushed values
// appear only once they are set. The pushed version is the sole reason this can fail, being a
// 64-bit unsigned number.
Res<toml::Table> write_zotero(const ZoteroLink& z) {
  toml::Table t;
  t.set("sync_enabled", z.sync_enabled);
  t.set("item_key", z.item_key);
  if (z.last_pushed_at) t.set("last_pushed_at", time_value(*z.last_pushed_at));
  if (z.last_pushed_version) {
    auto v = u64_value(*z.last_pushed_version);
    if (!v) return tl::unexpected(std::move(v.error()));
    t.set("last_pushed_version", std::move(*v));
  }
  return t;
}

// Writes every key that kAuditEvent requires, including the lists when they are empty. Leaving one
// out would make the whole entry unreadable, not just this event.
toml::Table write_audit_event(const AuditEvent& a) {
  toml::Table t;
  t.set("at", time_value(a.at));
  t.set("by", name_value(name_of(a.by)));
  t.set("schema_version", a.schema_version);
  t.set("fields_matched", strings_value(a.fields_matched));
  t.set("fields_changed", strings_value(a.fields_changed));
  t.set("audit_hash", a.audit_hash);
  return t;
}

// Written in full even when nothing has been set, although the reader would accept the table with
// keys missing.
toml::Table write_embeddings(const Embeddings& e) {
  toml::Table t;
  t.set("version", e.version).set("sha256", e.sha256).set("model_name", e.model_name).set("dim", e.dim);
  return t;
}

}  // namespace

// ---- time stamps ---------------------------------------------------------------

toml::Read<UtcTime> read_entry_datetime(const Value& v) {
  // The expectation text is passed in so that a value of the wrong type, a native TOML date-time
  // included, is reported as a missing RFC 3339 string and not just as a missing string.
  auto text = toml::read_string_expecting(v, kDateTimeExpectation);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto t = time::parse_rfc3339(*text);
  // The parser sees only the text and knows nothing of the file, so its error is given the span of
  // the value here. Without it the message could not point at the offending time stamp.
  if (!t) return tl::unexpected(toml::error_at(std::string(time::to_string(t.error())), v.span));
  return *t;
}

// The offset a time stamp was read with is not kept: "10:15:02+01:00" is read as an instant in UTC
// and comes back as "09:15:02Z". The instant is the same, but the text of a hand-edited file may
// change.
std::string format_entry_datetime(UtcTime t) {
  return time::format_rfc3339(t, time::Fraction::Auto, time::Zone::Z);
}

// ---- enumerations --------------------------------------------------------------

toml::Read<EntryType> read_entry_type(const Value& v) { return read_named<EntryType>(v, entry_type_names()); }
toml::Read<AuditStatus> read_audit_status(const Value& v) {
  return read_named<AuditStatus>(v, audit_status_names());
}
// Serves two fields, source_of_truth in Provenance and `by` in AuditEvent, so a change to the list
// of names affects both.
toml::Read<MetadataSource> read_metadata_source(const Value& v) {
  return read_named<MetadataSource>(v, metadata_source_names());
}
toml::Read<DiscoveredBy> read_discovered_by(const Value& v) {
  return read_named<DiscoveredBy>(v, discovered_by_names());
}
toml::Read<AcquiredFrom> read_acquired_from(const Value& v) {
  return read_named<AcquiredFrom>(v, acquired_from_names());
}

// ---- records -------------------------------------------------------------------

toml::Read<Metadata> read_metadata(const Value& v) { return toml::read_record(v, records().kMetadata); }
// kMetadata calls this for the `bib` key while an entry is being read, by which time records() has
// finished building its tables.
toml::Read<BibSource> read_bib_source(const Value& v) { return toml::read_record(v, records().kBibSource); }
toml::Read<Pdf> read_pdf(const Value& v) { return toml::read_record(v, records().kPdf); }
// Reads the array in file order. When the key is missing this is not called at all, as kEntry
// marks it dflt and the list stays empty; entry_to_toml relies on that when it leaves the key out.
toml::Read<std::vector<Supplement>> read_supplements(const Value& v) {
  return toml::read_seq(v, toml::record_of(records().kSupplement));
}
toml::Read<Provenance> read_provenance(const Value& v) { return toml::read_record(v, records().kProvenance); }
toml::Read<ZoteroLink> read_zotero_link(const Value& v) { return toml::read_record(v, records().kZoteroLink); }
// Accepts the empty array that entry_to_toml writes for an entry without events, as well as one
// table per event.
toml::Read<std::vector<AuditEvent>> read_audit_events(const Value& v) {
  return toml::read_seq(v, toml::record_of(records().kAuditEvent));
}
toml::Read<Embeddings> read_embeddings(const Value& v) { return toml::read_record(v, records().kEmbeddings); }

toml::Read<Entry> read_entry(const Value& root) {
  Entry init;
  // A file written before key algorithms were versioned was keyed by the first one.
  init.citekey_algorithm_version = 1;
  // `init` is the starting value that keys found in the file overwrite. A file with
  // `citekey_algorithm_version = 3` gives 3; one without the key keeps the 1 set above.
  return toml::read_record(root, records().kEntry, std::move(init));
}

// ---- writing -------------------------------------------------------------------

toml::Table write_metadata(const Metadata& m) {
  // Follows the order of kMetadata. There are no paths or unsigned 64-bit numbers in here, so
  // unlike write_pdf this cannot fail.
  toml::Table t;
  t.set("type", name_value(name_of(m.type)));
  t.set("title", m.title);
  t.set("authors", strings_value(m.authors));
  t.set_opt("year", m.year);
  t.set_opt("edition", m.edition);
  // An absent value leaves no key behind, and the matching opt line reads a missing key as absent
  // again. Writing an empty string instead would turn "not given" into "given as empty".
  serialize_entry_optional_string(t, "series", m.series);
  serialize_entry_optional_string(t, "volume", m.volume);
  serialize_entry_optional_string(t, "number", m.number);
  serialize_entry_optional_string(t, "pages", m.pages);
  serialize_entry_optional_string(t, "publisher", m.publisher);
  serialize_entry_optional_string(t, "address", m.address);
  serialize_entry_optional_string(t, "journal", m.journal);
  serialize_entry_optional_string(t, "booktitle", m.booktitle);
  serialize_entry_optional_string(t, "isbn", m.isbn);
  serialize_entry_optional_string(t, "issn", m.issn);
  serialize_entry_optional_string(t, "doi", m.doi);
  if (m.record_ident) t.set("record_ident", write_record_ident_toml(*m.record_ident));
  if (m.locator) t.set("locator", write_locator(*m.locator));
  serialize_entry_optional_string(t, "arxiv_id", m.arxiv_id);
  t.set_opt("arxiv_version", m.arxiv_version);
  serialize_entry_optional_string(t, "url", m.url);
  serialize_entry_optional_string(t, "eid", m.eid);
  serialize_entry_optional_string(t, "langid", m.langid);
  if (m.bib) {
    toml::Table bib;
    bib.set("type", m.bib->type);
    bib.set("key", m.bib->key);
    // An empty map leaves the key out, and the dflt line in kBibSource restores it as an empty
    // map. The names set below are data from the entry, not a fixed list of keys.
    if (!m.bib->fields.empty()) {
      toml::Table fields;
      for (const auto& [name, value] : m.bib->fields) fields.set(name, value);
      bib.set("fields", std::move(fields));
    }
    t.set("bib", std::move(bib));
  }
  return t;
}

// Sets the keys in the order of kEntry. The three parts that hold paths or 64-bit numbers, namely
// pdf, supplements and zotero, can fail; the first failure is returned and nothing of the document
// survives.
Res<toml::Table> entry_to_toml(const Entry& e) {
  toml::Table t;
  t.set("schema_version", e.schema_version);
  t.set("key", e.key);
  t.set("audit_status", name_value(name_of(e.audit_status)));
  t.set("created_at", time_value(e.created_at));
  t.set("updated_at", time_value(e.updated_at));
  t.set("metadata", write_metadata(e.metadata));

  auto pdf = write_pdf(e.pdf);
  if (!pdf) return tl::unexpected(std::move(pdf.error()));
  t.set("pdf", std::move(*pdf));

  // Unlike audits, an empty list of supplements leaves no key in the file. Both forms read back as
  // an empty list.
  if (!e.supplements.empty()) {
    toml::Array supplements;
    for (const auto& s : e.supplements) {
      auto st = write_supplement(s);
      // One supplement that cannot be written fails the whole entry, so a supplement is not
      // silently dropped from the file.
      if (!st) return tl::unexpected(std::move(st.error()));
      supplements.emplace_back(std::move(*st));
    }
    t.set("supplements", Value(std::move(supplements)));
  }

  t.set("provenance", write_provenance(e.provenance));

  auto zotero = write_zotero(e.zotero);
  if (!zotero) return tl::unexpected(std::move(zotero.error()));
  t.set("zotero", std::move(*zotero));

  // An empty list stays in the file as `audits = []` among the plain values;
  // events become one [[audits]] block each.
  toml::Array audits;
  for (const auto& a : e.audits) audits.emplace_back(write_audit_event(a));
  t.set("audits", Value(std::move(audits)));

  t.set("embeddings", write_embeddings(e.embeddings));
  // Must be written even when it is 1 or higher by default, because a missing key is read as 1: an
  // entry keyed by version 2 would come back as version 1. It is a plain value set after tables,
  // and TOML needs such root keys ahead of the first table header, so their placement in the text
  // is left to the emitter.
  t.set("citekey_algorithm_version", e.citekey_algorithm_version);
  return t;
}

// Builds the whole table before producing text, so a conversion error yields the message and no
// partial document.
Res<std::string> render_entry(const Entry& e) {
  auto doc = entry_to_toml(e);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return toml::to_toml(*doc);
}

}  // namespace tamrow::cite
