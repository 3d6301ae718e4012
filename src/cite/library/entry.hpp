#pragma once
// The library entry: one work of the citation library, as kept in
// `entries/<key>.toml`. Plain values, loaded by value, changed in memory and
// saved whole.

#include "base/time.hpp"
#include "cite/library/locator.hpp"
#include "cite/library/record_ident.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

using UtcTime = time::UtcTime;

// ---- enumerations (declaration order is the file's order of names) ----------

enum class EntryType {
  misc,
  article,
  book,
  inproceedings,
  preprint,
  online,
  thesis,
  techreport,
  clinical_trial,
  drug_label,
  regulatory_submission,
  course_material,
  lecture,
};

enum class AuditStatus {
  verified,
  verified_non_doi,
  pending_doi,
  no_doi,
  unauditable,
  drift_detected,
  superseded,
  source_retracted,
  source_flagged,
  artefact_mismatch,
};

enum class AcquiredFrom { manual_upload, zotero_sync, doi_download, legacy_import };

enum class DiscoveredBy { agent, human, zotero, legacy_import, manual };

enum class MetadataSource {
  crossref,
  datacite,
  openalex,
  pmc,
  biorxiv,
  arxiv,
  zotero,
  bib_file,
  manual,
  open_library,
  google_books,
};

std::string_view name_of(EntryType v);
std::string_view name_of(AuditStatus v);
std::string_view name_of(AcquiredFrom v);
std::string_view name_of(DiscoveredBy v);
std::string_view name_of(MetadataSource v);

// Exact-name lookups (letter case matters); the error is the
// "unknown variant `x`, expected one of `a`, `b`, ..." text.
Result<EntryType, std::string> entry_type_from_name(std::string_view name);
Result<AuditStatus, std::string> audit_status_from_name(std::string_view name);

// ---- records ------------------------------------------------------------------

// What a record read from a .bib file held beyond the metadata fields, so
// that the entry written back as BibTeX is the record it came from: its
// entry type as written, its key there, and every field the metadata has no
// place for (an editor beside the authors, an institution, a note, a date,
// a year or edition that is not a plain number, ...), by lower-cased name,
// each value as the file held it.
struct BibSource {
  std::string type;
  std::string key;
  std::map<std::string, std::string> fields;
  friend bool operator==(const BibSource&, const BibSource&) = default;
};

struct Metadata {
  EntryType type = EntryType::misc;
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::uint32_t> year;
  std::optional<std::uint32_t> edition;
  std::optional<std::string> series;
  std::optional<std::string> volume;
  std::optional<std::string> number;
  std::optional<std::string> pages;
  std::optional<std::string> publisher;
  std::optional<std::string> address;
  std::optional<std::string> journal;
  std::optional<std::string> booktitle;
  std::optional<std::string> isbn;
  std::optional<std::string> issn;
  std::optional<std::string> doi;
  std::optional<RecordIdent> record_ident;
  std::optional<Locator> locator;
  std::optional<std::string> arxiv_id;
  std::optional<std::uint32_t> arxiv_version;
  std::optional<std::string> url;
  std::optional<std::string> eid;
  std::optional<std::string> langid;
  std::optional<BibSource> bib;  // only for entries imported from a .bib file
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct PdfIdentity {
  UtcTime checked_at;
  float title_overlap = 0;
  std::uint64_t author_hits = 0;
  std::uint64_t author_total = 0;
  bool accepted = false;
  // NaN overlaps compare equal to each other, so a record equals itself
  // after a round trip through its file.
  friend bool operator==(const PdfIdentity& a, const PdfIdentity& b);
};

struct Pdf {
  bool present = false;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<AcquiredFrom> acquired_from;
  std::optional<PdfIdentity> identity;
  friend bool operator==(const Pdf&, const Pdf&) = default;
};

struct Supplement {
  std::string filename;
  std::filesystem::path path;  // relative to the library root
  std::string media_type;
  std::string label;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  UtcTime added_at;
  friend bool operator==(const Supplement&, const Supplement&) = default;
};

struct Provenance {
  DiscoveredBy discovered_by = DiscoveredBy::manual;
  UtcTime discovered_at;
  MetadataSource source_of_truth = MetadataSource::manual;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct ZoteroLink {
  bool sync_enabled = false;
  std::string item_key;
  std::optional<UtcTime> last_pushed_at;
  std::optional<std::uint64_t> last_pushed_version;
  friend bool operator==(const ZoteroLink&, const ZoteroLink&) = default;
};

struct AuditEvent {
  UtcTime at;
  MetadataSource by = MetadataSource::manual;
  std::uint32_t schema_version = 0;
  std::vector<std::string> fields_matched;
  std::vector<std::string> fields_changed;
  std::string audit_hash;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The stamp of the entry's stored embedding; all zero/empty means "never
// embedded".
struct Embeddings {
  std::uint32_t version = 0;
  std::string sha256;
  std::string model_name;
  std::uint32_t dim = 0;
  friend bool operator==(const Embeddings&, const Embeddings&) = default;
};

// The version of the citation-key algorithm (cite/store/citekey) that
// entries filed by it record (`citekey_algorithm_version`); a change of the
// algorithm gives a new one, so keys filed before it are never realigned to
// it. 3: letters outside ASCII are transliterated before the filter.
inline constexpr std::uint32_t kCitekeyAlgorithmVersion = 3;

// Defaults are those of a newly created entry (format 1, the current key
// algorithm). A file that lacks `citekey_algorithm_version` reads as 1.
struct Entry {
  std::uint32_t schema_version = 1;
  std::string key;
  AuditStatus audit_status = AuditStatus::pending_doi;
  UtcTime created_at;
  UtcTime updated_at;
  Metadata metadata;
  Pdf pdf;
  std::vector<Supplement> supplements;
  Provenance provenance;
  ZoteroLink zotero;
  std::vector<AuditEvent> audits;
  Embeddings embeddings;
  std::uint32_t citekey_algorithm_version = kCitekeyAlgorithmVersion;
  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace tamrow::cite
