// The entry files of a library: listing, loading with its exact failures,
// the fixed layout written back, atomic replacement, and the key check that
// keeps every key-named path inside its directory.

#include "cite/library/entry_store.hpp"
#include "cite/library/entry_toml.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tamrow::cite {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Tests only read from this tree. Anything that adds, breaks or removes files works on the copy
// made by Library, and the golden files are compared with or copied out, so one test cannot
// disturb another through the fixtures.
const stdfs::path kFixtures = ENTRY_FIXTURES;

// Reads in binary mode so that comparisons are byte for byte, with no newline translation. A file
// that cannot be opened comes back as an empty string, not as a failure, so a missing file shows
// up only in what the caller compares the result with.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or truncates an existing one. The parent directory must already exist, because
// a stream that fails to open drops the bytes without any report.
void spit(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A private copy of the fixture library, so tests may add and break files.
struct Library {
  // Declared before root because members are initialised in declaration order and root is built
  // from tmp.path().
  TempDir tmp;
  stdfs::path root = tmp.path() / "lib";
  // The target does not exist yet, so the recursive copy creates root itself and places the
  // contents of library/ directly under it, giving root/entries.
  Library() { stdfs::copy(kFixtures / "library", root, stdfs::copy_options::recursive); }
  // Appends the suffix as text and checks nothing, so a test can name files that the store would
  // refuse. A dotted key stays whole: `smith.2020` gives smith.2020.toml.
  stdfs::path entry(const std::string& key) const { return root / "entries" / (key + ".toml"); }
};

// The nanoseconds count forward from secs even before the epoch, so at(-1, 999999999) is one
// nanosecond before 1970-01-01T00:00:00Z.
UtcTime at(std::int64_t secs, std::uint32_t nanos = 0) { return UtcTime{secs, nanos}; }
constexpr std::int64_t kT = 1738314902;  // 2025-01-31T09:15:02Z

// The smallest entry the tests write; everything not set here keeps its default. Its bytes are
// pinned by golden/minimal.toml, and its key decides the file name doe2021.toml that the refusal
// tests rely on, so a change here has to be matched in both places.
Entry minimal_entry() {
  Entry e;
  e.key = "doe2021";
  e.audit_status = AuditStatus::pending_doi;
  e.created_at = e.updated_at = at(kT);
  e.metadata.title = "A Title";
  e.metadata.authors = {"Doe, Jane"};
  e.provenance = {DiscoveredBy::manual, at(kT), MetadataSource::manual};
  return e;
}

// Fills the optional parts with values that are awkward to write, so that golden/full.toml pins
// how each is rendered. Changing any value here means changing that file too.
Entry full_entry() {
  Entry e;
  e.key = "smith2020";
  e.audit_status = AuditStatus::verified;
  e.created_at = at(kT);
  // 120000000 ns is 0.12 s. Together with the microseconds in the PDF identity and the nanoseconds
  // in the first supplement, this entry holds three different sub-second precisions, and all must
  // survive the round trip.
  e.updated_at = at(kT, 120000000);
  auto& m = e.metadata;
  m.type = EntryType::article;
  // The inner quotes force the writer to escape them inside a TOML basic string.
  m.title = "On \"quoted\" things";
  m.authors = {"Smith, Jane", "Doe, John"};
  m.year = 2020;
  m.edition = 2;
  m.series = "Lecture Notes";
  m.volume = "12";
  m.number = "3";
  m.pages = "100--120";
  m.publisher = "ACM";
  m.address = "New York";
  m.journal = "Journal of Things";
  m.booktitle = "Proceedings";
  m.isbn = "978-0-00-000000-0";
  m.issn = "1234-5678";
  m.doi = "10.1000/xyz";
  m.record_ident = LegalIdent{BluebookCitation{"Roe v. Wade", 410, "U.S.", 113, 1973}};
  // 0.25 is exact in binary but 0.8f is not, so comparing the reloaded entry for equality also
  // proves that the float is written with enough digits to get the same value back.
  m.locator = PageSpan{4, 0.25f, 0.8f};
  m.arxiv_id = "2101.00001";
  m.arxiv_version = 2;
  m.url = "https://example.org/paper";
  m.eid = "e123";
  m.langid = "english";
  // The field names matter as much as the values. `field.with:dots` is not a legal bare TOML key,
  // and unquoted dots would open nested tables, so it must be written quoted. The note carries a
  // backslash that needs escaping.
  m.bib = BibSource{"incollection", "Smith:2020",
                    {{"editor", "Roe, Richard"}, {"note", "See \\S{}2"}, {"date-added", "2020-01-02"},
                     {"field.with:dots", "x"}}};
  e.pdf.present = true;
  e.pdf.path = "/lib/pdfs/smith2020.pdf";
  e.pdf.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  e.pdf.size_bytes = 12345;
  e.pdf.acquired_from = AcquiredFrom::manual_upload;
  e.pdf.identity = PdfIdentity{at(1738404000, 123456000), 0.3f, 2, 2, true};
  // The first supplement has a label and a time down to the nanosecond; the second has an empty
  // label and a size of 0, which must come back as the same values.
  e.supplements = {
      {"si.pdf", "supplements/smith2020/si.pdf", "pdf", "SI", "cd", 10, at(1738404000, 123456789)},
      {"data.csv", "supplements/smith2020/data.csv", "csv", "", "ef", 0, at(1738404000)},
  };
  e.provenance = {DiscoveredBy::agent, at(kT), MetadataSource::crossref};
  // 9223372036854775807 is 2^63 - 1, the largest value a signed 64-bit TOML integer holds. It must
  // be written, while 2^63 is refused in RefusedEntriesLeaveTheOldFileAsItWas.
  e.zotero = {true, "ABCD1234", at(1740787200), 9223372036854775807u};
  e.audits = {{at(1738454400), MetadataSource::crossref, 1, {"title"}, {"journal", "pdf.present"}, "sha:abc"}};
  e.embeddings = {3, "0123", "bge-small-en-v1.5", 384};
  return e;
}

// ---- listing ---------------------------------------------------------------------

TEST(ListEntryKeys, ListsTomlNamesSortedByBytes) {
  Library lib;
  const auto dir = lib.root / "entries";
  // The suffix match is case-sensitive and looks at the end of the name, so neither this file nor
  // half.toml.tmp counts as an entry.
  spit(dir / "UPPER.TOML", "");
  spit(dir / "half.toml.tmp", "");
  spit(dir / "notes.txt", "");
  // Stripping the suffix would leave the empty key here and the key `.` for the next file.
  // load_entry refuses both as invalid, so neither is listed, whereas .hidden.toml leaves the
  // usable key `.hidden`.
  spit(dir / ".toml", "");
  spit(dir / "..toml", "");
  spit(dir / ".hidden.toml", "");
  spit(dir / "smith.2020.toml", "");
  // The byte ff can never occur in UTF-8. The listing still shows the file, with that byte
  // replaced by U+FFFD, which is EF BF BD in the expected keys.
  spit(dir / "bad\xff.toml", "");
  // Listing goes by name alone, so a directory with the right suffix is listed. It is load_entry
  // that turns it away.
  stdfs::create_directory(dir / "folder.toml");

  auto keys = list_entry_keys(lib.root);
  ASSERT_TRUE(keys) << keys.error().message();
  // Byte order puts `.` (2E) before the letters and `_` (5F) before EF, so `bad_status` comes
  // ahead of the key with the replacement character. Bytes have to compare as unsigned: as signed
  // values, EF would sort before `_`.
  EXPECT_EQ(*keys, (std::vector<std::string>{".hidden", "bad_ident", "bad_locator", "bad_status",
                                             "bad\xEF\xBF\xBD", "folder", "legal", "native_date", "other_key",
                                             "relaxed", "smith.2020", "syntax", "unknown_only"}));
}

TEST(ListEntryKeys, AnEmptyDirectoryHasNoKeysButAMissingOneIsAnError) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "empty" / "entries");
  auto none = list_entry_keys(tmp.path() / "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Neither nolib nor its entries/ exists. The error text is the system's message alone, without
  // the path.
  auto missing = list_entry_keys(tmp.path() / "nolib");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CiteErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "library I/O error: No such file or directory");

  spit(tmp.path() / "filelib", "");  // a library root that is a file: ENOTDIR
  auto not_dir = list_entry_keys(tmp.path() / "filelib");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "library I/O error: Not a directory");
}

