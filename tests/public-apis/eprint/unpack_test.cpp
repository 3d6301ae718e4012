/*
 * Exercises the unpacker, the bounded gzip inflater and the main-file search on bodies built in
 * memory and temporary directories. The first bytes of a body decide its route: PDF, unrecognised,
 * or gzip, whose content is then treated as a tar or as one file. Results are variants, so tests
 * check the alternative before reading it. Failures are checked by kind or message, and often also
 * by what is left on disk.
 */
#include "public-apis/eprint/unpack.hpp"

#include "public-apis/eprint/eprint_bodies.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

namespace tamrow::public_apis::eprint {
namespace {

namespace fsys = std::filesystem;
using tamrow::testing::gzip_of;
using tamrow::testing::tar_gz_of;
using tamrow::testing::tar_of;
using tamrow::testing::TarMember;
using tamrow::testing::TempDir;
using T = TarMember::Type;
using K = UnpackError::Kind;

// Every file (not directory) below `dir`, relative, in sorted order.
std::vector<std::string> files_under(const fsys::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fsys::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fsys::relative(e.path(), dir).string());
  // Directory iteration has no specified order; sorting lets the results be compared with fixed
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Classify, FirstBytesDecideTheKind) {
  TempDir dest;
  struct Case {
    std::string body;
    std::string peek;  // empty: not unrecognised
    bool pdf = false;
  };
  // The peek covers at most 16 bytes: 40 letters `A` give `41` sixteen times, 32 digits in all.
  // `%PDF` without the dash is not enough for a PDF and is reported as 25504446.
  const std::vector<Case> cases = {
      {"", "", false},
      {"\x7f", "7f"},
      {std::string(40, 'A'), [] { std::string h; for (int i = 0; i < 16; ++i) h += "41"; return h; }()},
      {"%PDF", "25504446"},
      {"%PDF-1.7 rest", "", true},
  };
  for (const auto& c : cases) {
    auto r = unpack_eprint_body(c.body, dest.path());
    ASSERT_TRUE(r) << r.error().message();
    // The flag selects the branch, not an empty peek: an empty body is unrecognised and has an
    // empty peek too.
    if (c.pdf) {
      EXPECT_TRUE(std::holds_alternative<UnpackedPdf>(*r));
    } else {
      ASSERT_TRUE(std::holds_alternative<UnpackedUnrecognised>(*r)) << c.body;
      EXPECT_EQ(std::get<UnpackedUnrecognised>(*r).peek_first_bytes_hex, c.peek);
    }
  }
  // An uncompressed tar archive is not unpacked either.
  auto plain = unpack_eprint_body(tar_of({{"a.tex", "x"}}), dest.path());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::holds_alternative<UnpackedUnrecognised>(*plain));
  // All cases share this directory, so the check covers every body above, the PDF included.
  EXPECT_TRUE(files_under(dest.path()).empty());
}

TEST(Unpack, TarArchiveWritesRegularFilesAndDirectories) {
  TempDir dest;
  // `fig` has no entry of its own, so parent directories must be created on demand, and the
  // leading `./` must vanish from the path.
  auto r = unpack_eprint_body(tar_gz_of({{"src", "", T::Dir}, {"./src/main.tex", "abc"}, {"fig/a.png", "12345"}}),
                              dest.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<UnpackedTar>(*r));
  // 3 + 5 = 8 content bytes; the directory adds none but does count as one of the three entries.
  EXPECT_EQ(std::get<UnpackedTar>(*r).total_bytes, 8u);
  EXPECT_EQ(std::get<UnpackedTar>(*r).entries, 3u);
  EXPECT_EQ(files_under(dest.path()), (std::vector<std::string>{"fig/a.png", "src/main.tex"}));
  EXPECT_EQ(dest.read("src/main.tex"), "abc");
}

