// Reading entry documents: every record's shape rules and the exact message
// of each kind of fault, one table per area. Documents are built from one
// valid base with a single slot changed, so each case holds one fault.

#include "cite/library/entry_toml.hpp"

#include "base/toml_read.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

// The pieces of one entry document, each defaulting to valid content. A case names the piece it
// changes and the others keep their defaults, as in {.pdf = "path = \"x\"\n"}, which drops the
// required `present` and leaves the rest readable. Setting a piece replaces it whole, so a case
// that only adds a key to the metadata starts from Doc{}.meta and appends.
struct Doc {
  // Placed before the [metadata] header, so bare keys here belong to the document itself. It may
  // also open a table of its own, since the next header ends it.
  std::string top{};                         // extra top-level lines
  std::string meta = "type = \"misc\"\ntitle = \"T\"\nauthors = []\n";
  std::string after_meta{};                  // sub-tables of [metadata]
  std::string pdf = "present = false\n";
  std::string provenance =
      "discovered_by = \"manual\"\ndiscovered_at = \"2025-01-31T09:15:02Z\"\nsource_of_truth = \"manual\"\n";
  // Empty is enough: the bare [zotero] header already supplies the required table.
  std::string zotero{};
  std::string tail{};                        // tables after [zotero]

  // The order of the pieces matters, because TOML gives a key to the nearest header above it. That
  // is why after_meta follows meta: a metadata key written after a sub-table header would land in
  // the sub-table. For the same reason the [pdf.identity] cases put that header at the end of the
  // pdf piece, where the [provenance] header closes it.
  std::string text() const {
    return "schema_version = 1\nkey = \"k\"\naudit_status = \"verified\"\n"
           "created_at = \"2025-01-31T09:15:02Z\"\nupdated_at = \"2025-01-31T09:15:02Z\"\n" +
           top + "\n[metadata]\n" + meta + after_meta + "\n[pdf]\n" + pdf + "\n[provenance]\n" + provenance +
           "\n[zotero]\n" + zotero + tail;
  }
};

toml::Read<Entry> read(const std::string& text) { return toml::read_document(text, read_entry); }

// One table row: a label for the failure output, the document, and the complete message expected.
// The message is compared for equality, so any change of wording in the reader shows up here.
struct Fault {
  const char* what;
  Doc doc;
  const char* message;
};

// Uses only non-fatal checks, so one bad row does not hide the rows after it. A document that
// reads has no error to look at, hence the skip to the next row.
void expect_faults(const std::vector<Fault>& faults) {
  for (const auto& f : faults) {
    auto e = read(f.doc.text());
    if (e) {
      ADD_FAILURE() << f.what << ": read although faulty";
      continue;
    }
    EXPECT_EQ(e.error().message, f.message) << f.what;
  }
}

// The fault tables lean on this test: if the base document did not read, a case could fail for a
// reason other than the slot it changes.
TEST(EntryRead, TheBaseDocumentReadsWithDefaults) {
  auto e = read(Doc{}.text());
  ASSERT_TRUE(e) << e.error().render();
  // A document without this field reads as version 1, while an Entry built in code starts at 3, as
  // the JSON test shows.
  EXPECT_EQ(e->citekey_algorithm_version, 1u);
  EXPECT_TRUE(e->supplements.empty());
  EXPECT_TRUE(e->audits.empty());
  EXPECT_EQ(e->embeddings, Embeddings{});
  EXPECT_EQ(e->zotero, ZoteroLink{});
  EXPECT_EQ(e->metadata.type, EntryType::misc);
  EXPECT_FALSE(e->metadata.year);
}

