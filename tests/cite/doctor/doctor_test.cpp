#include "cite/doctor/doctor.hpp"

#include "cite/store/index.hpp"
#include "git_repo.hpp"
#include "library_fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;

class Doctor : public testing::LibraryFixture {
 protected:
  std::vector<std::string> index_keys() {
    auto idx = Index::open(lib_);
    EXPECT_TRUE(idx) << idx.error().message();
    std::vector<std::string> keys;
    if (!idx) return keys;
    auto stmt = idx->db().prepare("SELECT key FROM entries ORDER BY key");
    EXPECT_TRUE(stmt);
    while (stmt) {
      auto step = stmt->step();
      if (!step || *step != sqlite::StepResult::Row) break;
      keys.push_back(stmt->column_text(0));
    }
    return keys;
  }
  std::vector<std::string> hashes(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& ev : load(key).audits) out.push_back(ev.audit_hash);
    return out;
  }
  AuditEvent event(const std::string& hash) {
    AuditEvent ev;
    ev.audit_hash = hash;
    return ev;
  }

  testing::IsolatedGit isolated_;
};

TEST_F(Doctor, EmptyPlanOnlyRebuildsTheIndex) {
  add_entry("a2020");
  auto out = run_library_doctor(lib_, DoctorPlan{}, t_ / "home", false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->deleted.empty());
  EXPECT_TRUE(out->renames.empty());
  EXPECT_TRUE(out->files_changed.empty());
  EXPECT_EQ(index_keys(), (std::vector<std::string>{"a2020"}));
}

TEST_F(Doctor, RenameMapSendsEachKeyStraightToItsEnd) {
  DoctorPlan plan;
  plan.groups = {MergeGroup{"s", {"l1", "l2"}}, MergeGroup{"t", {"m"}}};
  plan.renames = {KeyRename{"s", "s2"}, KeyRename{"x", "l1"}};
  EXPECT_EQ(doctor_rename_map(plan), (RenameMap{{"l1", "s2"}, {"l2", "s2"}, {"m", "t"}, {"s", "s2"}, {"x", "l1"}}));
}

TEST_F(Doctor, MergeFoldsLosersIntoTheSurvivor) {
  auto s = add_entry("surv");
  s.metadata.doi = "10.1/keep";
  s.audits = {event("h1")};
  save(s);

  auto l1 = add_entry("lose1");
  l1.metadata.doi = "10.1/other";
  l1.metadata.journal = "J. Widgets";
  l1.metadata.year = 2020;
  l1.metadata.authors = {"Doe, Jane"};
  l1.pdf.present = true;
  l1.pdf.sha256 = "d1";
  l1.audits = {event("h1"), event("h2"), event("h2")};
  save(l1);
  t_.write("lib/pdfs/lose1.pdf", "%PDF-1");

  auto l2 = add_entry("lose2");
  l2.pdf.present = true;
  l2.pdf.sha256 = "d2";
  save(l2);
  t_.write("lib/pdfs/lose2.pdf", "%PDF-2");

  DoctorPlan plan;
  plan.groups = {MergeGroup{"surv", {"lose1", "lose2"}}};
  auto out = run_library_doctor(lib_, plan, stdfs::path(), false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->deleted, (std::vector<std::string>{"lose1", "lose2"}));
  EXPECT_FALSE(has_entry("lose1"));
  EXPECT_FALSE(has_entry("lose2"));

  const auto merged = load("surv");
  EXPECT_EQ(merged.metadata.doi, "10.1/keep");  // present values stay
  EXPECT_EQ(merged.metadata.journal, "J. Widgets");
  EXPECT_EQ(merged.metadata.year, 2020u);
  EXPECT_EQ(merged.metadata.authors, (std::vector<std::string>{"Doe, Jane"}));
  // The first loser's PDF was copied; the second is skipped since the
  // survivor then has one on disk.
  EXPECT_EQ(t_.read("lib/pdfs/surv.pdf"), "%PDF-1");
  EXPECT_EQ(merged.pdf.sha256, "d1");
  EXPECT_EQ(merged.pdf.path, pdf("surv"));
  EXPECT_TRUE(stdfs::exists(pdf("lose1")));  // the source stays
  EXPECT_EQ(hashes("surv"), (std::vector<std::string>{"h1", "h2", "merge:lose1", "merge:lose2"}));
  EXPECT_EQ(index_keys(), (std::vector<std::string>{"surv"}));
}

