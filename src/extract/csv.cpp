/*
 * Feeds the whole input to libcsv, whose callbacks fill a Collector: fields gather in the current
 * record, and each record end checks and stores it. The first error is kept and later callbacks
 * then do nothing. After parsing, the parser must be finished to deliver a last record without a
 * line break; only then is the first record split off as the header.
 */
#include "extract/csv.hpp"

#include "base/text.hpp"

#include <csv.h>

#include <fmt/format.h>

#include <optional>

namespace tamrow::extract {

namespace {

struct Collector {
  std::vector<std::string> current;
  std::vector<std::vector<std::string>> records;
  std::optional<CsvError> error;

  void field(const char* data, std::size_t len) {
    if (error) return;
    std::string_view raw(data == nullptr ? "" : data, data == nullptr ? 0 : len);
    if (!text::is_valid_utf8(raw)) {
      // records.size() is 0 while the header is being read and k during the k-th data record,
      // which is the numbering CsvError uses. The byte offset counts from the start of this field,
      // before trimming.
      error = CsvError{records.size(),
                       fmt::format("invalid UTF-8 in field {} near byte {}", current.size() + 1,
                                   text::check_utf8(raw).error_offset)};
      return;
    }
    current.emplace_back(text::trim(raw));
  }

  void end_record() {
    if (error) return;
    if (!records.empty() && current.size() != records.front().size()) {
      error = CsvError{records.size(), fmt::format("found record with {} fields, but the header has {} fields",
                                                   current.size(), records.front().size())};
      return;
    }
    records.push_back(std::move(current));
    // A moved-from vector has no guaranteed content, so it is cleared before the next record.
    current.clear();
  }
};

extern "C" void on_field(void* data, std::size_t len, void* self) {
  static_cast<Collector*>(self)->field(static_cast<const char*>(data), len);
}
extern "C" void on_record(int, void* self) { static_cast<Collector*>(self)->end_record(); }

// libcsv keeps its state in a C struct; this frees it on every way out.
class Parser {
 public:
  Parser() { ok_ = csv_init(&p_, CSV_STRICT | CSV_STRICT_FINI) == 0; }
  ~Parser() {
    // There is nothing to free unless csv_init succeeded.
    if (ok_) csv_free(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  csv_parser* get() { return &p_; }

 private:
  csv_parser p_{};
  bool ok_ = false;
};

}  // namespace

Result<CsvTable, CsvError> read_csv(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  Parser parser;
  if (!parser.ok()) return tl::unexpected(CsvError{0, "out of memory"});
  Collector c;
  const std::size_t used = csv_parse(parser.get(), bytes.data(), bytes.size(), on_field, on_record, &c);
  // In strict mode libcsv stops at a misplaced quote, so a short count marks where parsing ended.
  if (!c.error && used != bytes.size())
    c.error = CsvError{c.records.size(), fmt::format("malformed quoting near byte {}", used)};
  // csv_fini can run the callbacks too, so the error is tested again afterwards to keep a more
  // precise message from the Collector.
  if (!c.error && csv_fini(parser.get(), on_field, on_record, &c) != 0 && !c.error)
    c.error = CsvError{c.records.size(), "quoted field not closed at end of file"};
  if (c.error) return tl::unexpected(std::move(*c.error));
  CsvTable table;
  // Input without records gives an empty table, not an error.
  if (!c.records.empty()) {
    table.header = std::move(c.records.front());
    table.rows.assign(std::make_move_iterator(c.records.begin() + 1), std::make_move_iterator(c.records.end()));
  }
  return table;
}

}  // namespace tamrow::extract
