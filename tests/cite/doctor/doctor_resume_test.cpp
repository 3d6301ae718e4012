// A fix cut short between any two of its steps: the library and the citing
// sources end, after the next run, exactly where an uninterrupted fix puts
// them, and an unreadable record is refused rather than guessed at.

#include "cite/doctor/doctor.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;

class DoctorResume : public testing::LibraryFixture {
 protected:
  // Two merge groups (so a stop can fall between them) and a rename of a
  // survivor, cited by one manuscript.
  void arrange() {
    for (const char* k : {"surv2020", "dup2020", "keep2019", "copy2019", "alpha2020"}) add_entry(k);
    plan_.groups = {MergeGroup{"surv2020", {"dup2020"}}, MergeGroup{"keep2019", {"copy2019"}}};
    plan_.renames = {KeyRename{"surv2020", "surv2021"}};
    t_.write("home/paper/refs.bib", "@article{dup2020,}\n@article{copy2019,}\n@article{alpha2020,}\n");
    t_.write("home/paper/main.tex", "\\cite{dup2020,copy2019} \\cite{surv2020} \\cite{keep2019}\n");
  }
  DoctorPlan plan_;
};

const char* const kBib = "@article{surv2021,}\n@article{keep2019,}\n@article{alpha2020,}\n";
const char* const kTex = "\\cite{surv2021,keep2019} \\cite{surv2021} \\cite{keep2019}\n";

TEST_F(DoctorResume, AStopAfterAnyStepIsFinishedByTheNextRun) {
  // record, merge, merge, reindex, renames, rewrite: six places to stop.
  for (int stop_after = 1; stop_after <= 6; ++stop_after) {
    SCOPED_TRACE(stop_after);
    stdfs::remove_all(t_.path());
    SetUp();
    arrange();
    int steps = 0;
    auto cut = run_library_doctor(lib_, plan_, t_ / "home", true,
                                  [&](std::string_view) { return ++steps < stop_after; });
    ASSERT_FALSE(cut);
    ASSERT_TRUE(stdfs::exists(doctor_record_path(lib_)));

    auto resumed = resume_library_doctor(lib_);
    ASSERT_TRUE(resumed) << resumed.error().message();
    ASSERT_TRUE(resumed->has_value());
    EXPECT_FALSE(stdfs::exists(doctor_record_path(lib_)));
    EXPECT_EQ(t_.read("home/paper/refs.bib"), kBib);
    EXPECT_EQ(t_.read("home/paper/main.tex"), kTex);
    for (const char* gone : {"dup2020", "copy2019", "surv2020"}) EXPECT_FALSE(has_entry(gone)) << gone;
    for (const char* kept : {"surv2021", "keep2019", "alpha2020"}) EXPECT_TRUE(has_entry(kept)) << kept;

    // Nothing is left to finish.
    auto again = resume_library_doctor(lib_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(DoctorResume, AFinishedRunLeavesNoRecordAndADamagedRecordIsRefused) {
  arrange();
  ASSERT_TRUE(run_library_doctor(lib_, plan_, t_ / "home", true));
  EXPECT_FALSE(stdfs::exists(doctor_record_path(lib_)));
  EXPECT_EQ(t_.read("home/paper/main.tex"), kTex);

  const std::string bad[] = {
      "{\"walk_root\":\"",  // cut off mid-write by hand
      "{\"walk_root\":\"/\",\"allow_dirty\":true,\"groups\":[{\"survivor\":\"a\",\"losers\":[\"../x\"]}],"
      "\"renames\":[]}\n",
  };
  for (const auto& text : bad) {
    t_.write("lib/doctor-pending.json", text);
    auto r = resume_library_doctor(lib_);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(stdfs::exists(doctor_record_path(lib_))) << "kept for the user to look at";
  }
}

}  // namespace
}  // namespace tamrow::cite