TEST_F(Doctor, MergeTakesARecordedPdfOnlyFromInsideTheLibrary) {
  add_entry("surv");
  add_entry("other");
  auto inside = add_entry("in");
  inside.pdf.present = true;
  inside.pdf.path = t_.write("lib/supplements/in/paper.pdf", "%PDF-in");
  save(inside);

  DoctorPlan plan;
  plan.groups = {MergeGroup{"surv", {"in"}}};
  ASSERT_TRUE(run_library_doctor(lib_, plan, stdfs::path(), false));
  EXPECT_EQ(t_.read("lib/pdfs/surv.pdf"), "%PDF-in");

  // A loser whose record names a file elsewhere on the disk: the record is
  // taken, the file is not pulled into the library.
  auto outside = add_entry("out");
  outside.pdf.present = true;
  outside.pdf.path = t_.write("home/private/notes.pdf", "secret");
  save(outside);
  stdfs::create_directories(t_ / "lib/link");
  stdfs::create_symlink(t_ / "home/private/notes.pdf", t_ / "lib/link/notes.pdf");
  auto via_link = add_entry("vialink");
  via_link.pdf.present = true;
  via_link.pdf.path = t_ / "lib/link/notes.pdf";
  save(via_link);

  plan.groups = {MergeGroup{"other", {"out", "vialink"}}};
  ASSERT_TRUE(run_library_doctor(lib_, plan, stdfs::path(), false));
  EXPECT_FALSE(stdfs::exists(pdf("other")));
  const auto merged = load("other");
  EXPECT_TRUE(merged.pdf.present);
  EXPECT_EQ(merged.pdf.path, t_ / "home/private/notes.pdf");
}

// The library and the manuscript project shared by the two run scenarios:
// a merge group whose survivor is also renamed, and a second rename.
class DoctorRun : public Doctor {
 protected:
  void SetUp() override {
    Doctor::SetUp();
    add_entry("surv2020");
    add_entry("dup2020");
    add_entry("alpha2020");
    t_.write("lib/pdfs/alpha2020.pdf", "%PDF-a");
    plan_.groups = {MergeGroup{"surv2020", {"dup2020"}}};
    plan_.renames = {KeyRename{"surv2020", "surv2021"}, KeyRename{"alpha2020", "beta2021"}};

    t_.write("home/paper/refs.bib", "@article{dup2020,}\n@article{alpha2020,}\n@article{surv2020,}\n");
    t_.write("home/paper/main.tex", "\\cite{dup2020,alpha2020b} and \\cite{alpha2020}; \\cite{surv2020}\n");
    t_.write("home/unrelated/refs.bib", "@article{zeta1999,}\n");
    t_.write("home/unrelated/x.tex", "dup2020 alpha2020\n");  // cites no moved key: left alone
    // Committed, so the rewrite may change it: files git cannot restore
    // are held back like dirty ones.
    testing::init_committed_repo(t_ / "home/paper");
  }
  DoctorPlan plan_;
};

TEST_F(DoctorRun, FailedRenameRollsBackAndKeepsCitationsOfRenamedKeys) {
  t_.write("lib/pdfs/beta2021.pdf/blocker", "");  // the second rename's PDF move fails
  auto out = run_library_doctor(lib_, plan_, t_ / "home", true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CiteErrorKind::Io);

  // The first rename was undone; both carry the library as before the renames.
  EXPECT_TRUE(has_entry("surv2020"));
  EXPECT_FALSE(has_entry("surv2021"));
  EXPECT_TRUE(has_entry("alpha2020"));
  EXPECT_FALSE(has_entry("beta2021"));
  EXPECT_EQ(t_.read("lib/pdfs/alpha2020.pdf"), "%PDF-a");
  const auto restored = load("surv2020");
  EXPECT_EQ(restored.citekey_algorithm_version, kCitekeyAlgorithmVersion);
  EXPECT_EQ(hashes("surv2020"),
            (std::vector<std::string>{"merge:dup2020", "rekey:surv2020->surv2021", "rekey:surv2021->surv2020"}));

  // The merge stands, so its loser's citations follow the survivor; no
  // citation of a renamed key was touched.
  EXPECT_FALSE(has_entry("dup2020"));
  EXPECT_EQ(t_.read("home/paper/refs.bib"), "@article{surv2020,}\n@article{alpha2020,}\n@article{surv2020,}\n");
  EXPECT_EQ(t_.read("home/paper/main.tex"), "\\cite{surv2020,alpha2020b} and \\cite{alpha2020}; \\cite{surv2020}\n");
  EXPECT_EQ(index_keys(), (std::vector<std::string>{"alpha2020", "surv2020"}));
}

