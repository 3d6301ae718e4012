/*
 * Converts a fetched page into what a library entry stores: metadata, a line of audit evidence and
 * a transcript file. The functions are independent of one another, and all but the transcript
 * writer only compute from their arguments. A page that is not HTML yields just its address as
 * metadata, and one without a document yields no transcript.
 */
#include "cite/web/web_entry.hpp"

#include "base/text.hpp"
#include "cite/ocr/transcript.hpp"

#include <fmt/format.h>

namespace tamrow::cite::web {

bool page_was_read(const WebSource& page) {
  return is_html_content_type(page.content_type) && page.title && !text::trim(*page.title).empty();
}

Metadata web_page_metadata(const WebSource& page, std::string_view url) {
  Metadata m;
  m.url = std::string(url);
  // Returning here leaves the type at its default; online is set for HTML alone.
  if (!is_html_content_type(page.content_type)) return m;
  m.type = EntryType::online;
  m.title = page.title.value_or("");
  m.authors = page.authors;
  m.year = page.year;
  if (page.site_name && !text::trim(*page.site_name).empty()) m.publisher = page.site_name;
  return m;
}

std::string web_fetch_audit_hash(std::string_view prefix, std::string_view url, const WebSource& page) {
  return fmt::format("{}:{}:status={}:type={}:sha={}", prefix, url, page.status, page.content_type, page.sha256);
}

std::size_t web_transcript_blocks(const WebSource& page) {
  std::size_t n = 0;
  if (page.document)
    for (const auto& p : page.document->pages) n += p.blocks.size();
  return n;
}

CiteStatus write_web_transcript(const std::filesystem::path& library, std::string_view key, const WebSource& page,
                                const time::Clock& clock) {
  if (!page.document) return {};
  auto path = ocr_transcript_path(library, key);
  if (!path) return tl::unexpected(std::move(path.error()));
  const ocr::OcrDocument& doc = *page.document;
  // The header repeats the document's own fields, and the backend name among them later tells a
  // page's transcript from one made from a PDF.
  OcrHeader header;
  header.schema_version = doc.schema_version;
  header.backend = doc.backend;
  header.model_name = doc.model_name;
  header.device = doc.device;
  header.page_count = doc.page_count;
  header.source_sha256 = page.sha256;
  header.generated_at = clock.now();
  return write_ocr_transcript(*path, header, doc);
}

}  // namespace tamrow::cite::web