// Each text stops soon after the field it is about, so most lack later required fields too. A bad
// value is still reported ahead of those gaps: the text ending in `audit_status = 3` has no
// created_at, yet the message is about the status. Schema version 7 is no fault at this stage,
// since the reader goes on to ask for `key`. 4294967296 is one more than a u32 can hold.
// Timestamps must be quoted strings with an offset: the native TOML date is refused by type, and
// the quoted one without "Z" ends too early.
TEST(EntryRead, TopLevelFaultsFromWholeDocuments) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "missing field `schema_version`"},
      {"unknown = \"x\"\n[other]\na = 1\n", "missing field `schema_version`"},
      {"schema_version = -1\n", "invalid value: integer `-1`, expected u32"},
      {"schema_version = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"schema_version = \"1\"\n", "invalid type: string \"1\", expected u32"},
      {"schema_version = 7\n", "missing field `key`"},
      {"schema_version = 7\nkey = \"k\"\naudit_status = \"Verified\"\n",
       "unknown variant `Verified`, expected one of `verified`, `verified_non_doi`, `pending_doi`, `no_doi`, "
       "`unauditable`, `drift_detected`, `superseded`, `source_retracted`, `source_flagged`, "
       "`artefact_mismatch`"},
      {"schema_version = 7\nkey = \"k\"\naudit_status = 3\n", "wanted string or table"},
      {"schema_version = 7\nkey = \"k\"\naudit_status = [\"verified\"]\n", "wanted string or table"},
      {"schema_version = 7\nkey = \"k\"\naudit_status = \"verified\"\ncreated_at = 2025-01-31T09:15:02Z\n",
       "invalid type: map, expected an RFC 3339 formatted date and time string"},
      {"schema_version = 7\nkey = \"k\"\naudit_status = \"verified\"\ncreated_at = \"2025-01-31T09:15:02\"\n",
       "premature end of input"},
  };
  // The assertion inside the loop is fatal, so the first text that reads although faulty ends the
  // test and the later ones are not tried.
  for (const auto& c : cases) {
    auto e = read(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message, c.message) << c.text;
  }
}

// With several tables missing, only the first in declaration order is named. The last case shows
// that the order in the text plays no part: [zotero] comes first there and both [pdf] and
// [provenance] are absent, yet the message names `pdf`.
TEST(EntryRead, MissingRequiredTablesAreNamedInDeclarationOrder) {
  const std::string head =
      "schema_version = 1\nkey = \"k\"\naudit_status = \"verified\"\n"
      "created_at = \"2025-01-31T09:15:02Z\"\nupdated_at = \"2025-01-31T09:15:02Z\"\n";
  const std::string meta = "[metadata]\ntype = \"misc\"\ntitle = \"T\"\nauthors = []\n";
  const std::string pdf = "[pdf]\npresent = false\n";
  // This is the table's content without its header, so the case that uses it writes [provenance]
  // itself.
  const std::string prov = Doc{}.provenance;
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {head, "missing field `metadata`"},
      {head + meta, "missing field `pdf`"},
      {head + meta + pdf, "missing field `provenance`"},
      {head + meta + pdf + "[provenance]\n" + prov, "missing field `zotero`"},
      {head + "[zotero]\n" + meta, "missing field `pdf`"},
  };
  for (const auto& c : cases) {
    auto e = read(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message, c.message) << c.text;
  }
}

// An enum value may be a string or a table with exactly one key whose own value is an empty table.
// The two table cases break one half of that rule each: { book = { a = 1 } } has content inside,
// and { book = {}, misc = {} } has two keys. Variant names are matched with case, so "Article" is
// unknown. The first case lacks type, title and authors together and gets the message for `type`.
TEST(EntryRead, MetadataFaults) {
  expect_faults({
      {"no required key", {.meta = "year = 2020\n"}, "missing field `type`"},
      {"no authors", {.meta = "type = \"misc\"\ntitle = \"T\"\n"}, "missing field `authors`"},
      {"type in capitals", {.meta = "type = \"Article\"\ntitle = \"T\"\nauthors = []\n"},
       "unknown variant `Article`, expected one of `misc`, `article`, `book`, `inproceedings`, `preprint`, "
       "`online`, `thesis`, `techreport`, `clinical_trial`, `drug_label`, `regulatory_submission`, "
       "`course_material`, `lecture`"},
      {"type a number", {.meta = "type = 1\ntitle = \"T\"\nauthors = []\n"}, "wanted string or table"},
      {"type table not empty", {.meta = "type = { book = { a = 1 } }\ntitle = \"T\"\nauthors = []\n"},
       "expected empty table"},
      {"type table with two keys", {.meta = "type = { book = {}, misc = {} }\ntitle = \"T\"\nauthors = []\n"},
       "wanted exactly 1 element, more than 1 element"},
      {"year negative", {.meta = Doc{}.meta + "year = -1\n"}, "invalid value: integer `-1`, expected u32"},
      {"year too big", {.meta = Doc{}.meta + "year = 4294967296\n"},
       "invalid value: integer `4294967296`, expected u32"},
      {"edition a string", {.meta = Doc{}.meta + "edition = \"2\"\n"}, "invalid type: string \"2\", expected u32"},
      {"volume an integer", {.meta = Doc{}.meta + "volume = 12\n"}, "invalid type: integer `12`, expected a string"},
      {"title a table", {.meta = "type = \"misc\"\ntitle = {}\nauthors = []\n"},
       "invalid type: map, expected a string"},
      {"authors a string", {.meta = "type = \"misc\"\ntitle = \"T\"\nauthors = \"A\"\n"},
       "invalid type: string \"A\", expected a sequence"},
      {"an author a number", {.meta = "type = \"misc\"\ntitle = \"T\"\nauthors = [\"A\", 1]\n"},
       "invalid type: integer `1`, expected a string"},
  });
}

