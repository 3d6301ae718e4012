#pragma once
// Citation occurrences of a manuscript (main file plus its includes) and
// their resolution against the bibliography and the citation library.

#include "base/result.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "latex-bridge/bib_store.hpp"
#include "latex-bridge/cite_context.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// One citation command as the citation check reads it: a view made on
// demand from the CiteOccurrences that holds it, valid while that is
// neither changed nor moved.
struct CiteOccurrence {
  CitationKeys keys;
  std::string_view sentence;  // cleaned of citation commands and runs of blanks
  SectionPath section_path;
  std::string_view macro_name;
  std::uint64_t byte_start = 0;  // into the occurrence's own file
  std::uint64_t byte_end = 0;
};

// The citation commands of one file, each held as a record of 32-bit
// numbers: its place in the file, its part of the cleaned sentences (held
// once, one after another, however many citations share one), its keys,
// section path and command name in the strings the scan found them in.
class CiteOccurrences {
 public:
  static CiteOccurrence occurrence_at(const CiteOccurrences& list, std::size_t i) { return list[i]; }
  using const_iterator = ItemIterator<CiteOccurrences, CiteOccurrence, std::size_t, &CiteOccurrences::occurrence_at>;
  using iterator = const_iterator;
  using value_type = CiteOccurrence;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  CiteOccurrence operator[](std::size_t i) const;
  CiteOccurrence front() const { return (*this)[0]; }
  CiteOccurrence back() const { return (*this)[list_.size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, list_.size()}; }
  // The number of keys of all the occurrences.
  std::size_t key_count() const { return strings_.key_count(); }

  // Adds an occurrence from its parts, each copied in (a title or a name
  // already held is not held again); its index. Offsets past 32 bits are
  // held as the largest.
  std::size_t add(std::span<const std::string> keys, std::string_view sentence,
                  std::span<const std::string> section_path, std::string_view macro_name, std::uint64_t byte_start,
                  std::uint64_t byte_end);

 private:
  friend CiteOccurrences collect_cite_occurrences(std::string_view text, std::string_view path);
  struct Record {
    std::uint32_t byte_start = 0, byte_end = 0;
    std::uint32_t sentence_begin = 0, sentence_end = 0;  // into sentences_
    std::uint32_t first_key = 0, key_count = 0;
    std::uint32_t section = 0;  // a path of strings_
    std::uint32_t macro = 0;    // a name of strings_
  };
  CitationStrings strings_;
  std::string sentences_;
  std::vector<Record> list_;
};

enum class SupportVerdict { backed, contested, unsupported, unresolvable };
// scorer_unavailable: scoring was tried and failed; model_unavailable: the
// models could not be loaded, so support was never measured.
enum class UnresolvableReason { source_unresolved, source_text_unavailable, scorer_unavailable, model_unavailable };

std::string_view support_verdict_text(SupportVerdict v);
std::string_view unresolvable_reason_text(UnresolvableReason r);
// Appends the verdict's text form as a JSON string ("backed").
void write_support_verdict(SupportVerdict v, std::string& out);

struct BestPassage {
  std::string text;
  std::uint32_t ord = 0;
  float entailment = 0;
  float neutral = 0;
  float contradiction = 0;
};

struct Admission {
  enum class Kind { retrieval, author_cited };
  Kind kind = Kind::author_cited;
  float score = 0;  // retrieval only
};

struct CitationVerdict {
  std::string cite_key;
  std::string sentence;
  std::vector<std::string> section_path;
  std::string macro_name;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  SupportVerdict verdict = SupportVerdict::unresolvable;
  float score = 0;
  std::optional<std::string> resolved_entry_key;
  std::optional<BestPassage> best_passage;
  std::optional<std::string> suggestion;
  std::optional<std::string> detail;
  std::optional<Admission> admission;
  std::optional<UnresolvableReason> reason;
};

// Ordered by (byte_start, byte_end). Never fails. Each occurrence carries its
// sentence cleaned, whole up to 2,000 bytes; a longer one, or one shared by
// so many citations that their copies would pass 64 KiB, is cut for each
// citation to the part around it (at least 100 bytes), so the occurrences
// of a text cost a small multiple of the text however it is written.
CiteOccurrences collect_cite_occurrences(std::string_view text, std::string_view path);

