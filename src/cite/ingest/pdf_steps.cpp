/*
 * Binds the PDF steps to the store's own functions and turns an identity verdict into changes on
 * the in-memory entry, which is not saved here.
 */
#include "cite/ingest/pdf_steps.hpp"

#include "cite/pdf/pdf.hpp"

namespace tamrow::cite::ingest {

PdfSteps library_pdf_steps() {
  PdfSteps steps;
  steps.attach_local = [](const std::filesystem::path& library, std::string_view key, const std::filesystem::path& pdf) {
    return attach_pdf_to_entry(library, key, pdf, false);
  };
  steps.identity = [](std::string_view bytes, const Entry& entry) { return check_pdf_identity_text(bytes, entry); };
  return steps;
}

void apply_pdf_identity(const PdfSteps& steps, Entry& entry, std::string_view pdf_bytes) {
  if (!steps.identity) return;
  auto verdict = steps.identity(pdf_bytes, entry);
  if (!verdict) return;
  // Only a rejection touches the status; an accepted PDF leaves an earlier value standing.
  if (!verdict->accepted) entry.audit_status = AuditStatus::artefact_mismatch;
  entry.pdf.identity = std::move(verdict);
}

}  // namespace tamrow::cite::ingest
