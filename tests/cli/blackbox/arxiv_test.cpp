// The arXiv e-print commands as a user runs them: the built program against
// a fake arXiv (query API and e-print store) on 127.0.0.1 and a fake
// latexmk, with the spacing of unlisted hosts set to nothing so the runs do
// not wait.
#include "public-apis/eprint/eprint_bodies.hpp"
#include "support/fake_exe.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tamrow::testing {
namespace {

// Succeeds with the first engine and writes <stem>.pdf beside the main file.
const char* kLatexmk = R"SH(#!/bin/sh
for x in "$@"; do file="$x"; done
printf '%%PDF-1.4 fake\n%%%%EOF\n' > "${file%.tex}.pdf"
)SH";

std::string feed(const std::string& id_with_version, const std::string& title = "Expanders from voles") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)"
         "<entry><id>http://arxiv.org/abs/" + id_with_version +
         "</id><published>2021-01-05T00:00:00Z</published><title>" + title +
         "</title><author><name>Ben Writer</name></author></entry></feed>";
}

std::string bundle() { return tar_gz_of({{"main.tex", tex_document()}}); }

class ArxivProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(h.root() / "config.toml") << "[endpoints]\narxiv = \"" + arxiv.base_url() + "\"\n";
    h.set_env("TAMROW_UNLISTED_HOST_INTERVAL_MS", "0");
    bin.add("latexmk", kLatexmk);
    h.prepend_path(bin.dir());
  }
  proc::RunResult cite(std::vector<std::string> args, const std::string& format = "json") {
    args.insert(args.begin(), {"--format", format, "cite"});
    return h.run(HarnessRun{std::move(args), "", std::nullopt, {}});
  }
  // The one envelope of a JSON run.
  static nlohmann::json envelope(const proc::RunResult& r) {
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  Harness h;
  FakeHttpServer arxiv;
  FakeBin bin;
};

TEST_F(ArxivProgram, FetchFilesTheWorkThenBuildAndDiffWorkOnIt) {
  ASSERT_EQ(cite({"init"}).exit_code, 0);

  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v2")), FakeResponse::text(200, feed("2101.00001v1"))});
  arxiv.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, bundle())});
  arxiv.on("GET", "/e-print/2101.00001v2", {FakeResponse::text(200, bundle())});
  auto fetched = cite({"arxiv-fetch", "arXiv:2101.00001"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  const auto f = envelope(fetched).at("data");
  EXPECT_EQ(f.at("created"), true);
  EXPECT_EQ(f.at("fetched"), 2);
  ASSERT_TRUE(f.at("key").is_string()) << fetched.out;
  const std::string key = f.at("key");
  EXPECT_TRUE(std::filesystem::exists(h.root() / "eprint/2101.00001/v2/manifest.json"));

  // Human form, one version, the entry found again rather than filed twice.
  auto again = cite({"arxiv-fetch", "2101.00001", "--version", "2"}, "human");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("arxiv-fetch 2101.00001: 1 versions  fetched 1  no source 0  failed 0\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("filed"), std::string::npos) << again.out;

  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v2"))});
  auto built = cite({"arxiv-build"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  const auto b = envelope(built).at("data");
  ASSERT_EQ(b.at("entries").size(), 1u) << built.out;
  EXPECT_EQ(b.at("entries")[0].at("key"), key);
  EXPECT_EQ(b.at("entries")[0].at("pdf"), "built");
  EXPECT_TRUE(std::filesystem::exists(h.root() / "library/pdfs" / (key + ".pdf")));

  arxiv.on("GET", "/api/query",
           {FakeResponse::text(200, feed("2101.00001v1", "Old title")), FakeResponse::text(200, feed("2101.00001v2"))});
  auto diff = cite({"arxiv-diff", "2101.00001", "--from", "1", "--to", "2"});
  ASSERT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  const auto d = envelope(diff).at("data");
  EXPECT_EQ(d.at("from"), 1);
  EXPECT_EQ(d.at("to"), 2);
  EXPECT_NE(d.at("changes").dump().find("Old title"), std::string::npos) << diff.out;

  // Every arXiv work of the library; a version that cannot be fetched fails the run.
  arxiv.on("GET", "/api/query", {FakeResponse::text(200, feed("2101.00001v3"))});
  arxiv.on("GET", "/e-print/2101.00001v3", {FakeResponse::text(500, "broken")});
  auto all = cite({"arxiv-fetch", "--all"}, "human");
  EXPECT_EQ(all.exit_code, 1) << all.out << all.err;
  EXPECT_NE(all.out.find("arxiv-fetch --all: 1 entries  failed entries 0  failed versions 1\n"), std::string::npos)
      << all.out;

  auto neither = cite({"arxiv-fetch"});
  EXPECT_EQ(neither.exit_code, 2);
  EXPECT_NE(neither.err.find("<ID>"), std::string::npos) << neither.err;
}

}  // namespace
}  // namespace tamrow::testing
