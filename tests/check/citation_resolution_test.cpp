// Citation resolution against a library filled by the .bib import: a cited
// record is found exactly when the import filed it, whatever the record's
// shape (a date for a year, editors for authors, a crossref parent, names
// in TeX, no title at all), a cited `@set` is each of its members, and a
// record the library does not hold is still not found.

#include "check/citation_check.hpp"
#include "cite/ingest/bib_import.hpp"
#include "cite/store/library_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::check {
namespace {

namespace lb = latex_bridge;
using tamrow::testing::TempDir;

constexpr const char* kFiled = R"(@book{withdate, author={Roe, Ann}, title={A Book With a Date}, publisher={P}, date={2005}}
@book{editoronly, editor={Poe, Edgar}, title={An Edited Volume}, publisher={P}, year={2001}}
@incollection{child, author={Moe, Max}, title={A Chapter Inside}, crossref={parent}, pages={1-10}}
@book{parent, editor={Loe, Lisa}, title={The Parent Book}, publisher={P}, year={2010}}
@article{ordinary, author={Doe, Jo}, title={An Ordinary Article}, journal={J}, year={2003}}
@book{body, author={{The \LaTeX{} Project Team}}, title={The Companion}, year={2004}}
@article{accents, author={M{\"u}ller, Hans and Smith, {Lee-ann}}, title={{\"U}ber Nets}, journal={J}, year={2019}}
@book{untitled, author={A. A. Author and B. B. Author}, date={2014}}
@set{both, entryset={withdate,ordinary}}
)";

// Written to the .bib after the import: cited, but never filed.
constexpr const char* kLater = "@article{later, author={Doe, Jo}, title={Another Article}, journal={J}, year={2003}}\n"
                               "@book{untitled2, author={A. A. Author and B. B. Author}, date={2015}}\n";

TEST(CitationResolution, FindsEveryWorkTheImportFiledAndNoOther) {
  TempDir dir;
  const auto lib = dir / "library";
  const auto bib = dir.write("paper/refs.bib", kFiled);
  std::map<std::string, std::string> filed;  // bib key -> entry key
  {
    auto handle = cite::LibraryHandle::open(lib);
    ASSERT_TRUE(handle);
    auto report = cite::ingest::import_bib_file(*handle, bib);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->errors.empty());
    for (const auto& i : report->imported_from) filed[i.bib_key] = i.entry_key;
  }
  ASSERT_EQ(filed.size(), 8u);
  dir.write("paper/refs.bib", std::string(kFiled) + kLater);
  std::string tex = "\\documentclass{article}\n\\begin{document}\n";
  for (const char* key :
       {"withdate", "editoronly", "child", "parent", "ordinary", "body", "accents", "untitled", "both", "later", "untitled2"})
    tex += std::string("A sentence~\\cite{") + key + "}.\n\n";
  tex += "\\bibliography{refs}\n\\end{document}\n";
  const auto main = dir.write("paper/main.tex", tex);

  const ModelLoader no_models = []() -> Res<SupportScorer> { return fail("no models in this test"); };
  const UnitSource no_text = [](std::string_view) -> Res<std::vector<rag::UnitDraft>> {
    return std::vector<rag::UnitDraft>{};
  };
  const CheckReport r = run_citation_check({main}, lib, no_models, no_text);
  ASSERT_EQ(r.mains.size(), 1u);
  ASSERT_FALSE(r.mains[0].error) << *r.mains[0].error;
  // The set cites each of its two members: twelve citations of eleven keys.
  ASSERT_EQ(r.mains[0].citations.size(), 12u);
  const MainReport& m = r.mains[0];
  EXPECT_EQ(m.cite_key(m.citations[8]), "withdate");
  EXPECT_EQ(m.cite_key(m.citations[9]), "ordinary");
  EXPECT_EQ(m.place_of(m.citations[8]).line, m.place_of(m.citations[9]).line);
  for (const auto& c : m.citations) {
    const lb::CitationVerdict v = m.verdict_of(c);
    SCOPED_TRACE(v.cite_key);
    if (auto it = filed.find(v.cite_key); it != filed.end()) {
      EXPECT_EQ(v.resolved_entry_key, it->second);
      EXPECT_EQ(v.reason, lb::UnresolvableReason::source_text_unavailable);
    } else {
      EXPECT_TRUE(v.cite_key == "later" || v.cite_key == "untitled2");
      EXPECT_FALSE(v.resolved_entry_key);
      EXPECT_EQ(v.detail, "no entry in your local library matches this reference");
    }
  }
}

}  // namespace
}  // namespace tamrow::check
