#pragma once
// A throwaway library for store tests: entries are written with the real
// entry writer, damaged files as raw text.

#include "cite/library/entry.hpp"

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::cite::testing {

struct TestLibrary {
  tamrow::testing::TempDir tmp;
  std::filesystem::path root;

  TestLibrary();
  void add(const Entry& entry) const;
  // An entry file with exactly this text.
  void add_raw(const std::string& key, const std::string& text) const;
  void remove(const std::string& key) const;
};

// A loadable entry with the given key and title; other fields empty.
Entry make_entry(std::string key, std::string title = "A Title",
                 std::vector<std::string> authors = {}, std::optional<std::uint32_t> year = {});

}  // namespace tamrow::cite::testing
