/*
 * Chooses between two sources for a library entry's units: the words of its PDF transcript or,
 * failing that, its metadata. The transcript is flattened to one string, freed of the syllabus
 * note and cut into windows, in that order, so the note is found even when its parts lie in
 * different blocks or pages. An empty optional means there was nothing to cut and leads to the
 * metadata unit, while an error is passed up and never replaced by it.
 */
#include "rag/corpus/library.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "cite/embeddings/embeddings.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"

#include <fmt/format.h>

namespace tamrow::rag {

UnitDraft entry_metadata_unit(const cite::Entry& entry) {
  const std::string text(text::trim(cite::entry_search_text(entry, "")));
  return build_unit(Corpus::Library, std::nullopt, "entry", entry.key, 0, text);
}

std::string transcript_text(const ocr::OcrDocument& document) {
  std::string out;
  for (const ocr::OcrPage& page : document.pages) {
    for (const ocr::OcrBlock& block : page.blocks) {
      // The return types are spelled out because visit needs the same type from every lambda; the
      // views point into the block and stay valid while the document does. A table gives an empty
      // view, which the check below drops like blank text.
      const std::string_view raw = std::visit(
          overloaded{[](const ocr::TextBlock& b) -> std::string_view { return b.text; },
                     [](const ocr::EquationBlock& b) -> std::string_view { return b.latex; },
                     [](const ocr::TableBlock&) -> std::string_view { return {}; },
                     [](const ocr::FigureBlock& b) -> std::string_view { return b.caption; }},
          block);
      const std::string_view trimmed = text::trim(raw);
      if (trimmed.empty()) continue;
      out += trimmed;
      out += ' ';
    }
  }
  return out;
}

std::string remove_syllabus_note(std::string_view text) {
  const std::size_t start = text.find("Where it is feasible");
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t timber = text.find("Detroit Timber", start);
  if (timber == std::string_view::npos) return std::string(text);
  // The first "337" after the name ends the cut wherever it stands, and the full stop is tried
  // only when there is none. "A. Where it is feasible, Detroit Timber, 337. B" becomes "A.", two
  // spaces and ". B".
  std::size_t end = text.find("337", timber);
  if (end != std::string_view::npos) {
    end += 3;
  } else {
    end = text.find('.', timber);
    end = end == std::string_view::npos ? text.size() : end + 1;
  }
  std::string out(text.substr(0, start));
  out += ' ';
  out += text.substr(end);
  return out;
}

Res<std::optional<std::vector<UnitDraft>>> pdf_chunk_units(const fs::Path& library, std::string_view key) {
  const std::string context = fmt::format("load full-text store for {}", key);
  auto path = cite::ocr_transcript_path(library, key);
  if (!path) return tl::unexpected(path.error().to_error().context(context));
  auto transcript = cite::read_ocr_transcript(*path);
  if (!transcript) return tl::unexpected(transcript.error().to_error().context(context));
  // A missing transcript is a normal state and not a failure, so the result holds an empty
  // optional.
  if (!*transcript) return std::optional<std::vector<UnitDraft>>{};
  const std::vector<std::string> windows = chunk_words(remove_syllabus_note(transcript_text((*transcript)->document)));
  if (windows.empty()) return std::optional<std::vector<UnitDraft>>{};
  std::vector<UnitDraft> units;
  units.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    units.push_back(
        build_unit(Corpus::Library, std::nullopt, "pdf_chunk", std::string(key), static_cast<std::uint32_t>(i), windows[i]));
  }
  return std::optional<std::vector<UnitDraft>>(std::move(units));
}

Res<std::vector<UnitDraft>> library_entry_units(const fs::Path& library, std::string_view key) {
  auto entry = cite::load_entry(library, key);
  if (!entry) return tl::unexpected(entry.error().to_error());
  return library_entry_units(library, *entry);
}

Res<std::vector<UnitDraft>> library_entry_units(const fs::Path& library, const cite::Entry& entry) {
  auto chunks = pdf_chunk_units(library, entry.key);
  if (!chunks) return tl::unexpected(chunks.error());
  if (*chunks) return std::move(**chunks);
  return std::vector<UnitDraft>{entry_metadata_unit(entry)};
}

}  // namespace tamrow::rag
