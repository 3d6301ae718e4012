/*
 * Checks how a Zotero item becomes the metadata of a library entry, without any network. The
 * helpers for entry type, year and authors are tested alone first, then the projection of a whole
 * item, which yields nothing when the item is no citable work. Text is trimmed on the way, and
 * blank text counts as absent.
 */
#include "cite/zotero/zotero_items.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::zotero {
namespace {

ZoteroItem item(std::string type, std::string title) {
  ZoteroItem i;
  i.key = "AAAA1111";
  i.item_type = std::move(type);
  i.title = std::move(title);
  return i;
}

TEST(ZoteroItems, TypesAndYears) {
  EXPECT_EQ(zotero_entry_type("magazineArticle"), EntryType::article);
  EXPECT_EQ(zotero_entry_type("conferencePaper"), EntryType::inproceedings);
  EXPECT_EQ(zotero_entry_type("blogPost"), EntryType::online);
  EXPECT_EQ(zotero_entry_type("report"), EntryType::techreport);
  // A type without a counterpart of its own becomes misc and is not refused.
  EXPECT_EQ(zotero_entry_type("podcast"), EntryType::misc);

  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> years[] = {
      {"2020-05-01", 2020u}, {"May 2020", 2020u}, {"ca. 1998", 1998u},
      {"12345 then 1999", 1999u},  // a run of five digits is no year
      {"05/06", std::nullopt},     {std::nullopt, std::nullopt},
  };
  for (const auto& [date, want] : years) EXPECT_EQ(zotero_year(date), want) << date.value_or("<none>");
}

// Once an author is present, the editor is left out; only without authors do the other creators
// stand in. A creator with one name part is written without a comma, and one with only blanks is
// dropped, so five creators give three names here.
TEST(ZoteroItems, AuthorsFallBackToOtherCreators) {
  const std::vector<ZoteroCreator> with_author = {
      {"editor", "Ed", "Itor"}, {"author", " Ada ", " Quill "}, {"author", "", "Rowe"}, {"author", "Solo", ""},
      {"author", " ", ""}};
  EXPECT_EQ(zotero_authors(with_author), (std::vector<std::string>{"Quill, Ada", "Rowe", "Solo"}));
  const std::vector<ZoteroCreator> edited = {{"editor", "Ed", "Itor"}, {"translator", "", "Trans"}};
  EXPECT_EQ(zotero_authors(edited), (std::vector<std::string>{"Itor, Ed", "Trans"}));
}

TEST(ZoteroItems, MetadataOfAnItem) {
  for (const char* type : {"note", "attachment", "annotation"})
    EXPECT_FALSE(zotero_item_metadata(item(type, "Has a title"))) << type;
  // A title of blanks counts as no title, and an item without a title gives no metadata.
  EXPECT_FALSE(zotero_item_metadata(item("book", "  ")));

  auto paper = item("conferencePaper", "  Counting Voles ");
  paper.date = "2020-05-01";
  paper.doi = " 10.1/V ";
  paper.isbn = "  ";
  paper.publication_title = "Proc. Voles";
  auto m = zotero_item_metadata(paper);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, EntryType::inproceedings);
  EXPECT_EQ(m->title, "Counting Voles");
  EXPECT_EQ(m->year, 2020u);
  EXPECT_EQ(m->doi, "10.1/V");
  EXPECT_EQ(m->isbn, std::nullopt);
  // The same publication title goes to booktitle for a conference paper and to journal for a
  // journal article; the other field stays empty.
  EXPECT_EQ(m->booktitle, "Proc. Voles");
  EXPECT_EQ(m->journal, std::nullopt);

  auto article = item("journalArticle", "Moles");
  article.publication_title = "J. Moles";
  auto a = zotero_item_metadata(article);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->journal, "J. Moles");
  EXPECT_EQ(a->booktitle, std::nullopt);
}

}  // namespace
}  // namespace tamrow::cite::zotero