// ---- loading ---------------------------------------------------------------------

TEST(LoadEntry, ReportsEachFaultyFileWithItsPositionAndCause) {
  Library lib;
  struct Case {
    const char* key;
    const char* report;  // after "TOML parse error in <path>: "
  } cases[] = {
      {"bad_status",
       "TOML parse error at line 3, column 16\n"
       "  |\n"
       "3 | audit_status = \"Verified\"\n"
       "  |                ^^^^^^^^^^\n"
       "unknown variant `Verified`, expected one of `verified`, `verified_non_doi`, `pending_doi`, `no_doi`, "
       "`unauditable`, `drift_detected`, `superseded`, `source_retracted`, `source_flagged`, "
       "`artefact_mismatch`\n"},
      {"native_date",
       "TOML parse error at line 4, column 14\n"
       "  |\n"
       "4 | created_at = 2025-01-31T09:15:02Z\n"
       "  |              ^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected an RFC 3339 formatted date and time string\n"},
      {"bad_locator",
       "TOML parse error at line 16, column 1\n"
       "   |\n"
       "16 | offset = 2\n"
       "   | ^^^^^^\n"
       "unexpected keys in table: offset, available keys: page, start, end\n"},
      {"unknown_only",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | title = \"not an entry\"\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `schema_version`\n"},
  };
  for (const auto& c : cases) {
    auto got = load_entry(lib.root, c.key);
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse) << c.key;
    EXPECT_EQ(got.error().message(), "TOML parse error in " + lib.entry(c.key).string() + ": " + c.report)
        << c.key;
  }
}

