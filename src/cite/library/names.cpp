// The spelling of every enumeration and variant of the entry records. Each
// table is in declaration order, which is also the order the
// unknown-variant messages list the names in.

#include "base/toml_read.hpp"
#include "cite/library/entry.hpp"
#include "cite/library/entry_toml.hpp"

#include <array>
#include <bit>
#include <cmath>

namespace tamrow::cite {

namespace {

// An enumerator's numeric value is its position here: name_of indexes the table with it, and
// from_name casts a found position back. A new enumerator needs its name at the same place, or the
// names after it shift without a compile error. The array size is written out, so a name missing
// from the end also compiles and leaves an empty string there.
constexpr std::array<std::string_view, 13> kEntryTypes{
    "misc",     "article",        "book",           "inproceedings",         "preprint",
    "online",   "thesis",         "techreport",     "clinical_trial",        "drug_label",
    "regulatory_submission", "course_material", "lecture"};

constexpr std::array<std::string_view, 10> kAuditStatuses{
    "verified",   "verified_non_doi", "pending_doi",      "no_doi",         "unauditable",
    "drift_detected", "superseded",   "source_retracted", "source_flagged", "artefact_mismatch"};

constexpr std::array<std::string_view, 4> kAcquiredFrom{"manual_upload", "zotero_sync", "doi_download",
                                                        "legacy_import"};

constexpr std::array<std::string_view, 5> kDiscoveredBy{"agent", "human", "zotero", "legacy_import", "manual"};

constexpr std::array<std::string_view, 11> kMetadataSources{
    "crossref", "datacite", "openalex", "pmc",    "biorxiv",      "arxiv",
    "zotero",   "bib_file", "manual",   "open_library", "google_books"};

// Positions match the alternatives of RecordIdent: legal 0, pharma 1, edu 2. family_name looks
// names up by that index, and the switch in read_record_ident spells the numbers out.
constexpr std::array<std::string_view, 3> kFamilies{"legal", "pharma", "edu"};

// Same order as the alternatives of LegalIdent and as the records passed along in read_legal_at;
// the pharma and edu tables are tied to their variants and readers in the same way.
constexpr std::array<std::string_view, 6> kLegal{"bluebook", "ecli", "celex", "federal_register", "u_s_code",
                                                 "hudoc"};

constexpr std::array<std::string_view, 10> kPharma{"nct",  "isrctn", "eudract",    "eu_ct",           "ndc",
                                                   "unii", "rx_cui", "spl_set_id", "fda_application", "atc"};

constexpr std::array<std::string_view, 6> kEdu{"open_stax", "libre_texts", "handle",
                                               "ark",       "isbn_section", "course_local"};

constexpr std::array<std::string_view, 7> kLocators{"page_span", "section",       "chapter_section", "outcome_measure",
                                                    "arm",       "label_section", "lecture_segment"};

template <class E, std::size_t N>
Result<E, std::string> from_name(std::string_view name, const std::array<std::string_view, N>& names) {
  auto idx = toml::variant_index(name, names);
  if (!idx) return tl::unexpected(std::move(idx.error()));
  // Position and enumerator value are taken as equal: "book" is found at index 2 and becomes the
  // enumerator with value 2.
  return static_cast<E>(*idx);
}

// Two floats as a file keeps them: NaN equals NaN, otherwise the same bits.
bool same_float(float a, float b) {
  // With plain == a NaN differs from itself, so a record holding one would not equal its own copy.
  // Past this line neither value is NaN.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The bits tell 0.0f from -0.0f, which == would call equal.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table, where [] would read past its end.
std::string_view name_of(EntryType v) { return kEntryTypes.at(static_cast<std::size_t>(v)); }
std::string_view name_of(AuditStatus v) { return kAuditStatuses.at(static_cast<std::size_t>(v)); }
std::string_view name_of(AcquiredFrom v) { return kAcquiredFrom.at(static_cast<std::size_t>(v)); }
std::string_view name_of(DiscoveredBy v) { return kDiscoveredBy.at(static_cast<std::size_t>(v)); }
std::string_view name_of(MetadataSource v) { return kMetadataSources.at(static_cast<std::size_t>(v)); }

Result<EntryType, std::string> entry_type_from_name(std::string_view name) {
  return from_name<EntryType>(name, kEntryTypes);
}

Result<AuditStatus, std::string> audit_status_from_name(std::string_view name) {
  return from_name<AuditStatus>(name, kAuditStatuses);
}

// These spans view constexpr arrays with static storage, so callers may keep them for the whole
// run.
std::span<const std::string_view> entry_type_names() { return kEntryTypes; }
std::span<const std::string_view> audit_status_names() { return kAuditStatuses; }
std::span<const std::string_view> metadata_source_names() { return kMetadataSources; }
std::span<const std::string_view> legal_variant_names() { return kLegal; }
std::span<const std::string_view> pharma_variant_names() { return kPharma; }
std::span<const std::string_view> edu_variant_names() { return kEdu; }
std::span<const std::string_view> locator_variant_names() { return kLocators; }

// Internal lookups shared by the readers.
std::span<const std::string_view> acquired_from_names() { return kAcquiredFrom; }
std::span<const std::string_view> discovered_by_names() { return kDiscoveredBy; }
std::span<const std::string_view> family_names() { return kFamilies; }

// index() is the position of the alternative held. A variant left valueless by an exception gives
// variant_npos, for which at() throws.
std::string_view family_name(const RecordIdent& id) { return kFamilies.at(id.index()); }
std::string_view variant_name(const LegalIdent& id) { return kLegal.at(id.index()); }
std::string_view variant_name(const PharmaIdent& id) { return kPharma.at(id.index()); }
std::string_view variant_name(const EduIdent& id) { return kEdu.at(id.index()); }
std::string_view locator_file_name(const Locator& loc) { return kLocators.at(loc.index()); }

std::string_view fda_application_code(FdaApplicationType t) {
  switch (t) {
    case FdaApplicationType::Nda: return "NDA";
    case FdaApplicationType::Anda: return "ANDA";
    case FdaApplicationType::Bla: return "BLA";
  }
  // Reached only by a value that is none of the enumerators; without it such a call would run off
  // the end of the function.
  return "NDA";
}

bool operator==(const PageSpan& a, const PageSpan& b) {
  return a.page == b.page && same_float(a.start, b.start) && same_float(a.end, b.end);
}

// title_overlap is the one member that goes through same_float. The comparison is written out by
// hand, so a member added to the struct has to be added here too.
bool operator==(const PdfIdentity& a, const PdfIdentity& b) {
  return a.checked_at == b.checked_at && same_float(a.title_overlap, b.title_overlap) &&
         a.author_hits == b.author_hits && a.author_total == b.author_total && a.accepted == b.accepted;
}

}  // namespace tamrow::cite
