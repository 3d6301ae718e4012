// Labelled dataset import and the CSV reader beneath it.
#include "base/hash.hpp"
#include "extract/csv.hpp"
#include "extract/files.hpp"
#include "extract/import.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// Checks labelled CSV import from the raw bytes up to the files on disk. read_csv splits text into
// a header and trimmed rows, or names the record at fault. import_dataset_bytes finds the text and
// label columns by header name, maps the labels of the chosen format, and yields a segmented
// document and a binary-only gold document tied by one segmentation hash. import_labelled_dataset
// wraps this with file reading, output names taken from the CSV's name, and a refusal to replace
// an existing gold file unless forced.
TEST(Csv, QuotesLineBreaksAndByteOrderMark) {
  const std::string text =
      "\xEF\xBB\xBF id , \"text\",label\r\n"
      "1,\"He said \"\"no\"\", twice\",1\r\n"
      "2,\"  The  rate\nrose. \",0\r"
      "3,plain , -1\n"
      "\n"
      "4,\"\",\"\"";
  // The input ends its records with CRLF, a bare CR and LF in turn, and all three must work in one
  // file. The blank line before the last record yields no row, so four rows remain.
  auto t = read_csv(text);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->header, (std::vector<std::string>{"id", "text", "label"}));
  ASSERT_EQ(t->rows.size(), 4u);
  EXPECT_EQ(t->rows[0][1], "He said \"no\", twice");
  // Trimming applies inside quotes too, but only at the ends: the double space and the line break
  // in the middle survive. Collapsing them is left to the importer, which turns the same field
  // into "The rate rose." below.
  EXPECT_EQ(t->rows[1][1], "The  rate\nrose.");
  EXPECT_EQ(t->rows[2], (std::vector<std::string>{"3", "plain", "-1"}));
  // A quoted empty field equals a missing value between commas, and the last record needs no line
  // break after it.
  EXPECT_EQ(t->rows[3], (std::vector<std::string>{"4", "", ""}));
}

TEST(Csv, Failures) {
  struct Case {
    std::string text;
    // Counts the header as record 0, so the first data row is record 1. In the second case 1,2 is
    // fine and 3,4,5 is at fault, hence 2.
    std::size_t record;
  };
  const Case cases[] = {
      {"a,b\n1\n", 1},                // too few fields
      {"a,b\n1,2\n3,4,5\n", 2},       // too many
      {"a,b\n1,\"open\n", 1},         // a quote never closed
      {"a,b\n1,x\"y\"z\n", 1},        // a quote inside an unquoted field
      {"a,\"b\"c\n", 0},              // text after a closing quote, in the header
      {"a,b\n1,caf\xE9\n", 1},        // not UTF-8
  };
  for (const auto& c : cases) {
    auto t = read_csv(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().record, c.record) << c.text << ": " << t.error().message;
  }
  // Empty input is a table without columns, not a failure, so a caller that needs certain columns
  // has to look for them itself.
  auto empty = read_csv("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->header.empty());
}

TEST(Import, ClaimBusterRows) {
  const std::string csv =
      "Sentence_id,Text,Verdict\n"
      "10,\"  The  rate\nrose. \",-1\n"
      "11,Unemployment hit 5% in 2019.,1\n"
      "12,We must act.,0\n"
      "13,Prices doubled.,UFS\n"
      "14,Wages fell.,cfs\n";
  // The format name is trimmed and lowercased before it is looked up, and the normalised form is
  // what later appears in the format field and in the notes.
  auto d = import_dataset_bytes(csv, " ClaimBuster ", "data/claims.csv");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->format, "claimbuster");
  ASSERT_EQ(d->segments.sentences.size(), 5u);
  // Whitespace runs are collapsed to one space and the ends trimmed, leaving 14 bytes. The offsets
  // 0 to 14 therefore fit the cleaned text, not the quoted field in the CSV.
  EXPECT_EQ(d->segments.sentences[0], (Sentence{0, "The rate rose.", 0, 14, false}));
  // The verdicts 1, 0, UFS and cfs count as checkable and -1 does not, which makes 4 of 5. Here 0
  // stands with the checkable labels, whereas in the claimify format it is a negative.
  EXPECT_EQ(d->checkable, 4u);
  EXPECT_EQ(d->gold.sentence[0].label, GoldLabel::NotCheckable);
  EXPECT_EQ(d->gold.sentence[1].label, GoldLabel::Checkable);
  EXPECT_EQ(d->gold.sentence[1].note, "import:claimbuster");
  // The dataset says whether a sentence is checkable but not which kind of claim it is.
  // binary_only has to be set along with this, since the gold loader otherwise refuses a checkable
  // sentence without a type.
  EXPECT_EQ(d->gold.sentence[1].claim_type, std::nullopt);
  EXPECT_TRUE(d->gold.binary_only);
  // Hashes the CSV bytes as they came in, before any trimming, while the segmentation hash covers
  // the cleaned sentences.
  EXPECT_EQ(d->segments.source_hash, hash::blake3_hex(csv));
  EXPECT_EQ(d->gold.segmentation_hash, segmentation_hash(d->segments.sentences));
  EXPECT_TRUE(d->segments.dropped.empty());
}