TEST(Unpack, SingleGzipFileBecomesMainTex) {
  TempDir dest;
  // 264 bytes with "ustar" at 257 is still too short for a tar header.
  std::string short_one(264, 'x');
  short_one.replace(257, 5, "ustar");
  // Both rounds write to the same directory, so a single file replaces an earlier `main.tex`.
  // Within a tar, by contrast, a repeated name is an error.
  for (const std::string& data : {tamrow::testing::tex_document(), short_one}) {
    auto r = unpack_eprint_body(gzip_of(data), dest.path());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(std::holds_alternative<UnpackedSingleFile>(*r));
    EXPECT_EQ(std::get<UnpackedSingleFile>(*r).size, data.size());
    EXPECT_EQ(dest.read("main.tex"), data);
  }
}

// Each archive must be refused before anything lands outside the
// destination; the sentinel directory beside it stays empty.
TEST(Unpack, HostileMembersAreRefused) {
  struct Case {
    std::string name;
    std::vector<TarMember> members;
    K kind;
    std::string message;
  };
  // The entry type is judged before the path, so a symlink named `../l` is reported as a symlink
  // and not as traversal. Hard links share that error kind. Messages quote the path as it stands
  // in the archive.
  const std::vector<Case> cases = {
      {"dotdot", {{"a/../../outside/x.tex", "pwn"}}, K::PathTraversal,
       "path traversal attempt: `a/../../outside/x.tex`"},
      {"dotdot inside", {{"a/../b.tex", "x"}}, K::PathTraversal, "path traversal attempt: `a/../b.tex`"},
      {"absolute", {{"/tmp/x.tex", "x"}}, K::AbsolutePath, "absolute path in tar entry: `/tmp/x.tex`"},
      {"symlink out", {{"link", "", T::Symlink, "../outside"}, {"link/x.tex", "pwn"}}, K::Symlink,
       "symlink rejected: `link`"},
      {"symlink with a bad path", {{"../l", "", T::Symlink, "/etc"}}, K::Symlink, "symlink rejected: `../l`"},
      {"hard link", {{"a.tex", "x"}, {"b.tex", "", T::Hardlink, "a.tex"}}, K::Symlink, "symlink rejected: `b.tex`"},
  };
  for (const auto& c : cases) {
    TempDir box;
    // `dest` and `outside` are siblings, so `a/../../outside/x.tex` taken from `dest` would land
    // in `outside`.
    fsys::create_directories(box / "dest");
    fsys::create_directories(box / "outside");
    auto r = unpack_eprint_body(tar_gz_of(c.members), box / "dest");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(files_under(box / "outside").empty()) << c.name;
    EXPECT_FALSE(fsys::exists(box / "x.tex")) << c.name;
  }
}

TEST(Unpack, DevicesAndFifosAreNeverCreated) {
  TempDir dest;
  auto r = unpack_eprint_body(tar_gz_of({{"null", "", T::CharDevice}, {"pipe", "", T::Fifo}, {"ok.tex", "x"}}),
                              dest.path());
  ASSERT_TRUE(r) << r.error().message();
  // Devices and pipes are skipped without an error, yet they still count as entries and so use up
  // the entry cap.
  EXPECT_EQ(std::get<UnpackedTar>(*r).entries, 3u);
  EXPECT_EQ(files_under(dest.path()), std::vector<std::string>{"ok.tex"});
}

