#pragma once
// Bringing an existing bibliography into the library: every record of a
// .bib file becomes an entry unless the library already holds the work, with
// the PDF found beside the file as `pdfs/<key>.pdf` copied in. One bad
// record never stops the others; the report says what became of each.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/ingest/pdf_steps.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/library_handle.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::ingest {

// The strongest identifier the record carried, not necessarily the one that
// matched.
enum class BibMatchBasis { doi, isbn, pdf_digest, identity };

std::string_view bib_match_basis_name(BibMatchBasis b);

struct BibDuplicate {
  std::string bib_key;  // as written in the file
  std::string existing_key;
  BibMatchBasis basis = BibMatchBasis::identity;
  // The fields in which the record differs from the one the entry was
  // imported from (BibTeX names: "title", "author", "edition", ...), in
  // the order a rendered record writes them; the entry keeps its values.
  // Empty when they agree, or when the entry came from no .bib record.
  std::vector<std::string> differs;
  friend bool operator==(const BibDuplicate&, const BibDuplicate&) = default;
};

struct BibImportError {
  std::string bib_key;  // empty for a keyless record
  std::string message;
  friend bool operator==(const BibImportError&, const BibImportError&) = default;
};

// A record the import filed as a new entry: the key the file used and the
// key the library gave it, so a caller can find the record's files by the
// old name.
struct BibImported {
  std::string bib_key;
  std::string entry_key;
  friend bool operator==(const BibImported&, const BibImported&) = default;
};

// A record read past as no work, with the line of its `@`: a `@preamble`,
// a biblatex `@set` (its members are works of their own) or `@xdata` (what
// it holds is lent to the records that name it).
struct BibSkipped {
  std::string kind;     // "preamble", "set" or "xdata"
  std::string bib_key;  // empty for a preamble
  std::size_t line = 0;
  std::string reason;
  friend bool operator==(const BibSkipped&, const BibSkipped&) = default;
};

// A record filed as a work of its own although an entry carries its DOI,
// ISBN or arXiv id: the two agree neither in title nor in first author
// (judge_shared_identifier), so at most one of them is right, and each
// keeps the identifier as written.
struct BibSharedIdentifier {
  SharedIdentifier kind = SharedIdentifier::doi;
  std::string identifier;  // as the record wrote it
  std::string bib_key;
  std::string key;        // the entry filed for the record
  std::string other_key;  // the entry that carries it too
  std::optional<std::string> other_bib_key;  // that entry's key in this file, when this import filed it
  // "DOI 10.1/x is on two different works in refs.bib: A and B; at most
  // one of them is right".
  std::string message;
  friend bool operator==(const BibSharedIdentifier&, const BibSharedIdentifier&) = default;
};

struct BibImportReport {
  std::vector<std::string> imported;  // generated keys, in file order
  std::vector<BibImported> imported_from;  // the same records, with their .bib keys
  std::vector<BibDuplicate> deduplicated;
  std::vector<BibImportError> errors;
  // About the file as a whole, and the slips read past inside records
  // ("<bib key>: line N: reason").
  std::vector<std::string> warnings;
  std::vector<BibSkipped> skipped;  // in file order
  std::vector<BibSharedIdentifier> shared_identifiers;  // in file order
  // Set when the file holds text but not one record could be read (a LaTeX
  // source passed by mistake, a record that never closes): what failed,
  // with its line. Nothing was imported then; `errors` still lists the
  // records that could not be read.
  std::optional<std::string> no_record;
  // Set when a write found the disk full: the failed write's words. The
  // import stopped there; every entry in `imported` is filed and whole, the
  // records after it are neither filed nor rows, and the same import run
  // again finds the filed ones held and files the rest.
  std::optional<std::string> disk_full;
  // What the full disk sent back: the new entries of the batch that did not
  // fit (taken back whole, so the room measured afterwards is the room
  // before it), and their files' bytes when the batch got that far.
  std::size_t unfiled_entries = 0;
  std::optional<std::uint64_t> unfiled_bytes;
};

struct BibPdfCandidate {
  std::filesystem::path path;
  std::optional<std::string> sha256;  // none for an empty file
  std::uint64_t size_bytes = 0;
  friend bool operator==(const BibPdfCandidate&, const BibPdfCandidate&) = default;
};

struct BibImportContext {
  const time::Clock* clock = &time::system_clock();
  PdfSteps pdf = library_pdf_steps();  // only `identity` is used
  // Called after each record of the file is handled: (done, total).
  std::function<void(std::size_t, std::size_t)> progress;
  // Called after each batch of new entries is saved: how many new entries
  // the run has saved so far.
  std::function<void(std::size_t)> saved;
  // How many new entries are saved together (with one sync): the most the
  // import holds at a time.
  std::size_t batch_records = 5000;
  // From how many works in the file the import lists the entry directory
  // once to choose new keys, instead of asking the file system for each key
  // (a listing of a large library costs more than a few hundred look-ups).
  std::size_t list_entries_from = 1000;
};

// Io when the file cannot be read or the library's entries cannot be
// listed; everything after that is a row of the report. A file without a
// single UTF-8 sequence is read as Latin-1, with a warning; in a file that
// is UTF-8 but for some bytes, the records holding them are error rows, as
// are records with a NUL byte. Records that cannot be read are error rows
// ("line N: reason"); `@preamble`, `@set` and `@xdata` records
// are not works and are listed as skipped, and crossref children get what
// they inherit. A work whose metadata gives no key (no author, year or
// title word) takes its key from its own key in the file, its URL or its
// type: no work is refused for want of a key. A work without a title is
// held already only by an entry imported from the same key with every
// field the same. The file is read record by record, never held as
// records: the new entries are saved a batch at a time (batch_records),
// each batch with one sync (each file old or new after a crash); an entry
// that could not be saved is an error row, after all the others. The PDF
// paths of new entries are absolute.
CiteResult<BibImportReport> import_bib_file(LibraryHandle& library, const std::filesystem::path& bib,
                                            const BibImportContext& ctx = {});

// One record of a preview: the key the file used and, when the library
// already holds the work, the key of the entry that does.
struct BibPreviewRecord {
  std::string bib_key;
  std::optional<std::string> held_by;
  friend bool operator==(const BibPreviewRecord&, const BibPreviewRecord&) = default;
};

struct BibPreview {
  std::vector<BibPreviewRecord> records;  // in file order
  std::size_t parse_errors = 0;           // keyless records and unreadable PDFs
};

// Which records of the file the library already holds, by the same identity
// rules the import applies; nothing is written. Fails as import_bib_file
// does.
CiteResult<BibPreview> preview_bib_file(LibraryHandle& library, const std::filesystem::path& bib);

// `<dir>/pdfs/<key>.pdf` when it is a regular file. The key comes from the
// .bib file, so it must name a file inside `pdfs/`: a key with "/", "..",
// or a NUL byte has no PDF, and a symbolic link is followed only when its
// target lies inside `pdfs/` too. Io when the file exists but cannot be read.
CiteResult<std::optional<BibPdfCandidate>> locate_bib_pdf(const std::filesystem::path& dir, std::string_view key);

}  // namespace tamrow::cite::ingest
