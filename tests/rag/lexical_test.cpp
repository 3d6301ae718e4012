// The full-text index: the translation of user query text, indexing and its
// visibility, filters, the schema marker and the one-writer lock.

#include "rag/child.hpp"
#include "rag/lexical.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace tamrow::rag {
namespace {

using testing::TempDir;

// Exercises the full-text index on disk: how query text becomes an FTS5 MATCH expression, when
// changes become visible, how filters narrow a search, what an open refuses and which process may
// write. Changes are indexed or deleted first and show up in searches only after a commit. The
// fixture gives each of its tests a fresh index, while the open and lock tests manage their own
// because they close, alter or share it between processes. The id helper keeps rank order and
// turns a failed search into an empty list, so an empty result alone does not prove that the
// search worked.
std::vector<std::uint64_t> ids_of(const Res<std::vector<LexicalHit>>& hits) {
  std::vector<std::uint64_t> out;
  if (!hits) return out;
  for (const LexicalHit& h : *hits) out.push_back(h.id);
  return out;
}

// Members are destroyed in reverse order, so the index is closed before the temporary directory
// object goes away.
struct LexicalTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<LexicalIndex> index;
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use index without
  // checking it for null.
  void SetUp() override {
    auto opened = open_lexical_index(dir / kLexicalDirName);
    ASSERT_TRUE(opened) << opened.error().message();
    index = std::move(*opened);
  }
  // Every document gets the same native id "n" and position 0; only the id passed in tells them
  // apart. A failed ASSERT leaves this helper but not the calling test, which goes on with the
  // failure recorded.
  void add(std::uint64_t id, Corpus corpus, std::optional<std::string> project, std::string kind, std::string text) {
    ASSERT_TRUE(index_lexical_unit(*index, id, build_unit(corpus, std::move(project), std::move(kind), "n", 0,
                                                          std::move(text))));
  }
};

// Hostile and ordinary query texts: what each becomes, and that the result
// is always a MATCH expression FTS5 accepts.
TEST_F(LexicalTest, UserQueryTextNeverBreaksTheMatchSyntax) {
  // Words are put in quotes, which makes punctuation such as a colon or a caret harmless. AND, OR
  // and NOT act as operators only in upper case and with something to join on both sides;
  // otherwise they are searched as words, as in "NOT alpha". In "alpha OR OR beta" the first OR
  // becomes a word and the second stays an operator. Parentheses and tokens of pure punctuation
  // are dropped, an unpaired quote is ignored, and a star at the end of a word stays outside the
  // quotes to mean a prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"world-wide", "\"world-wide\""},
      {"\"exact phrase\" other", "\"exact phrase\" AND \"other\""},
      {"alpha OR beta", "\"alpha\" OR \"beta\""},
      {"alpha beta NOT gamma", "\"alpha\" AND \"beta\" NOT \"gamma\""},
      {"alpha AND NOT gamma", "\"alpha\" NOT \"gamma\""},
      {"NOT alpha", "\"NOT\" AND \"alpha\""},
      {"alpha NOT", "\"alpha\" AND \"NOT\""},
      {"AND", "\"AND\""},
      {"alpha OR OR beta", "\"alpha\" AND \"OR\" OR \"beta\""},
      {"and or not", "\"and\" AND \"or\" AND \"not\""},
      {"*", ""},
      {"***", ""},
      {"quant*", "\"quant\"*"},
      {"*quant", "\"*quant\""},
      {"((alpha) OR (beta)", "\"alpha\" OR \"beta\""},
      {"alpha) OR (beta", "\"alpha\" OR \"beta\""},
      {"\"unbalanced phrase", "\"unbalanced\" AND \"phrase\""},
      {"a \"\" b", "\"a\" AND \"b\""},
      {"\"  \"", ""},
      {"text:alpha corpus:library", "\"text:alpha\" AND \"corpus:library\""},
      {"{text corpus} : alpha", "\"{text\" AND \"corpus}\" AND \"alpha\""},
      {"^alpha", "\"^alpha\""},
      {"NEAR(alpha beta, 2)", "\"NEAR\" AND \"alpha\" AND \"beta,\" AND \"2\""},
      {"x'; DROP TABLE units_fts; --", "\"x';\" AND \"DROP\" AND \"TABLE\" AND \"units_fts;\""},
      {"alpha + beta - gamma", "\"alpha\" AND \"beta\" AND \"gamma\""},
      {"", ""},
      {" \t\n", ""},
      {"Σύνολο\u3000λέξεων", "\"Σύνολο\" AND \"λέξεων\""},
      {std::string("bad\xff" "byte"), std::string("\"bad\xff" "byte\"")},
  };
  add(1, Corpus::Library, std::nullopt, "entry", "the world wide web and alpha beta");
  ASSERT_TRUE(commit_lexical(*index));
  for (const auto& [query, expected] : cases) {
    // The expression is compared as text and then also run, because a wrong expectation in the
    // table could agree with the code and still be refused by SQLite. Queries that leave no words
    // must succeed too.
    EXPECT_EQ(match_expression(query), expected) << query;
    auto hits = search_lexical(*index, query, 10);
    EXPECT_TRUE(hits) << query << ": " << (hits ? "" : hits.error().message());
  }
  // FTS5 splits the quoted "world-wide" into two words and looks for them as a phrase, which the
  // document has side by side.
  EXPECT_EQ(ids_of(search_lexical(*index, "world-wide", 10)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids_of(search_lexical(*index, "\"wide web\"", 10)), (std::vector<std::uint64_t>{1}));
  // The words of a phrase must appear in the given order.
  EXPECT_TRUE(ids_of(search_lexical(*index, "\"web wide\"", 10)).empty());
  EXPECT_EQ(ids_of(search_lexical(*index, "WOR*", 10)), (std::vector<std::uint64_t>{1})) << "prefix, lower-cased";
  // The only document holds both words, so NOT removes it.
  EXPECT_TRUE(ids_of(search_lexical(*index, "alpha NOT beta", 10)).empty());
  EXPECT_EQ(ids_of(search_lexical(*index, "nothing OR alpha", 10)), (std::vector<std::uint64_t>{1}));
}