TEST(LoadEntry, FaultsDeepInsideTheFileAreTomlParseErrorsNamingTheFirstProblem) {
  Library lib;
  struct Case {
    const char* key;
    const char* cause;  // the last line of the report
  } cases[] = {
      {"bad_ident", "missing field `course`"},
      {"syntax", ""},  // the parser's own words; only the variant and path are pinned
  };
  for (const auto& c : cases) {
    auto got = load_entry(lib.root, c.key);
    ASSERT_FALSE(got) << c.key;
    // Has to be an ASSERT: the pointer from as<TomlParse>() is dereferenced below, which makes
    // sense only once the kind is known.
    ASSERT_EQ(got.error().kind(), CiteErrorKind::TomlParse) << c.key;
    const auto* parse = got.error().as<cite_error::TomlParse>();
    EXPECT_EQ(parse->path, lib.entry(c.key));
    EXPECT_TRUE(parse->source.starts_with("TOML parse error at line ")) << parse->source;
    // An empty cause means that only the prefix and the path are checked, so a change in the
    // parser's wording for plain syntax errors does not break this test.
    if (*c.cause) {
      EXPECT_TRUE(parse->source.ends_with(std::string(c.cause) + "\n")) << parse->source;
    }
  }
}

TEST(LoadEntry, MissingFilesAndUnreadableFiles) {
  Library lib;
  stdfs::create_directory(lib.root / "entries" / "folder.toml");
  // The byte e9 followed by a quote is not valid UTF-8, though the line would otherwise be
  // well-formed TOML.
  spit(lib.entry("latin1"), "schema_version = 1\nkey = \"caf\xe9\"\n");
  spit(lib.root / "entries" / "bad\xff.toml", slurp(lib.entry("legal")));

  auto missing = load_entry(lib.root, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "entry not found: nope");

  auto folder = load_entry(lib.root, "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "library I/O error: read " + lib.entry("folder").string() + ": a directory, not a regular file");

  auto latin1 = load_entry(lib.root, "latin1");
  ASSERT_FALSE(latin1);
  // Text that is not UTF-8 counts as a failed read, so the kind is Io and not TomlParse.
  EXPECT_EQ(latin1.error().kind(), CiteErrorKind::Io);

  // The listed form of a non-UTF-8 name names no file.
  auto listed = load_entry(lib.root, "bad\xEF\xBF\xBD");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CiteErrorKind::EntryNotFound);

  // entries/ itself missing: the file has no status.
  TempDir empty;
  auto no_dir = load_entry(empty.path(), "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), CiteErrorKind::EntryNotFound);
}

TEST(LoadEntry, AFileWhoseKeyFieldNamesAnotherEntryIsRefused) {
  Library lib;
  // Saving what was read would land in renamed.toml, another entry's file.
  auto e = load_entry(lib.root, "other_key");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), CiteErrorKind::TomlParse);
  EXPECT_NE(e.error().message().find("named `other_key` but its `key` field is `renamed`"), std::string::npos)
      << e.error().message();
  const auto keys = list_entry_keys(lib.root);
  ASSERT_TRUE(keys);
  // load_entries returns one result per key, in the order of the keys, so a refused file fails
  // only its own slot and the others can still be used.
  auto all = load_entries(lib.root, *keys);
  // The position of the key in the listing is also its index in all. From here to the end of the
  // test this local hides the helper at().
  const auto at = std::find(keys->begin(), keys->end(), "other_key") - keys->begin();
  EXPECT_FALSE(all[static_cast<std::size_t>(at)]) << "the whole-library read meets it too";
}

