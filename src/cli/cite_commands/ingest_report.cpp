/*
 * Turns the result of a .bib import, or of a preview of one, into a JSON envelope named
 * cite.ingest. Both functions only read the report they are given: they build a data object in a
 * local string through a json::Writer, then pass it to envelope_with_data, whose last argument
 * tells whether anything failed. They share no state and can be called in any order.
 */
#include "cli/cite_commands/ingest_report.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/cite_commands/envelope_text.hpp"

namespace tamrow::cli::cite_cmd {

// Every list is written even when it is empty, so a reader finds the same top-level keys in each
// answer. Begin and end calls must stay paired, since the nesting of the output follows them.
std::string ingest_envelope(const std::filesystem::path& bib, const cite::ingest::BibImportReport& report,
                            const std::optional<IngestPdfTotals>& pdfs, bool deterministic) {
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("file").string(fs::display(bib));
  w.key("imported").begin_array();
  for (const auto& i : report.imported_from) {
    w.begin_object();
    w.key("bib_key").string(i.bib_key);
    w.key("key").string(i.entry_key);
    w.end_object();
  }
  w.end_array();
  w.key("present").begin_array();
  for (const auto& d : report.deduplicated) {
    w.begin_object();
    w.key("basis").string(cite::ingest::bib_match_basis_name(d.basis));
    w.key("bib_key").string(d.bib_key);
    w.key("key").string(d.existing_key);
    // The fields in which the record differs from the one the entry came
    // from; the entry keeps its values.
    w.key("differs").begin_array();
    for (const auto& f : d.differs) w.string(f);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("shared_identifiers").begin_array();
  for (const auto& s : report.shared_identifiers) {
    w.begin_object();
    w.key("kind").string(cite::shared_identifier_name(s.kind));
    w.key("identifier").string(s.identifier);
    w.key("bib_key").string(s.bib_key);
    w.key("key").string(s.key);
    w.key("other_key").string(s.other_key);
    w.key("other_bib_key");
    if (s.other_bib_key) w.string(*s.other_bib_key); else w.null();
    w.key("message").string(s.message);
    w.end_object();
  }
  w.end_array();
  w.key("failed").begin_array();
  for (const auto& e : report.errors) {
    w.begin_object();
    w.key("bib_key");
    // An error that belongs to no single record has an empty key, which is written as null so that
    // it cannot pass for a real key.
    if (e.bib_key.empty()) w.null(); else w.string(e.bib_key);
    w.key("reason").string(e.message);
    w.end_object();
  }
  w.end_array();
  w.key("warnings").begin_array();
  for (const auto& m : report.warnings) w.string(m);
  w.end_array();
  w.key("skipped").begin_array();
  for (const auto& k : report.skipped) {
    w.begin_object();
    w.key("bib_key");
    if (k.bib_key.empty()) w.null(); else w.string(k.bib_key);
    w.key("kind").string(k.kind);
    w.key("line").unsigned_integer(k.line);
    w.key("reason").string(k.reason);
    w.end_object();
  }
  w.end_array();
  w.key("counts").begin_object();
  w.key("imported").unsigned_integer(report.imported_from.size());
  w.key("present").unsigned_integer(report.deduplicated.size());
  w.key("failed").unsigned_integer(report.errors.size());
  // Without PDF totals both keys are left out, which lets a reader tell that case from totals of
  // zero.
  if (pdfs) {
    w.key("attached").unsigned_integer(pdfs->attached);
    w.key("unmatched").unsigned_integer(pdfs->unmatched);
  }
  w.end_object();
  w.end_object();
  // Only errors mark the answer as failed; warnings and skipped items leave it successful.
  return envelope_with_data("cite.ingest", data, deterministic, std::nullopt, {}, false, !report.errors.empty());
}

// The records are walked twice because the two JSON arrays must be written one after the other.
// Each record lands in exactly one, depending on whether an entry holds it.
std::string ingest_preview_envelope(const std::filesystem::path& bib, const cite::ingest::BibPreview& preview,
                                    bool deterministic) {
  std::string data;
  json::Writer w(data);
  std::size_t present = 0;
  w.begin_object();
  w.key("file").string(fs::display(bib));
  w.key("present").begin_array();
  for (const auto& r : preview.records) {
    if (!r.held_by) continue;
    ++present;
    w.begin_object();
    w.key("bib_key").string(r.bib_key);
    w.key("key").string(*r.held_by);
    w.end_object();
  }
  w.end_array();
  w.key("new").begin_array();
  for (const auto& r : preview.records)
    if (!r.held_by) w.string(r.bib_key);
  w.end_array();
  w.key("counts").begin_object();
  w.key("present").unsigned_integer(present);
  // The first pass counted `present` from these same records, so the subtraction cannot go below
  // zero: 10 records with 3 held give 7 new.
  w.key("new").unsigned_integer(preview.records.size() - present);
  w.key("parse_errors").unsigned_integer(preview.parse_errors);
  w.end_object();
  w.end_object();
  return envelope_with_data("cite.ingest", data, deterministic, std::nullopt, {}, false, preview.parse_errors > 0);
}

}  // namespace tamrow::cli::cite_cmd
