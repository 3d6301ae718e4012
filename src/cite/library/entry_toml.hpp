#pragma once
// The TOML form of a library entry and of each record inside it: one reader
// and one writer per record, both following the same declaration orders, so
// a file written here reads back to an equal entry.
//
// Readers take the value found under a key and report the first problem in
// the shared wording of base/toml_read.hpp, located at the offending value.
// Writers build tables in declaration order for the one emitter
// (base/toml_write.hpp), leaving absent optional fields out.

#include "base/result.hpp"
#include "base/toml.hpp"
#include "cite/library/entry.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tamrow::cite {

// ---- time stamps ---------------------------------------------------------------

// What a time-stamp field expects, as the invalid-type message names it.
inline constexpr std::string_view kDateTimeExpectation = "an RFC 3339 formatted date and time string";

// A TOML string holding RFC 3339 text with an offset (relaxed forms taken,
// see time::parse_rfc3339), as the instant in UTC. A native TOML date-time
// is refused: entry files keep time stamps as strings.
toml::Read<UtcTime> read_entry_datetime(const toml::Value& v);

// "2025-01-31T09:15:02.120Z": UTC, with 0, 3, 6 or 9 fraction digits, the
// fewest that hold the nanoseconds exactly.
std::string format_entry_datetime(UtcTime t);

// ---- names ---------------------------------------------------------------------

// Names of each enumeration in declaration order.
std::span<const std::string_view> entry_type_names();
std::span<const std::string_view> audit_status_names();
std::span<const std::string_view> metadata_source_names();
std::span<const std::string_view> legal_variant_names();
std::span<const std::string_view> pharma_variant_names();
std::span<const std::string_view> edu_variant_names();
std::span<const std::string_view> locator_variant_names();
std::span<const std::string_view> acquired_from_names();
std::span<const std::string_view> discovered_by_names();
std::span<const std::string_view> family_names();

// ---- readers -------------------------------------------------------------------

toml::Read<EntryType> read_entry_type(const toml::Value& v);
toml::Read<AuditStatus> read_audit_status(const toml::Value& v);
toml::Read<MetadataSource> read_metadata_source(const toml::Value& v);
toml::Read<DiscoveredBy> read_discovered_by(const toml::Value& v);
toml::Read<AcquiredFrom> read_acquired_from(const toml::Value& v);

// The `record_ident` value: a one-key table naming the family, holding a
// one-key table naming the variant, holding the record.
toml::Read<RecordIdent> read_record_ident(const toml::Value& v);
// One family's variant, given its key and the value under it. A record is
// read by field keys from a table or by position from an array.
toml::Read<LegalIdent> read_legal_ident(std::string_view variant_key, const toml::Value& v);
toml::Read<PharmaIdent> read_pharma_ident(std::string_view variant_key, const toml::Value& v);
toml::Read<EduIdent> read_edu_ident(std::string_view variant_key, const toml::Value& v);

toml::Read<Locator> read_locator(const toml::Value& v);

toml::Read<Metadata> read_metadata(const toml::Value& v);
toml::Read<BibSource> read_bib_source(const toml::Value& v);
toml::Read<Pdf> read_pdf(const toml::Value& v);
toml::Read<std::vector<Supplement>> read_supplements(const toml::Value& v);
toml::Read<Provenance> read_provenance(const toml::Value& v);
toml::Read<ZoteroLink> read_zotero_link(const toml::Value& v);
toml::Read<std::vector<AuditEvent>> read_audit_events(const toml::Value& v);
toml::Read<Embeddings> read_embeddings(const toml::Value& v);

// The whole entry from the document's root table.
toml::Read<Entry> read_entry(const toml::Value& root);

// ---- writers -------------------------------------------------------------------

// The value of `record_ident`: family table > variant table > record table.
toml::Table write_record_ident_toml(const RecordIdent& id);
// The value of the family key (`legal`, `pharma`, `edu`): variant table > record.
toml::Table write_legal_ident(const LegalIdent& id);
toml::Table write_pharma_ident(const PharmaIdent& id);
toml::Table write_edu_ident(const EduIdent& id);

// The value of `locator`: a one-key table naming the variant, holding its fields.
toml::Table write_locator(const Locator& loc);

// Adds `key` with the text when present; nothing when absent.
void serialize_entry_optional_string(toml::Table& table, std::string key, const std::optional<std::string>& text);

toml::Table write_metadata(const Metadata& m);

// The whole document. Fails, with the writer's message, when a path is not
// valid UTF-8 ("path contains invalid UTF-8 characters") or an unsigned
// 64-bit value exceeds the TOML integer range ("out-of-range value for u64
// type").
Res<toml::Table> entry_to_toml(const Entry& e);

// The document text of an entry, in the fixed layout of entry files.
Res<std::string> render_entry(const Entry& e);

}  // namespace tamrow::cite
