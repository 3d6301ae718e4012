// `tamrow cite check-project` as the built program: the fixture project of
// two mains sharing a .bib, a small library with transcripts, the tiny
// real-format models in the model cache and a model hub that leads nowhere
// (offline). The tiny models' verdicts mean nothing, so these runs judge the
// report's shape, what does not depend on the models, and the exit status.

#include "base/json_value.hpp"
#include "ml/ort.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

const sfs::path kSource = sfs::path(TAMROW_SOURCE_DIR);

std::string transcript(const std::string& text) {
  return R"({"schema_version":1,"backend":"mineru","model_name":"m","page_count":1,"generated_at":"2025-01-31T09:15:02Z","source_sha256":")" +
         std::string(64, 'a') + "\"}\n" +
         R"({"page":0,"page_width":1,"page_height":1,"blocks":[{"kind":"text","bbox":[0,0,1,1],"text":")" + text + "\"}]}\n";
}

struct CheckProjectEnv {
  Harness h;
  TempDir work;
  sfs::path lib = work / "library";
  sfs::path project = work / "project";
  bool runtime = false;

  explicit CheckProjectEnv(bool models = true) {
    if (models) install_models();
    h.set_env("TAMROW_DETERMINISTIC", "1");
    // The runtime as this test process finds it; the program's HOME differs.
    const sfs::path ort = ml::ort_library_path();
    runtime = sfs::exists(ort);
    h.set_env("TAMROW_ORT_LIBRARY", ort.string());

    sfs::copy(kSource / "tests/check/fixtures/citation-project", project, sfs::copy_options::recursive);
    sfs::create_directories(lib / "entries");
  }

  // The three works of the fixture project, two with transcripts.
  void fill_library() {
    work.write("library/entries/heat2019.toml", fixture_entry_toml({"heat2019", "Heat Kernels on Expanders", "article", "Someone, S.", "10.1000/heat"}));
    work.write("library/entries/walks2020.toml", fixture_entry_toml({"walks2020", "Random Walks on Graphs", "article", "Someone, S.", "10.1000/walks"}));
    work.write("library/entries/gaps2021.toml", fixture_entry_toml({"gaps2021", "Spectral Gaps", "article", "Someone, S.", "10.1000/gaps"}));
    work.write("library/ocr/heat2019.jsonl",
               transcript("We prove that heat kernels decay exponentially on expanders of bounded degree."));
    work.write("library/ocr/walks2020.jsonl", transcript("Random walks mix rapidly on expanders."));
  }

  // The tiny real-format models in the model cache.
  void install_models() {
    install_tiny_embedder(h, work / "models");
    const sfs::path nli = work / "models" / "cross-encoder--nli-deberta-v3-base";
    sfs::create_directories(nli / "onnx");
    sfs::copy_file(kSource / "tests/ml/fixtures/nli-tiny/tokenizer.json", nli / "tokenizer.json");
    sfs::copy_file(kSource / "tests/ml/fixtures/nli-tiny/int8.onnx", nli / "onnx/model_qint8_avx512_vnni.onnx");
  }

