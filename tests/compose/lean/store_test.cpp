// The store's three questions, the solution mapping and the format marker,
// worked by hand.

#include "compose/lean/hit.hpp"
#include "compose/lean/ntriples.hpp"
#include "compose/lean/store.hpp"
#include "compose/lean/writer.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <algorithm>

namespace tamrow::compose::lean {
namespace {

using fixture::decl;
using fixture::kNs;
using fixture::make_store;

// Closes with the IRI unbracketed by quotes on purpose: it is appended to an already quoted value,
// so "\"true\"" + kBool gives a complete N-Triples typed literal.
const std::string kBool = "^^<http://www.w3.org/2001/XMLSchema#boolean>";
const std::string kRdfTypeIri = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>";

LeanStore open_ok(const std::filesystem::path& dir) {
  auto s = open_lean_store(dir);
  if (!s) ADD_FAILURE() << s.error().message();
  return std::move(*s);
}

// Runs the query under the default settings. A failed query is recorded as a test failure and
// yields an empty list, so a case that expects no solutions cannot pass by mistake when the query
// itself broke.
std::vector<DeclSolution> search(const LeanStore& s, std::string_view text, std::uint64_t limit = 1000) {
  auto r = search_declarations(s, LeanStoreSettings{}, text, limit);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<DeclSolution>{};
}

// Sorts by bytes so that comparisons do not depend on index order, and keeps duplicates. Expected
// lists must therefore be written in byte order too: "line\nfeed" comes before "line feed" because
// 0x0A is less than 0x20.
std::vector<std::string> names(const std::vector<DeclSolution>& sols) {
  std::vector<std::string> out;
  for (const auto& s : sols) out.push_back(s.name.value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LeanNTriples, ReadsEscapesAndRejectsMalformedLines) {
  // Six lines give four triples, since the comment and the empty line yield nothing. The
  // blank-node line ends in CRLF and must still parse, and its language tag EN-gb is expected back
  // in lower case.
  auto ok = parse_ntriples(
      "# comment\n"
      "<urn:s> <urn:p> \"a\\tb\\n\\\"q\\\" \\\\ \\u00e9\\U0001F600\" .\n"
      "_:b1 <urn:p> \"x\"@EN-gb .\r\n"
      "\n"
      "<urn:s> <urn:p> \"5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
      "<urn:s> <urn:p> \"s\"^^<http://www.w3.org/2001/XMLSchema#string> .\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].object, literal("a\tb\n\"q\" \\ \u00e9\U0001F600"));
  EXPECT_EQ((*ok)[1].subject, blank("b1"));
  EXPECT_EQ((*ok)[1].object.language, "en-gb");
  EXPECT_EQ((*ok)[2].object.datatype, "http://www.w3.org/2001/XMLSchema#integer");
  // xsd:string is the plain literal.
  EXPECT_EQ((*ok)[3].object, literal("s"));

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b : {Bad{"<urn:s> <urn:p> \"x\"\n", "line 1: expected '.' at the end of a triple"},
                       Bad{"\n\"lit\" <urn:p> <urn:o> .\n", "line 2: a literal cannot be a subject"},
                       Bad{"<urn:s> _:p <urn:o> .\n", "line 1: a predicate must be an IRI"},
                       Bad{"<urn:s> <urn:p> \"x\\q\" .\n", "line 1: unknown escape \\q"},
                       Bad{"<s> <urn:p> <urn:o> .\n", "line 1: relative IRI <s>"},
                       Bad{"<urn:s> <urn:p> \"\\uD800\" .\n", "line 1: escape names no Unicode scalar value (U+D800)"}}) {
    auto r = parse_ntriples(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

// Search texts that would change the shape of a query built as text find
// exactly the names that contain them, and nothing else.
TEST(LeanStoreSearch, HostileTextsMatchLiterally) {
  testing::TempDir tmp;
  std::string nt;
  int n = 0;
  for (const char* name : {"quote\\\"d", "back\\\\slash", "esc\\\\bell", "bs\\u0008ctl", "line\\nfeed",
                           "cr\\rret", "line feed", "tab\\tname", "tab name", "plain"}) {
    // Each name gets its own subject, urn:d0 to urn:d9, so a matching name adds exactly one
    // solution and the expected lists need no duplicates.
    nt += decl(fmt::format("<urn:d{}>", n++), "declName", fmt::format("\"{}\"", name));
  }
  auto dir = make_store(tmp.path(), "p", nt);
  auto store = open_ok(dir);

  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Here the texts are unescaped only by C++. "\\b" is a backslash and a b, found in esc\bell,
  // while "\b" is the single backspace character, found only in the name that holds it. "\\\""
  // asks for a backslash directly followed by a quote; names with either one exist, but none has
  // the two side by side, so nothing may match.
  const std::vector<Case> cases = {
      {"\"", {"quote\"d"}},
      {"\\", {"back\\slash", "esc\\bell"}},
      {"\\b", {"esc\\bell"}},
      {"\b", {"bs\bctl"}},
      {"\n", {"line\nfeed"}},
      {"\r", {"cr\rret"}},
      {"\t", {"tab\tname"}},
      {"b\tn", {"tab\tname"}},
      {"\") || true || (\"", {}},
      {"\")) } LIMIT 1000 #", {}},
      {"\\\"", {}},
      {"line", {"line\nfeed", "line feed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(search(store, c.text)), c.expected) << "text: " << c.text;
  }
}

// Optional values repeat: one declaration gives the cross product of its
// values, each a solution, and LIMIT counts solutions.
TEST(LeanStoreSearch, RepeatedValuesGiveTheCrossProductAndLimitCountsSolutions) {
  testing::TempDir tmp;
  // urn:d1 has one name, two kinds, two statements and one location, so it gives 1 x 2 x 2 x 1 = 4
  // solutions. Its missing hasSorry leaves that field unset and does not drop them. urn:d2 has
  // only a name and adds one more, which makes five.
  std::string nt = decl("<urn:d1>", "declName", "\"Nat.two\"") +
                   fmt::format("<urn:d1> {} <{}Theorem> .\n", kRdfTypeIri, kNs) +
                   fmt::format("<urn:d1> {} <urn:x/Lemma> .\n", kRdfTypeIri) +
                   decl("<urn:d1>", "typeSignature", "\"A\"") + decl("<urn:d1>", "typeSignature", "\"B\"") +
                   decl("<urn:d1>", "sourceLoc", "\"F.lean:3\"") +
                   decl("<urn:d2>", "declName", "\"Nat.one\"");
  auto store = open_ok(make_store(tmp.path(), "p", nt));

  auto all = search(store, "Nat.");
  ASSERT_EQ(all.size(), 5u);
  // Index order: names by bytes ("Nat.one" < "Nat.two"), then the kind
  // values, then the statements.
  EXPECT_EQ(all[0].name.value, "Nat.one");
  EXPECT_FALSE(all[0].kind || all[0].stmt || all[0].loc || all[0].sorry);
  std::vector<std::pair<std::string, std::string>> combos;
  // Starts at 1 because solution 0 is Nat.one, which has no optional values. The pairs are
  // collected unsorted, so the comparison below also fixes the order: kinds change slowest,
  // statements fastest.
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].kind && all[i].stmt && all[i].loc);
    EXPECT_FALSE(all[i].sorry);
    combos.emplace_back(kind_local_name(all[i].kind->value), all[i].stmt->value);
  }
  // The kind IRIs got ids in order of first appearance: Theorem, then Lemma.
  EXPECT_EQ(combos, (std::vector<std::pair<std::string, std::string>>{
                        {"Theorem", "A"}, {"Theorem", "B"}, {"Lemma", "A"}, {"Lemma", "B"}}));

  // A limit of 0 means no solutions, not an unlimited search. A limit of 3 stops inside the
  // product of Nat.two: Nat.one takes one place and two of the four combinations take the rest.
  EXPECT_EQ(search(store, "Nat.", 0).size(), 0u);
  EXPECT_EQ(search(store, "Nat.", 3).size(), 3u);
  EXPECT_EQ(search(store, "two", 2).size(), 2u);
  EXPECT_EQ(search(store, "nat.").size(), 0u);  // case-sensitive
  // The empty text is contained in every name, so all five solutions come back.
  EXPECT_EQ(search(store, "").size(), 5u);
}

// An IRI declName passes the filter by its IRI text and so takes a place
// under LIMIT, but is never a hit; a blank-node declName has no string form.
TEST(LeanStoreSearch, IriAndBlankNamesAreNeverHits) {
  testing::TempDir tmp;
  // Five declarations, one for each form a name can take: IRI, blank node, plain, language-tagged
  // and typed literal. All but the blank node contain "x_", hence four solutions, and the three
  // literals among them become hits.
  std::string nt = decl("<urn:d1>", "declName", "<urn:name/x_iri>") + decl("<urn:d2>", "declName", "_:b") +
                   decl("<urn:d3>", "declName", "\"x_literal\"") +
                   decl("<urn:d4>", "declName", "\"x_lang\"@en") +
                   decl("<urn:d5>", "declName", "\"x_typed\"^^<urn:dt>");
  auto store = open_ok(make_store(tmp.path(), "p", nt));
  auto all = search(store, "x_");
  ASSERT_EQ(all.size(), 4u);  // the blank node is not among them
  EXPECT_EQ(all[0].name.kind, TermKind::Iri);  // IRIs sort first in the index
  EXPECT_FALSE(map_solution(all[0], "p").has_value());
  std::vector<std::string> hits;
  for (const auto& s : all) {
    if (auto h = map_solution(s, "p")) hits.push_back(h->decl_name);
  }
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"x_lang", "x_literal", "x_typed"}));
  // LIMIT 1 takes the IRI solution, which maps to nothing.
  auto one = search(store, "x_", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(map_solution(one[0], "p").has_value());
  EXPECT_EQ(search(store, "urn:name").size(), 1u);
  // No other name here contains the letter b, so zero solutions shows that the blank node's label
  // is not searched.
  EXPECT_EQ(search(store, "b").size(), 0u);
}

TEST(LeanHitMapping, KindsStatementsSorryAndLiteralForms) {
  struct KindCase {
    std::string iri;
    std::string local;
  };
  for (const auto& c : {KindCase{std::string(kNs) + "Theorem", "Theorem"}, KindCase{"urn:x/Def", "Def"},
                        KindCase{"urn:kind", "urn:kind"}, KindCase{"http://a/b#c/d", "d"},
                        KindCase{"http://a/b#", ""}, KindCase{"http://a/b/", ""}}) {
    EXPECT_EQ(kind_local_name(c.iri), c.local) << c.iri;
  }

  // Only the name is set, and as a literal, so map_solution yields a hit and each case below
  // changes just the fields it is about.
  auto base = [] { return DeclSolution{literal("N"), {}, {}, {}, {}}; };
  {
    auto s = base();
    // A kind that is not an IRI leaves decl_kind empty but does not cost the hit. Location and
    // statement accept a literal with a language or a datatype and keep only its text. The
    // location is not split: "F.lean:1" stays whole in file, and line stays unset.
    s.kind = literal("Theorem");  // not an IRI
    s.loc = lang_literal("F.lean:1", "en");
    s.stmt = literal("P", "urn:dt");
    auto h = map_solution(s, "proj");
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (LeanHit{"proj", "N", "", "F.lean:1", std::nullopt, "P", false}));
  }
  {
    auto s = base();
    s.kind = iri("urn:x/Def");
    s.loc = iri("urn:file");  // not a literal: absent
    // A blank node has no literal text, so the statement is absent, not empty.
    s.stmt = blank("b");
    auto h = map_solution(s, "proj");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->decl_kind, "Def");
    EXPECT_FALSE(h->file || h->statement || h->line);
  }
  // Statements are cut by characters, not bytes: "é" is two bytes.
  const std::string s400 = [] {
    // 400 characters but 800 bytes, so a limit counted in bytes would already cut this text, which
    // has to come back unchanged.
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\u00e9";
    return s;
  }();
  // One or three characters over the limit give the same result: the first 400 characters followed
  // by an ellipsis, 401 in all. An empty literal stays present as an empty statement, unlike the
  // absent one above.
  for (const auto& [stmt, expected] : std::vector<std::pair<std::string, std::string>>{
           {s400, s400}, {s400 + "x", s400 + "\u2026"}, {s400 + "xyz", s400 + "\u2026"}, {"", ""}}) {
    auto s = base();
    s.stmt = literal(stmt);
    auto h = map_solution(s, "p");
    ASSERT_TRUE(h && h->statement);
    EXPECT_EQ(*h->statement, expected);
  }
  struct SorryCase {
    std::optional<Term> value;
    bool expected;
  };
  // The flag is set for a literal whose text is exactly "true", whatever its datatype or language.
  // This is looser than declaration_has_sorry, which wants the xsd:boolean term: the plain "true"
  // counts here but not there.
  for (const auto& c : {SorryCase{literal("true", kXsdBoolean), true}, SorryCase{literal("true"), true},
                        SorryCase{lang_literal("true", "en"), true}, SorryCase{literal("false", kXsdBoolean), false},
                        SorryCase{literal("1", kXsdBoolean), false}, SorryCase{literal("TRUE", kXsdBoolean), false},
                        SorryCase{iri("true"), false}, SorryCase{blank("true"), false},
                        SorryCase{std::nullopt, false}}) {
    auto s = base();
    s.sorry = c.value;
    auto h = map_solution(s, "p");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->has_sorry, c.expected) << (c.value ? to_ntriples(*c.value) : "unbound");
  }
  EXPECT_FALSE(map_solution(DeclSolution{blank("n"), {}, {}, {}, {}}, "p"));
  EXPECT_FALSE(map_solution(DeclSolution{iri("urn:n"), {}, {}, {}, {}}, "p"));
}

