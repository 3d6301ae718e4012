#include "scip/occurrences.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace tamrow::scip {
namespace {

using NameTable = std::unordered_map<std::string_view, std::string_view>;

// The first of two walks: the names (which come from anywhere in the
// index), each document's path (which may follow its occurrences on the
// wire) and how many records there will be, so that the second walk can
// write every record in its final place, allocated once. Views point into
// the bytes walked.
class NameWalk final : public IndexVisitor {
 public:
  std::vector<std::string_view> paths;  // by document
  NameTable external_names;
  NameTable document_names;
  std::size_t records = 0;

  void begin_document() override { paths.emplace_back(); }
  void document_path(std::string_view path) override { paths.back() = path; }
  void occurrence(const OccurrenceView& o) override { records += o.symbol.empty() ? 0 : 1; }
  void document_symbol(std::string_view symbol, std::string_view display_name) override {
    if (!display_name.empty()) document_names.insert_or_assign(symbol, display_name);
  }
  void external_symbol(std::string_view symbol, std::string_view display_name) override {
    if (!display_name.empty()) external_names.insert_or_assign(symbol, display_name);
  }
};

// The second walk: one record per occurrence with a symbol.
class RecordWalk final : public IndexVisitor {
 public:
  RecordWalk(const NameWalk& names, std::vector<ScipOccurrence>& out) : names_(names), out_(out) {}

  void begin_document() override { ++document_; }
  void occurrence(const OccurrenceView& o) override {
    if (o.symbol.empty()) return;
    ScipOccurrence r;
    r.file = std::string(names_.paths[document_ - 1]);
    r.symbol = std::string(o.symbol);
    auto named = names_.document_names.find(o.symbol);
    r.name = named == names_.document_names.end() ? name_from_symbol(o.symbol) : std::string(named->second);
    if (!o.range.empty()) r.line = static_cast<std::uint64_t>(o.range.front() < 0 ? 0 : o.range.front()) + 1;
    r.is_definition = (o.symbol_roles & kRoleDefinition) != 0;
    out_.push_back(std::move(r));
  }

 private:
  const NameWalk& names_;
  std::vector<ScipOccurrence>& out_;
  std::size_t document_ = 0;
};

bool ascii_identifier(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::string name_from_symbol(std::string_view symbol) {
  // Most symbol strings end in ASCII: read the last run from the end, as
  // long as neither it nor the byte before it needs decoding.
  std::size_t end = symbol.size();
  bool ascii = true;
  while (end > 0 && ascii) {
    const auto c = static_cast<unsigned char>(symbol[end - 1]);
    if (c >= 0x80) ascii = false;
    else if (ascii_identifier(c)) break;
    else --end;
  }
  std::size_t begin = end;
  while (begin > 0 && ascii) {
    const auto c = static_cast<unsigned char>(symbol[begin - 1]);
    if (c >= 0x80) ascii = false;
    else if (!ascii_identifier(c)) break;
    else --begin;
  }
  if (ascii) return std::string(symbol.substr(begin, end - begin));

  // Otherwise walk forward once, remembering where the latest run began and ended.
  std::size_t run_start = 0, run_end = 0;
  bool in_run = false;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < symbol.size();) {
    const auto d = text::decode_next(symbol, pos);
    const bool ident = d.valid && (d.cp == U'_' || text::is_alphanumeric(d.cp));
    if (ident && !in_run) {
      in_run = true;
      start = pos;
    }
    pos += d.length;
    if (ident) {
      run_start = start;
      run_end = pos;
    } else {
      in_run = false;
    }
  }
  return std::string(symbol.substr(run_start, run_end - run_start));
}

Res<std::vector<ScipOccurrence>> flatten_index(std::string_view bytes) {
  NameWalk names;
  if (auto ok = visit_index(bytes, names); !ok) return tl::unexpected(std::move(ok.error()));
  // One table for the second walk: a document's own names win over those
  // of symbols defined elsewhere, which fill only what the documents leave.
  for (const auto& [symbol, display] : names.external_names) names.document_names.try_emplace(symbol, display);
  std::vector<ScipOccurrence> out;
  out.reserve(names.records);
  RecordWalk records(names, out);
  // The bytes were walked whole once already: this walk cannot fail.
  if (auto ok = visit_index(bytes, records); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

Res<std::vector<ScipOccurrence>> read_scip_index(const fs::Path& path, std::size_t max_bytes) {
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) {
    return tl::unexpected(
        std::move(bytes.error()).context(fmt::format("reading SCIP index at {}", fs::display(path))));
  }
  auto flat = flatten_index(*bytes);
  if (!flat) return tl::unexpected(std::move(flat.error()).context("parsing SCIP index protobuf"));
  return flat;
}

}  // namespace tamrow::scip
