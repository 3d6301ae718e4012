#pragma once
// Builds a finding table from findings given one by one or in batches:
// the rule names and paths interned, the messages kept in a text of the
// builder's own. Private to the finding table and the engine.

#include "style-checks/finding_table.hpp"
#include "style-checks/style_check.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tamrow::style {

// Interns rule names and paths into a table, and keeps the messages of the
// findings it is given in one text of its own.
class TableBuilder {
 public:
  explicit TableBuilder(FindingTable& t) : t_(t) {}

  std::uint32_t check(std::string_view name) {
    for (std::size_t i = 0; i < t_.checks.size(); ++i)
      if (t_.checks[i] == name) return static_cast<std::uint32_t>(i);
    t_.checks.emplace_back(name);
    return static_cast<std::uint32_t>(t_.checks.size() - 1);
  }

  std::uint32_t file(const Path& p) {
    if (index_.size() < t_.files.size()) {
      for (std::size_t i = index_.size(); i < t_.files.size(); ++i)
        index_.try_emplace(t_.files[i].native(), static_cast<std::uint32_t>(i));
    }
    auto [it, fresh] = index_.try_emplace(p.native(), static_cast<std::uint32_t>(t_.files.size()));
    if (fresh) t_.files.push_back(p);
    return it->second;
  }

  // Keeps a finding, in the table's order after the spans added so far once
  // close_span is called.
  void add(const StyleFinding& f) {
    add(check(f.check), file(f.file), f.line, f.message, f.severity, f.weight);
  }
  // The same for a finding whose rule and file are already in the table.
  void add(std::uint32_t check, std::uint32_t file, std::optional<std::uint32_t> line,
           std::string_view message, StyleSeverity severity, std::uint32_t weight = 1) {
    if (own_text_ < 0) {
      own_text_ = static_cast<std::int64_t>(t_.texts.size());
      t_.texts.emplace_back();
      block_ = t_.add_block({});
    }
    auto& text = t_.texts[static_cast<std::size_t>(own_text_)];
    FindingRow r;
    r.message_at = text.size();
    r.message_size = static_cast<std::uint32_t>(message.size());
    r.text = static_cast<std::uint32_t>(own_text_);
    r.check = check;
    r.file = file;
    r.line = line.value_or(0);
    r.has_line = line.has_value();
    r.severity = severity;
    r.weight = weight;
    text += message;
    t_.block(block_).push_back(r);
  }

  // A batch of findings in one file, its text kept as it is.
  void adopt(std::uint32_t check, std::uint32_t file, NotesSink::Batch&& batch, StyleSeverity severity) {
    if (batch.lines.empty()) return;
    if (own_text_ < 0) {
      own_text_ = static_cast<std::int64_t>(t_.texts.size());
      t_.texts.emplace_back();
      block_ = t_.add_block({});
    }
    const auto text = static_cast<std::uint32_t>(t_.texts.size());
    t_.texts.push_back(std::move(batch.messages));
    auto& rows = t_.block(block_);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < batch.lines.size(); ++k) {
      FindingRow r;
      r.message_at = begin;
      r.message_size = static_cast<std::uint32_t>(batch.ends[k] - begin);
      r.text = text;
      r.check = check;
      r.file = file;
      r.line = batch.lines[k];
      r.has_line = true;
      r.severity = severity;
      rows.push_back(r);
      begin = batch.ends[k];
    }
  }

  // The findings added since the last call go next in the table's order.
  void close_span() {
    if (own_text_ < 0) return;
    const std::size_t size = t_.block(block_).size();
    t_.add_span(block_, closed_, size - closed_);
    closed_ = size;
  }

 private:
  FindingTable& t_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::int64_t own_text_ = -1;
  std::uint32_t block_ = 0;
  std::size_t closed_ = 0;
};

}  // namespace tamrow::style
