// The Zotero, author, drift and entry-tending commands, run through the
// built program against fake services on 127.0.0.1, with the library
// checked after every step: each entry file loads and the index holds
// exactly the entry keys.

#include "../../cite/doctor/git_repo.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "cite/library/entry_store.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {
namespace {

namespace sfs = std::filesystem;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using tamrow::testing::Harness;
using tamrow::testing::HarnessRun;

// An unopenable or missing file reads as an empty string, the same as an empty file. Bytes are
// read unchanged, which lets the tests compare whole files before and after a command.
std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content and makes the parent folders first, so a test can write straight
// into a project or library folder that does not exist yet. The stream is a temporary, closed at
// the end of the statement, so the text is written out before the next program run reads it.
void spit(const sfs::path& p, const std::string& text) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the keys from the database itself rather than asking the program, so a command cannot hide
// a stale row. The read-only mode keeps the check from altering what it checks. A failure to open
// or prepare is reported to the test and gives an empty set.
std::set<std::string> index_keys(const sfs::path& library) {
  std::set<std::string> keys;
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadOnly);
  if (!db) {
    ADD_FAILURE() << "cannot open the index of " << library;
    return keys;
  }
  auto st = db->prepare("SELECT key FROM entries");
  EXPECT_TRUE(st.has_value());
  // EXPECT_TRUE records a failure and carries on, and the ASSERT forms cannot be used in a
  // function that returns a value. The explicit return is what keeps a failed statement from being
  // stepped.
  if (!st) return keys;
  while (true) {
    auto step = st->step();
    // A step error ends the loop in the same way as the last row. Rows lost to an error then show
    // up as a difference from the entry keys in expect_consistent.
    if (!step || *step != sqlite::StepResult::Row) break;
    keys.insert(st->column_text(0));
  }
  return keys;
}

// Every entry file loads and the index holds exactly the entry keys.
std::set<std::string> expect_consistent(const sfs::path& library, const std::string& step) {
  // The trace adds the step name to each failure below, which matters because one test calls this
  // several times on the same library.
  SCOPED_TRACE(step);
  auto keys = cite::list_entry_keys(library);
  EXPECT_TRUE(keys.has_value());
  if (!keys) return {};
  const std::set<std::string> entry_keys(keys->begin(), keys->end());
  for (const auto& key : entry_keys) {
    auto e = cite::load_entry(library, key);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on an entry that loaded.
    EXPECT_TRUE(e.has_value()) << key << ": " << e.error().message();
  }
  // A library without an index file passes this part. Where the file exists, the sets must be
  // equal both ways: a row left behind by a deleted entry fails, and so does an entry that was
  // never indexed.
  if (sfs::exists(library / "index.sqlite")) EXPECT_EQ(index_keys(library), entry_keys);
  return entry_keys;
}

// A failed load is recorded and yields a default entry, so the caller's field checks go on and
// fail by value instead of reading an absent result.
cite::Entry load(const sfs::path& library, const std::string& key) {
  auto e = cite::load_entry(library, key);
  EXPECT_TRUE(e.has_value()) << key;
  return e ? *e : cite::Entry{};
}