// The two existence checks use RDF term equality: the plain and the
// xsd:string literal are one term; a language-tagged literal, an IRI, or a
// boolean spelt "1" are others.
TEST(LeanStoreAsk, ExistsAndHasSorryByTermEquality) {
  testing::TempDir tmp;
  std::string nt =
      decl("<urn:a>", "declName", "\"A\"") + decl("<urn:a>", "hasSorry", "\"true\"" + kBool) +
      decl("<urn:b>", "declName", "\"B\"^^<http://www.w3.org/2001/XMLSchema#string>") +
      decl("<urn:b>", "hasSorry", "\"1\"" + kBool) + decl("<urn:c>", "declName", "\"C\"@en") +
      decl("<urn:d>", "declName", "<urn:D>") + decl("<urn:e>", "declName", "\"E\"") +
      decl("<urn:e>", "hasSorry", "\"true\"") +
      // Two subjects called F; only the second has a sorry.
      decl("<urn:f1>", "declName", "\"F\"") + decl("<urn:f2>", "declName", "\"F\"") +
      decl("<urn:f2>", "hasSorry", "\"true\"" + kBool) +
      // G has the sorry, H only shares the subject's other name.
      decl("<urn:g>", "declName", "\"G\"") + decl("<urn:h>", "declName", "\"H\"") +
      decl("<urn:g>", "hasSorry", "\"true\"" + kBool) +
      decl("_:q", "declName", "\"q\\\"uote\\\\back\\nline\"") + decl("_:q", "hasSorry", "\"true\"" + kBool);
  auto store = open_ok(make_store(tmp.path(), "p", nt));
  struct Case {
    std::string name;
    bool exists;
    bool sorry;
  };
  // E's sorry is a plain "true" and B's is a boolean spelt "1", so both exist without a sorry. For
  // F it is enough that one of its two subjects has one. "Aa" extends a stored name and the last
  // case is a prefix of one; neither exists, because names are compared whole.
  for (const auto& c : {Case{"A", true, true}, Case{"B", true, false}, Case{"C", false, false},
                        Case{"urn:D", false, false}, Case{"E", true, false}, Case{"F", true, true},
                        Case{"G", true, true}, Case{"H", true, false}, Case{"", false, false},
                        Case{"Aa", false, false}, Case{"q\"uote\\back\nline", true, true},
                        Case{"q\"uote\\back", false, false}}) {
    auto e = declaration_exists(store, LeanStoreSettings{}, c.name);
    auto s = declaration_has_sorry(store, LeanStoreSettings{}, c.name);
    // Checks that both queries succeeded, not what they answered; the answers are compared next,
    // so an error cannot pass for a "no".
    ASSERT_TRUE(e && s);
    EXPECT_EQ(*e, c.exists) << c.name;
    EXPECT_EQ(*s, c.sorry) << c.name;
  }
}