TEST(Import, ColumnsAndLabels) {
  // The first matching header from the left; names and values trimmed and case-folded.
  auto both = import_dataset_bytes("sentence,text,label\nfirst,second,1\n", "claimbuster", "x.csv");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->gold.sentence[0].text, "first");
  auto alt = import_dataset_bytes(" Text ,VERDICT\nA b.,nfs\n", "claimbuster", "x.csv");
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->gold.sentence[0].label, GoldLabel::NotCheckable);
  auto claimify = import_dataset_bytes("text,contains_factual_claim\na,True\nb,false\nc,1\n", "claimify", "x.csv");
  ASSERT_TRUE(claimify.has_value());
  // True and 1 are the positives, so rows a and c count and b does not.
  EXPECT_EQ(claimify->checkable, 2u);
  EXPECT_EQ(claimify->gold.sentence[1].label, GoldLabel::NotCheckable);

  // Label errors number data rows from 0, so the Yes in the second row is reported as row 1, in
  // its lowercased form. The inputs with a bad column have no data rows, so columns are checked
  // even when there is nothing to import. "label,body" lacks both claimify columns, and the text
  // column is the one reported.
  const std::pair<std::pair<std::string, std::string>, std::string> failures[] = {
      {{"text,label\na,2\n", "claimbuster"}, "row 0: unknown claimbuster verdict 2; expected NFS/UFS/CFS or -1/0/1"},
      {{"text,contains_factual_claim\na,1\nb,Yes\n", "claimify"},
       "row 1: unknown claimify label yes; expected True/False or 1/0"},
      {{"text,label\n", "claim-buster"}, "unknown format claim-buster; supported: claimbuster, claimify"},
      {{"body,label\n", "claimbuster"}, "claimbuster CSV missing text column (expected: Text/text/sentence)"},
      {{"text,verdict2\n", "claimbuster"}, "claimbuster CSV missing label column (expected: Verdict/verdict/Label/label)"},
      {{"label,body\n", "claimify"}, "claimify CSV missing text column (expected: sentence/text)"},
      {{"text,label\n", "claimify"}, "claimify CSV missing label column (expected: contains_factual_claim)"},
  };
  for (const auto& [in, message] : failures) {
    auto r = import_dataset_bytes(in.first, in.second, "x.csv");
    ASSERT_FALSE(r.has_value()) << in.first;
    EXPECT_EQ(r.error().message(), message);
  }
  // Errors from the CSV reader keep its numbering, with the header as record 0. The short second
  // data row is thus row 2 here, while a bad label in the same place would be row 1.
  auto short_row = import_dataset_bytes("text,label\na,1\nb\n", "claimbuster", "x.csv");
  ASSERT_FALSE(short_row.has_value());
  EXPECT_TRUE(short_row.error().message().starts_with("reading CSV row 2: ")) << short_row.error().message();
  auto bad_header = import_dataset_bytes("te\"xt,label\n", "claimbuster", "x.csv");
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_TRUE(bad_header.error().message().starts_with("reading CSV headers: ")) << bad_header.error().message();
}

TEST(ImportCommand, WritesBothFilesAndKeepsAnnotationsWithoutForce) {
  TempDir dir;
  const auto csv = dir.write("data/claims.csv", "Text,Verdict\nGDP fell by 3%.,1\nWe must act.,-1\n");
  auto r = import_labelled_dataset(csv, "claimbuster", dir / "out", false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->rows, 2u);
  EXPECT_EQ(r->checkable, 1u);
  EXPECT_EQ(r->not_checkable, 1u);
  EXPECT_EQ(r->segments_path, (dir / "out/claims.segments.json").string());
  EXPECT_EQ(r->gold_path, (dir / "out/claims.gold.toml").string());
  // Loading the written file also runs the gold checks, so this fails if the import stops setting
  // binary_only for its untyped checkable sentence.
  auto gold = load_gold_file(dir / "out/claims.gold.toml");
  ASSERT_TRUE(gold.has_value()) << gold.error().message();
  auto seg = read_segmented_doc(dir / "out/claims.segments.json");
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->segmentation_hash, gold->segmentation_hash);

  // A second import must not silently replace a gold file someone may have edited.
  const std::string edited = dir.read("out/claims.gold.toml") + "# checked by hand\n";
  dir.write("out/claims.gold.toml", edited);
  // Removing the segments file first makes a partial run visible: if the guard were consulted
  // after writing the segments, the file would be back.
  std::filesystem::remove(dir / "out/claims.segments.json");
  auto again = import_labelled_dataset(csv, "claimbuster", dir / "out", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            (dir / "out/claims.gold.toml").string() + " exists; pass --force to overwrite annotations");
  EXPECT_EQ(dir.read("out/claims.gold.toml"), edited);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/claims.segments.json"));  // nothing written at all

  auto forced = import_labelled_dataset(csv, "claimbuster", dir / "out", true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_NE(dir.read("out/claims.gold.toml"), edited);

  // A CSV with a header alone is a valid import of zero rows, and its gold file carries the
  // explicit empty array.
  auto header_only = import_labelled_dataset(dir.write("h.csv", "text,label\n"), "claimbuster", dir / "h", false);
  ASSERT_TRUE(header_only.has_value());
  EXPECT_EQ(header_only->rows, 0u);
  EXPECT_TRUE(dir.read("h/h.gold.toml").ends_with("sentence = []\n"));

  auto missing = import_labelled_dataset(dir / "none.csv", "claimbuster", dir / "out", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading input file " + (dir / "none.csv").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tamrow::extract