TEST(LoadEntry, SpecialFilesAndLinksAreRefusedWithoutBeingRead) {
  Library lib;
  TempDir outside;
  // Parse errors quote the offending source line, so following the link and parsing this text
  // could carry it into the message. The SECRET marker lets the loop below check that none of it
  // gets there.
  spit(outside.path() / "shadow", "root:SECRET-HASH:19000:0:99999:7:::\n");
  stdfs::create_symlink(outside.path() / "shadow", lib.entry("linked"));
  // This link points at a good entry in the same directory. It is still refused, which shows that
  // being a link is enough, wherever it leads.
  stdfs::create_symlink(lib.entry("legal"), lib.entry("alias"));
  // The target does not exist, yet the expected error is Io about a symbolic link and not
  // EntryNotFound: the name itself is examined, not what it points to.
  stdfs::create_symlink(outside.path() / "gone", lib.entry("dangling"));
  // Asserted because without the FIFO the pipe case would fail for another reason, as a missing
  // entry.
  ASSERT_EQ(::mkfifo(lib.entry("pipe").c_str(), 0600), 0);

  struct Case {
    const char* key;
    const char* says;
  };
  // A FIFO nobody writes to would block a plain open forever.
  const Case cases[] = {
      {"linked", "symbolic link"},
      {"alias", "symbolic link"},
      {"dangling", "symbolic link"},
      {"pipe", "a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = load_entry(lib.root, c.key);
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::Io) << c.key;
    EXPECT_NE(got.error().message().find(c.says), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << got.error().message();
  }
}

TEST(LoadEntry, RelaxedFormsReadAsTheirCanonicalValues) {
  Library lib;
  auto e = load_entry(lib.root, "relaxed");
  ASSERT_TRUE(e) << e.error().message();
  // A schema_version of 7 loads and is kept as read, so the loader does not insist on one
  // particular version.
  EXPECT_EQ(e->schema_version, 7u);
  EXPECT_EQ(e->audit_status, AuditStatus::source_flagged);
  EXPECT_EQ(e->created_at, at(kT, 500000000));
  EXPECT_EQ(e->updated_at, at(kT));
  // 4294967295 is 2^32 - 1, the largest value a 32-bit unsigned field can hold.
  EXPECT_EQ(e->citekey_algorithm_version, 4294967295u);
  EXPECT_EQ(e->metadata.title, "Line one\nline two \"quoted\" \\ back\tslash");
  // The eleven digits are the three segments padded with zeros to 5, 4 and 2 places: 12345, 0678
  // and 09 give 12345067809.
  EXPECT_EQ(e->metadata.record_ident,
            RecordIdent(PharmaIdent{NdcCode{"12345", "678", "9", NdcSegments::FiveFourOne, "12345067809"}}));
  EXPECT_EQ(e->metadata.locator, Locator(LectureSegment{"L1", 0, std::nullopt}));
  EXPECT_EQ(e->pdf.acquired_from, AcquiredFrom::doi_download);
  EXPECT_EQ(e->pdf.size_bytes, 9223372036854775807u);
  ASSERT_TRUE(e->pdf.identity);
  // 1738368000 is 2025-02-01T00:00:00Z, and 1800 seconds more make it 00:30:00Z, the same instant
  // SkippedKeysAreGoneAndOffsetsBecomeUtc expects in the written text.
  EXPECT_EQ(e->pdf.identity->checked_at, at(1738368000 + 1800));
  EXPECT_EQ(e->pdf.identity->title_overlap, 1.0f);
  ASSERT_EQ(e->supplements.size(), 1u);
  EXPECT_EQ(e->supplements[0].label, "");
  // A time before the epoch is held as a negative second plus a positive fraction: this is
  // 1969-12-31T23:59:59.999999999Z.
  EXPECT_EQ(e->provenance.discovered_at, at(-1, 999999999));
  EXPECT_EQ(e->zotero, (ZoteroLink{false, "", std::nullopt, 0}));
  ASSERT_EQ(e->audits.size(), 2u);
  EXPECT_EQ(e->audits[1].audit_hash, "rekey:a->b");
  EXPECT_EQ(e->embeddings, (Embeddings{0, "", "bge-small-en-v1.5", 0}));
}

TEST(LoadEntry, KeysThatCannotNameAnEntryFileAreRefused) {
  Library lib;
  // A file the key would reach outside entries/.
  spit(lib.root / "outside.toml", slurp(lib.entry("legal")));
  struct Case {
    // A std::string and not a C string, because the last case has a NUL inside the key. Its length
    // of 3 is given explicitly, since otherwise the key would end at `a`. The message for that
    // case leaves the key out.
    std::string key;
    const char* message;
  } cases[] = {
      {"../outside", "invalid citekey: key `../outside` contains `/`"},
      {"a/b", "invalid citekey: key `a/b` contains `/`"},
      {"", "invalid citekey: key is empty"},
      {".", "invalid citekey: key `.` names a directory"},
      {"..", "invalid citekey: key `..` names a directory"},
      {std::string("a\0b", 3), "invalid citekey: key contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = load_entry(lib.root, c.key);
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().message(), c.message) << c.key;
    // entry_exists has no error to return, so a key that cannot name a file is simply reported as
    // absent.
    EXPECT_FALSE(entry_exists(lib.root, c.key)) << c.key;
    auto removed = remove_entry_file(lib.root, c.key);
    ASSERT_FALSE(removed) << c.key;
    EXPECT_EQ(removed.error().kind(), CiteErrorKind::InvalidCitekey) << c.key;
    // The path builders apply the same check, so a caller that only asks for a path cannot get one
    // outside the directory either.
    EXPECT_FALSE(entry_toml_path(lib.root, c.key)) << c.key;
    EXPECT_FALSE(entry_pdf_path(lib.root, c.key)) << c.key;
  }
  // The loop also tried to remove `../outside`, which from entries/ would resolve to this file. It
  // must still be there.
  EXPECT_TRUE(stdfs::exists(lib.root / "outside.toml"));
}

// ---- writing ---------------------------------------------------------------------

TEST(WriteEntry, WritesTheFixedLayout) {
  // Each golden file is matched byte for byte, so a change in key order, spacing or number format
  // shows up here even when the result would still load as the same entry.
  struct Case {
    Entry entry;
    const char* golden;
  } cases[] = {
      {minimal_entry(), "minimal.toml"},
      {full_entry(), "full.toml"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // write_entry does not create entries/, so the test has to.
    stdfs::create_directories(tmp.path() / "entries");
    ASSERT_TRUE(write_entry(tmp.path(), c.entry));
    const auto file = tmp.path() / "entries" / (c.entry.key + ".toml");
    EXPECT_EQ(slurp(file), slurp(kFixtures / "golden" / c.golden)) << c.golden;
    // After a successful write the directory holds the entry file and nothing else, so a temporary
    // may not outlive the call.
    EXPECT_EQ(tmp.names("entries"), std::vector<std::string>{c.entry.key + ".toml"}) << "a temporary left";

    auto back = load_entry(tmp.path(), c.entry.key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.entry) << c.golden;
  }
}

TEST(WriteEntry, LoadWriteLoadKeepsEveryReadableFixture) {
  Library lib;
  // Each under the name its key field gives.
  for (const auto& [golden, key] : {std::pair{"minimal.toml", "doe2021"}, std::pair{"full.toml", "smith2020"}}) {
    stdfs::copy_file(kFixtures / "golden" / golden, lib.entry(key));
  }
  auto keys = list_entry_keys(lib.root);
  ASSERT_TRUE(keys);
  // Counts the entries that really went through the round trip. The loop skips fixtures that do
  // not load, so without the final count a loader that refused everything would pass.
  int readable = 0;
  for (const auto& key : *keys) {
    auto first = load_entry(lib.root, key);
    if (!first) continue;
    ++readable;
    // A fresh directory for each entry, so that the second load can only find what this pass
    // wrote.
    TempDir out;
    stdfs::create_directories(out.path() / "entries");
    ASSERT_TRUE(write_entry(out.path(), *first)) << key;
    auto second = load_entry(out.path(), first->key);
    ASSERT_TRUE(second) << key << ": " << second.error().message();
    EXPECT_EQ(*second, *first) << key;

    // The written form is a fixed point: writing it again changes nothing.
    const auto path = out.path() / "entries" / (first->key + ".toml");
    const auto text = slurp(path);
    ASSERT_TRUE(write_entry(out.path(), *second));
    EXPECT_EQ(slurp(path), text) << key;
  }
  EXPECT_EQ(readable, 4);  // relaxed, legal and the two goldens (other_key names another entry)
}

TEST(WriteEntry, SkippedKeysAreGoneAndOffsetsBecomeUtc) {
  Library lib;
  auto e = load_entry(lib.root, "relaxed");
  ASSERT_TRUE(e);
  // Overwrites the fixture in the private copy. Keys the loader does not know are not carried in
  // Entry, so loading and saving a file drops them.
  ASSERT_TRUE(write_entry(lib.root, *e));
  const auto text = slurp(lib.entry("relaxed"));
  // These are plain substring searches over the whole file, so the fixture must not use any of
  // these words in a key or value that is kept.
  for (const char* dropped : {"unknown_top", "extra", "note", "also_unknown", "ignored"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }
  // Half a second is written with three digits, .500, and not shortened to .5.
  EXPECT_NE(text.find("created_at = \"2025-01-31T09:15:02.500Z\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("checked_at = \"2025-02-01T00:30:00Z\"\n"), std::string::npos) << text;
  // The leading newline ties the match to the start of a line, so the header cannot be matched in
  // the middle of other text.
  EXPECT_NE(text.find("\n[metadata.record_ident.pharma.ndc]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("segments = \"FiveFourOne\"\n"), std::string::npos) << text;
  // item_key is followed directly by last_pushed_version: the absent time between them is left out
  // altogether, while empty strings, false and 0 are written.
  EXPECT_NE(text.find("\n[zotero]\nsync_enabled = false\nitem_key = \"\"\nlast_pushed_version = 0\n"),
            std::string::npos)
      << text;
}

TEST(WriteEntry, RefusedEntriesLeaveTheOldFileAsItWas) {
  auto huge = minimal_entry();
  // 9223372036854775808 is 2^63, one more than a signed 64-bit TOML integer can hold. The field
  // itself is unsigned and takes it, so the limit has to be applied when writing.
  huge.pdf.size_bytes = 9223372036854775808u;
  auto huge_supplement = minimal_entry();
  huge_supplement.supplements = {{"a", "a", "pdf", "", "00", 9223372036854775808u, at(kT)}};
  auto huge_hits = minimal_entry();
  // 18446744073709551615 is 2^64 - 1. Cast to a signed integer it would turn into -1, so it must
  // be refused and not converted.
  huge_hits.pdf.identity = PdfIdentity{at(kT), 0.5f, 18446744073709551615u, 1, true};
  auto huge_version = minimal_entry();
  huge_version.zotero.last_pushed_version = 18446744073709551615u;
  auto bad_path = minimal_entry();
  // A path may hold any bytes but a TOML string must be UTF-8, and a lone e9 is not. The write is
  // refused, not patched up, since a replaced byte would name a different file.
  bad_path.pdf.path = stdfs::path("pdfs/caf\xe9.pdf");
  auto bad_supplement_path = minimal_entry();
  bad_supplement_path.supplements = {{"a", "supplements/\xff", "pdf", "", "00", 1, at(kT)}};

  struct Case {
    const char* what;
    Entry entry;
    const char* message;
  } cases[] = {
      {"pdf size", huge, "TOML serialise error: out-of-range value for u64 type"},
      {"supplement size", huge_supplement, "TOML serialise error: out-of-range value for u64 type"},
      {"author hits", huge_hits, "TOML serialise error: out-of-range value for u64 type"},
      {"pushed version", huge_version, "TOML serialise error: out-of-range value for u64 type"},
      {"pdf path", bad_path, "TOML serialise error: path contains invalid UTF-8 characters"},
      {"supplement path", bad_supplement_path, "TOML serialise error: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    stdfs::create_directories(tmp.path() / "entries");
    // Every case is built from minimal_entry, so its key is doe2021 and this is exactly the file a
    // successful write would replace.
    const auto file = tmp.path() / "entries" / "doe2021.toml";
    spit(file, "old bytes");
    auto r = write_entry(tmp.path(), c.entry);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CiteErrorKind::TomlSerialise) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // The values are rejected before the target is touched, so the old content survives whole and,
    // as the next check shows, no temporary is left.
    EXPECT_EQ(slurp(file), "old bytes") << c.what;
    EXPECT_EQ(tmp.names("entries"), std::vector<std::string>{"doe2021.toml"}) << c.what;
  }
}

TEST(WriteEntry, NeedsTheEntriesDirectoryAndAValidKey) {
  TempDir tmp;
  auto no_dir = write_entry(tmp.path(), minimal_entry());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), CiteErrorKind::Io);
  // A failed write must not leave behind a directory it made on the way.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "entries"));

  // With entries/ in place, the next failure can only come from the key and not from the missing
  // directory.
  stdfs::create_directories(tmp.path() / "entries");
  auto escaping = minimal_entry();
  // From entries/ this key would resolve to escape.toml directly under the temporary root, which
  // is the path checked at the end.
  escaping.key = "../escape";
  auto r = write_entry(tmp.path(), escaping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::InvalidCitekey);
  EXPECT_FALSE(stdfs::exists(tmp.path() / "escape.toml"));
}

TEST(WriteEntry, ADottedKeyIsWrittenAndListedWhole) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "entries");
  auto e = minimal_entry();
  // The dot tests that .toml is appended. Replacing what looks like an extension would turn
  // smith.2020 into smith.toml.
  e.key = "smith.2020";
  ASSERT_TRUE(write_entry(tmp.path(), e));
  // A file of the user's named like a temporary neither stops the next
  // write nor is removed by it, and it is no entry.
  spit(tmp.path() / "entries" / "smith.2020.toml.tmp", "mine");
  ASSERT_TRUE(write_entry(tmp.path(), e));
  EXPECT_EQ(slurp(tmp.path() / "entries" / "smith.2020.toml.tmp"), "mine");
  EXPECT_EQ(tmp.names("entries"), (std::vector<std::string>{"smith.2020.toml", "smith.2020.toml.tmp"}));
  auto keys = list_entry_keys(tmp.path());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{"smith.2020"});
  auto back = load_entry(tmp.path(), "smith.2020");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// ---- helpers ---------------------------------------------------------------------