TEST(LeanStoreSettings, OntologyNamespaceIsASetting) {
  testing::TempDir tmp;
  // The predicates are spelt out because they lie outside the namespace of the default settings,
  // under which the search below finds nothing.
  std::string nt = "<urn:a> <https://example.org/other/ontology#declName> \"A\" .\n"
                   "<urn:a> <https://example.org/other/ontology#hasSorry> \"true\"" + kBool + " .\n";
  auto store = open_ok(make_store(tmp.path(), "p", nt));
  // The namespace is passed with each query and plays no part in opening, so one open store
  // answers under both settings: nothing with the default, the declaration and its sorry with this
  // one.
  LeanStoreSettings other{"https://example.org/other/ontology#"};
  EXPECT_EQ(search(store, "A").size(), 0u);
  auto found = search_declarations(store, other, "A", 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].sorry);
  EXPECT_EQ(*declaration_exists(store, LeanStoreSettings{}, "A"), false);
  EXPECT_EQ(*declaration_has_sorry(store, other, "A"), true);
}

// What is not a store in this layout, at this version, is refused before it
// is read, and refusing it changes nothing on disk.
TEST(LeanStoreFormat, ForeignNewerAndMissingStoresAreRefusedUntouched) {
  testing::TempDir tmp;
  std::string nt = decl("<urn:a>", "declName", "\"A\"");

  // Another engine's database: other column families.
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, (tmp.path() / "foreign").string(), &db).ok());
    rocksdb::ColumnFamilyHandle* h = nullptr;
    ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "spog", &h).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), h, "k", "v").ok());
    ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    ASSERT_TRUE(db->Close().ok());
    delete db;
  }
  // This layout's column families with the marker removed, and with a newer one.
  for (const char* name : {"unmarked", "newer"}) {
    auto dir = make_store(tmp.path(), name, nt);
    rocksdb::DBOptions o;
    std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
    // A read-write open must name every column family the database has. Handles come back in the
    // order of this list, so hs[0] is "default", which holds the format marker.
    for (const char* cf : {"default", "id2term", "term2id", "spo", "pos"}) cfs.emplace_back(cf, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> hs;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir.string(), cfs, &hs, &db).ok());
    auto st = std::string(name) == "newer"
                  ? db->Put(rocksdb::WriteOptions(), hs[0], "tamrow.lean-store.format", "2")
                  : db->Delete(rocksdb::WriteOptions(), hs[0], "tamrow.lean-store.format");
    ASSERT_TRUE(st.ok());
    // RocksDB wants the column family handles released before the database is closed. The database
    // must be closed here in any case, so that no writer is still at work when the snapshot is
    // taken.
    for (auto* h : hs) ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    ASSERT_TRUE(db->Close().ok());
    delete db;
  }
  std::filesystem::create_directories(tmp.path() / "empty_dir");

  // Taken only after the setup is finished, because opening a database read-write changes its
  // files by itself. From here on only refused opens touch the directories.
  auto before = fixture::snapshot(tmp.path());
  struct Case {
    std::filesystem::path dir;
    StoreErrorKind kind;
  };
  // The kind tells the cases apart: a database without the marker is Foreign even if its column
  // families fit, a marker with another version is Unsupported, and a path with no database in it
  // is Open.
  for (const auto& c : {Case{tmp.path() / "foreign", StoreErrorKind::Foreign},
                        Case{tmp.path() / "unmarked" / "store.oxi", StoreErrorKind::Foreign},
                        Case{tmp.path() / "newer" / "store.oxi", StoreErrorKind::Unsupported},
                        Case{tmp.path() / "empty_dir", StoreErrorKind::Open},
                        Case{tmp.path() / "missing", StoreErrorKind::Open}}) {
    auto s = open_lean_store(c.dir);
    ASSERT_FALSE(s.has_value()) << c.dir;
    EXPECT_EQ(s.error().kind, c.kind) << c.dir << ": " << s.error().message();
  }
  EXPECT_EQ(open_lean_store(tmp.path() / "newer" / "store.oxi").error().message(),
            "lean store format 2 is not readable by this build (reads format 1)");
  EXPECT_EQ(fixture::snapshot(tmp.path()), before);
  // Opening a path that does not exist must not create it either.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));
}

