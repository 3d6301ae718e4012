// The library tools of the MCP server in process, on temporary libraries:
// the entry list, one entry's record, the OCR blocks with their anchors,
// and the ranking of entries against a claim with a stand-in embedder
// whose vectors the test decides.

#include "daemon/mcp/registry.hpp"
#include "daemon/mcp/server.hpp"

#include "base/files.hpp"
#include "cite/embeddings/embeddings.hpp"
#include "cite/library/entry_json.hpp"
#include "cite/library/entry_store.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

namespace tamrow::daemon::mcp {
namespace {

using nlohmann::json;
using testing::FixtureEntry;
using testing::TempDir;
namespace sfs = std::filesystem;

// Vectors from the words a text holds: "alpha" and "beta" each give an
// axis, and every text leans a little on the third, so no vector is zero.
class WordEmbedder final : public ml::Embedder {
 public:
  explicit WordEmbedder(std::string model) : model_(std::move(model)) {}
  // Returns one unit vector per text, in the order given, so a dot product of two of them is their
  // cosine. A text with "alpha" gives (1, 0, 0.25) / 1.031 = (0.970, 0, 0.243), one with "beta"
  // gives (0, 0.970, 0.243), and the two score about 0.059 against each other. The tests take
  // their expected order from these numbers.
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    // Counted before the refusal below and once per call, however many texts the call holds.
    ++calls;
    if (fail) return tl::unexpected(ml::WorkerError::protocol("stand-in refuses"));
    std::vector<ml::Vector> out;
    for (const auto& t : texts) {
      ml::Vector v = {t.find("alpha") != std::string::npos ? 1.0f : 0.0f,
                      t.find("beta") != std::string::npos ? 1.0f : 0.0f, 0.25f};
      float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (auto& x : v) x /= n;
      out.push_back(std::move(v));
    }
    return out;
  }
  // Has to equal the length of the vectors built in embed; the tests expect it as `dim` in the
  // entry records.
  std::size_t dim() const override { return 3; }
  std::string_view model_name() const override { return model_; }

  // Mutable because embed is const. Tests compare it before and after a tool call to see how much
  // was embedded again.
  mutable std::atomic<int> calls{0};
  bool fail = false;

 private:
  std::string model_;
};

struct Library {
  TempDir dir;
  // Built from `dir`, so it must stay declared after it. The folder itself is not created here:
  // some tests need a library that does not exist yet.
  sfs::path root = dir.path() / "library";
  std::shared_ptr<WordEmbedder> embedder = std::make_shared<WordEmbedder>("fake-model");
  bool model_loads = true;
  McpServer server;
  ToolRegistry registry = build_tool_registry();

  Library() {
    server.library_root = root;
    // The lambda holds `this`, so a Library must stay where it was built: a copy's loader would
    // still read the first object. `model_loads` is read when the loader runs, which lets a test
    // set it after construction.
    server.settings.load_bge = [this]() -> ml::MlResult<std::shared_ptr<const ml::Embedder>> {
      if (!model_loads) return tl::unexpected(ml::WorkerError::protocol("no model files"));
      // Hands out the fixture's own embedder, so the call count and the `fail` switch a test
      // touches are those the server uses.
      return std::shared_ptr<const ml::Embedder>(embedder);
    };
  }

