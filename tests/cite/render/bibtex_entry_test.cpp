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

}  // namespace
}  // namespace tamrow::cite
