#include "scip/occurrences.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace tamrow::scip {
namespace {

using NameTable = std::unordered_map<std::string_view, std::string_view>;

// Records occurrences as the walk meets them, names left for the end: the
// names come from anywhere in the index, and a document's path may follow
// its occurrences on the wire. Views point into the bytes walked.
class Flattener final : public IndexVisitor {
 public:
  std::vector<ScipOccurrence> out;
  NameTable external_names;
  NameTable document_names;

  void begin_document() override {
    first_ = out.size();
    path_ = {};
  }
  void document_path(std::string_view path) override { path_ = path; }
  void occurrence(const OccurrenceView& o) override {
    if (o.symbol.empty()) return;
    ScipOccurrence r;
    r.symbol = std::string(o.symbol);
    if (!o.range.empty()) r.line = static_cast<std::uint64_t>(o.range.front() < 0 ? 0 : o.range.front()) + 1;
    r.is_definition = (o.symbol_roles & kRoleDefinition) != 0;
    out.push_back(std::move(r));
  }
  void document_symbol(std::string_view symbol, std::string_view display_name) override {
    if (!display_name.empty()) document_names.insert_or_assign(symbol, display_name);
  }
  void end_document() override {
    for (std::size_t i = first_; i < out.size(); ++i) out[i].file = std::string(path_);
  }
  void external_symbol(std::string_view symbol, std::string_view display_name) override {
    if (!display_name.empty()) external_names.insert_or_assign(symbol, display_name);
  }

 private:
  std::size_t first_ = 0;
  std::string_view path_;
};

}  // namespace

std::string name_from_symbol(std::string_view symbol) {
  // Walk forward once, remembering where the latest run began and ended.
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
  Flattener f;
  if (auto ok = visit_index(bytes, f); !ok) return tl::unexpected(std::move(ok.error()));
  // A document's own names win over those of symbols defined elsewhere.
  for (auto& o : f.out) {
    auto named = f.document_names.find(o.symbol);
    if (named == f.document_names.end()) {
      named = f.external_names.find(o.symbol);
      if (named == f.external_names.end()) {
        o.name = name_from_symbol(o.symbol);
        continue;
      }
    }
    o.name = std::string(named->second);
  }
  return std::move(f.out);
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