  // Writes the entry file directly, without the entry store, creating the library if needed. The
  // stream is a temporary that closes at the end of its statement, so the text is on disk before a
  // tool reads it.
  void entry(const std::string& key, const std::string& title, const std::string& doi = "") {
    sfs::create_directories(root / "entries");
    std::ofstream(root / "entries" / (key + ".toml"))
        << testing::fixture_entry_toml(FixtureEntry{.key = key, .title = title, .doi = doi});
  }
  // `rel` is taken from the library root, and writing creates the root too, so checks that the
  // root is absent must come first. The bytes go out as given, which the CR LF, NUL and Latin-1
  // cases need.
  void file(const sfs::path& rel, const std::string& text) {
    sfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // A failed load is recorded as a test failure and gives an empty Entry, so the caller goes on to
  // its own checks.
  cite::Entry load(const std::string& key) {
    auto e = cite::load_entry(root, key);
    EXPECT_TRUE(e) << key;
    return e ? *e : cite::Entry{};
  }

  // Looks the tool up by name and runs it against this fixture's server directly, with no JSON-RPC
  // envelope around arguments or result.
  ToolOutcome call(std::string_view tool, const json& args) {
    const ToolDef* t = registry.find(tool);
    EXPECT_NE(t, nullptr);
    return run_tool(*t, server, &args, CallContext{});
  }
  // The text of a successful call.
  std::string ok(std::string_view tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_TRUE(r) << tool << " " << args.dump() << ": " << (r ? "" : r.error().to_json().dump());
    return r ? r->text : std::string();
  }
  // The counterpart of `ok`: expects a refusal and returns the error as its JSON object with
  // `code`, `message` and, for some failures, `data`. An unexpected success gives a null value.
  json error(std::string_view tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_FALSE(r) << tool << " " << args.dump() << " answered " << (r ? r->text : "");
    return r ? json() : r.error().to_json();
  }
};

// ---- tamrow_library_list --------------------------------------------------------

TEST(McpLibraryList, RowsInKeyOrderWithArtefactFlagsAndTheLimitBeforeAnyLoad) {
  Library lib;
  lib.entry("a", "Alpha", "10.1/x");
  lib.entry("b", "Beta");
  lib.file("ocr/a.jsonl", "{}\n");
  // Four bytes hold no usable vector, yet has_embedding is expected to be true: the flag reports
  // that the file is there, not that it can be read.
  lib.file("embeddings/b.bin", "VOEM");
  // Compared as text, not as parsed JSON, so the order of the fields counts too. The empty doi of
  // "b" has to come out as null.
  EXPECT_EQ(lib.ok("tamrow_library_list", json::object()),
            R"([{"key":"a","title":"Alpha","doi":"10.1/x","has_pdf":false,"has_ocr":true,"has_embedding":false},)"
            R"({"key":"b","title":"Beta","doi":null,"has_pdf":false,"has_ocr":false,"has_embedding":true}])");
  // An explicit null limit means the same as no limit.
  EXPECT_EQ(lib.ok("tamrow_library_list", {{"limit", nullptr}}), lib.ok("tamrow_library_list", json::object()));
  // The `u` suffix makes the value an unsigned JSON number, which is also what the parser makes of
  // a non-negative integer in a request.
  EXPECT_EQ(json::parse(lib.ok("tamrow_library_list", {{"limit", 1u}})).size(), 1u);
  EXPECT_EQ(json::parse(lib.ok("tamrow_library_list", {{"limit", 9u}})).size(), 2u);

  // An entry that does not parse fails the whole list, unless the limit
  // stops before it is loaded.
  lib.file("entries/c.toml", "title = [unclosed");
  EXPECT_EQ(lib.ok("tamrow_library_list", {{"limit", 0u}}), "[]");
  // "c" sorts after "a" and "b", so a limit of 2 is reached before the broken file. Without a
  // limit the same library fails below.
  EXPECT_EQ(lib.ok("tamrow_library_list", {{"limit", 2u}}).front(), '[');
  const json e = lib.error("tamrow_library_list", json::object());
  EXPECT_EQ(e["code"], -32603);
  // The extra parentheses keep the commas of the braced value inside one macro argument.
  EXPECT_EQ(e["data"], (json{{"key", "c"}, {"kind", "library_entry_failure"}}));
  // `rfind(prefix, 0) == 0` asks whether the text starts with the prefix. What follows it, the
  // path and the parser's own words, is left open.
  EXPECT_EQ(e["message"].get<std::string>().rfind("read c: TOML parse error in ", 0), 0u) << e;
}

TEST(McpLibraryList, ARootThatDoesNotExistListsNothingAndIsNotCreated) {
  Library lib;
  EXPECT_EQ(lib.ok("tamrow_library_list", json::object()), "[]");
  EXPECT_FALSE(sfs::exists(lib.root));
  // A root whose entries folder cannot be listed is a failure, not an empty library.
  lib.file("entries", "a file, not a folder");
  // `file` has created the root by now, so this case differs from the one above in that the root
  // exists and `entries` is a regular file.
  EXPECT_EQ(lib.error("tamrow_library_list", json::object())["data"]["kind"], "library_list_failure");
}

// ---- tamrow_library_get_entry ---------------------------------------------------

TEST(McpLibraryGetEntry, TheWholeRecordOrNotFoundForKeysThatNameNoLibraryFile) {
  Library lib;
  lib.entry("a", "Alpha", "10.1/x");
  const std::string text = lib.ok("tamrow_library_get_entry", {{"key", "a"}});
  // The tool must return exactly what the library's own serialiser gives for the loaded entry,
  // with nothing added or reordered.
  EXPECT_EQ(text, *cite::entry_json(lib.load("a")));
  EXPECT_EQ(text.rfind(R"({"schema_version":1,"key":"a","audit_status":"pending_doi",)", 0), 0u) << text;

  // The list tool reports such a file as an internal failure, -32603; asking for it by key is
  // answered as not found, -32602.
  lib.file("entries/c.toml", "title = [unclosed");
  // Valid entries outside `entries/` that a key leaving its folder would reach.
  lib.file("x.toml", testing::fixture_entry_toml(FixtureEntry{.key = "x", .title = "Outside"}));
  // Makes `entries/a/b.toml` a real, valid file, so that refusing the key "a/b" cannot be
  // explained by the file being absent.
  lib.file("entries/a/b.toml", testing::fixture_entry_toml(FixtureEntry{.key = "b", .title = "Nested"}));
  // The last key needs its explicit length: built from the literal alone it would end at the NUL
  // and become "a", which is a valid entry.
  for (const std::string& key :
       std::vector<std::string>{"c", "missing", "../x", "a/b", ".", "..", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    const json e = lib.error("tamrow_library_get_entry", {{"key", key}});
    EXPECT_EQ(e["code"], -32602);
    // The key comes back unchanged, even when it is empty or holds a NUL byte.
    EXPECT_EQ(e["data"], (json{{"key", key}, {"kind", "library_entry_not_found"}}));
    EXPECT_EQ(e["message"].get<std::string>().rfind("entry " + key + ": ", 0), 0u) << e;
  }
  const json unread = lib.error("tamrow_library_get_entry", json::object());
  // Comparing the whole object also shows that an argument error carries no `data`.
  EXPECT_EQ(unread, (json{{"code", -32602}, {"message", "failed to deserialize parameters: missing field `key`"}}));
}

// ---- tamrow_library_ocr_blocks --------------------------------------------------

// A header, a page 0 with four blocks (its line ending in CR LF), a line
// without `page`, an empty page, a page 4 with a bare string block, and a
// line that is no object.
const std::string kTranscript =
    "{\"schema_version\":1,\"backend\":\"mineru\"}\n"
    "{\"page\":0,\"page_width\":1,\"page_height\":1,\"blocks\":[{\"kind\":\"text\",\"text\":\"T0\",\"bbox\":[0,0,1,1]},"
    "{\"kind\":\"figure\",\"caption\":\"F\"},{\"kind\":\"table\",\"html\":\"<t/>\"},{\"kind\":\"equation\",\"latex\":"
    "\"x=1\",\"_page\":99}]}\r\n"
    "{\"blocks\":[{\"kind\":\"text\",\"text\":\"no page\"}]}\n"
    "{\"page\":2,\"blocks\":[]}\n"
    "{\"page\":4,\"blocks\":[\"raw\",{\"kind\":\"equation\",\"latex\":\"y\"}]}\n"
    "[1,2]\n";

// Lists the blocks in the order returned: the anchor of an object block, and the JSON text of any
// other, which is why the bare string appears as "\"raw\"" with its quotes.
std::vector<std::string> anchors(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& b : json::parse(text)) out.push_back(b.is_object() ? b["_anchor"].get<std::string>() : b.dump());
  return out;
}

TEST(McpLibraryOcrBlocks, BlocksCarryPageFromOneAndAnIndexThatCountsFilteredBlocks) {
  Library lib;
  lib.file("ocr/a.jsonl", kTranscript);
  struct Case {
    json args;
    std::vector<std::string> anchors;
  };
  // Anchors use the file's page plus one, so page 0 becomes p1 and page 4 becomes p5. The line
  // without `page` counts as page 0 and starts its own index, which is why a#p1b0 appears twice.
  // The bare string carries no anchor but takes index 0 on its page, leaving b1 to the equation.
  // The page filter counts from one as well, so 0 matches nothing.
  const std::vector<Case> cases = {
      {json::object(), {"a#p1b0", "a#p1b1", "a#p1b2", "a#p1b3", "a#p1b0", "\"raw\"", "a#p5b1"}},
      {{{"page", 1u}}, {"a#p1b0", "a#p1b1", "a#p1b2", "a#p1b3", "a#p1b0"}},
      {{{"page", 0u}}, {}},
      {{{"page", 3u}}, {}},
      {{{"kind", "equation"}}, {"a#p1b3", "a#p5b1"}},
      {{{"kind", "figure"}, {"page", nullptr}}, {"a#p1b1"}},
      {{{"page", 5u}, {"kind", "equation"}}, {"a#p5b1"}},
  };
  for (const auto& c : cases) {
    // The cases are const, so the key is added to a copy.
    json args = c.args;
    args["key"] = "a";
    EXPECT_EQ(anchors(lib.ok("tamrow_library_ocr_blocks", args)), c.anchors) << args;
  }
  // Keys in byte order, the anchor fields first; one the block had is replaced.
  const std::string eq = lib.ok("tamrow_library_ocr_blocks", {{"key", "a"}, {"kind", "equation"}, {"page", 1u}});
  // The block brought `_page` 99 and must leave with 1. Its index stays 3, its place in the page,
  // although the kind filter dropped the three blocks before it.
  EXPECT_EQ(eq, R"([{"_anchor":"a#p1b3","_block_idx":3,"_page":1,"kind":"equation","latex":"x=1"}])");

  // A transcript with only its first line, or with no line at all, is a valid one without blocks,
  // not an error.
  lib.file("ocr/h.jsonl", "{\"header\":true}\n");
  lib.file("ocr/e.jsonl", "");
  EXPECT_EQ(lib.ok("tamrow_library_ocr_blocks", {{"key", "h"}}), "[]");
  EXPECT_EQ(lib.ok("tamrow_library_ocr_blocks", {{"key", "e"}}), "[]");
}

TEST(McpLibraryOcrBlocks, UnreadableTranscriptsAndBadLinesAreNamedAndNoFileOutsideIsRead) {
  Library lib;
  // The library does not exist yet: not found, and still not there after.
  const json none = lib.error("tamrow_library_ocr_blocks", {{"key", "a"}});
  EXPECT_EQ(none["code"], -32602);
  EXPECT_EQ(none["data"], (json{{"key", "a"}, {"kind", "ocr_file_missing"}}));
  // A failed read must not create the library as a side effect.
  EXPECT_FALSE(sfs::exists(lib.root));

  lib.file("ocr/gap.jsonl", "{}\n{\"page\":0,\"blocks\":[{\"kind\":\"text\"}]}\n\n{\"page\":1,\"blocks\":[]}\n");
  const json gap = lib.error("tamrow_library_ocr_blocks", {{"key", "gap"}});
  EXPECT_EQ(gap["code"], -32603);
  EXPECT_EQ(gap["data"], (json{{"key", "gap"}, {"kind", "ocr_parse_failure"}, {"line", 2}}));
  EXPECT_EQ(gap["message"].get<std::string>().rfind("ocr parse line 2: ", 0), 0u) << gap;

  // The byte e9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is not
  // valid UTF-8. The failure has its own kind and names no line.
  lib.file("ocr/latin1.jsonl", "{}\n{\"page\":0,\"blocks\":[{\"text\":\"caf\xe9\"}]}\n");
  const json bad = lib.error("tamrow_library_ocr_blocks", {{"key", "latin1"}});
  EXPECT_EQ(bad["code"], -32603);
  EXPECT_EQ(bad["data"], (json{{"key", "latin1"}, {"kind", "ocr_utf8_failure"}}));

  // A transcript a key leaving `ocr/` would reach, and one in a sub-folder.
  lib.file("x.jsonl", kTranscript);
  lib.file("ocr/a/b.jsonl", kTranscript);
  // A folder with a transcript's name: the path exists but is no file to read, and the answer is
  // the same as for a missing one.
  sfs::create_directories(lib.root / "ocr" / "dir.jsonl");
  for (const std::string& key : std::vector<std::string>{"../x", "a/b", ".", "..", "", "missing", "dir"}) {
    SCOPED_TRACE(key);
    const json e = lib.error("tamrow_library_ocr_blocks", {{"key", key}});
    EXPECT_EQ(e["code"], -32602);
    EXPECT_EQ(e["data"], (json{{"key", key}, {"kind", "ocr_file_missing"}}));
    EXPECT_EQ(e["message"].get<std::string>().rfind("ocr file ", 0), 0u) << e;
  }
  // "table" is no value of the filter.
  const json table = lib.error("tamrow_library_ocr_blocks", {{"key", "x"}, {"kind", "table"}});
  EXPECT_EQ(table["code"], -32602);
  // "x" has no transcript under `ocr/`, so a lookup would have added `ocr_file_missing`. No `data`
  // means the arguments were refused before any lookup.
  EXPECT_FALSE(table.contains("data"));
}

// ---- claim_to_citations ----------------------------------------------------------

struct Stamp {
  // Inode numbers show whether a path still names the same file: one replaced by renaming a new
  // file over it gets another number, even if the bytes are equal.
  ino_t entry_inode;
  ino_t vector_inode;
};
// The structs start zeroed, so a failed stat is recorded as a failure and yields 0, not an
// undefined number.
Stamp stamp_of(const sfs::path& root, const std::string& key) {
  struct stat a {}, b {};
  EXPECT_EQ(::stat((root / "entries" / (key + ".toml")).c_str(), &a), 0) << key;
  EXPECT_EQ(::stat((root / "embeddings" / (key + ".bin")).c_str(), &b), 0) << key;
  return {a.st_ino, b.st_ino};
}

// Gives `key` an embedding stamp and file as if `model` had embedded its
// text with an empty body.
void embed_as(Library& lib, const std::string& key, const std::string& model, std::vector<float> v,
              std::uint32_t version = 3) {
  cite::Entry e = lib.load(key);
  // The digest matches the entry's current text, so with the server's model name the entry counts
  // as current, and with another name the model alone makes it stale. `dim` follows the vector
  // given, even when that is not the model's length.
  e.embeddings = {version, cite::embedded_text_digest(cite::entry_search_text(e, "")), model,
                  static_cast<std::uint32_t>(v.size())};
  ASSERT_TRUE(cite::write_entry(lib.root, e));
  ASSERT_TRUE(cite::write_entry_embedding_file(lib.root / "embeddings" / (key + ".bin"), v));
}

// Keeps the order of the hits, so comparing the result checks the ranking itself.
std::vector<std::string> citekeys(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& h : json::parse(text)) out.push_back(h["citekey"]);
  return out;
}

TEST(McpClaimToCitations, AnotherModelsEmbeddingsAreRemadeOnceAndTiesKeepKeyOrder) {
  Library lib;
  // Created out of key order, so that the a-before-c result cannot come from the order of
  // creation.
  lib.entry("c", "alpha gamma");
  lib.entry("a", "alpha one");
  lib.entry("b", "beta two");
  // All three old vectors are the same. Ranking with them would tie everything and give a, b, c;
  // the expected a, c, b needs the new vectors.
  for (const char* k : {"a", "b", "c"}) embed_as(lib, k, "old-model", {0.0f, 0.0f, 1.0f});

  const std::string first = lib.ok("claim_to_citations", {{"claim_text", "alpha"}});
  const json hits = json::parse(first);
  ASSERT_EQ(hits.size(), 3u) << first;
  EXPECT_EQ(citekeys(first), (std::vector<std::string>{"a", "c", "b"}));  // a and c tie
  EXPECT_EQ(hits[0]["score"], hits[1]["score"]);
  EXPECT_LT(hits[2]["score"].get<double>(), hits[0]["score"].get<double>());
  // The prefix stops before the digits of the score, whose exact text is not fixed here.
  EXPECT_EQ(first.rfind(R"([{"citekey":"a","explained_by":["embedding_similarity"],"model_version":"fake-model","score":)", 0), 0u)
      << first;
  EXPECT_NE(first.find(R"("supporting_span":"alpha one"})"), std::string::npos);
  EXPECT_EQ(lib.embedder->calls, 4);  // the claim and each entry once
  for (const char* k : {"a", "b", "c"}) {
    const cite::Entry e = lib.load(k);
    // embed_as stamped version 3, and embedding again adds one.
    EXPECT_EQ(e.embeddings.version, 4u) << k;
    EXPECT_EQ(e.embeddings.model_name, "fake-model") << k;
    EXPECT_EQ(e.embeddings.dim, 3u) << k;
    EXPECT_EQ(e.embeddings.sha256, cite::embedded_text_digest(cite::entry_search_text(e, ""))) << k;
  }

  // Everything is current now: the same call embeds the claim alone and
  // rewrites no file.
  const Stamp before = stamp_of(lib.root, "a");
  // The answer has to be the same byte for byte, whether the vectors were just made or read back.
  EXPECT_EQ(lib.ok("claim_to_citations", {{"claim_text", "alpha"}}), first);
  EXPECT_EQ(lib.embedder->calls, 5);
  const Stamp after = stamp_of(lib.root, "a");
  EXPECT_EQ(before.entry_inode, after.entry_inode);
  EXPECT_EQ(before.vector_inode, after.vector_inode);
}

// The server keeps what it read between calls; a file replaced since is
// read again, whichever writer replaced it.
TEST(McpClaimToCitations, FilesReplacedBetweenCallsAreReadAgain) {
  Library lib;
  lib.entry("a", "alpha");
  lib.entry("b", "beta");
  // Neither entry has a vector yet, so this call makes both files and stamps both records with
  // version 1.
  const json first = json::parse(lib.ok("claim_to_citations", {{"claim_text", "alpha"}}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_GT(first[0]["score"].get<double>(), first[1]["score"].get<double>());

  // a's vector replaced by b's: the two now tie.
  auto b_vector = cite::read_entry_embedding_file(lib.root / "embeddings" / "b.bin");
  ASSERT_TRUE(b_vector);
  // Only the vector file changes. The record of "a" still matches its text and model, so the
  // server has to take the new vector as it is and not embed again.
  ASSERT_TRUE(cite::write_entry_embedding_file(lib.root / "embeddings" / "a.bin", *b_vector));
  const json second = json::parse(lib.ok("claim_to_citations", {{"claim_text", "alpha"}}));
  EXPECT_EQ(second[0]["score"], second[1]["score"]) << second;

  // b's record edited: its text changed, so it alone is embedded again.
  cite::Entry b = lib.load("b");
  // The stored digest was made from the old title, and this mismatch is what marks "b" as stale.
  b.metadata.title = "alpha beta";
  ASSERT_TRUE(cite::write_entry(lib.root, b));
  const int calls = lib.embedder->calls;
  const json third = json::parse(lib.ok("claim_to_citations", {{"claim_text", "alpha"}}));
  EXPECT_EQ(lib.embedder->calls, calls + 2);  // the claim and b
  EXPECT_EQ(lib.load("b").embeddings.version, 2u);
  EXPECT_EQ(lib.load("a").embeddings.version, 1u);
  // "alpha beta" scores about 0.72 against the claim. "a" still has the vector copied from the old
  // "b", about 0.06, so it comes second despite its title.
  EXPECT_EQ(third[0]["supporting_span"], "alpha beta") << third;
}

TEST(McpClaimToCitations, KIsClampedToOneToTwenty) {
  Library lib;
  // 25 entries exceed the upper bound of 20, so the cap is seen and not just the library's size.
  // The two-digit names make key order equal to number order.
  for (int i = 0; i < 25; ++i) lib.entry(fmt::format("k{:02}", i), "alpha");
  std::vector<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.push_back(fmt::format("k{:02}", i));
  struct Case {
    json k;
    std::size_t hits;
  };
  for (const Case& c : {Case{nullptr, 5}, Case{0u, 1}, Case{1u, 1}, Case{20u, 20}, Case{50u, 20}}) {
    json args = {{"claim_text", "alpha"}};
    // Null stands for a call without `k`, which gets 5 hits; it is not sent as a null.
    if (!c.k.is_null()) args["k"] = c.k;
    const auto keys = citekeys(lib.ok("claim_to_citations", args));
    EXPECT_EQ(keys.size(), c.hits) << args;
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), first20.begin())) << args;  // equal scores: key order
  }
  // A negative number is refused as an argument error, while 0 is raised to 1.
  EXPECT_EQ(lib.error("claim_to_citations", {{"claim_text", "alpha"}, {"k", -1}})["code"], -32602);
}

TEST(McpClaimToCitations, SummaryBodiesAreReadOnlyFromClosedFrontMatterInRegularFiles) {
  Library lib;
  lib.entry("a", "one");
  lib.entry("b", "two");
  lib.entry("c", "three");
  const sfs::path project = lib.dir.path() / "project";
  sfs::create_directories(project / "summaries" / "c.md");  // a folder, not a note
  // This note has "beta" after front matter that never closes. It must count as having no body,
  // not as one made of the whole file.
  std::ofstream(project / "summaries" / "a.md") << "---\ntitle: never closed\nbeta\n";
  std::ofstream(project / "summaries" / "b.md") << "---\ntitle: x\n---\nalpha body\n";

  const auto keys = citekeys(lib.ok("claim_to_citations", {{"claim_text", "alpha"}, {"project", project.string()}}));
  // "alpha" appears in the body of b.md and in no title, so "b" can lead only if that body was
  // embedded.
  EXPECT_EQ(keys.front(), "b");
  // The stored digest is the witness of which text was embedded: here the entry's own with an
  // empty body.
  EXPECT_EQ(lib.load("a").embeddings.sha256, cite::embedded_text_digest(cite::entry_search_text(lib.load("a"), "")));
  EXPECT_EQ(lib.load("b").embeddings.sha256,
            cite::embedded_text_digest(cite::entry_search_text(lib.load("b"), "alpha body\n")));
  EXPECT_EQ(lib.load("c").embeddings.sha256, cite::embedded_text_digest(cite::entry_search_text(lib.load("c"), "")));
}

TEST(McpClaimToCitations, DamagedOrForeignVectorsAreLeftOutAndNotRepaired) {
  Library lib;
  lib.entry("a", "alpha");
  lib.entry("b", "alpha");
  lib.entry("c", "alpha");
  lib.entry("d", "alpha");
  // This first call embeds and stamps all four entries. The files changed below therefore belong
  // to records that still count as current.
  ASSERT_EQ(json::parse(lib.ok("claim_to_citations", {{"claim_text", "alpha"}})).size(), 4u);
  lib.file("embeddings/a.bin", "VOEM\x03");                  // too short
  // The explicit length keeps the four NUL bytes, which a plain literal would lose.
  lib.file("embeddings/b.bin", std::string("XXXX\0\0\0\0", 8));  // wrong magic
  // Model, digest and `dim` of the record agree with its file, so nothing marks it as stale. Its
  // two numbers just cannot be compared with the claim's three.
  embed_as(lib, "c", "fake-model", {1.0f, 0.0f}, 1);        // current, but of another length
  const int calls = lib.embedder->calls;
  EXPECT_EQ(citekeys(lib.ok("claim_to_citations", {{"claim_text", "alpha"}})), (std::vector<std::string>{"d"}));
  // One more call, for the claim: none of the three unusable vectors is made again.
  EXPECT_EQ(lib.embedder->calls, calls + 1);
  EXPECT_EQ(*fs::read_file(lib.root / "embeddings" / "a.bin"), "VOEM\x03");
}

TEST(McpClaimToCitations, StaleEntriesWaitForTheLibraryLockAndNothingIsWrittenWhileACommandHoldsIt) {
  Library lib;
  lib.entry("a", "alpha");
  lib.entry("b", "beta");
  // "a" is stamped with the server's model and is current; "b" is stale because of its model name,
  // so one entry needs a write and with it the lock.
  embed_as(lib, "a", "fake-model", {1.0f, 0.0f, 0.0f});
  embed_as(lib, "b", "old-model", {0.0f, 1.0f, 0.0f});
  const std::string b_before = *fs::read_file(lib.root / "entries" / "b.toml");

  auto held = fs::try_lock_exclusive(lib.root / ".lock");
  // The first part checks that the attempt did not fail, the second that it obtained the lock.
  ASSERT_TRUE(held && held->has_value());
  // The call fails as a whole; it does not rank the current "a" alone.
  const json e = lib.error("claim_to_citations", {{"claim_text", "alpha"}});
  EXPECT_EQ(e["code"], -32603);
  EXPECT_EQ(e["data"], (json{{"kind", "cite_internal"}}));
  EXPECT_NE(e["message"].get<std::string>().find("lock"), std::string::npos) << e;
  EXPECT_EQ(*fs::read_file(lib.root / "entries" / "b.toml"), b_before);
  EXPECT_EQ(lib.load("b").embeddings.model_name, "old-model");

  // Releases the lock, so the same call can now embed "b" and store it.
  held->reset();
  EXPECT_EQ(citekeys(lib.ok("claim_to_citations", {{"claim_text", "alpha"}})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lib.load("b").embeddings.model_name, "fake-model");
  EXPECT_EQ(lib.load("a").embeddings.version, 3u);  // it was current: untouched

  // Nothing stale: ranking reads without the lock, so a held lock does not matter.
  auto again = fs::try_lock_exclusive(lib.root / ".lock");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(citekeys(lib.ok("claim_to_citations", {{"claim_text", "alpha"}})), (std::vector<std::string>{"a", "b"}));
}

TEST(McpClaimToCitations, ModelAndClaimFailuresAndAMissingLibrary) {
  Library lib;
  EXPECT_EQ(lib.ok("claim_to_citations", {{"claim_text", "alpha"}}), "[]");
  // The empty answer comes without creating the library.
  EXPECT_FALSE(sfs::exists(lib.root));

  lib.entry("a", "alpha");
  lib.embedder->fail = true;
  const json claim = lib.error("claim_to_citations", {{"claim_text", "alpha"}});
  EXPECT_EQ(claim["code"], -32603);
  EXPECT_EQ(claim["data"], (json{{"kind", "embed_failure"}}));
  // The entry has no vector either, but the error names the claim as the text that could not be
  // embedded.
  EXPECT_EQ(claim["message"].get<std::string>().rfind("embed claim: ", 0), 0u) << claim;

  Library unloaded;
  unloaded.model_loads = false;
  const json load = unloaded.error("claim_to_citations", {{"claim_text", "alpha"}});
  // This library does not exist either, yet the answer is a load failure and not the empty list:
  // the model is loaded before a missing library is answered.
  EXPECT_EQ(load["data"], (json{{"kind", "embedder_load_failure"}}));
  EXPECT_EQ(load["message"].get<std::string>().rfind("bge load: ", 0), 0u) << load;
  // The model still cannot load here, so this message shows that the arguments are checked first.
  EXPECT_EQ(unloaded.error("claim_to_citations", json::object())["message"],
            "failed to deserialize parameters: missing field `claim_text`");
}

}  // namespace
}  // namespace tamrow::daemon::mcp
