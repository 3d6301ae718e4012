#pragma once
// The library store's PDF operations that ingest calls: linking a local PDF
// to an entry, and judging whether a PDF's text is the entry's work. Ingest
// receives them from its caller rather than running pdftotext itself, so the
// commands decide which checker runs and tests can stand in a scripted one.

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

// Stores the verdict in the entry and marks a rejected PDF as a mismatch;
// without a verdict (or without a checker) the entry is left as it is.
void apply_pdf_identity(const PdfSteps& steps, Entry& entry, std::string_view pdf_bytes);

}  // namespace tamrow::cite::ingest
