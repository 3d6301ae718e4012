/*
 * Returns an entry's OCR document, from the stored transcript while its header still matches and
 * from the transcriber otherwise. Only the first line is read to decide, so a stale transcript is
 * never parsed in full. A new document is cleaned, labelled and written before it is returned, so
 * a failed write fails the whole call.
 */
#include "cite/ocr/transcribe.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "cite/ocr/transcript.hpp"
#include "ocr/clean_up.hpp"
#include "ocr/numbering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamrow::cite {

namespace {

CiteError ocr_failure(std::string reason) { return CiteError{cite_error::AuditFailed{"ocr", std::move(reason)}}; }

// The first line of the file (without its line feed), read through an 8 KiB
// buffer; nothing when the file holds no byte at all.
CiteResult<std::optional<std::string>> first_line(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return tl::unexpected(CiteError::io_errno(errno));
  std::string line;
  char buf[8192];
  // Tells a file without bytes from one whose first line is blank: a lone line feed still gives a
  // line, an empty file gives nothing.
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(CiteError::io_errno(errno));
    }
    if (n == 0) break;
    any = true;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      // The line feed is still on the line at this point; the caller trims the end before parsing
      // the header.
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(line)};
}

}  // namespace

CiteResult<ocr::OcrDocument> transcribe_entry_pdf(const std::filesystem::path& library, const Entry& entry,
                                                  ocr::PdfTranscriber& transcriber, const time::Clock& clock) {
  if (!entry.pdf.present) return tl::unexpected(ocr_failure(fmt::format("{}: entry has no PDF", entry.key)));
  if (!entry.pdf.path) return tl::unexpected(ocr_failure(fmt::format("{}: pdf.path is None", entry.key)));
  const std::string digest = entry.pdf.sha256.value_or(std::string());
  const std::string backend(transcriber.backend());
  auto path = ocr_transcript_path(library, entry.key);
  // The path is settled first, so a key that cannot name a file fails before any transcription
  // work is done.
  if (!path) return tl::unexpected(path.error());

  if (fs::stat_of(*path)) {
    auto line = first_line(*path);
    if (!line) return tl::unexpected(line.error());
    if (!*line)
      return tl::unexpected(CiteError{cite_error::InvalidCitekey{fmt::format("ocr file {} is empty", fs::display(*path))}});
    auto header = parse_ocr_header(text::trim_end(**line));
    if (!header) return tl::unexpected(CiteError{cite_error::Json{std::move(header.error())}});
    // A replaced PDF or another backend makes the transcript stale. The model name is not
    // compared, so a change of model alone still reuses the stored text.
    if (header->source_sha256 == digest && header->backend == backend) {
      auto stored = read_ocr_transcript(*path);
      if (!stored) return tl::unexpected(stored.error());
      if (*stored) return std::move((*stored)->document);
      // Gone since we looked: transcribe as if it had never been there.
    }
  }

  auto doc = transcriber.transcribe(*entry.pdf.path);
  if (!doc) return tl::unexpected(ocr_failure(fmt::format("{}: {}", entry.key, doc.error().message())));
  ocr::clean_ocr_document(*doc);
  ocr::assign_block_labels(doc->pages);

  // The descriptive values come from the document itself because write_ocr_transcript refuses a
  // header that disagrees with it; only the digest and the time are added here.
  OcrHeader header{doc->schema_version, doc->backend, doc->model_name, doc->device, doc->page_count, digest,
                   clock.now()};
  if (auto w = write_ocr_transcript(*path, header, *doc); !w) return tl::unexpected(w.error());
  return std::move(*doc);
}

}  // namespace tamrow::cite
