/*
 * Turns an entry into JSON in one pass, appending to a single string as it walks the nested
 * records. Small helpers write a key with its value, larger ones write a whole object after their
 * caller has written the key, and the order of the calls is the order of the members. The helpers
 * return nothing, so a path that cannot be written is reported by an exception, which the public
 * function turns into an error result.
 */
#include "cite/library/entry_json.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "cite/library/record_ident_json.hpp"

#include <type_traits>
#include <variant>

namespace tamrow::cite {

namespace {

// Thrown only by path_text and caught only in entry_json, so it can leave any depth of nesting
// without each helper passing a status up. It must not escape this file.
struct BadPath {};

void date(json::Writer& w, std::string_view k, const time::UtcTime& t) {
  w.key(k).string(time::format_rfc3339(t));
}
// The key is written before the value is tested, so an absent value still shows up as a null
// member.
void opt_text(json::Writer& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  if (v) w.string(*v); else w.null();
}
void opt_u32(json::Writer& w, std::string_view k, const std::optional<std::uint32_t>& v) {
  w.key(k);
  if (v) w.unsigned_integer(*v); else w.null();
}
// File names on POSIX are arbitrary bytes, while JSON text must be Unicode, hence the check before
// writing. The caller has already written the key by then, so after a throw the output is
// incomplete and must be dropped.
void path_text(json::Writer& w, const std::filesystem::path& p) {
  const std::string s = p.native();
  if (!text::is_valid_utf8(s)) throw BadPath{};
  w.string(s);
}
void texts(json::Writer& w, std::string_view k, const std::vector<std::string>& v) {
  w.key(k).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// Writes an object with a single member: its name tells the kind of locator and its value holds
// that kind's fields. A page span on page 3 gives {"<name>":{"page":3,"start":...,"end":...}}.
void locator(json::Writer& w, const Locator& loc) {
  w.begin_object().key(locator_file_name(loc)).begin_object();
  std::visit(
      [&](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, PageSpan>) {
          w.key("page").unsigned_integer(l.page);
          w.key("start").number_f32(l.start);
          w.key("end").number_f32(l.end);
        } else if constexpr (std::is_same_v<L, Section>) {
          w.key("path").string(l.path);
        } else if constexpr (std::is_same_v<L, ChapterSection>) {
          w.key("chapter").string(l.chapter);
          w.key("section").string(l.section);
        } else if constexpr (std::is_same_v<L, OutcomeMeasure> || std::is_same_v<L, Arm>) {
          // Both kinds have the same inner object, so only the outer member name can tell them
          // apart.
          w.key("id").string(l.id);
        } else if constexpr (std::is_same_v<L, LabelSection>) {
          w.key("loinc").string(l.loinc);
        } else {
          // The last branch takes every alternative not named above. A kind added to the variant
          // needs its own branch, or it fails to compile here unless it has these three fields.
          w.key("session").string(l.session);
          w.key("from_s").unsigned_integer(l.from_s);
          opt_u32(w, "to_s", l.to_s);
        }
      },
      loc);
  w.end_object().end_object();
}

void metadata(json::Writer& w, const Metadata& m) {
  w.begin_object();
  w.key("type").string(name_of(m.type));
  w.key("title").string(m.title);
  texts(w, "authors", m.authors);
  opt_u32(w, "year", m.year);
  opt_u32(w, "edition", m.edition);
  opt_text(w, "series", m.series);
  opt_text(w, "volume", m.volume);
  opt_text(w, "number", m.number);
  opt_text(w, "pages", m.pages);
  opt_text(w, "publisher", m.publisher);
  opt_text(w, "address", m.address);
  opt_text(w, "journal", m.journal);
  opt_text(w, "booktitle", m.booktitle);
  opt_text(w, "isbn", m.isbn);
  opt_text(w, "issn", m.issn);
  opt_text(w, "doi", m.doi);
  // Key and value are both inside the test, unlike in opt_text: an absent value leaves the member
  // out, and a key written outside would be left without a value.
  if (m.record_ident) {
    w.key("record_ident");
    write_record_ident_json(w, *m.record_ident);
  }
  if (m.locator) {
    w.key("locator");
    locator(w, *m.locator);
  }
  opt_text(w, "arxiv_id", m.arxiv_id);
  opt_u32(w, "arxiv_version", m.arxiv_version);
  opt_text(w, "url", m.url);
  opt_text(w, "eid", m.eid);
  opt_text(w, "langid", m.langid);
  // Also left out when absent, so only entries that carry a .bib record have this member.
  if (m.bib) {
    w.key("bib").begin_object();
    w.key("type").string(m.bib->type);
    w.key("key").string(m.bib->key);
    w.key("fields").begin_object();
    // The map iterates in name order, so equal entries give the same text. No extra fields gives
    // an empty object.
    for (const auto& [name, value] : m.bib->fields) w.key(name).string(value);
    w.end_object();
    w.end_object();
  }
  w.end_object();
}

void pdf(json::Writer& w, const Pdf& p) {
  w.begin_object();
  // `present` does not govern the members below: each is written from its own field, so a path or
  // hash still appears when `present` is false.
  w.key("present").boolean(p.present);
  w.key("path");
  if (p.path) path_text(w, *p.path); else w.null();
  opt_text(w, "sha256", p.sha256);
  w.key("size_bytes");
  if (p.size_bytes) w.unsigned_integer(*p.size_bytes); else w.null();
  w.key("acquired_from");
  if (p.acquired_from) w.string(name_of(*p.acquired_from)); else w.null();
  if (p.identity) {
    const auto& id = *p.identity;
    w.key("identity").begin_object();
    date(w, "checked_at", id.checked_at);
    w.key("title_overlap").number_f32(id.title_overlap);
    w.key("author_hits").unsigned_integer(id.author_hits);
    w.key("author_total").unsigned_integer(id.author_total);
    w.key("accepted").boolean(id.accepted);
    w.end_object();
  }
  w.end_object();
}

void write_entry(json::Writer& w, const Entry& e) {
  w.begin_object();
  w.key("schema_version").unsigned_integer(e.schema_version);
  w.key("key").string(e.key);
  w.key("audit_status").string(name_of(e.audit_status));
  date(w, "created_at", e.created_at);
  date(w, "updated_at", e.updated_at);
  w.key("metadata");
  metadata(w, e.metadata);
  w.key("pdf");
  pdf(w, e.pdf);
  // An empty list leaves the member out, whereas `audits` below is written as an empty array.
  if (!e.supplements.empty()) {
    w.key("supplements").begin_array();
    for (const auto& s : e.supplements) {
      w.begin_object();
      w.key("filename").string(s.filename);
      w.key("path");
      path_text(w, s.path);
      w.key("media_type").string(s.media_type);
      w.key("label").string(s.label);
      w.key("sha256").string(s.sha256);
      w.key("size_bytes").unsigned_integer(s.size_bytes);
      date(w, "added_at", s.added_at);
      w.end_object();
    }
    w.end_array();
  }
  w.key("provenance").begin_object();
  w.key("discovered_by").string(name_of(e.provenance.discovered_by));
  date(w, "discovered_at", e.provenance.discovered_at);
  w.key("source_of_truth").string(name_of(e.provenance.source_of_truth));
  w.end_object();
  w.key("zotero").begin_object();
  w.key("sync_enabled").boolean(e.zotero.sync_enabled);
  w.key("item_key").string(e.zotero.item_key);
  w.key("last_pushed_at");
  // The date helper takes a plain time, so the optional one is tested and formatted here.
  if (e.zotero.last_pushed_at) w.string(time::format_rfc3339(*e.zotero.last_pushed_at)); else w.null();
  w.key("last_pushed_version");
  if (e.zotero.last_pushed_version) w.unsigned_integer(*e.zotero.last_pushed_version); else w.null();
  w.end_object();
  w.key("audits").begin_array();
  for (const auto& a : e.audits) {
    w.begin_object();
    date(w, "at", a.at);
    w.key("by").string(name_of(a.by));
    w.key("schema_version").unsigned_integer(a.schema_version);
    texts(w, "fields_matched", a.fields_matched);
    texts(w, "fields_changed", a.fields_changed);
    w.key("audit_hash").string(a.audit_hash);
    w.end_object();
  }
  w.end_array();
  w.key("embeddings").begin_object();
  w.key("version").unsigned_integer(e.embeddings.version);
  w.key("sha256").string(e.embeddings.sha256);
  w.key("model_name").string(e.embeddings.model_name);
  w.key("dim").unsigned_integer(e.embeddings.dim);
  w.end_object();
  w.key("citekey_algorithm_version").unsigned_integer(e.citekey_algorithm_version);
  w.end_object();
}

}  // namespace

Res<std::string> entry_json(const Entry& e) {
  std::string out;
  // The writer appends to `out`, which therefore has to be declared first and outlive it.
  json::Writer w(out);
  try {
    // Only a bad path becomes an error result; any other exception, such as running out of memory,
    // passes through to the caller.
    write_entry(w, e);
  } catch (const BadPath&) {
    // Nothing half-written escapes: the caller gets the error, not `out`.
    return fail("path contains invalid UTF-8 characters");
  }
  return out;
}

}  // namespace tamrow::cite
