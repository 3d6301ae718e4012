#include "cite/render/bibtex_entry.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

// Every field in its fixed place: free text escaped, identifiers and
// numbers as stored, the arXiv id with its version as eprint.
TEST(RenderBibtexEntry, EveryFieldInOrder) {
  Entry e;
  e.key = "quill-2020-vol";
  Metadata& m = e.metadata;
  m.type = EntryType::thesis;
  m.authors = {"Quill, Ada", "Rowe & Sons"};
  m.title = "Voles &amp; moles: 100% {field";
  m.journal = "J_Field";
  m.booktitle = "Proc";
  m.series = "S";
  m.volume = "3_a";
  m.number = "2";
  m.pages = "1--9";
  m.edition = 2;
  m.publisher = "P#1";
  m.address = "Leeds";
  m.year = 2020;
  m.isbn = "9780306406157";
  m.issn = "1234-5678";
  m.doi = "10.1/a_b";
  m.arxiv_id = "2101.00001";
  m.arxiv_version = 3;
  m.url = "https://example.org/a_b";
  EXPECT_EQ(render_bibtex_entry(e),
            "@phdthesis{quill-2020-vol,\n"
            "  author = {Quill, Ada and Rowe \\& Sons},\n"
            "  title = {Voles \\& moles: 100\\% \\textbraceleft{}field},\n"
            "  journal = {J\\_Field},\n"
            "  booktitle = {Proc},\n"
            "  series = {S},\n"
            "  volume = {3_a},\n"
            "  number = {2},\n"
            "  pages = {1--9},\n"
            "  edition = {2},\n"
            "  publisher = {P\\#1},\n"
            "  address = {Leeds},\n"
            "  year = {2020},\n"
            "  isbn = {9780306406157},\n"
            "  issn = {1234-5678},\n"
            "  doi = {10.1/a_b},\n"
            "  eprint = {2101.00001v3},\n"
            "  archiveprefix = {arXiv},\n"
            "  url = {https://example.org/a_b},\n"
            "}\n");
}

// Empty and absent values leave their lines out; types without a BibTeX
// name of their own are misc.
TEST(RenderBibtexEntry, SparseEntries) {
  struct Case {
    EntryType type;
    std::string want_head;
  };
  const Case cases[] = {{EntryType::article, "@article{k,\n"},
                        {EntryType::book, "@book{k,\n"},
                        {EntryType::inproceedings, "@inproceedings{k,\n"},
                        {EntryType::techreport, "@techreport{k,\n"},
                        {EntryType::online, "@misc{k,\n"},
                        {EntryType::preprint, "@misc{k,\n"}};
  for (const auto& c : cases) {
    Entry e;
    e.key = "k";
    e.metadata.type = c.type;
    e.metadata.journal = "";
    e.metadata.arxiv_id = "hep-th/9901001";
    EXPECT_EQ(render_bibtex_entry(e),
              c.want_head + "  eprint = {hep-th/9901001},\n  archiveprefix = {arXiv},\n}\n");
  }
}

// A month is written as BibTeX's macro, whether the record held the macro
// (read as its name), a name or a number; anything else stays as written.
TEST(RenderBibtexEntry, MonthAsMacro) {
  struct Case {
    std::string stored;
    std::string want_line;
  };
  const Case cases[] = {{"February", "  month = feb,\n"},
                        {"feb", "  month = feb,\n"},
                        {"FEB", "  month = feb,\n"},
                        {"Sep.", "  month = sep,\n"},
                        {"december", "  month = dec,\n"},
                        {"2", "  month = feb,\n"},
                        {"02", "  month = feb,\n"},
                        {"12", "  month = dec,\n"},
                        {"0", "  month = {0},\n"},
                        {"13", "  month = {13},\n"},
                        {"002", "  month = {002},\n"},
                        {"Spring", "  month = {Spring},\n"},
                        {"2/3", "  month = {2/3},\n"},
                        {"Febr", "  month = {Febr},\n"}};
  for (const auto& c : cases) {
    Entry e;
    e.key = "k";
    e.metadata.type = EntryType::article;
    e.metadata.bib = BibSource{"article", "k", {{"month", c.stored}}};
    EXPECT_EQ(render_bibtex_entry(e), "@article{k,\n" + c.want_line + "}\n") << c.stored;
  }
}

}  // namespace
}  // namespace tamrow::cite