// The main's occurrences, then those of every file it includes (each once).
CiteOccurrences collect_main_citations(const std::filesystem::path& main_path, std::string_view main_text);

// The same occurrences grouped by the file they were found in, with that
// file's path (the main's as given, an included file's below the main's
// directory) and text, so a report can point at file and line.
struct CitationFile {
  std::filesystem::path path;
  std::string text;
  CiteOccurrences occurrences;
};
// An included file that is not a regular file (a FIFO named like a
// chapter) is passed over; with `not_read`, it is named there as
// "<path> (a FIFO, not a regular file)".
std::vector<CitationFile> collect_main_citation_files(const std::filesystem::path& main_path,
                                                      std::string_view main_text,
                                                      std::vector<std::string>* not_read = nullptr);
// The same files and texts without their occurrences, for a caller that
// scans them its own way.
std::vector<CitationFile> collect_main_files(const std::filesystem::path& main_path, std::string_view main_text,
                                             std::vector<std::string>* not_read = nullptr);

// A bibliography's records by key, held compactly (see BibStore): a later
// record replaces an earlier one with the same key. Keys compare exactly.
class BibIndex {
 public:
  BibIndex() = default;
  explicit BibIndex(BibStore records) : records_(std::move(records)) {}
  // The record of `key`, made whole; none when the bibliography lacks it.
  std::optional<BibEntry> find(std::string_view key) const;
  // How many keys it holds.
  std::size_t size() const { return records_.key_count(); }

 private:
  BibStore records_;
};
BibIndex index_bib_entries(const std::vector<BibEntry>& entries);

// What identifies a work, as read from a .bib entry; the citation library
// compares it with its own entries.
struct CandidateEntry {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::uint32_t> year;
  std::optional<std::string> journal;
  std::optional<std::string> isbn;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> url;
  friend bool operator==(const CandidateEntry&, const CandidateEntry&) = default;
};

CandidateEntry library_entry_from_bib(const BibEntry& entry);

enum class IdentityMatch { same, likely, different };

// The citation library as citation resolution sees it: its keys, the
// three-way identity comparison of one stored entry with a candidate, and
// the entry that holds the work a cited record describes. Each may fail
// (listing the entries, loading one of them).
class LibraryIdentity {
 public:
  virtual ~LibraryIdentity() = default;
  virtual Res<std::vector<std::string>> list_entry_keys() = 0;  // sorted ascending
  virtual Res<IdentityMatch> compare_with(const std::string& key, const CandidateEntry& candidate) = 0;
  // The key of the entry holding the work `record` describes, with what the
  // record inherits filled in. Here its identity-bearing fields as written
  // (library_entry_from_bib) are matched (match_library_entry); a library
  // that reads records as its own import does compares that reading instead,
  // so a work is found exactly when the import filed it.
  virtual Res<std::optional<std::string>> find_work(const BibEntry& record);
};

// The first key answering `same`, else the first answering `likely`, else none.
Res<std::optional<std::string>> match_library_entry(LibraryIdentity& library,
                                                    const CandidateEntry& candidate);

// The same choice over `keys` in their order, with `compare` answering for
// each key; its first failure is the answer.
Res<std::optional<std::string>> first_identity_match(
    const std::vector<std::string>& keys, const std::function<Res<IdentityMatch>(const std::string&)>& compare);

CitationVerdict new_citation_verdict(const CiteOccurrence& occurrence, const std::string& key);

// Resolution of one cited key: an `unresolvable` verdict when the key is not
// in the bibliography or no library entry matches, otherwise the verdict with
// `resolved_entry_key` set, ready for support scoring. A library failure is
// returned as the error.
Res<CitationVerdict> resolve_citation(const CiteOccurrence& occurrence, const std::string& key,
                                      const BibIndex& bib, LibraryIdentity& library);
// The same with the key's record already looked up (none: the bibliography
// lacks it), for a caller that reads each record once for many citations.
Res<CitationVerdict> resolve_citation(const CiteOccurrence& occurrence, const std::string& key,
                                      const BibEntry* record, LibraryIdentity& library);

}  // namespace tamrow::latex_bridge