  proc::RunResult run(const std::string& format, std::vector<std::string> extra = {},
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args = {"--format", format, "cite", "--library", lib.string(), "check-project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.run({args, "", project, env});
  }
};

#define REQUIRE_RUNTIME(env) \
  if (!(env).runtime) GTEST_SKIP() << "no ONNX Runtime at " << ml::ort_library_path()

TEST(CheckProjectCli, TwoMainsReportAndDivergeInJsonAndHuman) {
  CheckProjectEnv s;
  s.fill_library();
  REQUIRE_RUNTIME(s);
  auto r = s.run("json");
  ASSERT_TRUE(r.exit_code);
  // gaps and ghost are cited by the main only: a presence divergence
  // whatever the models say, so the status is 1.
  EXPECT_EQ(*r.exit_code, 1) << r.out << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["ok"], true);
  EXPECT_EQ((*v)["verdict"]["kind"], "flagged");
  EXPECT_EQ((*v)["meta"]["command"], "cite.check-project");
  const auto& data = (*v)["data"];
  ASSERT_EQ(data["mains"].size(), 2u);
  EXPECT_EQ(data["mains"][0]["main"], "main.tex");
  EXPECT_EQ(data["mains"][0]["bib"], "refs.bib");
  EXPECT_EQ(data["mains"][1]["main"], "supplement.tex");
  const auto& counts = data["mains"][0]["counts"];
  EXPECT_EQ(counts["total"], 5);
  EXPECT_EQ(counts["not_in_library"], 1);
  EXPECT_EQ(counts["no_fulltext"], 1);
  EXPECT_EQ(counts["could_not_check"], 0) << r.out;
  const auto& verdicts = data["mains"][0]["verdicts"];
  EXPECT_EQ(verdicts[4]["file"], "sections/more.tex");
  EXPECT_EQ(verdicts[4]["line"], 2);
  for (std::size_t i : {0u, 1u, 4u}) {
    const std::string verdict = verdicts[i]["verdict"].get<std::string>();
    EXPECT_TRUE(verdict == "backed" || verdict == "unsupported") << verdict;
    EXPECT_TRUE(verdicts[i]["best_passage"].is_object());
  }
  std::vector<std::string> presence;
  for (const auto& d : data["divergences"]) {
    if (d["kind"] == "presence") presence.push_back(d["cite_key"].get<std::string>());
  }
  EXPECT_EQ(presence, (std::vector<std::string>{"gaps", "ghost"}));
  EXPECT_EQ(data["has_problems"], true);

  // The same run again gives the same bytes.
  auto again = s.run("json");
  EXPECT_EQ(again.out, r.out);

  // --json gives the same report on a terminal format.
  auto flag = s.run("human", {"--json"});
  EXPECT_EQ(flag.out, r.out);

  auto human = s.run("human");
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_NE(human.out.find("main.tex  (bibliography: refs.bib)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("unresolvable: 1 not in library, 1 without full text, 0 could not be checked"),
            std::string::npos) << human.out;
  EXPECT_NE(human.out.find("gaps (presence): main.tex unresolvable, supplement.tex absent"), std::string::npos)
      << human.out;
}

TEST(CheckProjectCli, ExitStatusFollowsTheProblems) {
  CheckProjectEnv s;
  s.fill_library();
  REQUIRE_RUNTIME(s);
  // One main: nothing to diverge from, no failure: status 0.
  sfs::remove(s.project / "supplement.tex");
  auto r = s.run("human");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("5 citations:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("verdict: unknown"), std::string::npos) << r.out;

  // An unreadable bibliography is the main's error, never "no citations";
  // with no other main nothing was checked: unknown, status 11.
  s.work.write("project/refs.bib", "@article{heat, title = {Caf\xe9}}\n");
  r = s.run("human");
  EXPECT_EQ(r.exit_code, 11) << r.out << r.err;
  EXPECT_NE(r.out.find("error: read bibliography refs.bib: not valid UTF-8"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no citations"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verdict: unknown: no citation could be checked: 1 of 1 mains failed"), std::string::npos)
      << r.out;

  // No main at all, as a path argument: nothing was checked.
  s.work.write("empty/notes.tex", "no document here\n");
  r = s.run("human", {(s.work / "empty").string()});
  EXPECT_EQ(r.exit_code, 11) << r.err;
  EXPECT_NE(r.out.find("no main .tex file"), std::string::npos) << r.out;
  r = s.run("json", {(s.work / "empty").string()});
  EXPECT_EQ(r.exit_code, 11) << r.err;
  auto v = json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["verdict"]["kind"], "unknown");
  EXPECT_EQ((*v)["ok"], false);
}

// A run that measured no citation's support is never clean: an empty
// library needs no model and loads none; an offline run without models in
// the cache still reports what needs none.
TEST(CheckProjectCli, NothingCheckedEndsUnknownNeverClean) {
  {
    // Empty library, no models anywhere: every key is missing from it.
    CheckProjectEnv s(false);
    s.h.set_env("TAMROW_MODEL_CACHE", (s.work / "empty-cache").string());
    s.h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
    auto r = s.run("json");
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, 11) << r.out << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ((*v)["ok"], false);
    EXPECT_EQ((*v)["verdict"]["kind"], "unknown");
    EXPECT_EQ((*v)["verdict"]["reason"],
              "no citation could be checked: 7 of 7 citations not in the library, 0 without full text, 0 could not "
              "be checked")
        << r.out;
    EXPECT_EQ((*v)["data"]["mains"][0]["counts"]["not_in_library"], 5);
    EXPECT_TRUE((*v)["data"]["models_unavailable"].is_null()) << r.out;
    auto human = s.run("human");
    EXPECT_EQ(human.exit_code, 11);
    EXPECT_NE(human.out.find("verdict: unknown: no citation could be checked"), std::string::npos) << human.out;
  }
  {
    // Offline: the library holds the works, the cache no model.
    CheckProjectEnv s(false);
    s.fill_library();
    s.h.set_env("TAMROW_MODEL_CACHE", (s.work / "empty-cache").string());
    s.h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
    auto r = s.run("json");
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, 11) << r.out << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ((*v)["verdict"]["kind"], "unknown");
    EXPECT_TRUE((*v)["verdict"]["reason"].get<std::string>().starts_with(
        "support not checked: model unavailable (load citation models: "))
        << r.out;
    const auto& main = (*v)["data"]["mains"][0];
    const auto& counts = main["counts"];
    EXPECT_EQ(counts["total"], 5);
    EXPECT_EQ(counts["not_in_library"], 1);
    EXPECT_EQ(counts["no_fulltext"], 1);
    EXPECT_EQ(counts["not_checked"], 3);
    EXPECT_EQ(main["verdicts"][0]["reason"], "model_unavailable");
    EXPECT_EQ(main["verdicts"][0]["detail"], "not checked: model unavailable");
    EXPECT_EQ(main["verdicts"][0]["resolved_entry_key"], "heat2019");
    EXPECT_EQ(main["verdicts"][3]["reason"], "source_unresolved");
    EXPECT_TRUE((*v)["data"]["models_unavailable"].is_string()) << r.out;

