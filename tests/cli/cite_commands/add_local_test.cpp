// `cite add-local` in-process over small PDFs written by the test: the title
// and authors read through pdftotext, the flags that override them, the PDF
// stored with the entry, and the refusals that leave the library untouched.
// (--deep-scan runs the built program against a fake OCR worker: see the
// black-box OCR tests.)

#include "base/files.hpp"
#include "base/hash.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/tiny_pdf.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::cli::cite_cmd {
namespace {

namespace a = args::cite;
namespace sfs = std::filesystem;
using Strings = std::vector<std::string>;

// A first page as a LaTeX article lays it out, and a second page whose
// running head repeats the title.
std::string paper_pdf(const std::string& extra = "") {
  return testing::tiny_pdf_pages(
      {{"Braided Rivers of the North", "", "Quill, Ada", "M\u00fcller, \u00c9lise", "", "Abstract",
        "We map the braided rivers of the north and their shifting channels over ten years." + extra},
       {"Braided Rivers of the North", "2 Method", "The channels were surveyed from the air."}});
}

class AddLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_locked_library(lib()).has_value());
    io.deterministic = true;
    io.out = [this](std::string_view s) -> Status {
      out += s;
      return {};
    };
  }

  sfs::path lib() const { return dir / "library"; }
  Strings keys() const { return cite::list_entry_keys(lib()).value_or(Strings{}); }
  sfs::path pdf(const std::string& name, const std::string& body) { return dir.write(name, body); }

  cite::Entry only_entry() {
    const auto k = keys();
    EXPECT_EQ(k.size(), 1u);
    auto e = cite::load_entry(lib(), k.empty() ? "" : k[0]);
    EXPECT_TRUE(e.has_value());
    return e.value_or(cite::Entry{});
  }

  testing::TempDir dir;
  CiteIo io;
  std::string out;
};

TEST_F(AddLocal, TitleAndAuthorsComeFromTheTextLayer) {
  const std::string body = paper_pdf();
  ASSERT_TRUE(run_cite_add_local(lib(), a::AddLocal{.pdf = pdf("paper.pdf", body), .year = 2021}, io));
  const cite::Entry e = only_entry();
  EXPECT_EQ(e.metadata.title, "Braided Rivers of the North");
  EXPECT_EQ(e.metadata.authors, (Strings{"Quill, Ada", "M\u00fcller, \u00c9lise"}));
  EXPECT_EQ(e.metadata.year, 2021u);
  EXPECT_EQ(e.metadata.type, cite::EntryType::misc);
  EXPECT_EQ(e.audit_status, cite::AuditStatus::unauditable);
  EXPECT_NE(out.find("  title: Braided Rivers of the North\n  authors: Quill, Ada; M\u00fcller, \u00c9lise\n"),
            std::string::npos)
      << out;

  // The PDF is the entry's, byte for byte, checked against what was read
  // from it and linked in the audit trail.
  EXPECT_EQ(fs::read_file(lib() / "pdfs" / (e.key + ".pdf")).value_or(""), body);
  EXPECT_EQ(e.pdf.sha256, hash::sha256_hex(body));
  EXPECT_EQ(e.pdf.size_bytes, body.size());
  EXPECT_EQ(e.pdf.acquired_from, cite::AcquiredFrom::manual_upload);
  ASSERT_TRUE(e.pdf.identity.has_value());
  EXPECT_TRUE(e.pdf.identity->accepted);
  EXPECT_EQ(e.pdf.identity->author_hits, 2u);
  ASSERT_FALSE(e.audits.empty());
  EXPECT_EQ(e.audits.back().audit_hash, "link:" + hash::sha256_hex(body));
}

TEST_F(AddLocal, FlagsWinOverTheText) {
  struct Case {
    a::AddLocal args;
    std::string title;
    Strings authors;
  };
  const std::vector<Case> cases = {
      {{.title = "  Rivers, Revisited ", .type = "article"}, "Rivers, Revisited", {"Quill, Ada", "M\u00fcller, \u00c9lise"}},
      {{.authors = {"Doe, Jane", "Roe"}}, "Braided Rivers of the North", {"Doe, Jane", "Roe"}},
      {{.title = "Given", .authors = {"Poe, Edgar, Allan"}}, "Given", {"Poe, Edgar, Allan"}},
  };
  int n = 0;
  for (auto c : cases) {
    // Each run gets a PDF of its own: the same PDF twice is one work.
    c.args.pdf = pdf("p" + std::to_string(n) + ".pdf", paper_pdf(std::string(static_cast<std::size_t>(n), '!')));
    ++n;
    ASSERT_TRUE(run_cite_add_local(lib(), c.args, io)) << c.title;
    const auto added = out.substr(out.rfind("added ") + 6);
    auto e = cite::load_entry(lib(), added.substr(0, added.find(' ')));
    ASSERT_TRUE(e.has_value()) << out;
    EXPECT_EQ(e->metadata.title, c.title);
    EXPECT_EQ(e->metadata.authors, c.authors);
  }
  EXPECT_EQ(keys().size(), 3u);
}

TEST_F(AddLocal, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> body;  // none: no file at all
    a::AddLocal args;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"not a PDF", "Dear reader,\nthis is a letter.\n", {}, {"is not a PDF", "nothing was added"}},
      {"no text layer", testing::tiny_pdf_pages({{}, {}}), {}, {"no text layer", "--title", "--deep-scan"}},
      {"unreadable PDF", "%PDF-1.4\nnot really\n%%EOF\n", {}, {"pdftotext could not read", "--title"}},
      {"blank title", paper_pdf(), {.title = "  "}, {"--title is empty"}},
      {"unknown type", paper_pdf(), {.type = "scroll"}, {"add-local: "}},
      {"missing file", std::nullopt, {}, {"read "}},
  };
  for (auto c : cases) {
    c.args.pdf = c.body ? pdf("in.pdf", *c.body) : dir / "nowhere.pdf";
    auto r = run_cite_add_local(lib(), c.args, io);
    ASSERT_FALSE(r.has_value()) << c.what;
    for (const auto& s : c.said) EXPECT_NE(r.error().message().find(s), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_TRUE(keys().empty()) << c.what;
    EXPECT_TRUE(fs::list_dir(lib() / "pdfs").value_or(Strings{"?"}).empty()) << c.what;
  }
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
