/*
 * Derives an entry's status buckets from a few recorded facts and a few looks at the file system.
 * The Entry overloads reduce the record to ArtefactFacts and forward, so a full entry and an index
 * row go through the same code. entry_artefact_flags puts the audit bucket first, adds what it
 * finds about the PDF and transcript, and then lets probe_entry_pdf judge the PDF by its opening
 * bytes.
 */
#include "cite/ocr/status_flags.hpp"

#include "base/files.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tamrow::cite {

std::string_view status_bucket_name(StatusBucket b) {
  // Indexed by the enumerator's value, so the order must follow StatusBucket. A new bucket needs
  // its name at the same position and a larger kStatusBucketCount.
  static constexpr std::array<std::string_view, kStatusBucketCount> names = {
      "verified",    "verified_non_doi",          "pending_doi",   "no_doi",       "unauditable", "drifted",
      "superseded",  "missing_pdf", "pdf_present_untranscribed", "pdf_not_a_pdf", "pdf_dangling"};
  return names[static_cast<std::size_t>(b)];
}

StatusBucket audit_status_bucket(AuditStatus s) {
  switch (s) {
    case AuditStatus::verified: return StatusBucket::Verified;
    case AuditStatus::verified_non_doi: return StatusBucket::VerifiedNonDoi;
    case AuditStatus::pending_doi: return StatusBucket::PendingDoi;
    case AuditStatus::no_doi: return StatusBucket::NoDoi;
    case AuditStatus::unauditable: return StatusBucket::Unauditable;
    case AuditStatus::drift_detected: return StatusBucket::Drifted;
    // These four states share one bucket, so the bucket alone cannot tell a retracted source from
    // a mismatched PDF.
    case AuditStatus::superseded:
    case AuditStatus::source_retracted:
    case AuditStatus::source_flagged:
    case AuditStatus::artefact_mismatch: return StatusBucket::Superseded;
  }
  return StatusBucket::Superseded;
}

ArtefactFacts artefact_facts(const Entry& entry) {
  return ArtefactFacts{entry.audit_status, entry.pdf.present, entry.pdf.path};
}

PdfProbe probe_entry_pdf(const std::filesystem::path& library, std::string_view key, const Entry& entry) {
  return probe_entry_pdf(library, key, artefact_facts(entry));
}

PdfProbe probe_entry_pdf(const std::filesystem::path& library, std::string_view key, const ArtefactFacts& entry) {
  if (!entry.pdf_present) return PdfProbe::NoPdfRecorded;
  std::optional<std::filesystem::path> file;
  // The library's own copy wins; the recorded path is tried only when that copy has no status.
  if (auto stored = entry_pdf_path(library, key); stored && fs::stat_of(*stored)) file = *stored;
  else if (entry.pdf_path && fs::stat_of(*entry.pdf_path)) file = *entry.pdf_path;
  if (!file) return PdfProbe::Unreadable;
  // Never waits on a FIFO planted where the PDF should be.
  auto fd = fs::open_fd(*file, O_RDONLY | O_NONBLOCK);
  if (!fd) return PdfProbe::Unreadable;
  char head[4];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until four are in or the file
  // ends. A file of three bytes is therefore Unreadable, not NotAPdf.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd->get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof head) return PdfProbe::Unreadable;
  return std::memcmp(head, "%PDF", 4) == 0 ? PdfProbe::Pdf : PdfProbe::NotAPdf;
}

std::vector<StatusBucket> entry_artefact_flags(const std::filesystem::path& library, std::string_view key,
                                               const Entry& entry) {
  return entry_artefact_flags(library, key, artefact_facts(entry));
}

std::vector<StatusBucket> entry_artefact_flags(const std::filesystem::path& library, std::string_view key,
                                               const ArtefactFacts& entry) {
  std::vector<StatusBucket> flags{audit_status_bucket(entry.audit_status)};
  if (!entry.pdf_present) {
    flags.push_back(StatusBucket::MissingPdf);
    return flags;
  }
  auto stored = entry_pdf_path(library, key);
  // Only the library's own path counts here, while the probe below may fall back to the recorded
  // one. An entry can thus carry both PdfDangling and PdfNotAPdf.
  if (!stored || !fs::stat_of(*stored)) {
    flags.push_back(StatusBucket::PdfDangling);
  } else {
    auto transcript = ocr_transcript_path(library, key);
    if (!transcript || !fs::stat_of(*transcript)) flags.push_back(StatusBucket::PdfPresentUntranscribed);
  }
  if (probe_entry_pdf(library, key, entry) == PdfProbe::NotAPdf) flags.push_back(StatusBucket::PdfNotAPdf);
  return flags;
}

}  // namespace tamrow::cite