// Writes the entry in the test process, not through a command. The tests that use it call
// reindex() afterwards, so that the index agrees with the files before the command under test
// runs. A failed ASSERT here leaves this helper, not the calling test.
void save(const sfs::path& library, const cite::Entry& e) {
  sfs::create_directories(library / "entries");
  auto w = cite::write_entry(library, e);
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

// Fields not named in the arguments keep their defaults, and some tests lean on that: an entry
// built here counts as skipped by a Zotero push, and its audit status is pending_doi until
// something verifies it.
cite::Entry work_entry(std::string key, std::string title, std::vector<std::string> authors,
                       std::optional<std::uint32_t> year) {
  cite::Entry e;
  e.key = std::move(key);
  e.metadata.type = cite::EntryType::article;
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  e.metadata.year = year;
  return e;
}

nlohmann::json parse_line(const std::string& line) {
  // The last argument turns exceptions off, so bad input gives a discarded value and a failure
  // that prints the text. The whole output must be one JSON document: a stray human line before or
  // after it fails the parse, while a trailing newline does not.
  auto j = nlohmann::json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

struct CiteRun : ::testing::Test {
  Harness h;
  sfs::path library;
  // One server stands in for six services, told apart by the path prefix written in SetUp: a
  // Crossref lookup arrives under /cr and an OpenAlex one under /oa. Tests also serve plain web
  // pages from it at paths without a prefix.
  FakeHttpServer registry;

  void SetUp() override {
    // The harness root holds everything a run touches: config.toml, the library folder and, after
    // a login, secrets.toml. Derived fixtures call this SetUp first because their own steps use
    // the library path.
    library = h.root() / "library";
    std::string config = "[endpoints]\n";
    config += "crossref = \"" + registry.url("/cr") + "\"\n";
    config += "datacite = \"" + registry.url("/dc") + "\"\n";
    config += "openalex = \"" + registry.url("/oa") + "\"\n";
    config += "orcid = \"" + registry.url("/orcid") + "\"\n";
    config += "unpaywall = \"" + registry.url("/up") + "\"\n";
    config += "arxiv = \"" + registry.url("/ax") + "\"\n";
    spit(h.root() / "config.toml", config);
  }

  proc::RunResult cite(std::vector<std::string> args, bool json = true, std::string stdin_data = "",
                       std::vector<std::pair<std::string, std::string>> env = {},
                       std::optional<sfs::path> cwd = std::nullopt) {
    // Both inserts go to the front, so the second one ends up first: {"reindex"} becomes --format
    // json cite reindex. Swapping the two lines would put the global option after the subcommand
    // name.
    args.insert(args.begin(), "cite");
    args.insert(args.begin(), {"--format", json ? "json" : "human"});
    return h.run(HarnessRun{std::move(args), std::move(stdin_data), std::move(cwd), std::move(env)});
  }
  void reindex() {
    auto r = cite({"reindex"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// ---- Zotero credentials ------------------------------------------------------------

TEST_F(CiteRun, ZoteroLoginStoresTheKeyPrivatelyAndNeverShowsIt) {
  // A distinctive text, so that finding it in any output can only mean that the key was printed.
  const std::string key = "sekrit-KEY-123";
  const sfs::path secrets = h.root() / "secrets.toml";

  // From standard input.
  auto in = cite({"zotero", "login", "--api-key-stdin", "--user-id", "4242"}, true, key + "\n");
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out.find(key), std::string::npos);
  EXPECT_EQ(in.err.find(key), std::string::npos);
  EXPECT_EQ(parse_line(in.out)["data"]["user_id"], "4242");
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key must be found here for the searches above to mean anything: the login did read and
  // store it, and still did not echo it.
  EXPECT_NE(slurp(secrets).find(key), std::string::npos);

  auto status = cite({"zotero", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.find(key), std::string::npos);
  auto s = parse_line(status.out)["data"];
  EXPECT_EQ(s["api_key"]["source"], "secrets_file");
  EXPECT_EQ(s["user_id"]["source"], "secrets_file");
  EXPECT_EQ(s["resolved"], true);

  // The environment wins over the file, one credential at a time.
  auto env_status = cite({"zotero", "status"}, true, "", {{"ZOTERO_API_KEY", "other"}});
  auto e = parse_line(env_status.out)["data"];
  // The override covers the key alone. The user id still comes from the file, so a resolver that
  // picked one source for both would fail on one of these two lines.
  EXPECT_EQ(e["api_key"]["source"], "environment");
  EXPECT_EQ(e["user_id"]["source"], "secrets_file");

  // From a named variable, replacing the stored key.
  auto env_login = cite({"zotero", "login", "--api-key-env", "MY_ZOTERO", "--user-id", "7"}, false, "",
                        {{"MY_ZOTERO", "from-env-key"}});
  ASSERT_EQ(env_login.exit_code, 0) << env_login.err;
  EXPECT_EQ(env_login.out.find("from-env-key"), std::string::npos);
  EXPECT_NE(slurp(secrets).find("from-env-key"), std::string::npos);
  EXPECT_EQ(slurp(secrets).find(key), std::string::npos);

  auto out = cite({"zotero", "logout"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(parse_line(out.out)["data"]["removed"], true);
  // The file itself goes, not just its values. The second logout then has nothing to remove and
  // still exits with 0, reporting removed as false.
  EXPECT_FALSE(sfs::exists(secrets));
  auto again = cite({"zotero", "logout"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(parse_line(again.out)["data"]["removed"], false);
  auto gone = cite({"zotero", "status"});
  EXPECT_EQ(parse_line(gone.out)["data"]["resolved"], false);
}

// Each refusal must leave no secrets.toml at all. The cases share one root, so a file written by
// an early case would also fail the later ones. The last two cases omit something a person at a
// terminal could be asked for; here input is piped, so the command has to fail instead of waiting.
TEST_F(CiteRun, ZoteroLoginRefusesWhatItCannotStore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
  };
  const Case cases[] = {
      {"empty piped key", {"zotero", "login", "--api-key-stdin", "--user-id", "1"}, ""},
      {"blank piped key", {"zotero", "login", "--api-key-stdin", "--user-id", "1"}, "   \n"},
      {"unset variable", {"zotero", "login", "--api-key-env", "NOT_SET_ANYWHERE", "--user-id", "1"}, ""},
      {"no user id off a terminal", {"zotero", "login", "--api-key-stdin"}, "abc-key\n"},
      {"no key source off a terminal", {"zotero", "login", "--user-id", "1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cite(c.args, false, c.stdin_data);
    EXPECT_NE(r.exit_code, 0);
    // The text occurs in one case only, where a valid key is piped in but the user id is missing.
    // There the command may have read the key before it refuses, and its error must not quote it.
    EXPECT_EQ(r.err.find("abc-key"), std::string::npos) << r.err;
    EXPECT_FALSE(sfs::exists(h.root() / "secrets.toml"));
  }
}

// ---- sync-zotero -------------------------------------------------------------------

struct ZoteroSync : CiteRun {
  // A server apart from the registry, so its request list holds Zotero traffic alone and the tests
  // can count and inspect every entry in it.
  FakeHttpServer zotero;
  const std::string api_key = "zkey-should-stay-private";

  void SetUp() override {
    // The base step comes first because it sets the library path and writes the configuration. The
    // user id set below is the u1 that appears in each route of these tests.
    CiteRun::SetUp();
    h.set_env("ZOTERO_BASE_URL", zotero.base_url());
    h.set_env("ZOTERO_API_KEY", api_key);
    h.set_env("ZOTERO_USER_ID", "u1");
  }
  // The item key and version decide what a push does with the entry. An empty key with no version
  // means it has never been pushed and leads to a POST; a key leads to a PATCH of that item.
  cite::Entry synced(std::string key, std::string title, std::string item_key, std::optional<std::uint64_t> version) {
    auto e = work_entry(std::move(key), std::move(title), {"Doe, Jane"}, 2020);
    e.zotero.sync_enabled = true;
    e.zotero.item_key = std::move(item_key);
    e.zotero.last_pushed_version = version;
    return e;
  }
};

// One push meets every outcome: a create, a version conflict, a server error, a clean update and
// an entry that is not marked for sync. The point is that one refusal neither stops the others nor
// gets lost: the run goes on to dfine, then exits with 1 and names each refused item.
TEST_F(ZoteroSync, EachConflictAndFailureIsListedAndFailsTheRun) {
  save(library, synced("anew", "A new work", "", std::nullopt));
  save(library, synced("bclash", "Changed on both sides", "ITEMB", 5));
  save(library, synced("cbroken", "Server refuses", "ITEMC", 6));
  save(library, synced("dfine", "Clean update", "ITEMD", 7));
  save(library, work_entry("elocal", "Not synced", {"Roe, R"}, 2019));
  reindex();
  // Both files are kept as bytes, so the later comparison catches any rewrite, even one that
  // leaves the Zotero fields alone.
  const std::string before_b = slurp(library / "entries/bclash.toml");
  const std::string before_c = slurp(library / "entries/cbroken.toml");

  zotero.on("POST", "/users/u1/items",
            {FakeResponse::json(200, R"({"successful":{"0":{"key":"ITEMA","version":11}}})")});
  // HTTP 412 means the precondition failed: the entry was last pushed at version 5, while the
  // server's copy stands at 40. The newer version must not be stored, since that would make the
  // next push overwrite the remote change unnoticed.
  zotero.on("PATCH", "/users/u1/items/ITEMB",
            {FakeResponse::json(412, "").with_header("Last-Modified-Version", "40")});
  zotero.on("PATCH", "/users/u1/items/ITEMC", {FakeResponse::text(500, "boom")});
  // A 204 reply has no body, so the new version can only come from the header. The stored version
  // goes from 7 to 12.
  zotero.on("PATCH", "/users/u1/items/ITEMD",
            {FakeResponse::text(204, "").with_header("Last-Modified-Version", "12")});

  auto r = cite({"sync-zotero", "--push"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.find(api_key), std::string::npos);
  EXPECT_EQ(r.err.find(api_key), std::string::npos);
  auto env = parse_line(r.out);
  EXPECT_EQ(env["ok"], false);
  const auto& push = env["data"]["push"];
  EXPECT_EQ(push["created"], 1);
  EXPECT_EQ(push["updated"], 1);
  EXPECT_EQ(push["conflicts"], 1);
  EXPECT_EQ(push["failed"], 1);
  EXPECT_EQ(push["skipped"], 1);
  std::map<std::string, std::string> status;
  // The map holds four entries although the library has five. The unsynced elocal is counted under
  // skipped but not listed among the items, and a fifth name here would fail the comparison.
  for (const auto& item : push["items"]) status[item["key"]] = item["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"anew", "created"}, {"bclash", "conflict"}, {"cbroken", "failed"}, {"dfine", "updated"}}));

  // Pushed entries store the item key and version; refused ones stay as they were.
  EXPECT_EQ(load(library, "anew").zotero.item_key, "ITEMA");
  EXPECT_EQ(load(library, "anew").zotero.last_pushed_version, 11u);
  EXPECT_EQ(load(library, "dfine").zotero.last_pushed_version, 12u);
  EXPECT_EQ(slurp(library / "entries/bclash.toml"), before_b);
  EXPECT_EQ(slurp(library / "entries/cbroken.toml"), before_c);
  for (const auto& req : zotero.requests()) {
    EXPECT_NE(req.method, "DELETE");
    // The key travels in this header on each request, while the searches above show that it
    // reaches neither output stream.
    EXPECT_EQ(req.header("Zotero-API-Key"), api_key);
  }
  expect_consistent(library, "after push");

  // The human form names the refused items too.
  auto human = cite({"sync-zotero", "--push"}, false);
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_NE(human.out.find("conflict bclash (item ITEMB)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("failed cbroken (item ITEMC)"), std::string::npos) << human.out;
}

// A pull must add without taking away. The remote list does not contain kept2018, and that absence
// must not be read as a deletion.
TEST_F(ZoteroSync, PullAddsItemsAndDeletesNothing) {
  save(library, work_entry("kept2018", "Only in the library", {"Poe, P"}, 2018));
  reindex();
  zotero.on("GET", "/users/u1/items",
            {FakeResponse::json(200, R"([{"key":"Z1","version":3,"data":{"key":"Z1","version":3,)"
                                     R"("itemType":"journalArticle","title":"Pulled work",)"
                                     R"("creators":[{"creatorType":"author","firstName":"Ann","lastName":"Lee"}],)"
                                     R"("date":"2021"}}])")
                 .with_header("Last-Modified-Version", "3")});
  auto r = cite({"sync-zotero", "--pull"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = parse_line(r.out)["data"];
  EXPECT_EQ(data["pull"]["imported"], 1);
  // The half that was not asked for is null rather than a set of zero counts, so a reader can tell
  // "not run" from "nothing to do".
  EXPECT_TRUE(data["push"].is_null());
  auto keys = expect_consistent(library, "after pull");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.count("kept2018"));
  for (const auto& req : zotero.requests()) EXPECT_EQ(req.method, "GET");

  // A sync must be told which way to go.
  auto none = cite({"sync-zotero"});
  EXPECT_NE(none.exit_code, 0);
  // Still the single request of the pull above: the run without a direction fails before it
  // contacts the server.
  EXPECT_EQ(zotero.requests().size(), 1u);
}

// A 401 concerns the credentials, not one entry, so going on would only repeat the refusal. This
// differs from the 412 and 500 replies in the conflict test, which are charged to their own entry
// while the run continues.
TEST_F(ZoteroSync, ARefusedKeyEndsTheRunWithoutShowingIt) {
  save(library, synced("anew", "A new work", "", std::nullopt));
  save(library, synced("bnew", "Another new work", "", std::nullopt));
  reindex();
  zotero.on("POST", "/users/u1/items", {FakeResponse::json(401, "")});
  // With --both the run has a push and a pull half. The request count below covers the two
  // together, so nothing of either half may follow the refused request.
  auto r = cite({"sync-zotero", "--both"}, false);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.find(api_key), std::string::npos);
  EXPECT_EQ(zotero.requests().size(), 1u);  // the second entry is not tried
  EXPECT_TRUE(load(library, "anew").zotero.item_key.empty());
  expect_consistent(library, "after refusal");
}

// ---- prune-stubs -------------------------------------------------------------------

TEST_F(CiteRun, PruneStubsListsUntilConfirmedAndDropsIndexRows) {
  save(library, work_entry("stub1", "", {}, std::nullopt));
  // Spaces for a title and one empty author string count as nothing, just as an empty title and an
  // empty author list do. A test for plain emptiness would miss this entry.
  save(library, work_entry("stub2", "  ", {""}, std::nullopt));
  // Each of these holds something a work could be recovered from.
  auto doi_only = work_entry("doionly", "", {}, std::nullopt);
  doi_only.metadata.doi = "10.1/x";
  auto url_only = work_entry("urlonly", "", {}, std::nullopt);
  url_only.metadata.url = "https://example.org/paper";
  auto year_only = work_entry("yearonly", "", {}, 1999);
  auto author_only = work_entry("authoronly", "", {"Kay, A"}, std::nullopt);
  auto with_pdf = work_entry("withpdf", "", {}, std::nullopt);
  // The flag and a real file are both set up, so the entry keeps its place because of its PDF
  // although every descriptive field is empty.
  with_pdf.pdf.present = true;
  spit(library / "pdfs/withpdf.pdf", "%PDF-1.4 x");
  for (const auto& e : {doi_only, url_only, year_only, author_only, with_pdf}) save(library, e);
  save(library, work_entry("titled", "A title", {}, std::nullopt));
  reindex();
  const auto all = expect_consistent(library, "before");
  // Two stubs, five entries with one recoverable detail each and one with a title make eight.
  // Fixing the number here guards the later comparisons against a set that was short from the
  // start.
  ASSERT_EQ(all.size(), 8u);

  // No input is piped, so there is no confirmation and the command only lists. An unattended run
  // therefore deletes nothing, and it still exits with 0.
  auto dry = cite({"prune-stubs"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  auto d = parse_line(dry.out)["data"];
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_EQ(d["stubs"], (nlohmann::json{"stub1", "stub2"}));
  EXPECT_TRUE(d["pruned"].empty());
  EXPECT_EQ(expect_consistent(library, "after dry run"), all);

  auto no = cite({"prune-stubs"}, true, "no\n");
  EXPECT_EQ(parse_line(no.out)["data"]["dry_run"], true);
  EXPECT_EQ(expect_consistent(library, "after no"), all);

  auto yes = cite({"prune-stubs"}, false, "yes\n");
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  // Both lines must be adjacent and in key order, which fixes the order of the report as well as
  // its wording.
  EXPECT_NE(yes.out.find("pruned: stub1\npruned: stub2\n"), std::string::npos) << yes.out;
  // The consistency check is what shows that the index rows went with the files; an orphaned stub1
  // row would make the two sets differ. Eight less two leaves six.
  auto left = expect_consistent(library, "after pruning");
  EXPECT_EQ(left.size(), 6u);
  EXPECT_FALSE(left.count("stub1") || left.count("stub2"));

  auto none = cite({"prune-stubs"}, false);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.out.find("no stub entries"), std::string::npos);
}

// ---- migrate-pdf-digest ------------------------------------------------------------

TEST_F(CiteRun, MigratePdfDigestCorrectsOnlyOnCommitAndIsIdempotent) {
  const std::string body = "%PDF-1.4 digest test";
  // SHA-256 of the body, computed by the program under test on the second entry.
  auto wrong = work_entry("wrong", "Wrong digest", {"A, B"}, 2000);
  wrong.pdf.present = true;
  // The value has the right length and alphabet, so only hashing the file can show that it is
  // wrong. A check of the format would let it pass.
  wrong.pdf.sha256 = std::string(64, 'b');  // 64 hex digits of another hash
  spit(library / "pdfs/wrong.pdf", body);
  auto gone = work_entry("gone", "File missing", {"A, B"}, 2000);
  gone.pdf.present = true;
  gone.pdf.sha256 = std::string(64, 'c');
  for (const auto& e : {wrong, gone}) save(library, e);
  reindex();

  auto dry = cite({"migrate-pdf-digest"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  auto d = parse_line(dry.out)["data"];
  EXPECT_EQ(d["dry_run"], true);
  // The two problems are counted apart: wrong has a file whose digest differs, and gone has a
  // digest but no file. Only the first can be corrected, which is why the commit below reports 1.
  EXPECT_EQ(d["mismatched"], 1);
  EXPECT_EQ(d["missing"], 1);
  EXPECT_EQ(d["corrected"], 0);
  EXPECT_EQ(load(library, "wrong").pdf.sha256, std::string(64, 'b'));
  // The digest found by the dry run becomes the expected value for the commit, so the test needs
  // no constant of its own. If wrong were not listed, the string would stay empty and the length
  // check would stop the test.
  std::string actual;
  for (const auto& e : d["entries"])
    if (e["key"] == "wrong") actual = e["actual"];
  ASSERT_EQ(actual.size(), 64u);

  auto commit = cite({"migrate-pdf-digest", "--commit"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_EQ(parse_line(commit.out)["data"]["corrected"], 1);
  auto fixed = load(library, "wrong");
  EXPECT_EQ(fixed.pdf.sha256, actual);
  ASSERT_FALSE(fixed.audits.empty());
  // The audit record keeps the old and the new digest in one string, of the form
  // pdf.sha256:old->new, so the replaced value can still be read from the entry.
  EXPECT_EQ(fixed.audits.back().fields_changed,
            (std::vector<std::string>{"pdf.sha256:" + std::string(64, 'b') + "->" + actual}));
  EXPECT_EQ(load(library, "gone").pdf.sha256, std::string(64, 'c'));  // nothing to compute it from
  // The repair goes one way: the digest is brought into line with the file, and the PDF itself
  // must keep its bytes.
  EXPECT_EQ(slurp(library / "pdfs/wrong.pdf"), body);
  expect_consistent(library, "after commit");

  // Comparing the whole file shows more than the count of 0 does. A second commit must not append
  // another audit record or rewrite the entry.
  const std::string after = slurp(library / "entries/wrong.toml");
  auto again = cite({"migrate-pdf-digest", "--commit"});
  EXPECT_EQ(parse_line(again.out)["data"]["mismatched"], 0);
  EXPECT_EQ(slurp(library / "entries/wrong.toml"), after);
}

// ---- attach-supplement -------------------------------------------------------------

TEST_F(CiteRun, AttachSupplementCopiesInsideTheEntryFolderAndNeverOverwritesSilently) {
  save(library, work_entry("smith2020", "Supplemented", {"Smith, S"}, 2020));
  reindex();
  tamrow::testing::TempDir src;
  spit(src / "data.csv", "a,b\n1,2\n");
  spit(src / "si.pdf", "%PDF-1.4 si");

  auto r = cite({"attach-supplement", "smith2020", (src / "data.csv").string(), (src / "si.pdf").string(), "--label", "SI"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(library / "supplements/smith2020/data.csv"), "a,b\n1,2\n");
  auto e = load(library, "smith2020");
  ASSERT_EQ(e.supplements.size(), 2u);
  // The path is stored relative to the library, so the entry holds no trace of where the library
  // lies or where the source file came from.
  EXPECT_EQ(e.supplements[0].path, sfs::path("supplements/smith2020/data.csv"));
  EXPECT_EQ(e.supplements[0].media_type, "text/csv");
  EXPECT_EQ(e.supplements[1].media_type, "application/pdf");
  EXPECT_EQ(e.supplements[0].label, "SI");
  // The size is that of the copied file: "a,b" and "1,2" with a newline each make 4 + 4 = 8 bytes.
  EXPECT_EQ(e.supplements[0].size_bytes, 8u);
  expect_consistent(library, "after attach");

  // The same name again: refused without --force, nothing changes.
  spit(src / "data.csv", "changed\n");
  const std::string entry_before = slurp(library / "entries/smith2020.toml");
  auto dup = cite({"attach-supplement", "smith2020", (src / "data.csv").string()});
  EXPECT_NE(dup.exit_code, 0);
  EXPECT_EQ(slurp(library / "supplements/smith2020/data.csv"), "a,b\n1,2\n");
  EXPECT_EQ(slurp(library / "entries/smith2020.toml"), entry_before);

  auto forced = cite({"attach-supplement", "smith2020", (src / "data.csv").string(), "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(slurp(library / "supplements/smith2020/data.csv"), "changed\n");
  // Still two: the forced attach replaces the file and keeps one record for data.csv instead of
  // adding a third.
  EXPECT_EQ(load(library, "smith2020").supplements.size(), 2u);
  expect_consistent(library, "after force");

  // No temporaries are left beside the copies.
  std::set<std::string> names;
  // The listing must be exactly the two names, so any working file a plain or forced copy had left
  // in the folder would fail the comparison.
  for (const auto& f : sfs::directory_iterator(library / "supplements/smith2020")) names.insert(f.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"data.csv", "si.pdf"}));
}

TEST_F(CiteRun, AttachSupplementRefusalsWriteNothing) {
  save(library, work_entry("smith2020", "Supplemented", {"Smith, S"}, 2020));
  save(library, work_entry("linked2021", "Linked folder", {"Smith, S"}, 2021));
  reindex();
  tamrow::testing::TempDir src;
  tamrow::testing::TempDir outside;
  spit(src / "ok.csv", "x\n");
  sfs::create_directories(library / "supplements");
  // The link sits exactly where the command would put the folder for linked2021. A copy that
  // followed it would land outside the library, and the check that the outside folder is empty
  // would catch it.
  sfs::create_directory_symlink(outside.path(), library / "supplements/linked2021");

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // These inputs fail for different reasons but share one rule: everything is checked before
  // anything is written. "Same name twice" shows it best: the first ok.csv could be copied on its
  // own, yet it must not appear when the second makes the request invalid.
  const Case cases[] = {
      {"unknown entry", {"attach-supplement", "nobody", (src / "ok.csv").string()}},
      {"missing file", {"attach-supplement", "smith2020", (src / "absent.csv").string()}},
      {"a directory", {"attach-supplement", "smith2020", src.path().string()}},
      {"dot-dot name", {"attach-supplement", "smith2020", (src / "..").string()}},
      {"same name twice", {"attach-supplement", "smith2020", (src / "ok.csv").string(), (src / "ok.csv").string()}},
      {"folder is a link out of the library", {"attach-supplement", "linked2021", (src / "ok.csv").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(library / "entries/smith2020.toml");
    auto r = cite(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(slurp(library / "entries/smith2020.toml"), before);
    EXPECT_FALSE(sfs::exists(library / "supplements/smith2020/ok.csv"));
    EXPECT_TRUE(sfs::is_empty(outside.path()));
  }
  expect_consistent(library, "after refusals");
}

// ---- web pages -----------------------------------------------------------------------

// A blog post as such pages are written: Open Graph title and site name, a
// publication time, author links, a post body among navigation and
// sharing buttons, a formula alone in its paragraph.
const std::string kPostPage =
    "<html><head><meta property=\"og:title\" content=\"Counting  Sheep\">"
    "<meta property=\"og:site_name\" content=\"Example Notes\">"
    "<meta property=\"article:published_time\" content=\"2021-03-04T10:00:00Z\">"
    "<title>Counting Sheep | Example Notes</title></head><body><nav>Home</nav>"
    "<div class=\"post-content\"><p>One sheep.</p><p>$x^2$</p><p>Two sheep.</p>"
    "<div class=\"sharedaddy\">Share this</div></div>"
    "<a rel=\"author\" href=\"/a\">Ada King Lovelace</a> <a rel=\"me author\" href=\"/b\">Charles Babbage</a>"
    "</body></html>";

// A library that cannot be listed counts as 0 entries, so this can be called before the first add.
std::size_t entry_count(const sfs::path& library) {
  auto keys = cite::list_entry_keys(library);
  return keys ? keys->size() : 0;
}

// The header line of an entry's transcript and the number of page lines.
std::pair<nlohmann::json, std::size_t> transcript_of(const sfs::path& library, const std::string& key) {
  // The file holds one JSON object per line, a header first and then the pages. A missing
  // transcript reads as empty text, which gives a discarded header and 0 pages. Blank lines are
  // not counted as pages.
  std::istringstream in(slurp(library / "ocr" / (key + ".jsonl")));
  std::string line;
  std::getline(in, line);
  const auto header = nlohmann::json::parse(line, nullptr, false);
  std::size_t pages = 0;
  while (std::getline(in, line)) pages += line.empty() ? 0 : 1;
  return {header, pages};
}

// The three addresses cover the ways a fetch can end. Readable HTML gives a described, verified
// entry with a transcript; a PDF body gives an entry that knows only its address and digest and
// still waits for a DOI; an HTTP error files nothing.
TEST_F(CiteRun, AddOfAWebAddressFilesWhatThePageSays) {
  const std::string pdf_body = "%PDF-1.4 not much of a paper";
  registry.on("GET", "/post", {FakeResponse::text(200, kPostPage, "text/html; charset=utf-8")});
  registry.on("GET", "/paper.pdf", {FakeResponse::text(200, pdf_body, "application/pdf")});
  // The error reply carries the complete, readable post. The status must decide, or a well-made
  // "not found" page would be filed as a work.
  registry.on("GET", "/gone", {FakeResponse::text(404, kPostPage, "text/html")});
  struct Case {
    std::string path;
    int exit_code;
    std::string audit_status;  // empty: nothing filed
    std::string title;
    std::vector<std::string> authors;
    std::string message;
    std::string sha;  // of the body served
    std::size_t transcript_pages;
  };
  // The expected values follow from kPostPage. The doubled space in the title becomes one, "Ada
  // King Lovelace" turns into "Lovelace, Ada King", and a rel of "me author" counts as an author
  // link. The three blocks are the two sentences and the formula between them; the sharing text is
  // left out. All three go into one transcript page.
  const std::vector<Case> cases = {
      {"/post", 0, "verified_non_doi", "Counting Sheep", {"Lovelace, Ada King", "Babbage, Charles"},
       "transcribed 3 blocks from the page", hash::sha256_hex(kPostPage), 1},
      {"/paper.pdf", 0, "pending_doi", "", {},
       "the page is application/pdf, not HTML: only its address and digest were recorded",
       hash::sha256_hex(pdf_body), 0},
      {"/gone", 40, "", "", {}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = registry.url(c.path);
    // The cases share one library that grows as they run, so a failed add is judged against the
    // count just before it, not against zero.
    const std::size_t before = entry_count(library);
    auto r = cite({"add", url});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.audit_status.empty()) {
      EXPECT_EQ(entry_count(library), before);
      EXPECT_NE((r.out + r.err).find("HTTP 404 fetching " + url), std::string::npos) << r.out << r.err;
      continue;
    }
    const auto data = parse_line(r.out)["data"];
    EXPECT_EQ(data["status"], "added");
    EXPECT_EQ(data["audit_status"], c.audit_status);
    EXPECT_EQ(data["message"], c.message);
    // The program chooses the key, so it is taken from the reply and not assumed.
    const std::string key = data["key"];
    const auto e = load(library, key);
    EXPECT_EQ(cite::name_of(e.audit_status), c.audit_status);
    EXPECT_EQ(e.metadata.url, url);
    EXPECT_EQ(e.metadata.title, c.title);
    EXPECT_EQ(e.metadata.authors, c.authors);
    ASSERT_EQ(e.audits.size(), 1u);
    // The record ties the entry to what was served: address, status, content type exactly as sent,
    // with its charset, and the SHA-256 of the body. For the PDF it reads
    // url:ADDRESS:status=200:type=application/pdf:sha=DIGEST.
    EXPECT_EQ(e.audits[0].audit_hash,
              "url:" + url + ":status=200:type=" + (c.transcript_pages ? "text/html; charset=utf-8" : "application/pdf") +
                  ":sha=" + c.sha);
    EXPECT_EQ(sfs::exists(library / "ocr" / (key + ".jsonl")), c.transcript_pages > 0);
    if (c.transcript_pages > 0) {
      EXPECT_EQ(e.metadata.type, cite::EntryType::online);
      EXPECT_EQ(e.metadata.year, 2021u);
      EXPECT_EQ(e.metadata.publisher, "Example Notes");
      const auto [header, pages] = transcript_of(library, key);
      EXPECT_EQ(header["backend"], "web");
      // The transcript names the digest of the page it was made from, the same one as in the audit
      // record, so the two can be matched later.
      EXPECT_EQ(header["source_sha256"], c.sha);
      EXPECT_EQ(pages, c.transcript_pages);
    }
  }
  expect_consistent(library, "after the adds");

  // The human answer says what was read.
  registry.on("GET", "/other", {FakeResponse::text(200, kPostPage, "text/html")});
  auto human = cite({"add", registry.url("/other")}, false);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("(verified_non_doi)\n  transcribed 3 blocks from the page\n"), std::string::npos) << human.out;
}

// A slow server must not keep other writers out of the library. The test holds the lock itself and
// uses the server's request count to show that the fetch comes first.
TEST_F(CiteRun, AddOfAWebAddressFetchesBeforeTakingTheLibraryLock) {
  registry.on("GET", "/post", {FakeResponse::text(200, kPostPage, "text/html")});
  sfs::create_directories(library);
  // The result has two levels: the outer one says whether the attempt worked at all, the inner one
  // whether the lock was obtained. Both must hold, or the add below would meet no obstacle and the
  // test would prove nothing. The variable stays in scope until the last check.
  auto held = fs::try_lock_exclusive(library / ".lock");
  ASSERT_TRUE(held && held->has_value());
  auto r = cite({"add", registry.url("/post")});
  EXPECT_NE(r.exit_code, 0);
  // The page was fetched while another writer held the library; only the
  // filing waited for the lock (and, held, was refused).
  EXPECT_EQ(registry.request_count(), 1u);
  EXPECT_EQ(entry_count(library), 0u);
}

// ---- promote-url -------------------------------------------------------------------

TEST_F(CiteRun, PromoteUrlPromotesOnlyEligibleEntriesWhoseAddressAnswers) {
  auto page = work_entry("page2020", "A web page", {"Web, W"}, 2020);
  page.metadata.url = registry.url("/page");
  auto dead = work_entry("dead2020", "A dead page", {"Web, W"}, 2020);
  dead.metadata.url = registry.url("/dead");
  auto with_doi = work_entry("doi2020", "Has a DOI", {"Web, W"}, 2020);
  with_doi.metadata.url = registry.url("/page");
  // The address answers, so the DOI is the one thing that bars this entry. A work with a DOI is
  // not to be verified by its web page.
  with_doi.metadata.doi = "10.1/y";
  auto done = work_entry("done2020", "Already verified", {"Web, W"}, 2020);
  done.metadata.url = registry.url("/page");
  // Left out of the first command on purpose. It is there for the --all run, which must pass over
  // an entry that is already verified.
  done.audit_status = cite::AuditStatus::verified;
  // A stub knows only its address; another address gives a PDF.
  cite::Entry stub;
  stub.key = "stub";
  stub.metadata.url = registry.url("/post");
  auto pdf = work_entry("pdf2020", "A PDF", {"Web, W"}, 2020);
  pdf.metadata.url = registry.url("/paper.pdf");
  for (const auto& e : {page, dead, with_doi, done, stub, pdf}) save(library, e);
  reindex();
  const std::string hello = "<html>hello</html>";
  registry.on("GET", "/page", {FakeResponse::text(200, hello, "text/html")});
  registry.on("GET", "/dead", {FakeResponse::text(404, "no")});
  registry.on("GET", "/post", {FakeResponse::text(200, kPostPage, "text/html")});
  registry.on("GET", "/paper.pdf", {FakeResponse::text(200, "%PDF-1.4", "application/pdf")});

  // The list mixes good and bad keys, one of them unknown to the library. Each key gets its own
  // outcome and a bad one does not stop the rest, but a single key that was not promoted is enough
  // for exit code 1.
  auto r = cite({"promote-url", "page2020", "dead2020", "doi2020", "missing", "stub", "pdf2020"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::map<std::string, std::string> status;
  // The parsed reply needs a name because the loop below walks a reference into it. Indexing a
  // temporary directly in the range expression would leave that reference dangling before the
  // first pass under the language rules before C++23.
  const auto answer = parse_line(r.out);
  for (const auto& o : answer["data"]["outcomes"]) status[o["key"]] = o["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"page2020", "promoted"},
                                                        {"dead2020", "unreachable"},
                                                        {"doi2020", "refused"},
                                                        {"missing", "refused"},
                                                        {"stub", "promoted"},
                                                        {"pdf2020", "refused"}}));
  // What the entry held stays; the fetch is recorded.
  auto promoted = load(library, "page2020");
  EXPECT_EQ(promoted.audit_status, cite::AuditStatus::verified_non_doi);
  EXPECT_EQ(promoted.metadata.title, "A web page");
  ASSERT_EQ(promoted.audits.size(), 1u);
  EXPECT_EQ(promoted.audits[0].fields_matched, (std::vector<std::string>{"url"}));
  // Only the status changed, since this entry already had a title, an author and a year. Compare
  // the stub below, whose record lists each field that was filled from its page.
  EXPECT_EQ(promoted.audits[0].fields_changed, (std::vector<std::string>{"audit_status"}));
  EXPECT_EQ(promoted.audits[0].audit_hash,
            "promote-url:" + registry.url("/page") + ":status=200:type=text/html:sha=" + hash::sha256_hex(hello));
  // What the stub lacked comes from its page, with the page's text.
  auto filled = load(library, "stub");
  EXPECT_EQ(filled.audit_status, cite::AuditStatus::verified_non_doi);
  EXPECT_EQ(filled.metadata.title, "Counting Sheep");
  EXPECT_EQ(filled.metadata.authors, (std::vector<std::string>{"Lovelace, Ada King", "Babbage, Charles"}));
  EXPECT_EQ(filled.metadata.year, 2021u);
  ASSERT_EQ(filled.audits.size(), 1u);
  EXPECT_EQ(filled.audits[0].fields_changed,
            (std::vector<std::string>{"audit_status", "title", "authors", "year", "publisher", "type"}));
  EXPECT_EQ(transcript_of(library, "stub").second, 1u);
  // A PDF gives nothing to read the work from: it stays waiting.
  EXPECT_EQ(load(library, "pdf2020"), pdf);
  EXPECT_EQ(load(library, "dead2020").audit_status, cite::AuditStatus::pending_doi);
  EXPECT_EQ(load(library, "doi2020").audit_status, cite::AuditStatus::pending_doi);
  expect_consistent(library, "after promote");

  // The sweep takes the eligible entries that are left.
  registry.on("GET", "/dead", {FakeResponse::text(200, "<html>back</html>", "text/html")});
  auto sweep = cite({"promote-url", "--all"});
  EXPECT_EQ(sweep.exit_code, 1) << sweep.err;
  auto outcomes = parse_line(sweep.out)["data"]["outcomes"];
  // Six entries were saved. Two are promoted by now, done2020 was verified from the start and
  // doi2020 has a DOI, which leaves dead2020 and pdf2020. Ineligible entries are passed over here
  // without an outcome, whereas naming doi2020 above gave a refusal.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0]["key"], "dead2020");
  EXPECT_EQ(outcomes[0]["status"], "promoted");
  EXPECT_EQ(outcomes[1]["key"], "pdf2020");
  EXPECT_EQ(outcomes[1]["status"], "refused");
  EXPECT_EQ(load(library, "done2020").audit_status, cite::AuditStatus::verified);

  // Exactly one way of choosing is accepted: --all together with a key is refused, and so is a
  // call with neither.
  EXPECT_NE(cite({"promote-url", "--all", "page2020"}).exit_code, 0);
  EXPECT_NE(cite({"promote-url"}).exit_code, 0);
}

// ---- ingest-author -----------------------------------------------------------------

std::string crossref_work(const std::string& doi, const std::string& title) {
  // The DOI and title are pasted into the JSON as they are, so a caller must not pass quotes or
  // backslashes. Author, year and journal are fixed for every work.
  return R"({"status":"ok","message":{"DOI":")" + doi + R"(","type":"journal-article","title":[")" + title +
         R"("],"author":[{"family":"Doe","given":"Jane"}],"issued":{"date-parts":[[2020]]},)"
         R"("container-title":["Journal of Examples"]}})";
}

std::string oa_work(const std::string& doi, const std::string& title, int cited) {
  // The DOI is given as a full doi.org address, while the Crossref routes and the checks on stored
  // entries use the bare form. The tests therefore also cover the step from one to the other. The
  // author is always A123, matching the id the tests ask for.
  return R"({"doi":"https://doi.org/)" + doi + R"(","title":")" + title +
         R"(","publication_year":2020,"cited_by_count":)" + std::to_string(cited) +
         R"(,"authorships":[{"author":{"id":"https://openalex.org/A123","display_name":"Jane Doe"},"institutions":[]}]})";
}

TEST_F(CiteRun, IngestAuthorAddsTheWorksOfTheChosenAuthorOnly) {
  registry.on("GET", "/oa/authors/A123",
              {FakeResponse::json(200, R"({"id":"https://openalex.org/A123","display_name":"Jane Doe",)"
                                       R"("works_count":2,"cited_by_count":50})")});
  registry.on("GET", "/oa/works",
              {FakeResponse::json(200, R"({"results":[)" + oa_work("10.1000/one", "First work", 40) + "," +
                                           oa_work("10.1000/two", "Second work", 10) + "]}")});
  registry.on("GET", "/cr/works/10.1000/one", {FakeResponse::json(200, crossref_work("10.1000/one", "First work"))});
  // Neither Crossref nor DataCite knows this DOI, so the second work cannot be resolved. It has to
  // be counted as such and not filed from the OpenAlex listing alone.
  registry.on("GET", "/cr/works/10.1000/two", {FakeResponse::text(404, "Resource not found.")});
  registry.on_prefix("GET", "/dc/", {FakeResponse::text(404, "not found")});

  auto dry = cite({"ingest-author", "--openalex-id", "A123", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(parse_line(dry.out)["data"]["works"].size(), 2u);
  // Passes when the entries folder is absent and when it is empty, so a dry run may create the
  // folder but no entry.
  EXPECT_FALSE(sfs::exists(library / "entries") && !sfs::is_empty(library / "entries"));

  auto r = cite({"ingest-author", "--openalex-id", "A123"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto data = parse_line(r.out)["data"];
  // One added and one unresolved account for both listed works. An unresolved work is reported but
  // does not fail the run, as the exit code of 0 shows.
  EXPECT_EQ(data["added"], 1);
  EXPECT_EQ(data["unresolved"], 1);
  EXPECT_EQ(data["collection"], "author:A123");
  auto keys = expect_consistent(library, "after ingest");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(load(library, *keys.begin()).metadata.doi, "10.1000/one");
  const std::string collections = slurp(library / "collections.toml");
  EXPECT_NE(collections.find("author:A123"), std::string::npos);
  // The collection must hold the key of the new entry, not merely exist under the author's name.
  EXPECT_NE(collections.find(*keys.begin()), std::string::npos);

  // A second run finds the work in the library and adds nothing.
  auto again = cite({"ingest-author", "--openalex-id", "A123"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(parse_line(again.out)["data"]["added"], 0);
  // The same set of keys is expected, so a duplicate filed under a second key would be caught even
  // if the added count were wrong.
  EXPECT_EQ(expect_consistent(library, "after rerun"), keys);
}

// The PDF pass asks OpenAlex for each added work's open-access location,
// as the acquisition cascade does, and refuses a link that is not http(s).
TEST_F(CiteRun, IngestAuthorFetchesPdfsThroughTheOpenAccessLookup) {
  registry.on("GET", "/oa/authors/A123",
              {FakeResponse::json(200, R"({"id":"https://openalex.org/A123","display_name":"Jane Doe",)"
                                       R"("works_count":2,"cited_by_count":50})")});
  registry.on("GET", "/oa/works",
              {FakeResponse::json(200, R"({"results":[)" + oa_work("10.1000/one", "First work", 40) + "," +
                                           oa_work("10.1000/two", "Second work", 10) + "]}")});
  registry.on("GET", "/cr/works/10.1000/one", {FakeResponse::json(200, crossref_work("10.1000/one", "First work"))});
  registry.on("GET", "/cr/works/10.1000/two", {FakeResponse::json(200, crossref_work("10.1000/two", "Second work"))});
  registry.on("GET", "/oa/works/doi:10.1000/one",
              {FakeResponse::json(200, R"({"best_oa_location":{"pdf_url":")" + registry.url("/files/one.pdf") + R"("}})")});
  // The link names a local file. The work itself is still added, as the count of 2 shows; it just
  // ends up without a PDF.
  registry.on("GET", "/oa/works/doi:10.1000/two",
              {FakeResponse::json(200, R"({"best_oa_location":{"pdf_url":"file:///etc/passwd"}})")});
  registry.on("GET", "/files/one.pdf", {FakeResponse::text(200, "%PDF-1.4\n% First work, Jane Doe\n", "application/pdf")});
  registry.on_prefix("GET", "/dc/", {FakeResponse::text(404, "not found")});

  auto r = cite({"ingest-author", "--openalex-id", "A123", "--assets", "pdf"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse_line(r.out)["data"]["added"], 2);
  // Counts the visits to the branch with a PDF. Without it the loop would pass even if no entry
  // had the first DOI.
  int with_pdf = 0;
  for (const auto& key : expect_consistent(library, "after ingest")) {
    const auto e = load(library, key);
    if (e.metadata.doi == "10.1000/one") {
      ASSERT_TRUE(e.pdf.present) << key;
      EXPECT_EQ(slurp(library / "pdfs" / (key + ".pdf")).substr(0, 8), "%PDF-1.4");
      ++with_pdf;
    } else {
      EXPECT_FALSE(e.pdf.present) << key;
    }
  }
  EXPECT_EQ(with_pdf, 1);
}

// Two authors share the name, and the first has more works and citations. That must not settle the
// choice: the command lists both ids on standard output and fails.
TEST_F(CiteRun, IngestAuthorListsCandidatesInsteadOfGuessing) {
  registry.on("GET", "/oa/authors",
              {FakeResponse::json(200, R"({"results":[)"
                                       R"({"id":"https://openalex.org/A1","display_name":"Jane Doe","works_count":5,"cited_by_count":9},)"
                                       R"({"id":"https://openalex.org/A2","display_name":"Jane Doe","works_count":3,"cited_by_count":4}]})")});
  auto r = cite({"ingest-author", "Jane", "Doe"}, false);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("A1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A2"), std::string::npos) << r.out;
  // The listing of works is never requested, so the run stops before it gathers anything for
  // either candidate.
  for (const auto& req : registry.requests()) EXPECT_NE(req.path, "/oa/works");
  EXPECT_TRUE(!sfs::exists(library / "entries") || sfs::is_empty(library / "entries"));
}

// A reply about someone else (a work where an author was asked for, an
// author with another id) is never taken for the author: the run fails with
// the not-found status, naming what came back, and nothing is listed or filed.
TEST_F(CiteRun, IngestAuthorRefusesAReplyAboutSomeoneElse) {
  const std::string work = R"({"id":"https://openalex.org/W2741809807","display_name":"A Paper","cited_by_count":9})";
  // The lookup by ORCID is answered from this list route, while the lookups by id use the two
  // routes below. A wrong reply is thus tried in both shapes, as a list item and as a single
  // object.
  registry.on("GET", "/oa/authors", {FakeResponse::json(200, R"({"results":[)" + work + "]}")});
  registry.on("GET", "/oa/authors/A5", {FakeResponse::json(200, work)});
  registry.on("GET", "/oa/authors/A6",
              {FakeResponse::json(200, R"({"id":"https://openalex.org/A7","display_name":"Someone Else"})")});
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"ingest-author", "--orcid", "0000-0002-1825-0097", "--verify"},
       "OpenAlex answered the lookup of ORCID 0000-0002-1825-0097 with https://openalex.org/W2741809807, which is "
       "not an author"},
      {{"ingest-author", "--openalex-id", "A5"},
       "OpenAlex answered the lookup of author A5 with https://openalex.org/W2741809807, which is not an author"},
      {{"ingest-author", "--openalex-id", "A6"},
       "OpenAlex answered the lookup of author A6 with author https://openalex.org/A7, who has no ORCID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = cite(c.args);
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    const auto j = parse_line(r.err);
    // Indexing a constant JSON object with a key it lacks is undefined behaviour, so the presence
    // check has to stop the test before the next line reads the diagnostics.
    ASSERT_TRUE(j.contains("diagnostics")) << r.err;
    EXPECT_EQ(j["diagnostics"][0]["code"], "E3005") << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  for (const auto& req : registry.requests()) EXPECT_NE(req.path, "/oa/works");
  EXPECT_TRUE(!sfs::exists(library / "entries") || sfs::is_empty(library / "entries"));
}

// ---- drift -------------------------------------------------------------------------

struct Drift : CiteRun {
  // The projects live outside the harness root that holds the library, so a walk from here finds
  // only what a test has put in.
  tamrow::testing::TempDir projects;
  tamrow::testing::IsolatedGit isolated;

  void SetUp() override {
    CiteRun::SetUp();
    save(library, work_entry("knuth1984literate", "Literate Programming", {"Knuth, Donald E."}, 1984));
    save(library, work_entry("lamport1994latex", "LaTeX: A Document Preparation System", {"Lamport, Leslie"}, 1994));
    reindex();
  }
  // A project citing one library key correctly, one ad-hoc key of a library
  // work, and one work the library lacks.
  sfs::path project(const std::string& name) {
    const sfs::path dir = projects / name;
    // The three records cover the three verdicts. The first key matches the library. Knuth84 is a
    // known work under another key, and its title matches although braces protect one letter. The
    // last has no counterpart and can only be reported.
    spit(dir / "refs.bib",
         "@book{lamport1994latex, title={LaTeX: A Document Preparation System}, author={Lamport, Leslie}, year={1994}}\n"
         "@article{Knuth84, title={Literate {P}rogramming}, author={Knuth, Donald E.}, year={1984}}\n"
         "@misc{nowhere2020, title={Not in the library}, author={Nobody, N}, year={2020}}\n");
    spit(dir / "main.tex", "See \\cite{Knuth84} and \\cite{lamport1994latex,nowhere2020}.\n");
    return dir;
  }
};

TEST_F(Drift, ReportsFixesCleanProjectsAndHoldsBackDirtyOnes) {
  const auto clean = project("clean");
  tamrow::testing::init_committed_repo(clean);
  const auto dirty = project("dirty");
  tamrow::testing::init_committed_repo(dirty);
  // The edit comes after the commit, which is what makes the repository dirty. It leaves the
  // citations alone, so both projects show the same divergence and differ only in their git state.
  spit(dirty / "main.tex", slurp(dirty / "main.tex") + "An edit not yet committed.\n");
  const std::string dirty_main = slurp(dirty / "main.tex");

  // Report only: the human lines alone, and the envelope alone in JSON.
  auto report = cite({"drift", "--root", projects.path().string()}, false);
  ASSERT_EQ(report.exit_code, 0) << report.err;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the output begins with this text. Nothing may be printed ahead of the summary line.
  EXPECT_EQ(report.out.rfind("drift: 2 project(s) with divergence under " + projects.path().string() + ", 0 files fixed\n", 0),
            0u)
      << report.out;
  EXPECT_NE(report.out.find("  " + clean.string() + " \u2014 1 missing, 1 rekey\n"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("\"ok\""), std::string::npos) << report.out;
  auto env = parse_line(cite({"drift", "--root", projects.path().string()}).out);
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["data"]["dry_run"], true);
  ASSERT_EQ(env["data"]["projects"].size(), 2u);
  EXPECT_EQ(env["data"]["projects"][0]["root"], clean.string());
  EXPECT_EQ(env["data"]["projects"][0]["missing"], (nlohmann::json{"nowhere2020"}));
  // The arrays are spelled out because a nested brace pair of two strings would be read by the
  // JSON library as an object with one member, {"Knuth84": "knuth1984literate"}, and would not
  // equal the pair in the reply.
  EXPECT_EQ(env["data"]["projects"][0]["rekey"], nlohmann::json::array({nlohmann::json::array({"Knuth84", "knuth1984literate"})}));
  EXPECT_EQ(slurp(clean / "main.tex"), "See \\cite{Knuth84} and \\cite{lamport1994latex,nowhere2020}.\n");

  auto fix = cite({"drift", "--root", projects.path().string(), "--fix"});
  ASSERT_EQ(fix.exit_code, 0) << fix.err;
  auto f = parse_line(fix.out)["data"];
  EXPECT_EQ(f["dry_run"], false);
  // The two files are main.tex and refs.bib of the clean project. The dirty one is held back as a
  // whole and named, and the run still exits with 0.
  EXPECT_EQ(f["files_fixed"], 2);
  EXPECT_EQ(f["skipped_projects"], (nlohmann::json{dirty.string()}));
  // One key changes and the rest of the line stays. The missing nowhere2020 is left in place,
  // since there is no library key to put there.
  EXPECT_EQ(slurp(clean / "main.tex"), "See \\cite{knuth1984literate} and \\cite{lamport1994latex,nowhere2020}.\n");
  EXPECT_NE(slurp(clean / "refs.bib").find("@article{knuth1984literate,"), std::string::npos);
  EXPECT_EQ(slurp(dirty / "main.tex"), dirty_main);

  auto forced = cite({"drift", "--root", projects.path().string(), "--fix", "--allow-dirty"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // Again two files, this time those of the dirty project. The clean one was rewritten by the run
  // before and has nothing left to fix.
  EXPECT_EQ(parse_line(forced.out)["data"]["files_fixed"], 2);
  EXPECT_NE(slurp(dirty / "main.tex").find("\\cite{knuth1984literate}"), std::string::npos);
  expect_consistent(library, "drift never writes the library");
}

TEST_F(Drift, FilesOutsideGitAreNotRewrittenWithoutAllowDirty) {
  // No repository is created here, so there is no commit to return to after a rewrite. The project
  // is held back just like one with uncommitted edits.
  const auto loose = project("loose");
  auto fix = cite({"drift", "--root", projects.path().string(), "--fix"});
  ASSERT_EQ(fix.exit_code, 0) << fix.err;
  auto f = parse_line(fix.out)["data"];
  EXPECT_EQ(f["files_fixed"], 0);
  EXPECT_EQ(f["skipped_projects"], (nlohmann::json{loose.string()}));
  EXPECT_NE(slurp(loose / "main.tex").find("\\cite{Knuth84}"), std::string::npos);
}

TEST_F(Drift, WalkRootIsTheEnclosingWorkspace) {
  const auto ws = projects / "ws";
  // The .tamrow folder marks the workspace. Without --root, the walk starts at the nearest
  // enclosing folder that has it.
  sfs::create_directories(ws / ".tamrow");
  const auto inner = project("ws/paper");
  project("elsewhere");  // outside the workspace: not walked
  sfs::create_directories(inner / "figures");
  // Started two levels below the workspace, in a folder that is not a project itself. The search
  // for the root must climb from there and the walk must then come down again to find ws/paper.
  auto r = cite({"drift"}, true, "", {}, inner / "figures");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = parse_line(r.out)["data"];
  EXPECT_EQ(d["root"], ws.string());
  ASSERT_EQ(d["projects"].size(), 1u);
  EXPECT_EQ(d["projects"][0]["root"], inner.string());

  // Everything in order: nothing listed.
  spit(inner / "refs.bib", "@book{lamport1994latex, title={X}}\n");
  spit(inner / "main.tex", "\\cite{lamport1994latex}\n");
  auto quiet = cite({"drift"}, false, "", {}, inner);
  EXPECT_EQ(quiet.out.rfind("drift: 0 project(s) with divergence under " + ws.string() + ", 0 files fixed\n", 0), 0u)
      << quiet.out;
  EXPECT_EQ(quiet.out.find("\"ok\""), std::string::npos) << quiet.out;
  // The JSON form gives an empty list of projects, matching the zero in the human summary.
  EXPECT_TRUE(parse_line(cite({"drift"}, true, "", {}, inner).out)["data"]["projects"].empty());
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
