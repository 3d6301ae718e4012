/*
 * Builds Lean stores on disk for the tests and records directory trees as comparable text. Tests
 * join lines from decl into one N-Triples text, make_store parses it and hands the triples to the
 * store writer, and snapshot is taken before and after an operation to show whether the tree
 * changed.
 */
#include "fixture.hpp"

#include "base/hash.hpp"
#include "compose/lean/ntriples.hpp"
#include "compose/lean/store.hpp"
#include "compose/lean/writer.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tamrow::compose::lean::fixture {

std::filesystem::path make_store(const std::filesystem::path& root, const std::string& key,
                                 const std::string& ntriples) {
  auto triples = parse_ntriples(ntriples);
  EXPECT_TRUE(triples.has_value()) << (triples ? "" : triples.error().message());
  std::filesystem::create_directories(root / key);
  auto dir = root / key / std::string(kStoreDirName);
  // A parse failure is only recorded above, so an empty list stands in here and the missing value
  // is never dereferenced.
  auto written = write_lean_store(dir, triples ? *triples : std::vector<Triple>{});
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
  return dir;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // lstat describes a link itself rather than its target; an entry that cannot be read this way
    // is left out of the map.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // The mode includes the file type bits. Access time is omitted because merely reading a file
    // may change it.
    std::string meta = fmt::format("mode={:o} size={} mtime={}.{}", st.st_mode,
                                   static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                                   static_cast<long>(st.st_mtim.tv_nsec));
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      meta += " sha256=" + hash::sha256_hex(body.str());
    } else if (S_ISLNK(st.st_mode)) {
      meta += " target=" + std::filesystem::read_symlink(e.path()).string();
    }
    out[e.path().string()] = std::move(meta);
  }
  return out;
}

std::string decl(const std::string& subject, const std::string& local, const std::string& object) {
  // The object is inserted verbatim, so callers supply the quotes, escapes and any datatype
  // suffix.
  return fmt::format("{} <{}{}> {} .\n", subject, kNs, local, object);
}

}  // namespace tamrow::compose::lean::fixture
