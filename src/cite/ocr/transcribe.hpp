#pragma once
// The transcription of one entry's PDF into its transcript file: a stored
// transcript is reused while it was made from the same PDF (by digest) with
// the same backend; otherwise the PDF is transcribed, cleaned, labelled and
// written anew.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "ocr/document.hpp"
#include "ocr/ocr_worker.hpp"

#include <filesystem>

namespace tamrow::cite {

// AuditFailed ("ocr", "<key>: entry has no PDF" / "<key>: pdf.path is
// None" / "<key>: <worker error>") when there is nothing to transcribe or
// the transcriber fails; Io, InvalidCitekey ("ocr file <path> is empty") or
// Json when a stored transcript cannot be read (it is then left as it is,
// not transcribed anew). The header of a new transcript takes the entry's
// PDF digest (empty when none is recorded) and `clock`'s time.
CiteResult<ocr::OcrDocument> transcribe_entry_pdf(const std::filesystem::path& library, const Entry& entry,
                                                  ocr::PdfTranscriber& transcriber,
                                                  const time::Clock& clock = time::system_clock());

}  // namespace tamrow::cite
