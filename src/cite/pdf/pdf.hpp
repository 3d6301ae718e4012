#pragma once
// An entry's PDF: copying it into `<library>/pdfs/<key>.pdf`, and judging
// whether a PDF is the work the entry describes by comparing the text of its
// first pages with the entry's title and authors.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite {

// Pages read by the identity check, and the least text it will judge:
// fewer alphanumeric characters than this means a scan or an empty text
// layer, which says nothing about the work.
inline constexpr std::uint32_t kIdentityPageLimit = 10;
inline constexpr std::size_t kIdentityMinAlnum = 64;
inline constexpr float kIdentityAcceptThreshold = 0.5f;
inline constexpr float kIdentityPartialThreshold = 0.3f;

// pdftotext is given this long; a PDF that makes it hang yields no text.
inline constexpr std::chrono::seconds kPdfToTextTimeout{60};

// Copies the PDF at `source` into the library as the entry's PDF, records
// its digest and size, runs the identity check and appends an audit event.
// EntryNotFound when the key has no entry; PdfAlreadyLinked when it has a
// PDF and `force` is not set; Io for the source or the copy. Nothing is
// written before the source has been read whole.
CiteStatus attach_pdf_to_entry(const std::filesystem::path& library, std::string_view key,
                               const std::filesystem::path& source, bool force);

// Stores `bytes` as the entry's PDF (`<library>/pdfs/<key>.pdf`, through a
// temporary and a rename, so an interrupted write never leaves half a PDF
// where a good one stood) and records path, SHA-256, size and origin in
// `entry.pdf`. The identity, audit trail and the entry file are the
// caller's. Returns the digest.
CiteResult<std::string> store_entry_pdf(const std::filesystem::path& library, Entry& entry, std::string_view bytes,
                                        AcquiredFrom from);

// Sets the entry's `pdf.identity` from check_pdf_identity_text and marks an
// unaccepted PDF `artefact_mismatch`. A check that cannot run removes any
// earlier identity and leaves the audit status alone. Never fails.
void check_pdf_identity(Entry& entry, std::string_view pdf_bytes);

// The verdict on `pdf_bytes` for `entry`, or nothing when no text (or too
// little) could be extracted.
std::optional<PdfIdentity> check_pdf_identity_text(std::string_view pdf_bytes, const Entry& entry);

// The text of pages 1..page_limit as `pdftotext -l N - -` gives it, invalid
// UTF-8 replaced; nothing when the program is missing, fails, or times out.
std::optional<std::string> extract_pdf_text(std::string_view pdf_bytes, std::uint32_t page_limit);

// The scores of a PDF's text against the entry; `checked_at` is left for
// the caller to stamp.
PdfIdentity score_pdf_identity(std::string_view text, const Entry& entry, float accept_threshold,
                               float partial_threshold);

}  // namespace tamrow::cite
