#pragma once
// Shared pieces of the ingest tests: a throwaway library with an entries/
// folder, a metadata source that answers from a table and counts what it was
// asked, and small entry and record builders.

#include "cite/audit/outcome.hpp"
#include "cite/library/entry.hpp"

#include "support/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cite::ingest::testing {

struct TestLibrary {
  tamrow::testing::TempDir tmp;
  std::filesystem::path root;

  TestLibrary();
  void add(const Entry& entry) const;
  Entry load(const std::string& key) const;
  std::vector<std::string> keys() const;
};

// A stored entry with the given identifiers (title and author make a key).
Entry stored_entry(std::string key, std::string title, std::vector<std::string> authors = {"Smith, Ann"},
                   std::optional<std::uint32_t> year = 2020);

// A registry draft.
Metadata draft(std::string title, std::vector<std::string> authors, std::optional<std::uint32_t> year);

class TableSource final : public audit::MetadataSource {
 public:
  TableSource(audit::SourceOfTruth source, audit::IdentifierKind kind) : source_(source), kind_(kind) {}

  void answer(std::string identifier, audit::LookupOutcome outcome) { answers_[std::move(identifier)] = std::move(outcome); }

  audit::SourceOfTruth source() const override { return source_; }
  bool supports(audit::IdentifierKind kind) const override { return kind == kind_; }
  audit::LookupOutcome lookup(audit::IdentifierKind kind, std::string_view identifier) const override;

  std::vector<std::string> asked() const;

 private:
  audit::SourceOfTruth source_;
  audit::IdentifierKind kind_;
  std::map<std::string, audit::LookupOutcome, std::less<>> answers_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

}  // namespace tamrow::cite::ingest::testing
