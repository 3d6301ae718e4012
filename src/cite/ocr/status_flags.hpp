#pragma once
// The status buckets of one entry, as the library's status command counts
// them: its audit state, then the state of its PDF and transcript. Only the
// entry record and the file system are looked at; nothing is written and no
// failure is reported (a probe that fails only decides which flag shows).

#include "cite/library/entry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrow::cite {

enum class StatusBucket : std::uint8_t {
  Verified,
  VerifiedNonDoi,
  PendingDoi,
  NoDoi,
  Unauditable,
  Drifted,
  Superseded,
  MissingPdf,
  PdfPresentUntranscribed,
  PdfNotAPdf,
  PdfDangling,
};
inline constexpr std::size_t kStatusBucketCount = 11;

// "verified", ..., "pdf_dangling".
std::string_view status_bucket_name(StatusBucket b);
StatusBucket audit_status_bucket(AuditStatus s);

enum class PdfProbe { NoPdfRecorded, Pdf, NotAPdf, Unreadable };

// What of an entry its status flags look at, as the entry or its index row
// holds it.
struct ArtefactFacts {
  AuditStatus audit_status = AuditStatus::pending_doi;
  bool pdf_present = false;
  std::optional<std::filesystem::path> pdf_path;
};
ArtefactFacts artefact_facts(const Entry& entry);

// The file examined is `<library>/pdfs/<key>.pdf`, else the recorded
// `pdf.path`; its first four bytes must be "%PDF".
PdfProbe probe_entry_pdf(const std::filesystem::path& library, std::string_view key, const ArtefactFacts& entry);
PdfProbe probe_entry_pdf(const std::filesystem::path& library, std::string_view key, const Entry& entry);

// The audit bucket; then "missing_pdf" (and nothing more), or
// "pdf_dangling" / "pdf_present_untranscribed"; then "pdf_not_a_pdf".
std::vector<StatusBucket> entry_artefact_flags(const std::filesystem::path& library, std::string_view key,
                                               const ArtefactFacts& entry);
std::vector<StatusBucket> entry_artefact_flags(const std::filesystem::path& library, std::string_view key,
                                               const Entry& entry);

}  // namespace tamrow::cite