// The accepting side of the metadata rules: the table form of an enum, and both ends of the u32
// range, 0 and 4294967295. The unknown key `extra` and the unknown sub-table are passed over
// without an error, so a document may carry metadata this reader does not know.
TEST(EntryRead, MetadataAcceptsBoundsAndKeepsTextAsStored) {
  Doc d;
  d.meta = "type = { book = {} }\ntitle = \"T\"\nauthors = []\nyear = 4294967295\nedition = 0\n"
           "pages = \"1--2\"\ndoi = \"\"\nextra = { nested = [1, 2] }\n";
  d.after_meta = "\n[metadata.unknown_table]\nx = 1\n";
  auto e = read(d.text());
  ASSERT_TRUE(e) << e.error().render();
  EXPECT_EQ(e->metadata.type, EntryType::book);
  EXPECT_EQ(e->metadata.year, 4294967295u);
  EXPECT_EQ(e->metadata.edition, 0u);
  EXPECT_EQ(e->metadata.pages, "1--2");
  EXPECT_EQ(e->metadata.doi, "");  // present and empty, not absent
  EXPECT_FALSE(e->metadata.isbn);
}

// Covers the records around the metadata. Many rows hold just the one bad key, because a bad value
// is reported even when required fields are missing as well: `by = 1` in an audit without `at`
// gives the enum message, while an audit with only a hash gives the missing `at`. The variant
// lists of discovered_by and source_of_truth differ, so "crossref" is refused in the first and
// "agent" in the second, though "manual" and "zotero" belong to both.
TEST(EntryRead, AttachedRecordFaults) {
  // Complete except for `accepted`, which is the field the case expects to be named. The overlap
  // is written as the integer 1 although the field is an f32, and reading still gets as far as the
  // missing field.
  const std::string identity =
      "\n[pdf.identity]\nchecked_at = \"2025-01-31T09:15:02Z\"\ntitle_overlap = 1\nauthor_hits = 1\n"
      "author_total = 2\n";
  expect_faults({
      {"pdf without present", {.pdf = "path = \"x\"\n"}, "missing field `present`"},
      {"pdf size negative", {.pdf = "present = true\nsize_bytes = -1\n"},
       "invalid value: integer `-1`, expected u64"},
      {"pdf size a float", {.pdf = "present = true\nsize_bytes = 1.5\n"},
       "invalid type: floating point `1.5`, expected u64"},
      {"pdf path a number", {.pdf = "present = true\npath = 3\n"}, "invalid type: integer `3`, expected path string"},
      {"present a string", {.pdf = "present = \"yes\"\n"}, "invalid type: string \"yes\", expected a boolean"},
      {"acquired_from in capitals", {.pdf = "present = true\nacquired_from = \"Manual_upload\"\n"},
       "unknown variant `Manual_upload`, expected one of `manual_upload`, `zotero_sync`, `doi_download`, "
       "`legacy_import`"},
      {"identity without accepted", {.pdf = "present = true\n" + identity}, "missing field `accepted`"},
      {"identity hits negative",
       {.pdf = "present = true\n[pdf.identity]\nauthor_hits = -1\n"},
       "invalid value: integer `-1`, expected usize"},
      {"identity overlap a string", {.pdf = "present = true\n[pdf.identity]\ntitle_overlap = \"x\"\n"},
       "invalid type: string \"x\", expected f32"},
      {"supplements a table", {.top = "[supplements]\na = 1\n"}, "invalid type: map, expected a sequence"},
      {"supplement a string", {.top = "supplements = [\"x\"]\n"}, "invalid type: string \"x\", expected struct Supplement"},
      {"supplement without sha256",
       {.tail = "\n[[supplements]]\nfilename = \"a\"\npath = \"p\"\nmedia_type = \"pdf\"\nsize_bytes = 1\n"
                "added_at = \"2025-01-31T09:15:02Z\"\n"},
       "missing field `sha256`"},
      {"supplement added_at native",
       {.tail = "\n[[supplements]]\nfilename = \"a\"\npath = \"p\"\nmedia_type = \"pdf\"\nsha256 = \"s\"\n"
                "size_bytes = 1\nadded_at = 2025-01-31T09:15:02Z\n"},
       "invalid type: map, expected an RFC 3339 formatted date and time string"},
      {"provenance missing two", {.provenance = "discovered_by = \"agent\"\n"}, "missing field `discovered_at`"},
      {"discovered_by in capitals", {.provenance = "discovered_by = \"Agent\"\n"},
       "unknown variant `Agent`, expected one of `agent`, `human`, `zotero`, `legacy_import`, `manual`"},
      {"discovered_by a metadata source", {.provenance = "discovered_by = \"crossref\"\n"},
       "unknown variant `crossref`, expected one of `agent`, `human`, `zotero`, `legacy_import`, `manual`"},
      {"discovered_by an empty table", {.provenance = "discovered_by = {}\n"},
       "wanted exactly 1 element, found 0 elements"},
      {"discovered_by a boolean", {.provenance = "discovered_by = true\n"}, "wanted string or table"},
      {"source_of_truth agent",
       {.provenance = "discovered_by = \"agent\"\ndiscovered_at = \"2025-01-31T09:15:02Z\"\n"
                      "source_of_truth = \"agent\"\n"},
       "unknown variant `agent`, expected one of `crossref`, `datacite`, `openalex`, `pmc`, `biorxiv`, `arxiv`, "
       "`zotero`, `bib_file`, `manual`, `open_library`, `google_books`"},
      {"sync_enabled a string", {.zotero = "sync_enabled = \"yes\"\n"},
       "invalid type: string \"yes\", expected a boolean"},
      {"last_pushed_version negative", {.zotero = "last_pushed_version = -1\n"},
       "invalid value: integer `-1`, expected u64"},
      {"audits a string", {.top = "audits = \"x\"\n"}, "invalid type: string \"x\", expected a sequence"},
      {"audit without hash",
       {.tail = "\n[[audits]]\nat = \"2025-01-31T09:15:02Z\"\nby = \"manual\"\nschema_version = 1\n"
                "fields_matched = []\nfields_changed = []\n"},
       "missing field `audit_hash`"},
      {"audit without at and by", {.tail = "\n[[audits]]\naudit_hash = \"h\"\n"}, "missing field `at`"},
      {"audit by a number", {.tail = "\n[[audits]]\nby = 1\n"}, "wanted string or table"},
      {"audit by in capitals", {.tail = "\n[[audits]]\nby = \"Crossref\"\n"},
       "unknown variant `Crossref`, expected one of `crossref`, `datacite`, `openalex`, `pmc`, `biorxiv`, "
       "`arxiv`, `zotero`, `bib_file`, `manual`, `open_library`, `google_books`"},
      {"embeddings a string", {.top = "embeddings = \"x\"\n"}, "invalid type: string \"x\", expected struct Embeddings"},
      {"embeddings dim negative", {.tail = "\n[embeddings]\ndim = -1\n"}, "invalid value: integer `-1`, expected u32"},
  });
}

}  // namespace
}  // namespace tamrow::cite
