/*
 * Gives each test a temporary library and helpers that write, load and look up entries by key.
 * add_entry returns the entry it wrote, so a test can change that copy and hand it to save.
 */
#pragma once
// A small library on disk for the doctor's tests: entry files written with
// the real writer, PDFs as plain files.

#include "cite/library/entry_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tamrow::testing {

class LibraryFixture : public ::testing::Test {
 protected:
  // DoctorResume wipes the folder and calls this again within one test, so it must stay
  // repeatable.
  void SetUp() override {
    std::filesystem::create_directories(lib_ / "entries");
    std::filesystem::create_directories(lib_ / "pdfs");
  }

  cite::Entry add_entry(const std::string& key, const std::string& title = "A Title") {
    cite::Entry e;
    e.key = key;
    e.metadata.title = title;
    e.citekey_algorithm_version = 1;
    EXPECT_TRUE(cite::write_entry(lib_, e));
    return e;
  }
  void save(const cite::Entry& e) { ASSERT_TRUE(cite::write_entry(lib_, e)); }
  cite::Entry load(const std::string& key) {
    auto e = cite::load_entry(lib_, key);
    EXPECT_TRUE(e) << key << ": " << e.error().message();
    return e ? *e : cite::Entry{};
  }
  bool has_entry(const std::string& key) { return std::filesystem::exists(lib_ / "entries" / (key + ".toml")); }
  std::filesystem::path pdf(const std::string& key) { return lib_ / "pdfs" / (key + ".pdf"); }

  TempDir t_;
  // Built from t_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path lib_ = t_ / "lib";
};

}  // namespace tamrow::testing
