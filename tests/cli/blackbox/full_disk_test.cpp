// A data root on a small file system of its own that fills up and is
// freed again, then made read-only: an import that stops on the full disk
// says what it filed and is resumed by the same command, and the reads
// (cite list, cite status, cite doctor's dry run) answer from the entry
// files whatever the disk takes, with doctor naming the disk's state.
//
// The file system is a tmpfs mounted over the harness's data root in a
// mount namespace of this test program's own, which needs the rights to
// make one (root, or CAP_SYS_ADMIN); elsewhere the test is skipped.
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

// Mounts a tmpfs of `size` over `dir`, seen by this process and the
// programs it starts only. An empty answer when it worked, else why not.
std::string mount_small_disk(const sfs::path& dir, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("make / private: {}", std::strerror(errno));
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return fmt::format("mount tmpfs on {}: {}", dir.string(), std::strerror(errno));
  return {};
}

// Writes a file of zeros into `dir` until the disk refuses more, leaving
// `keep` bytes of room by taking that much back off its end.
void fill_disk(const sfs::path& file, std::uintmax_t keep) {
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const auto written = sfs::file_size(file);
  sfs::resize_file(file, written > keep ? written - keep : 0);
}

// How many entries a `--format json cite list` answer lists.
std::size_t listed_entries(const std::string& out) {
  auto env = nlohmann::json::parse(out, nullptr, false);
  if (env.is_discarded() || !env.contains("data")) return SIZE_MAX;
  return env.at("data").at("entries").size();
}

std::size_t entry_files(const sfs::path& library) {
  std::size_t n = 0;
  for (const auto& e : sfs::directory_iterator(library / "entries"))
    if (e.path().extension() == ".toml") ++n;
  return n;
}

TEST(FullDisk, AnImportStopsSaysWhatItFiledAndResumesAndReadsAnswerFromTheEntryFiles) {
  Harness h;
  TempDir work;
  if (const auto why = mount_small_disk(h.root(), "8m"); !why.empty()) GTEST_SKIP() << "no small disk: " << why;

  constexpr int kRecords = 1500;
  std::string bib;
  for (int i = 0; i < kRecords; ++i)
    bib += fmt::format("@article{{k{0:04}, author = {{Writer{0:04}, Ann}}, title = {{A study numbered {0:04}}}, "
                       "year = 2001, journal = {{Journal {0:04}}}}}\n",
                       i);
  const auto refs = work.write("refs.bib", bib);
  const sfs::path library = h.root() / "library";
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);

  // Room for about one batch of entry files (a page of the tmpfs each),
  // not for all of them.
  const sfs::path filler = h.root() / "filler";
  fill_disk(filler, 5u << 20);
  auto stopped = h.run({{"cite", "init", "--from", refs.string()}, "", work.path(), {}});
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.err.find("E2005"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("no space left on the disk holding " + library.string()), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("run the same command again"), std::string::npos) << stopped.err;
  std::smatch said;
  ASSERT_TRUE(std::regex_search(stopped.err, said, std::regex("(\\d+) new entr(y|ies) filed and kept"))) << stopped.err;
  const std::size_t filed = std::stoul(said[1].str());
  EXPECT_EQ(filed, entry_files(library)) << "the count said is the count on disk";
  EXPECT_LT(filed, static_cast<std::size_t>(kRecords));

  // The disk is still full: every read answers from what is there.
  fill_disk(h.root() / "filler2", 0);
  auto listed = h.run({{"--format", "json", "cite", "list"}, "", work.path(), {}});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed_entries(listed.out), filed) << listed.out.substr(0, 400);
  auto status = h.run({{"--format", "human", "cite", "status"}, "", work.path(), {}});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(fmt::format("entries: {}", filed)), std::string::npos) << status.out;
  auto full_doctor = h.run({{"--format", "human", "cite", "doctor"}, "", work.path(), {}});
  EXPECT_EQ(full_doctor.exit_code, 0) << full_doctor.err;
  EXPECT_NE(full_doctor.out.find("disk full: no space left on the disk holding"), std::string::npos) << full_doctor.out;
  auto full_json = nlohmann::json::parse(h.run({{"--format", "json", "cite", "doctor"}, "", work.path(), {}}).out,
                                         nullptr, false);
  ASSERT_FALSE(full_json.is_discarded());
  EXPECT_EQ(full_json.at("data").at("storage").at("disk_full"), true);
  EXPECT_EQ(full_json.at("data").at("storage").at("read_only"), false);

  // Space is freed: the same command files the rest, and only the rest.
  sfs::remove(filler);
  sfs::remove(h.root() / "filler2");
  auto resumed = h.run({{"cite", "init", "--from", refs.string()}, "", work.path(), {}});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find(fmt::format("imported: {}; deduplicated: {};", kRecords - filed, filed)),
            std::string::npos)
      << resumed.out.substr(resumed.out.size() > 400 ? resumed.out.size() - 400 : 0);
  EXPECT_EQ(entry_files(library), static_cast<std::size_t>(kRecords));

  // A read-only root: the reads still answer, and doctor says why nothing
  // can be filed.
  ASSERT_EQ(::mount(nullptr, h.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto ro_list = h.run({{"--format", "json", "cite", "list"}, "", work.path(), {}});
  EXPECT_EQ(ro_list.exit_code, 0) << ro_list.err;
  EXPECT_EQ(listed_entries(ro_list.out), static_cast<std::size_t>(kRecords)) << ro_list.out.substr(0, 400);
  auto ro_status = h.run({{"cite", "status"}, "", work.path(), {}});
  EXPECT_EQ(ro_status.exit_code, 0) << ro_status.err;
  auto ro_doctor = h.run({{"--format", "human", "cite", "doctor"}, "", work.path(), {}});
  EXPECT_EQ(ro_doctor.exit_code, 0) << ro_doctor.err;
  EXPECT_NE(ro_doctor.out.find("read-only: the library " + library.string() + " takes no writes"), std::string::npos)
      << ro_doctor.out;
  EXPECT_EQ(::umount2(h.root().c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace tamrow::testing
