/*
 * Checks how `uv` is located, how the ready marker is written and compared, and how provisioning
 * behaves when callers overlap or the sync hangs. Each test runs against a temporary home, root
 * and crate directory, reached through environment variables that are put back afterwards. The
 * state tests write the marker by hand and ask for the resulting state. The provisioning tests
 * instead run a scripted `uv` and then look at its log and at the marker. Environment and working
 * directory belong to the whole process, so these tests must not run side by side in one process.
 */
#include "ocr/provision.hpp"

#include "base/hash.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <iterator>

namespace tamrow::ocr {
namespace {

namespace stdfs = std::filesystem;

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // The old value is saved on the first call for a name only. A test may set PATH several times,
  // and the destructor still restores what was there before the first change. Passing nullopt
  // unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt records that the variable was not set before, so it is unset again and not left as an
  // empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

class Provision : public ::testing::Test {
 protected:
  // Clears the override variables and points PATH at a directory that does not exist, so a `uv`
  // installed on the machine cannot change the results. The fake scripts therefore call programs
  // such as /bin/sleep by full path.
  void SetUp() override {
    for (const char* v : {"TAMROW_UV_BIN", "VORLANE_UV_BIN", "VORLANE_OCR_WORKER_CRATE", "VORLANE_ROOT"})
      env_.set(v, std::nullopt);
    env_.set("HOME", (work_ / "home").native());
    env_.set("TAMROW_ROOT", (work_ / "root").native());
    env_.set("TAMROW_OCR_WORKER_CRATE", crate().native());
    env_.set("PATH", "/nonexistent");
    stdfs::create_directories(crate());
  }

  stdfs::path crate() const { return work_ / "crate"; }
  stdfs::path marker() const { return work_ / "root/pdf-ml/.ready"; }
  // Replaces the whole marker with exactly these bytes, which matters because a single extra line
  // feed makes it stale.
  void write_marker(const std::string& text) const {
    stdfs::create_directories(marker().parent_path());
    std::ofstream(marker(), std::ios::binary | std::ios::trunc) << text;
  }
  // Writes a `uv` that does nothing but succeed, and returns its path for comparison.
  stdfs::path exe(const std::string& dir) const {
    stdfs::create_directories(work_ / dir);
    return testing::write_fake_exe(work_ / dir, "uv", "#!/bin/sh\nexit 0\n");
  }

  ScopedEnv env_;
  testing::TempDir work_;
};

TEST_F(Provision, LocateUvOrder) {
  EXPECT_EQ(locate_uv(), std::nullopt);

  // PATH still leads nowhere, so this `uv` is found through HOME alone.
  const auto local = exe("home/.local/bin");
  EXPECT_EQ(locate_uv(), local);

  exe("a");  // later on PATH, so never chosen
  const auto second = exe("b");
  stdfs::create_directories(work_ / "plain");
  testing::write_fake_exe(work_ / "plain", "uv", "not executable");
  ::chmod((work_ / "plain/uv").c_str(), 0644);
  // The entries are tried from left to right: the file in `plain` lacks the execute bit, the empty
  // entry is passed over, and `b` comes before `a`. The `uv` under home/.local/bin still exists,
  // so this also shows that PATH goes first.
  env_.set("PATH", (work_ / "plain").native() + "::" + (work_ / "b").native() + ":" + (work_ / "a").native());
  EXPECT_EQ(locate_uv(), second);

  // An empty TAMROW_UV_BIN counts as unset, so the second variable is used. Neither named path
  // exists: `locate_uv` returns such a value without looking for the file.
  env_.set("VORLANE_UV_BIN", "/legacy/uv");
  env_.set("TAMROW_UV_BIN", "");
  EXPECT_EQ(locate_uv(), stdfs::path("/legacy/uv"));
  env_.set("TAMROW_UV_BIN", "/does/not/exist/uv");
  EXPECT_EQ(locate_uv(), stdfs::path("/does/not/exist/uv"));
}

TEST_F(Provision, LookupCommandExpandsHomeAndNeverSearchesTheCurrentDirectory) {
  const auto in_home = exe("home/bin");
  env_.set("PATH", "~/bin");
  EXPECT_EQ(lookup_command("uv"), in_home);

  // An empty PATH entry does not stand for the working directory.
  exe("cwd");
  // The working directory is shared by the whole process, so it is put back before the temporary
  // directory goes away.
  const auto old = stdfs::current_path();
  stdfs::current_path(work_ / "cwd");
  env_.set("PATH", ":/nonexistent");
  // A `uv` does exist in the working directory at this point, so finding nothing shows that the
  // empty entry was ignored.
  EXPECT_EQ(lookup_command("uv"), std::nullopt);
  // A name with a slash is a path against the working directory.
  EXPECT_EQ(lookup_command("./uv"), work_ / "cwd/./uv");
  stdfs::current_path(old);
}

TEST_F(Provision, ReadyMarkerText) {
  // The marker has four lines: version, backend, crate path, and the BLAKE3 hash of
  // pyproject.toml, or "absent" if there is no such file.
  EXPECT_EQ(render_ready_marker(crate()), "v2\nmineru\n" + crate().native() + "\nabsent\n");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // marker is rendered again.
  std::ofstream(crate() / "pyproject.toml") << "[project]\n";
  EXPECT_EQ(render_ready_marker(crate()),
            "v2\nmineru\n" + crate().native() + "\n" + hash::blake3_hex(std::string("[project]\n")) + "\n");
}

// The steps build on each other: every check relies on the marker, crate and variables left by the
// ones before it, so they cannot be reordered freely.
TEST_F(Provision, StatesFromNothingToReadyAndBackToStale) {
  using namespace pdf_ml_state;
  // No uv anywhere, even with a matching marker.
  write_marker(render_ready_marker(crate()));
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{NotProvisioned{}});