TEST(Unpack, CapsStopTheArchiveAndNameTheCap) {
  const UnpackCaps caps{.max_total_bytes = 20, .max_entry_bytes = 10, .max_entries = 3};
  struct Case {
    std::vector<TarMember> members;
    std::string message;  // empty: succeeds
  };
  // The caps are inclusive: 10 + 10 = 20 bytes in three entries, one a directory, just fits. One
  // more byte in an entry, a 21st byte in total or a fourth entry fails. The last case repeats a
  // name, which is refused instead of overwriting the first file.
  const std::vector<Case> cases = {
      {{{"a", std::string(10, 'a')}, {"b", std::string(10, 'b')}, {"d", "", T::Dir}}, ""},
      {{{"a", std::string(11, 'a')}}, "single entry exceeds per-entry cap of 10 bytes"},
      {{{"a", std::string(10, 'a')}, {"b", std::string(10, 'b')}, {"c", "c"}},
       "total unpacked size exceeds cap of 20 bytes"},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, "entry count exceeds cap of 3"},
      {{{"a", "1"}, {"a", "2"}}, "io error during unpack: "},
  };
  for (const auto& c : cases) {
    TempDir dest;
    auto r = unpack_eprint_body(tar_gz_of(c.members), dest.path(), caps);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.message;
      // Compared as a prefix because the I/O message continues with further detail.
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    }
  }
}

TEST(Unpack, GzipBombFailsWithoutInflatingItAll) {
  TempDir dest;
  const std::string bomb = gzip_of(std::string(8 << 20, '\0'));  // 8 MiB of zeros in a few KiB
  ASSERT_LT(bomb.size(), 64u << 10);
  // The bomb holds one file of 8 MiB, over the entry cap and the total cap of 1 MiB alike; the
  // entry cap is the one reported.
  const UnpackCaps caps{.max_total_bytes = 1 << 20, .max_entry_bytes = 1 << 20, .max_entries = 4};
  auto r = unpack_eprint_body(bomb, dest.path(), caps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::EntryTooLarge);
  EXPECT_TRUE(files_under(dest.path()).empty());

  // The inflater itself stops at its bound rather than producing it all.
  auto bounded = inflate_gzip_bounded(bomb, 100000);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "single entry exceeds per-entry cap of 100000 bytes");
  // The bound is inclusive: content of exactly 8388608 bytes still inflates.
  auto whole = inflate_gzip_bounded(bomb, 8 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), std::size_t{8} << 20);

  // Half a stream must be an error, never a shorter result, or a cut download would pass for a
  // complete one.
  auto corrupt = inflate_gzip_bounded(bomb.substr(0, bomb.size() / 2), 8 << 20);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, K::Io);
}

TEST(MainTex, PicksByNameThenPath) {
  const std::string doc = tamrow::testing::tex_document();
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // empty: none
  };
  // `main.tex` wins in any directory, then `paper.tex`, then the first path in order, so `a/z.tex`
  // beats `b.tex`. A good name does not help a file that lacks `\begin{document}`. `MAIN.TEX` and
  // a bare `.tex` are no candidates. Eight directory levels are searched, a ninth is not. The
  // stray `\xe9` byte shows that invalid UTF-8 does not rule a file out.
  const std::vector<Case> cases = {
      {{{"z/main.tex", doc}, {"a/paper.tex", doc}, {"a/a.tex", doc}}, "z/main.tex"},
      {{{"b/paper.tex", doc}, {"a/x.tex", doc}}, "b/paper.tex"},
      {{{"b.tex", doc}, {"a/z.tex", doc}}, "a/z.tex"},
      {{{"main.tex", "\\documentclass{article} no body"}, {"other.tex", doc}}, "other.tex"},
      {{{"MAIN.TEX", doc}, {".tex", doc}}, ""},
      {{{"1/2/3/4/5/6/7/8/deep.tex", doc}}, "1/2/3/4/5/6/7/8/deep.tex"},
      {{{"1/2/3/4/5/6/7/8/9/deeper.tex", doc}}, ""},
      {{{"latin1.tex", "\\documentstyle{article}\xe9\n\\begin{document}x"}}, "latin1.tex"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    auto found = find_main_tex(dir.path());
    // Two layers: the outer value says that the search ran, the inner optional whether it found a
    // file.
    ASSERT_TRUE(found);
    if (c.want.empty()) EXPECT_FALSE(*found) << **found;
    else EXPECT_EQ(*found, std::optional<fsys::path>(dir / c.want));
  }
}

}  // namespace
}  // namespace tamrow::public_apis::eprint
