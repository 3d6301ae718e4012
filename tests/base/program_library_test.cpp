/*
 * Opens shared libraries through open_program_library and checks the entry point and path it
 * returns, or the text of its error. Both tests ask for a library name that is not expected to
 * exist, so the build path passed along decides the outcome.
 */
#include "base/program_library.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow {
namespace {

using tamrow::testing::TempDir;

// The HTTP transfer library the build puts in lib/: a real library of this
// program to open.
const std::string kBuiltLibrary = std::string(TAMROW_BINARY_DIR) + "/lib/libtamrow_http.so";

TEST(ProgramLibrary, OpensTheBuildsLibraryAndGivesItsEntryPoint) {
  auto lib = open_program_library("libtamrow_no_such_name.so", "tamrow_http_backend", kBuiltLibrary.c_str(),
                                  "the test library");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_NE(lib->entry, nullptr);
  EXPECT_EQ(lib->path, kBuiltLibrary);
}

TEST(ProgramLibrary, EachFailureSaysWhichLibraryAndWhy) {
  TempDir dir;
  dir.write("not-a-library.so", "plain text\n");
  const std::string text_file = (dir / "not-a-library.so").string();
  const std::string missing = (dir / "missing.so").string();
  struct Case {
    const char* name;
    std::string build_path;
    const char* entry_point;
    std::string expected;  // a part of the message
  };
  // The first two cases fail in the same way: one checks the opening words, the other that the
  // path looked at is named.
  const Case cases[] = {
      {"nowhere", missing, "tamrow_http_backend",
       "the test library libtamrow_no_such_name.so was not found (looked at "},
      {"nowhere names the build path", missing, "tamrow_http_backend", missing},
      {"not a library", text_file, "tamrow_http_backend", "cannot load " + text_file + ": "},
      {"no entry point", kBuiltLibrary, "tamrow_no_such_entry", kBuiltLibrary + " is not the test library of this program (it has no tamrow_no_such_entry)"},
  };
  // Only a part of each message is compared, because the rest, such as the reason after "cannot
  // load", comes from the system and varies.
  for (const Case& c : cases) {
    auto lib = open_program_library("libtamrow_no_such_name.so", c.entry_point, c.build_path.c_str(), "the test library");
    ASSERT_FALSE(lib) << c.name;
    EXPECT_NE(lib.error().message().find(c.expected), std::string::npos) << c.name << ": " << lib.error().message();
  }
}

}  // namespace
}  // namespace tamrow
