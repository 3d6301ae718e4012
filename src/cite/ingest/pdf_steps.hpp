#pragma once
// The library store's PDF operations that ingest calls: linking a local PDF
// to an entry, and judging whether a PDF's text is the entry's work. They are
// held as replaceable steps (the store's own by default) so that tests can
// stand in a scripted verdict instead of running pdftotext.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tamrow::cite::ingest {

struct PdfSteps {
  // Copies `pdf` to `pdfs/<key>.pdf`, records it in the entry and writes the
  // entry; refuses an entry that already has one (attach_pdf_to_entry
  // without force).
  std::function<CiteStatus(const std::filesystem::path& library, std::string_view key,
                           const std::filesystem::path& pdf)>
      attach_local;
  // The identity verdict on a PDF's bytes for an entry; none when no text
  // could be extracted (check_pdf_identity_text).
  std::function<std::optional<PdfIdentity>(std::string_view pdf_bytes, const Entry& entry)> identity;
};

// The library store's own steps: attach_pdf_to_entry (without force) and
// check_pdf_identity_text, which runs pdftotext on the first pages.
PdfSteps library_pdf_steps();

// Stores the verdict in the entry and marks a rejected PDF as a mismatch;
// without a verdict (or without a checker) the entry is left as it is.
void apply_pdf_identity(const PdfSteps& steps, Entry& entry, std::string_view pdf_bytes);

}  // namespace tamrow::cite::ingest