TEST_F(DoctorRun, SuccessfulRunRewritesSourcesAndRebuildsTheIndex) {
  auto out = run_library_doctor(lib_, plan_, t_ / "home", false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->deleted, (std::vector<std::string>{"dup2020"}));
  EXPECT_EQ(out->renames, plan_.renames);
  EXPECT_EQ(out->files_changed,
            (std::vector<stdfs::path>{t_ / "home/paper/refs.bib", t_ / "home/paper/main.tex"}));
  EXPECT_TRUE(out->files_skipped_dirty.empty());
  EXPECT_TRUE(out->held.empty());

  // The loser's citations go straight to the survivor's new key.
  EXPECT_EQ(t_.read("home/paper/refs.bib"), "@article{surv2021,}\n@article{beta2021,}\n@article{surv2021,}\n");
  EXPECT_EQ(t_.read("home/paper/main.tex"), "\\cite{surv2021,alpha2020b} and \\cite{beta2021}; \\cite{surv2021}\n");
  EXPECT_EQ(t_.read("home/unrelated/x.tex"), "dup2020 alpha2020\n");

  EXPECT_EQ(t_.read("lib/pdfs/beta2021.pdf"), "%PDF-a");
  EXPECT_EQ(index_keys(), (std::vector<std::string>{"beta2021", "surv2021"}));
}

// A project that would not be rewritten keeps every key it cites where it
// is: a paper outside any repository citing the loser keeps the loser, and
// one with an untracked file citing a renamed key keeps that entry's key.
// The other moves go ahead; --allow-dirty makes the held ones too.
TEST_F(DoctorRun, AMoveASourceCouldNotFollowIsNotMade) {
  t_.write("home/loose/refs.bib", "@article{dup2020,}\n");  // in no repository
  t_.write("home/loose/paper.tex", "\\cite{dup2020}\n");
  t_.write("home/dirty/refs.bib", "@article{alpha2020,}\n");
  testing::init_committed_repo(t_ / "home/dirty");
  t_.write("home/dirty/new.tex", "\\cite{alpha2020}\n");  // untracked

  auto out = run_library_doctor(lib_, plan_, t_ / "home", false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->held,
            (std::vector<HeldMove>{
                {HeldMove::Kind::merge, "dup2020", "surv2020", {t_ / "home/loose/refs.bib", HoldReason::not_in_repository}},
                {HeldMove::Kind::rename, "alpha2020", "beta2021", {t_ / "home/dirty/new.tex", HoldReason::dirty_tree}}}));
  EXPECT_TRUE(out->deleted.empty());
  EXPECT_EQ(out->renames, (std::vector<KeyRename>{{"surv2020", "surv2021"}}));
  EXPECT_TRUE(has_entry("dup2020"));
  EXPECT_TRUE(has_entry("alpha2020"));
  EXPECT_FALSE(has_entry("surv2020"));
  // Every citation still names an entry of the library.
  EXPECT_EQ(t_.read("home/loose/paper.tex"), "\\cite{dup2020}\n");
  EXPECT_EQ(t_.read("home/dirty/new.tex"), "\\cite{alpha2020}\n");
  EXPECT_EQ(t_.read("home/paper/main.tex"), "\\cite{dup2020,alpha2020b} and \\cite{alpha2020}; \\cite{surv2021}\n");
  EXPECT_EQ(index_keys(), (std::vector<std::string>{"alpha2020", "dup2020", "surv2021"}));

  DoctorPlan rest;
  rest.groups = {MergeGroup{"surv2021", {"dup2020"}}};
  rest.renames = {KeyRename{"alpha2020", "beta2021"}};
  auto allowed = run_library_doctor(lib_, rest, t_ / "home", true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_TRUE(allowed->held.empty());
  EXPECT_EQ(allowed->deleted, (std::vector<std::string>{"dup2020"}));
  EXPECT_EQ(t_.read("home/loose/paper.tex"), "\\cite{surv2021}\n");
  EXPECT_EQ(t_.read("home/dirty/new.tex"), "\\cite{beta2021}\n");
}

TEST_F(Doctor, FailedMergeLeavesSourcesAndLaterGroupsAlone) {
  add_entry("s1");
  add_entry("l1");
  t_.write("home/p/refs.bib", "@article{l1,}\n@article{l2,}\n");
  DoctorPlan plan;
  plan.groups = {MergeGroup{"s1", {"l1"}}, MergeGroup{"s2", {"l2"}}};  // s2 has no entry file
  auto out = run_library_doctor(lib_, plan, t_ / "home", true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CiteErrorKind::EntryNotFound);
  EXPECT_FALSE(has_entry("l1"));
  // Only the merge that happened moves citations.
  EXPECT_EQ(t_.read("home/p/refs.bib"), "@article{s1,}\n@article{l2,}\n");
}

}  // namespace
}  // namespace tamrow::cite
