/*
 * Backs the ingest tests with a library on disk and a metadata source that answers from a table.
 * Entries pass through the entry store's own write, load and list calls under one temporary root.
 */
#include "ingest_fixture.hpp"

#include "cite/library/entry_store.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::ingest::testing {

// The root is built from tmp, so tmp has to stay declared before it.
TestLibrary::TestLibrary() : root(tmp.path() / "library") { std::filesystem::create_directories(root / "entries"); }

void TestLibrary::add(const Entry& entry) const {
  auto w = write_entry(root, entry);
  if (!w) ADD_FAILURE() << "cannot write fixture entry " << entry.key << ": " << w.error().message();
}

Entry TestLibrary::load(const std::string& key) const {
  auto e = load_entry(root, key);
  if (!e) {
    ADD_FAILURE() << "cannot load " << key << ": " << e.error().message();
    return {};
  }
  return *e;
}

std::vector<std::string> TestLibrary::keys() const {
  auto k = list_entry_keys(root);
  // A listing error comes back as an empty list and, unlike add and load, records no test failure.
  return k ? *k : std::vector<std::string>{};
}

Metadata draft(std::string title, std::vector<std::string> authors, std::optional<std::uint32_t> year) {
  Metadata m;
  m.type = EntryType::article;
  m.title = std::move(title);
  m.authors = std::move(authors);
  m.year = year;
  return m;
}

Entry stored_entry(std::string key, std::string title, std::vector<std::string> authors,
                   std::optional<std::uint32_t> year) {
  Entry e;
  e.key = std::move(key);
  e.metadata = draft(std::move(title), std::move(authors), year);
  return e;
}

audit::LookupOutcome TableSource::lookup(audit::IdentifierKind kind, std::string_view identifier) const {
  {
    // Logged before the kind is compared, so asked() also holds identifiers of a kind this source
    // does not answer. The lock covers the log only: fill the table before lookups run on several
    // threads.
    std::lock_guard lock(mu_);
    asked_.emplace_back(identifier);
  }
  if (kind != kind_) return audit::LookupOutcome::not_found();
  auto it = answers_.find(identifier);
  return it == answers_.end() ? audit::LookupOutcome::not_found() : it->second;
}

std::vector<std::string> TableSource::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace tamrow::cite::ingest::testing
