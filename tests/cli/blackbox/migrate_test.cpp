// `tamrow migrate` as a user runs it: the built program copied into a
// folder unpacked by hand, planned with --dry-run, moved into a temporary
// data root, then run again from its managed copy, in human and JSON form.
#include "base/files.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

// Takes a hand-unpacked copy of the program through three runs that build on each other: a dry run
// that must change nothing, the real move, and a run from the managed copy that finds nothing left
// to do. Each step relies on the state left by the one before, so their order cannot change. All
// runs pass --no-client, which shows up as a skipped step.
TEST(MigrateProgram, PlansMovesAndFindsItselfManaged) {
  Harness h;
  TempDir unpacked;
  const sfs::path program = unpacked / "tamrow";
  // A hard link where the file system allows one, else a copy.
  std::error_code ec;
  sfs::create_hard_link(Harness::tamrow_binary(), program, ec);
  if (ec) sfs::copy_file(Harness::tamrow_binary(), program);
  unpacked.write("AGENTS.md", "agents\n");
  unpacked.write("tamrow-ocr-worker/worker.py", "print()\n");
  unpacked.write("tamrow-ocr-worker/__pycache__/worker.pyc", "cache\n");
  // Only profiles that exist are hooked, so this one gives the move something to hook; it is the
  // .profile named in the JSON steps below.
  ASSERT_TRUE(fs::write_file_atomic(h.home() / ".profile", "# mine\n").has_value());

  const std::string managed = (h.root() / "bin").string();
  const std::string env = (h.root() / "env").string();
  auto dry = h.run_program(program, {{"--format", "human", "migrate", "--dry-run", "--no-client"}});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  // The 3 files are tamrow, AGENTS.md and worker.py. The __pycache__ folder is left out of the
  // count and, later, of the copy.
  EXPECT_EQ(dry.out, "tamrow migrate (dry run: nothing was changed)\n"
                     "  install: " + unpacked.path().string() + " (an unpacked tarball)\n\n"
                     "  copy 3 file(s) to " + managed + "\n"
                     "  write " + env + "\n"
                     "  hook the shell profiles that exist\n"
                     "  skip client --no-client\n\n"
                     "  next: tamrow doctor\n");
  EXPECT_FALSE(sfs::exists(h.root() / "bin"));
  EXPECT_FALSE(sfs::exists(h.root() / "env"));

  auto run = h.run_program(program, {{"--format", "json", "migrate", "--no-client"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["meta"]["command"], "migrate");
  const auto& d = j["data"];
  EXPECT_EQ(d["kind"], "unpacked");
  EXPECT_EQ(d["dry_run"], false);
  EXPECT_EQ(d["source_prefix"], unpacked.path().string());
  EXPECT_EQ(d["managed_prefix"], managed);
  // The steps keep the order of the dry run's lines: copy, write, hook, skip client. Index 2 is
  // therefore the hook.
  ASSERT_EQ(d["steps"].size(), 4u) << d.dump();
  EXPECT_EQ(d["steps"][2], (nlohmann::json{{"action", "hook"}, {"detail", ".profile"}}));
  EXPECT_EQ(::access((h.root() / "bin" / "tamrow").c_str(), X_OK), 0);
  EXPECT_TRUE(sfs::exists(h.root() / "bin/tamrow-ocr-worker/worker.py"));
  EXPECT_FALSE(sfs::exists(h.root() / "bin/tamrow-ocr-worker/__pycache__"));
  EXPECT_TRUE(sfs::exists(h.root() / "env.fish"));

  // Started from its new place, the program must recognise the managed prefix, skip the copy and
  // not hook the profile a second time.
  auto again = h.run_program(h.root() / "bin" / "tamrow", {{"--format", "human", "migrate", "--no-client"}});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("  install: " + managed + " (already at the managed prefix)\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("  skip copy already at the managed prefix\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  hook every profile already sources it\n"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tamrow::testing