    auto human = s.run("human");
    EXPECT_EQ(human.exit_code, 11) << human.err;
    EXPECT_NE(human.out.find("not in library: ghost"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("no full text: gaps"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("not checked (model unavailable): heat, walks"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("verdict: unknown: support not checked: model unavailable"), std::string::npos)
        << human.out;
  }
  {
    // A model setting that names no model is the same: reported, not a bare failure.
    CheckProjectEnv s;
    s.fill_library();
    auto r = s.run("human", {}, {{"TAMROW_NLI_SCORER", "ONNX"}});
    EXPECT_EQ(r.exit_code, 11) << r.err;
    EXPECT_NE(r.out.find("not in library: ghost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unknown nli scorer `ONNX`; expected onnx"), std::string::npos) << r.out;
  }
}

// A project directory that does not exist is not found (E2003, exit 20),
// and the failure names it once.
TEST(CheckProjectCli, MissingProjectDirectoryIsNotFound) {
  CheckProjectEnv s(false);
  const std::string missing = (s.work / "nonexistent").string();
  auto r = s.run("json", {missing});
  EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
  EXPECT_NE(r.err.find("\"code\":\"E2003\""), std::string::npos) << r.err;
  std::size_t named = 0;
  for (auto at = r.err.find(missing); at != std::string::npos; at = r.err.find(missing, at + 1)) ++named;
  EXPECT_EQ(named, 1u) << r.err;
}

// A citation in a comment cites nothing: it is neither counted nor reported
// as missing from the library.
TEST(CheckProjectCli, CommentedCitationIsNoCitation) {
  CheckProjectEnv s(false);
  s.h.set_env("TAMROW_MODEL_CACHE", (s.work / "empty-cache").string());
  s.h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  s.work.write("paper/refs.bib", "@article{live, author = {Roe, Ann}, title = {Live}, year = {2001}}\n");
  s.work.write("paper/main.tex",
               "\\documentclass{article}\n\\begin{document}\nWe build on~\\cite{live}.\n"
               "% An older draft cited~\\cite{dead}.\n\\bibliography{refs}\n\\end{document}\n");
  auto r = s.run("human", {(s.work / "paper").string()});
  EXPECT_NE(r.out.find("not in library: live"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("dead"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tamrow::testing