  const auto uv = exe("bin");
  env_.set("PATH", (work_ / "bin").native());
  // Now `uv` can be found but the marker is gone, which gives the same state as having no `uv`.
  stdfs::remove(marker());
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{NotProvisioned{}});

  // A marker written for another crate location, or with a line feed too many.
  const Stale stale{"marker mismatch for backend mineru"};
  write_marker("v2\nmineru\n/elsewhere\nabsent\n");
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{stale});
  write_marker(render_ready_marker(crate()) + "\n");
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{stale});

  write_marker(render_ready_marker(crate()));
  const PdfMlState ready{Ready{PdfMlProvision{"mineru", uv, crate(), work_ / "root/pdf-ml/hf-cache", true}}};
  EXPECT_EQ(check_pdf_ml_provision(), ready);
  EXPECT_EQ(pdf_ml_state_name(check_pdf_ml_provision()), "ready");

  // The project gains a pyproject.toml after setup: stale until set up again.
  std::ofstream(crate() / "pyproject.toml") << "[project]\n";
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{stale});

  // The project moved away: the marker no longer describes it.
  env_.set("TAMROW_OCR_WORKER_CRATE", (work_ / "moved").native());
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{stale});

  // A named uv that is not there.
  env_.set("TAMROW_OCR_WORKER_CRATE", crate().native());
  // Rendered again so that it includes the hash of the new pyproject.toml. With the marker
  // matching, the missing `uv` is the one reason left for the result below, even though PATH still
  // leads to a working one.
  write_marker(render_ready_marker(crate()));
  env_.set("TAMROW_UV_BIN", (work_ / "gone/uv").native());
  EXPECT_EQ(check_pdf_ml_provision(), PdfMlState{NotProvisioned{}});
}

// A `uv` whose `sync` takes a moment (long enough for a second caller to
// arrive) or hangs, whose `run` starts a worker that answers "warm", and
// which logs each sync.
class Provisioning : public Provision {
 protected:
  void SetUp() override {
    Provision::SetUp();
    stdfs::create_directories(work_ / "bin");
    // The shebang follows the opening parenthesis directly so that it is the first thing in the
    // file. The worker gives the same result to any method and copies the request's id.
    testing::write_fake_exe(work_ / "bin", "worker.py", R"(#!/usr/bin/python3
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    sys.stdout.write(json.dumps({"id": req["id"], "result": {"warmed_ms": 1}}) + "\n")
    sys.stdout.flush()
)");
  }
  // `sync` is shell text that runs after the log line is written, so a sync that hangs has still
  // been logged. The `run` branch ignores its other arguments and becomes the worker.
  void fake_uv(const std::string& sync) {
    env_.set("TAMROW_UV_BIN", testing::write_fake_exe(work_ / "bin", "uv",
                                                      "#!/bin/sh\ncase \"$1\" in\n  sync) printf 'sync\\n' >> '" +
                                                          (work_ / "uv.log").native() + "'; " + sync +
                                                          " ;;\n  run) exec /usr/bin/python3 '" +
                                                          (work_ / "bin/worker.py").native() + "' ;;\nesac\n")
                                  .native());
  }
  std::string uv_log() const {
    std::ifstream f(work_ / "uv.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(Provisioning, CallersThatArriveTogetherProvisionOnce) {
  fake_uv("/bin/sleep 0.3");
  // Both results start as an error, so a thread that never stored its answer would show up as "not
  // run". Each thread writes its own variable, and they are read after both joins.
  ml::MlResult<PdfMlReport> a = tl::unexpected(ml::WorkerError::protocol("not run"));
  ml::MlResult<PdfMlReport> b = a;
  std::thread first([&] { a = provision_pdf_ml("mineru", {}); });
  std::thread second([&] { b = provision_pdf_ml("mineru", {}); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(uv_log(), "sync\n");
  // Exactly one of the two flags must be true: the caller that waited sees the finished marker and
  // does not sync again.
  EXPECT_NE(a->already_ready, b->already_ready) << "one provisioned, the other found it done";
  EXPECT_TRUE(std::holds_alternative<pdf_ml_state::Ready>(check_pdf_ml_provision()));
  // The lock leaves nothing beside the marker.
  EXPECT_FALSE(stdfs::exists(marker().parent_path() / ".provision.lock"));
}

TEST_F(Provisioning, AUvSyncThatHangsIsKilledAtItsLimitAndLeavesNoMarker) {
  // The sleep runs as a child of the shell, so there is more than one process to deal with when
  // the limit of one second passes.
  fake_uv("/bin/sleep 600 & wait");
  auto r = provision_pdf_ml("mineru", {}, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol violation: uv sync --extra mineru timed out after 1s");
  EXPECT_FALSE(stdfs::exists(marker()));
}

}  // namespace
}  // namespace tamrow::ocr
