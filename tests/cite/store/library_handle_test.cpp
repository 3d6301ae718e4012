// Taking the library's lock: a writer killed part way leaves temporaries
// in the library; the next command that takes the lock removes them, and
// only them.
#include "cite/store/library_handle.hpp"

#include "base/files.hpp"
#include "cite/library/entry_store.hpp"
#include "library_fixture.hpp"
#include "rag/child.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;

// The names in `dir` that are temporaries of the atomic writers.
std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (fs::atomic_tmp_target(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LibraryHandle, TemporariesOfKilledWritersAreGoneOnceTheLockIsTakenAgain) {
  TestLibrary lib;
  lib.add(make_entry("kept"));
  lib.tmp.write("lib/entries/.notes.tmp", "the user's own");
  struct Kill {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    const char* dir;  // where the temporaries are left
    std::size_t left;
  };
  const std::vector<Kill> kills{
      {"one entry", [](const auto& root) { (void)write_entry(root, make_entry("one")); }, "entries", 1},
      {"an ingest's batch",
       [](const auto& root) {
         std::vector<fs::BatchFile> batch;
         for (const char* key : {"b1", "b2", "b3"}) batch.push_back(*entry_batch_file(root, make_entry(key)));
         (void)fs::write_files_atomic(batch);
       },
       "entries", 3},
      {"the doctor's record",
       [](const auto& root) { (void)fs::write_file_atomic(root / "doctor-pending.json", "{}"); }, "", 1},
  };
  for (const auto& k : kills) {
    SCOPED_TRACE(k.name);
    const auto died = tamrow::testing::run_in_child([&] {
      auto handle = LibraryHandle::open(lib.root);
      if (!handle) return std::string("no lock");
      tamrow::testing::die_at_next_rename();
      k.write(lib.root);
      return std::string("survived");
    });
    ASSERT_TRUE(died.killed) << died.output;
    const auto dir = *k.dir == '\0' ? lib.root : lib.root / k.dir;
    ASSERT_EQ(temporaries_in(dir).size(), k.left);

    auto handle = LibraryHandle::open(lib.root);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_TRUE(temporaries_in(dir).empty());
  }
  EXPECT_TRUE(std::filesystem::exists(lib.root / "entries" / ".notes.tmp"));
  EXPECT_TRUE(load_entry(lib.root, "kept").has_value());
}

// The lock file names the command that holds it, and only that one: the
// longer line of an earlier holder leaves nothing behind, and a command
// refused meanwhile names the holder.
TEST(LibraryHandle, TheLockFileNamesItsHolderAlone) {
  TestLibrary lib;
  lib.tmp.write("lib/.lock", "pid 1: " + std::string(240, 'x') + "\nand a second line of an older holder\n");
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  const std::string text = lib.tmp.read("lib/.lock");
  EXPECT_TRUE(text.starts_with("pid " + std::to_string(::getpid()) + ": ")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  auto refused = LibraryHandle::open(lib.root);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("(" + text.substr(0, text.size() - 1) + ")"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace tamrow::cite