TEST_F(LexicalTest, ChangesAreVisibleAfterCommitAndReplaceByUnitId) {
  add(5, Corpus::Library, std::nullopt, "entry", "first version");
  EXPECT_TRUE(ids_of(search_lexical(*index, "version", 10)).empty()) << "not before the commit";
  // The second add comes before any commit and replaces the pending first version, so the commit
  // publishes one document with the new text.
  add(5, Corpus::Library, std::nullopt, "entry", "second version");
  ASSERT_TRUE(commit_lexical(*index));
  EXPECT_EQ(ids_of(search_lexical(*index, "version", 10)), (std::vector<std::uint64_t>{5})) << "one document";
  EXPECT_TRUE(ids_of(search_lexical(*index, "first", 10)).empty());

  // Deleting an id that was never indexed counts as success, so callers need not look first.
  ASSERT_TRUE(delete_lexical_unit(*index, 999));  // nothing to delete
  ASSERT_TRUE(delete_lexical_unit(*index, 5));
  // The delete is still pending, so the search goes on finding the document until the commit
  // below.
  EXPECT_EQ(ids_of(search_lexical(*index, "version", 10)), (std::vector<std::uint64_t>{5}));
  ASSERT_TRUE(commit_lexical(*index));
  EXPECT_TRUE(ids_of(search_lexical(*index, "version", 10)).empty());
  ASSERT_TRUE(commit_lexical(*index)) << "nothing pending";

  // Ids with the top bit set round-trip through the signed rowid.
  add(0xFFFFFFFFFFFFFFF0ull, Corpus::Code, std::nullopt, "item", "highest");
  ASSERT_TRUE(commit_lexical(*index));
  // As a signed 64-bit rowid this id is -16, and it has to come back as the same unsigned number.
  EXPECT_EQ(ids_of(search_lexical(*index, "highest", 10)), (std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFF0ull}));
}

