#pragma once
// The one BibTeX reader of the system. It reads what BibTeX and biblatex
// read: `@type{key, name = value, ...}` and `@type(key, ...)`, values in
// braces or quotes, numbers, `@string` macros (and the twelve month names)
// joined with `#`. `@comment`, `@preamble` and `@string` are not records.
// A `%` outside a record's braces comments out the rest of its line, so a
// commented-out copy of a record is no record. A slip inside a record (a
// comma missing between two fields, a stray word, a field without a value)
// is a warning of that record, and reading goes on at the next `name =`; a
// `\"` before a letter inside a quoted value is read as the umlaut it
// stands for. A record that cannot be read at all (a value or the record
// never closed, no key) is reported with its key, line and reason, and
// reading goes on at the next record start: a line that begins with `@`, an
// entry type and `{` or `(`. A record not closed ends there, so it costs
// no record after it.
//
// Expanding `@string` macros is bounded: no value grows past
// kMaxBibValueBytes, and the macro text copied into values and other macros
// over the whole file stays within bib_expansion_budget of its size. A
// record (or macro) that would pass either fails, naming the field and the
// bound; a use of a macro that failed fails too; reading goes on after it.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// The longest value a field or macro may have once its macros are expanded.
inline constexpr std::size_t kMaxBibValueBytes = std::size_t{4} << 20;

// How many bytes of macro text the reader copies, at most, for a text of
// this size: eight times the size, and never less than 32 MiB.
std::size_t bib_expansion_budget(std::size_t text_bytes);

// BibTeX's macro for the month a value names: "feb" for the macro itself,
// the name ("February", "feb.") in any case, or the number ("2", "02");
// none for anything else ("Spring", "2/3"). The reader expands the macros
// to the names, so a writer turns them back with this.
std::optional<std::string_view> bib_month_macro(std::string_view value);

// The bounds above, as one reading applies them; a fuzzer passes small ones
// so that inputs reaching them stay cheap to run.
struct BibLimits {
  std::size_t value_bytes = kMaxBibValueBytes;
  std::optional<std::size_t> expansion_bytes;  // none: bib_expansion_budget of the text's size
};

struct BibEntry {
  std::string entry_type;  // as written after the `@`, letter case kept
  std::string key;         // as written, trimmed; may be empty
  // Lower-cased field name -> value with macros expanded, the outer
  // delimiters of each part removed and runs of white space made one blank.
  // Callers must not rely on the order.
  std::map<std::string, std::string> fields;

  friend bool operator==(const BibEntry&, const BibEntry&) = default;
};

struct BibParseError {
  std::string key;        // empty when the record's key could not be read
  std::size_t line = 0;   // 1-based line of the record's `@`
  std::string reason;
  friend bool operator==(const BibParseError&, const BibParseError&) = default;
};

struct BibFile {
  std::vector<BibEntry> entries;        // the records read, in text order
  std::vector<BibParseError> errors;    // the records that could not be, in text order
  std::vector<BibParseError> warnings;  // slips read past inside records, with their own line
};

BibFile parse_bib_file(std::string_view text, const BibLimits& limits = {});

// One step of reading a file record by record.
struct BibRead {
  BibEntry entry;       // for a fault, what was read before it
  std::size_t line = 0;  // 1-based line of the record's `@`
  std::optional<std::string> fault;     // why the record could not be read whole
  std::vector<BibParseError> warnings;  // slips read past inside it
  // A `@preamble` (TeX for the bibliography's style, no work): only its
  // type as written is kept.
  bool preamble = false;
};

// The records of `text` one at a time, the way parse_bib_file reads them,
// for a reader that handles a large file without holding all its records.
// `@preamble` records are yielded too (BibRead::preamble), a bad `@string`
// definition as a fault. `text` must outlive the reader.
class BibReader {
 public:
  explicit BibReader(std::string_view text);
  ~BibReader();
  BibReader(BibReader&&) noexcept;
  BibReader& operator=(BibReader&&) noexcept;

  std::optional<BibRead> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The keys a biblatex `@set` record groups (its `entryset`, separated by
// commas), in order, each once; none for any other record. Citing the set
// cites each of them.
std::vector<std::string> bib_set_members(const BibEntry& record);

// Every record, in text order, including those that could not be read
// whole (with the fields read before the fault): for callers that want
// keys and never report faults, such as the citation checks.
std::vector<BibEntry> parse_bib_entries(std::string_view text, const BibLimits& limits = {});
// The same records handed to `take` one at a time as they are read, for a
// caller that keeps less of each than the whole record.
void for_each_bib_entry(std::string_view text, const std::function<void(BibEntry&&)>& take,
                        const BibLimits& limits = {});

}  // namespace tamrow::latex_bridge