TEST(EntryFiles, PathsExistenceAndRemoval) {
  Library lib;
  // The paths are only composed, with no look at the disk: /L need not exist.
  EXPECT_EQ(*entry_pdf_path("/L", "smith2020"), stdfs::path("/L/pdfs/smith2020.pdf"));
  EXPECT_EQ(*entry_toml_path("/L", "smith2020"), stdfs::path("/L/entries/smith2020.toml"));
  // The suffix is passed with its leading dot and may hold several dots; it is added to the key as
  // it stands.
  EXPECT_EQ(*key_file_path("/L/embeddings", "k", ".math.bin"), stdfs::path("/L/embeddings/k.math.bin"));

  // The link's target is never created. Existence follows the link and reports false, although the
  // name is present in the directory.
  stdfs::create_symlink(lib.root / "entries" / "gone.toml", lib.root / "entries" / "dangling.toml");
  stdfs::create_directory(lib.root / "entries" / "folder.toml");
  EXPECT_TRUE(entry_exists(lib.root, "legal"));
  EXPECT_TRUE(entry_exists(lib.root, "syntax"));  // existence says nothing of the content
  EXPECT_FALSE(entry_exists(lib.root, "dangling"));
  EXPECT_FALSE(entry_exists(lib.root, "nope"));

  ASSERT_TRUE(remove_entry_file(lib.root, "legal"));
  EXPECT_FALSE(entry_exists(lib.root, "legal"));
  auto again = remove_entry_file(lib.root, "legal");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "entry not found: legal");

  auto dangling = remove_entry_file(lib.root, "dangling");
  ASSERT_FALSE(dangling);
  // Removal agrees with entry_exists and treats a dangling link as no entry. load_entry differs
  // here and reports the link itself as an Io error.
  EXPECT_EQ(dangling.error().kind(), CiteErrorKind::EntryNotFound);

  auto folder = remove_entry_file(lib.root, "folder");
  ASSERT_FALSE(folder);
  // A directory under an entry's name is not removed. The failure is passed on with the system's
  // text, without the path.
  EXPECT_EQ(folder.error().message(), "library I/O error: Is a directory");
}

}  // namespace
}  // namespace tamrow::cite