TEST_F(LexicalTest, FiltersAreExactAndRankingIsBm25) {
  // Document 2 is the longest but has "graph" three times, which outweighs its length in the
  // ranking. The projects "notes" and "notes-old" share a beginning, so a filter that matched by
  // prefix or by word would return both.
  add(1, Corpus::Library, std::nullopt, "entry", "graph theory");
  add(2, Corpus::Library, std::nullopt, "pdf_chunk", "graph graph graph of graphs theory");
  add(3, Corpus::Filesystem, "notes", "file_chunk", "graph notes");
  add(4, Corpus::Filesystem, "notes-old", "file_chunk", "graph notes");
  ASSERT_TRUE(commit_lexical(*index));

  auto all = search_lexical(*index, "graph", 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().id, 2u) << "most occurrences first";
  // A higher score means a better match here, the reverse of the values FTS5's own bm25() returns.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].score, (*all)[i].score);

  LexicalFilter library;
  library.corpus = Corpus::Library;
  EXPECT_EQ(ids_of(search_lexical(*index, "graph", 10, library)), (std::vector<std::uint64_t>{2, 1}));
  LexicalFilter project;
  project.project = "notes";
  EXPECT_EQ(ids_of(search_lexical(*index, "graph", 10, project)), (std::vector<std::uint64_t>{3}));
  LexicalFilter no_project;
  no_project.project = "";
  EXPECT_EQ(ids_of(search_lexical(*index, "graph", 10, no_project)), (std::vector<std::uint64_t>{2, 1}));
  LexicalFilter kind;
  kind.kind = "entry";
  EXPECT_EQ(ids_of(search_lexical(*index, "graph", 10, kind)), (std::vector<std::uint64_t>{1}));
  // The filter columns are not searchable as words.
  EXPECT_TRUE(ids_of(search_lexical(*index, "library", 10)).empty());
  // Four documents match, so getting two shows that the limit is applied.
  EXPECT_EQ(ids_of(search_lexical(*index, "graph", 2)).size(), 2u);
}

TEST(LexicalOpen, RefusesAnotherSchemaAndForeignFilesWithoutTouchingThem) {
  TempDir dir;
  const auto path = dir / kLexicalDirName;
  {
    // The block closes the index before its file is opened directly below.
    auto index = open_lexical_index(path);
    ASSERT_TRUE(index);
  }
  {
    auto db = sqlite::Db::open(path / kLexicalDbFile, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    // Changing the stored marker turns a valid index into one of another schema while everything
    // else in it stays right.
    ASSERT_TRUE(db->exec("UPDATE lexical_meta SET value = 'tamrow lexical 0' WHERE key = 'schema';"));
  }
  // Maps each file name to its contents, so a file that was added, removed or changed makes two
  // snapshots differ.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(path)) files[e.path().filename()] = dir.read(std::filesystem::relative(e.path(), dir.path()));
    return files;
  };
  // Taken after the direct connection is closed, so that SQLite's own files from that connection
  // do not show up as a difference.
  const auto before = snapshot();
  auto refused = open_lexical_index(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("was built with schema \"tamrow lexical 0\""), std::string::npos)
      << refused.error().message();
  // Even a lock file or an SQLite log created by the refused open would fail this comparison.
  EXPECT_EQ(snapshot(), before);

  TempDir other;
  // A directory with a file in it but no index database belongs to something else, and the open
  // must not put a database beside it.
  other.write("lexical.fts5/meta.json", "{}");
  auto foreign = open_lexical_index(other / kLexicalDirName);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("holds meta.json but no index of this program"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other / "lexical.fts5/index.sqlite"));

  // A database of another program is refused; an empty one (creation cut
  // short) is made into an index.
  TempDir third;
  {
    std::filesystem::create_directories(third / kLexicalDirName);
    auto db = sqlite::Db::open(third / kLexicalDirName / kLexicalDbFile, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    // The table makes this a valid SQLite database with no schema marker, which the error reports
    // as "none".
    ASSERT_TRUE(db->exec("CREATE TABLE notes (x);"));
  }
  auto alien = open_lexical_index(third / kLexicalDirName);
  ASSERT_FALSE(alien);
  EXPECT_NE(alien.error().message().find("was built with schema \"none\""), std::string::npos);
  TempDir fourth;
  fourth.write("lexical.fts5/index.sqlite", "");
  auto empty = open_lexical_index(fourth / kLexicalDirName);
  ASSERT_TRUE(empty) << empty.error().message();
}

