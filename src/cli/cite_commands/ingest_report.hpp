#pragma once
// The answer of `cite ingest` in the JSON formats: what became of each
// record of the .bib file, with the reason wherever a record was not filed.

#include "cite/ingest/bib_import.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cli::cite_cmd {

struct IngestPdfTotals {
  std::size_t attached = 0;
  std::size_t unmatched = 0;
};

// One envelope line: `imported` (the file's key and the entry's), `present`
// (merged into the entry that already held the work, with the basis of the
// match), `failed` (the record's key or null, and the reason), the file's
// warnings and the counts. `ok` is false when a record failed.
std::string ingest_envelope(const std::filesystem::path& bib, const cite::ingest::BibImportReport& report,
                            const std::optional<IngestPdfTotals>& pdfs, bool deterministic);

// The answer of `cite ingest --only-missing`, which files nothing: `present`
// (the file's key and the entry that holds the work), `new` (the file's keys
// the library lacks) and the counts, parse errors included.
std::string ingest_preview_envelope(const std::filesystem::path& bib, const cite::ingest::BibPreview& preview,
                                    bool deterministic);

}  // namespace tamrow::cli::cite_cmd
