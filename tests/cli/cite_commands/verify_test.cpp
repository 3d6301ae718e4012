// `cite verify` against a fake Crossref: a drifted and a retracted entry
// give their findings, the flagged verdict and its exit status, and the
// entries record what was found.

#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tamrow::cli::cite_cmd {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

cite::Entry entry(std::string key, std::string doi) {
  cite::Entry e;
  e.key = std::move(key);
  e.metadata.title = "Graph minors";
  e.metadata.authors = {"Alphason, A."};
  e.metadata.year = 2020;
  e.metadata.doi = std::move(doi);
  return e;
}

std::string work(const std::string& doi, const std::string& title, const std::string& updated_by) {
  return R"({"status":"ok","message":{"DOI":")" + doi + R"(","title":[")" + title +
         R"("],"author":[{"family":"Alphason","given":"A."}],"issued":{"date-parts":[[2020]]},"updated-by":[)" +
         updated_by + "]}}";
}

TEST(CiteVerify, DriftAndRetractionFlagTheRun) {
  testing::TempDir dir;
  ASSERT_EQ(::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1), 0);
  FakeHttpServer crossref;
  // Both DOI registries point at the fake; arXiv is never asked here.
  dir.write("config.toml", "[endpoints]\ncrossref = \"" + crossref.base_url() + "\"\ndatacite = \"" +
                               crossref.base_url() + "\"\n");
  crossref.on("GET", "/works/10.1/drift", {FakeResponse::json(200, work("10.1/drift", "Graph majors", ""))});
  crossref.on("GET", "/works/10.1/gone",
              {FakeResponse::json(200, work("10.1/gone", "Graph minors",
                                            R"({"DOI":"10.1/notice","type":"retraction","source":"publisher"})"))});
  const auto lib = dir / "library";
  ASSERT_TRUE(open_locked_library(lib).has_value());
  ASSERT_TRUE(cite::write_entry(lib, entry("drifted", "10.1/drift")).has_value());
  ASSERT_TRUE(cite::write_entry(lib, entry("retracted", "10.1/gone")).has_value());

  std::string out;
  CiteIo io;
  io.machine = true;
  io.deterministic = true;
  io.out = [&](std::string_view s) -> Status {
    out += s;
    return {};
  };

  auto none = run_cite_verify(lib, {}, io);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no keys supplied; pass --all or list keys positionally");

  auto r = run_cite_verify(lib, args::cite::Verify{.all = true}, io);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 10);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["verdict"]["kind"], "flagged");
  std::set<std::pair<std::string, std::string>> kinds;
  for (const auto& f : j["data"]["findings"]) kinds.insert({f["key"].get<std::string>(), f["kind"].get<std::string>()});
  EXPECT_TRUE(kinds.count({"drifted", "drift"})) << out;
  EXPECT_TRUE(kinds.count({"retracted", "source_retracted"})) << out;
  bool retraction_diag = false;
  for (const auto& d : j["diagnostics"])
    retraction_diag |= d["code"] == "E3010" && d["severity"] == "error" && d["source"] == "cite-verify";
  EXPECT_TRUE(retraction_diag) << out;

  EXPECT_EQ(cite::load_entry(lib, "drifted")->audit_status, cite::AuditStatus::drift_detected);
  EXPECT_EQ(cite::load_entry(lib, "retracted")->audit_status, cite::AuditStatus::source_retracted);
  EXPECT_EQ(cite::load_entry(lib, "drifted")->audits.size(), 1u);
  ::unsetenv("TAMROW_CONFIG");
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