TEST(LexicalWriterLock, ASecondWriterProcessFailsWithAClearError) {
  TempDir dir;
  const auto path = dir / kLexicalDirName;
  auto first = open_lexical_index(path);
  ASSERT_TRUE(first);
  // Indexing without a commit leaves a write pending, and the lock stays held for it.
  ASSERT_TRUE(index_lexical_unit(**first, 1, build_unit(Corpus::Library, std::nullopt, "entry", "k", 0, "held")));

  // The prefix "open: " tells a refused open from a refused write. The expected output lacks it,
  // so the second process may open the index and is stopped only when it writes.
  const auto outcome = testing::run_in_child([&] {
    auto second = open_lexical_index(path);
    if (!second) return "open: " + second.error().message();
    auto st = index_lexical_unit(**second, 2, build_unit(Corpus::Library, std::nullopt, "entry", "k2", 0, "other"));
    return st ? std::string("wrote") : st.error().message();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, "full-text index " + path.string() + " is being written by another process (lock " +
                                (path / kLexicalLockFile).string() + " is held)");

  // Once the first writer is gone, another process may write.
  first->reset();
  // The same steps as before now go through to the commit, so the lock was the only obstacle.
  const auto later = testing::run_in_child([&] {
    auto second = open_lexical_index(path);
    if (!second) return second.error().message();
    auto st = index_lexical_unit(**second, 2, build_unit(Corpus::Library, std::nullopt, "entry", "k2", 0, "other"));
    if (!st) return st.error().message();
    auto c = commit_lexical(**second);
    return c ? std::string("wrote") : c.error().message();
  });
  EXPECT_EQ(later.output, "wrote");
  // Read-only access finds what the child committed, although this process has no writer open any
  // more.
  auto reader = open_lexical_index(path, LexicalAccess::ReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(ids_of(search_lexical(**reader, "other", 5)), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(ids_of(search_lexical(**reader, "held", 5)).empty()) << "never committed";
  // A reader is refused by its access mode, even though no other process holds the lock now.
  auto refused = index_lexical_unit(**reader, 3, build_unit(Corpus::Library, std::nullopt, "entry", "k3", 0, "x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("read-only"), std::string::npos);
}

// A writer killed between commits keeps what it committed, loses the rest,
// and leaves the index writable by the next process (the lock dies with it).
TEST(LexicalWriterLock, AWriterKilledBeforeItsCommitLeavesTheLastCommit) {
  TempDir dir;
  const auto path = dir / kLexicalDirName;
  const auto outcome = testing::run_in_child([&] {
    auto index = open_lexical_index(path);
    if (!index) return index.error().message();
    // Document 1 is committed and document 2 is left pending, so the state on disk lies between
    // the two when the process dies.
    if (!index_lexical_unit(**index, 1, build_unit(Corpus::Library, std::nullopt, "entry", "a", 0, "committed")) ||
        !commit_lexical(**index) ||
        !index_lexical_unit(**index, 2, build_unit(Corpus::Library, std::nullopt, "entry", "b", 0, "pending"))) {
      return std::string("write failed");
    }
    // The process ends here without running destructors, so nothing gets the chance to commit,
    // roll back or unlock in an orderly way.
    testing::die_now();
  });
  ASSERT_TRUE(outcome.killed) << outcome.output;
  // A plain open is enough after the kill; no repair step is called first.
  auto index = open_lexical_index(path);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(ids_of(search_lexical(**index, "committed", 5)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(ids_of(search_lexical(**index, "pending", 5)).empty());
  // A new write needs the lock, so its success shows that the dead process no longer holds it.
  ASSERT_TRUE(index_lexical_unit(**index, 3, build_unit(Corpus::Library, std::nullopt, "entry", "c", 0, "later")));
  ASSERT_TRUE(commit_lexical(**index));
  EXPECT_EQ(ids_of(search_lexical(**index, "later", 5)), (std::vector<std::uint64_t>{3}));
}

}  // namespace
}  // namespace tamrow::rag