// An open store takes no lock: its writer can open it meanwhile, and what
// the writer adds later is not seen by the view already open.
TEST(LeanStoreOpen, AnOpenStoreDoesNotLockOutItsWriter) {
  testing::TempDir tmp;
  auto dir = make_store(tmp.path(), "p", decl("<urn:a>", "declName", "\"A\""));
  auto store = open_ok(dir);
  rocksdb::DBOptions o;
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  for (const char* cf : {"default", "id2term", "term2id", "spo", "pos"}) cfs.emplace_back(cf, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> hs;
  rocksdb::DB* db = nullptr;
  // A read-write open takes RocksDB's lock on the directory, so it would fail here if the store
  // opened above held that lock.
  auto st = rocksdb::DB::Open(o, dir.string(), cfs, &hs, &db);
  ASSERT_TRUE(st.ok()) << st.ToString();
  // The writer drops the declaration's only key in the name index.
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), hs[4]));
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), hs[4], it->key()).ok());
  it.reset();
  // The earlier view still finds the declaration after the delete, while the fresh open at the end
  // finds nothing. The second result proves that the delete really took effect and that the first
  // came from the older state.
  EXPECT_EQ(search(store, "A").size(), 1u);
  for (auto* h : hs) ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
  ASSERT_TRUE(db->Close().ok());
  delete db;
  EXPECT_EQ(search(open_ok(dir), "A").size(), 0u);
}

TEST(LeanStoreWriter, RefusesAnExistingDirectory) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "store.oxi");
  // The directory is empty and there are no triples to write, so its mere existence is the reason
  // for the refusal.
  auto r = write_lean_store(tmp.path() / "store.oxi", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("already exists"), std::string::npos);
}

}  // namespace
}  // namespace tamrow::compose::lean
