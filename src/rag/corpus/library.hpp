#pragma once
// The library corpus: the units of one library entry. An entry with a PDF
// transcript gives one "pdf_chunk" unit per word window of the transcript's
// text; an entry without one (or whose transcript holds no words) gives a
// single "entry" unit made of its title and authors. Never both.

#include "base/files.hpp"
#include "base/result.hpp"
#include "cite/library/entry.hpp"
#include "ocr/document.hpp"
#include "rag/unit.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rag {

// The entry's "entry" unit: title and authors (joined by " and "), trimmed.
UnitDraft entry_metadata_unit(const cite::Entry& entry);

// The transcript's text: every block but tables, in page and reading order,
// each trimmed and followed by one space.
std::string transcript_text(const ocr::OcrDocument& document);

// Cuts the first court syllabus note ("Where it is feasible" ... "Detroit
// Timber" ... "337", or up to the first full stop after "Detroit Timber"),
// leaving one space in its place. Texts without the note come back whole.
std::string remove_syllabus_note(std::string_view text);

// The "pdf_chunk" units of an entry's transcript `<library>/ocr/<key>.jsonl`;
// nothing when there is no transcript or its text has no words. A transcript
// that cannot be read fails with "load full-text store for <key>: <cause>".
Res<std::optional<std::vector<UnitDraft>>> pdf_chunk_units(const fs::Path& library, std::string_view key);

// The units of one entry: its chunks when it has any, else its entry unit.
Res<std::vector<UnitDraft>> library_entry_units(const fs::Path& library, std::string_view key);
// The same for an entry its caller has already read from its file.
Res<std::vector<UnitDraft>> library_entry_units(const fs::Path& library, const cite::Entry& entry);

}  // namespace tamrow::rag
