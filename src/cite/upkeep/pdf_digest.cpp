/*
 * Hashes stored PDFs and compares them with the digests their entries record, and writes a new
 * digest into an entry on request. The scan only reads; its results carry the actual digest and
 * file size, the two values the correcting call takes. That call loads the entry again, so the
 * other fields come from disk and not from the scan.
 */
#include "cite/upkeep/upkeep.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

namespace tamrow::cite {

std::string_view name_of(PdfDigestState s) {
  switch (s) {
    case PdfDigestState::matches: return "matches";
    case PdfDigestState::differs: return "differs";
    case PdfDigestState::file_missing: return "file_missing";
  }
  return "differs";
}

CiteResult<PdfDigestScan> check_pdf_digests(const std::filesystem::path& library) {
  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));
  PdfDigestScan scan;
  for (const auto& key : *keys) {
    auto e = load_entry(library, key);
    if (!e) {
      scan.unreadable.push_back({key, std::move(e.error())});
      continue;
    }
    if (!e->pdf.present) continue;
    // The check starts as file_missing and leaves that state only once a hash has been computed,
    // so an absent file and an unreadable one end alike, with no actual digest.
    PdfDigestCheck check{key, e->pdf.sha256, std::nullopt, PdfDigestState::file_missing, 0};
    auto path = entry_pdf_path(library, key);
    if (path && fs::is_file(*path)) {
      auto digest = hash::sha256_file(*path);
      if (digest) {
        check.actual = hash::to_hex(*digest);
        std::error_code ec;
        const auto size = std::filesystem::file_size(*path, ec);
        check.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
        // No recorded digest counts as differs. Trimming and lower-casing let a recorded " AB12"
        // match a computed "ab12".
        const bool same = check.recorded && text::ascii_lower(text::trim(*check.recorded)) == *check.actual;
        check.state = same ? PdfDigestState::matches : PdfDigestState::differs;
      }
    }
    scan.checks.push_back(std::move(check));
  }
  return scan;
}

CiteStatus correct_pdf_digest(const std::filesystem::path& library, std::string_view key, const std::string& actual,
                              std::uint64_t size_bytes, const time::Clock& clock) {
  auto e = load_entry(library, key);
  if (!e) return cite_fail(std::move(e.error()));
  const std::string old = e->pdf.sha256.value_or("");
  // This comparison is exact, unlike the scan's. An equal digest ends the call before anything is
  // written, so no audit event arises.
  if (old == actual) return {};
  const auto now = clock.now();
  e->pdf.sha256 = actual;
  e->pdf.size_bytes = size_bytes;
  e->updated_at = now;
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = e->schema_version;
  ev.fields_matched = {"pdf.present"};
  ev.fields_changed = {"pdf.sha256:" + (old.empty() ? std::string("none") : old) + "->" + actual};
  ev.audit_hash = "sha256:" + actual;
  e->audits.push_back(std::move(ev));
  return write_entry(library, *e);
}

}  // namespace tamrow::cite
