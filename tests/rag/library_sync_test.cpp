// The in-process library sync (deep and shallow, progress, the removal
// guard when the library reads empty or cannot be listed) and the library's
// own embedding search with its transcript snippets.

#include "cite/embeddings/embeddings.hpp"
#include "cite/ingest/summary.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"
#include "fake_models.hpp"
#include "rag/index.hpp"
#include "rag/library_search.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

namespace tamrow::rag {
namespace {

using testing::BagEmbedder;
using testing::TempDir;
namespace sfs = std::filesystem;

// Writing a key a second time replaces the entry, which is how a later test edits a title.
void add_entry(const TempDir& lib, const std::string& key, const std::string& title) {
  cite::Entry e;
  e.key = key;
  e.metadata.title = title;
  e.metadata.authors = {"Writer, W."};
  sfs::create_directories(lib / "entries");
  ASSERT_TRUE(cite::write_entry(lib.path(), e));
}

// A transcript whose one page holds the given text blocks.
std::string transcript(const std::vector<std::string>& pages) {
  // The header line is fixed, page_count 1 included, whatever number of lines follows. Each
  // element is copied as its own line without a check, so a case can place "not json" between two
  // pages.
  std::string out =
      R"({"schema_version":1,"backend":"mineru","model_name":"m","page_count":1,"source_sha256":")" +
      std::string(64, 'a') + "\"}\n";
  for (std::size_t i = 0; i < pages.size(); ++i) out += pages[i] + "\n";
  return out;
}
// Builds one page line by hand. The texts go in without JSON escaping, so they must hold no
// quotes, backslashes or control characters.
std::string page(std::size_t n, const std::vector<std::string>& texts) {
  std::string blocks;
  for (const auto& t : texts) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"kind":"text","bbox":[0,0,1,1],"text":")" + t + "\"}";
  }
  // In a fmt format string a doubled brace stands for one literal brace, and the single pairs take
  // the page number and the joined blocks.
  return fmt::format(R"({{"page":{},"width":1,"height":1,"blocks":[{}]}})", n, blocks);
}

// Unlike transcript(), this goes through the library's own writer, so the file has the form that a
// deep sync reads. The text lands in a single block on page 0.
void write_transcript(const TempDir& lib, const std::string& key, const std::string& text) {
  ocr::OcrDocument doc;
  doc.schema_version = 1;
  doc.backend = "mineru";
  doc.model_name = "m";
  ocr::OcrPage p;
  p.page = 0;
  p.blocks.push_back(ocr::TextBlock{{}, text, std::nullopt});
  doc.pages.push_back(std::move(p));
  doc.page_count = 1;
  cite::OcrHeader header;
  header.schema_version = 1;
  header.backend = doc.backend;
  header.model_name = doc.model_name;
  header.page_count = doc.page_count;
  header.source_sha256 = std::string(64, 'a');
  auto path = cite::ocr_transcript_path(lib.path(), key);
  ASSERT_TRUE(path);
  ASSERT_TRUE(cite::write_ocr_transcript(*path, header, doc));
}

// The other fields stay unset, so the filter matches the kind in every corpus and project.
UnitFilter kind_filter(std::string kind) {
  UnitFilter f;
  f.kind = std::move(kind);
  return f;
}

// Turns each progress event into a short string, so a test can compare a whole run, order
// included, with one list. The sink captures this, so the recorder must stay in place for as long
// as the sink is in use.
struct Recorder {
  std::vector<std::string> records;
  ProgressSink sink() {
    return [this](const SyncProgress& p) {
      std::visit(
          [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time for each alternative of SyncProgress. The last
            // else takes whatever the first three do not, so a new alternative without added,
            // removed and unchanged would not compile here.
            if constexpr (std::is_same_v<T, ScanProgress>) records.push_back(fmt::format("scan {}/{} {}", v.done, v.total, v.key));
            else if constexpr (std::is_same_v<T, EmbedProgress>) records.push_back("embed");
            else if constexpr (std::is_same_v<T, PersistProgress>) records.push_back("persist");
            else records.push_back(fmt::format("done {} {} {}", v.added, v.removed, v.unchanged));
          },
          p);
    };
  }
};

TEST(LibrarySync, DeepShallowProgressAndTimings) {
  TempDir t;
  TempDir lib;
  add_entry(lib, "beta", "Beta Paper");
  add_entry(lib, "alpha", "Alpha Paper");
  BagEmbedder emb;
  Recorder run;
  // The first flag chooses a deep sync, which reads transcripts, over a shallow one. The second is
  // force, which lifts the removal guard. The last asks for a deterministic report, and only with
  // it off, as here, are phase timings filled in.
  auto r = sync_library_corpus(emb, t / "rag", lib.path(), true, false, run.sink(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{2u, 0u, 0u}));
  ASSERT_TRUE(r->phase_ms.has_value());
  // beta was written first, but the scan goes in key order and counts from 1.
  EXPECT_EQ(run.records, (std::vector<std::string>{"scan 1/2 alpha", "scan 2/2 beta", "embed", "embed", "persist",
                                                   "done 2 0 0"}));
  EXPECT_TRUE(sfs::exists(t / "rag" / "unified.tvim"));

  // alpha gains a transcript: deep sync replaces its entry unit by chunks.
  std::string body;
  // Thirty words fit in one window, so alpha gets exactly one chunk.
  for (int i = 0; i < 30; ++i) body += fmt::format("word{} ", i);
  write_transcript(lib, "alpha", body);
  r = sync_library_corpus(emb, t / "rag", lib.path(), true, false, {}, true);
  ASSERT_TRUE(r) << r.error().message();
  // Added is alpha's chunk, removed is alpha's entry unit, and unchanged is beta, which is not
  // embedded again.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 1u, 1u}));
  EXPECT_FALSE(r->phase_ms.has_value()) << "deterministic";

  // Shallow: entry units only; the chunk stays and is not counted.
  r = sync_library_corpus(emb, t / "rag", lib.path(), false, false, {}, true);
  ASSERT_TRUE(r);
  // Without transcripts alpha is planned as an entry unit again, which counts as added, and beta
  // is unchanged. Chunks are outside a shallow plan, so alpha's is not removed, and the store now
  // holds three library units.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 0u, 1u}));
  // Opening the index anew reads what the syncs left on disk, not state kept in memory.
  auto index = open_unified_index(t / "rag");
  ASSERT_TRUE(index);
  auto chunks = select_unit_ids(*(*index)->registry, kind_filter("pdf_chunk"));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 1u);
}

// A library that reads as empty, or cannot be listed at all, must not wipe
// a large library corpus.
TEST(LibrarySync, AnEmptyOrUnlistableLibraryDoesNotWipeTheCorpus) {
  TempDir t;
  BagEmbedder emb("bag-model", 8);
  {
    // The scope ends this handle on the index before sync_library_corpus is given the same
    // directory. The reset further down does the same.
    auto index = open_unified_index(t / "rag");
    ASSERT_TRUE(index);
    std::vector<UnitDraft> units;
    for (int i = 0; i < 1001; ++i) {
      // No entry file stands behind the keys k0 to k1000, so a sync against an empty library plans
      // to remove all 1001 units.
      units.push_back(build_unit(Corpus::Library, std::nullopt, "entry", fmt::format("k{}", i), 0, fmt::format("t{}", i)));
    }
    ASSERT_TRUE(sync_corpus(**index, units, Corpus::Library, emb));
    ASSERT_TRUE(persist_unified_index(**index));
  }
  TempDir empty;
  // This directory has no entries folder at all. That counts as a library with no entries, not as
  // a listing failure, so it is the removal guard that stops the run.
  auto r = sync_library_corpus(emb, t / "rag", empty.path(), true, false, {}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("refusing to reconcile Library: the plan drops 1001 of 1001 units"))
      << r.error().message();

  TempDir broken;
  // A plain file in place of the directory makes the listing itself fail. Force lifts only the
  // removal guard, so the sync must still stop, or a library that cannot be read would empty the
  // corpus.
  broken.write("entries", "a file where the entries directory belongs");
  r = sync_library_corpus(emb, t / "rag", broken.path(), true, true, {}, true);
  ASSERT_FALSE(r) << "a listing failure is an error even with force";
  EXPECT_TRUE(r.error().message().starts_with("open library: ")) << r.error().message();

  auto index = open_unified_index(t / "rag");
  ASSERT_TRUE(index);
  // Counted after both refused runs: neither may have removed even a part of the units.
  auto n = count_corpus_units(*(*index)->registry, Corpus::Library);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1001u);

  index->reset();
  r = sync_library_corpus(emb, t / "rag", empty.path(), true, true, {}, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, 1001u) << "force accepts emptying the corpus";
}

TEST(LibrarySync, AnUnreadableEntryFailsTheRun) {
  TempDir t;
  TempDir lib;
  add_entry(lib, "good", "Good");
  lib.write("entries/bad.toml", "title = [unclosed");
  BagEmbedder emb;
  // This call has no way to report a skipped entry, so one file that does not parse fails the
  // whole run, even though the other entry is readable and the sync is shallow.
  auto r = sync_library_corpus(emb, t / "rag", lib.path(), false, false, {}, true);
  ASSERT_FALSE(r);
}

// The daemon's way with an entry it cannot read: the others are synced,
// and what the store holds for that entry stays as it was.
TEST(LibrarySync, ASkippedEntryKeepsItsStoredUnits) {
  TempDir t;
  TempDir lib;
  add_entry(lib, "alpha", "Alpha Paper");
  add_entry(lib, "beta", "Beta Paper");
  add_entry(lib, "gamma", "Gamma Paper");
  std::string body;
  for (int i = 0; i < 30; ++i) body += fmt::format("word{} ", i);
  write_transcript(lib, "beta", body);
  BagEmbedder emb;
  auto first = sync_library_corpus(emb, t / "rag", lib.path(), true, false, {}, true);
  ASSERT_TRUE(first) << first.error().message();
  // Three entries give three units: an entry unit each for alpha and gamma, and one chunk for beta
  // in place of its entry unit.
  EXPECT_EQ((std::tuple{first->entries, first->units, first->added}), (std::tuple{3u, 3u, 3u}));

  // beta's file is damaged, alpha edited, gamma gone.
  lib.write("entries/beta.toml", "title = [unclosed");
  add_entry(lib, "alpha", "Alpha Paper, second edition");
  sfs::remove(lib / "entries/gamma.toml");
  auto index = open_unified_index(t / "rag");
  ASSERT_TRUE(index);
  // Keys are listed after the changes. The damaged beta is still among them, because listing does
  // not parse the files, while gamma is gone, hence the total of 2 in the progress below.
  auto keys = cite::list_entry_keys(lib.path());
  ASSERT_TRUE(keys);
  std::vector<std::string> skipped;
  Recorder run;
  // Passing a callback for skips is what lets the scan go on past an unreadable entry. The
  // callback receives the key and the error, and the key is also kept in scan->skipped for the
  // reconcile step.
  auto scan = scan_library_entries(lib.path(), *keys, true, run.sink(),
                                   [&](const std::string& key, const Error& e) { skipped.push_back(key + ": " + e.message()); });
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("beta: ")) << skipped[0];
  EXPECT_EQ(scan->skipped, std::vector<std::string>{"beta"});
  // Only alpha's unit. beta contributes none, although its transcript is still on disk.
  EXPECT_EQ(scan->units.size(), 1u);
  EXPECT_EQ(run.records, (std::vector<std::string>{"scan 1/2 alpha", "scan 2/2 beta"})) << "a skipped entry is still scanned";

  // The scan is moved away here, so checks on it have to come before this call. Its skipped keys
  // travel with it. Without them beta's stored chunk would look like gamma's unit, with nothing
  // behind it, and be removed.
  auto report = reconcile_library(**index, std::move(*scan), emb, true, false, {});
  ASSERT_TRUE(report) << report.error().message();
  // An edited unit is replaced under the same identity, so alpha counts once as added and not also
  // as removed. The one removal is gamma.
  EXPECT_EQ((std::tuple{report->added, report->removed, report->unchanged}), (std::tuple{1u, 1u, 0u}))
      << "alpha re-embedded, gamma removed, beta neither removed nor counted";
  auto chunks = select_unit_ids(*(*index)->registry, kind_filter("pdf_chunk"));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 1u) << "beta's passage stays";
  auto all = count_corpus_units(*(*index)->registry, Corpus::Library);
  ASSERT_TRUE(all);
  // What remains is alpha's new entry unit and beta's old chunk.
  EXPECT_EQ(*all, 2u);

  // Without a sink for skips the damaged entry ends the scan, as the
  // command line's sync wants.
  auto strict = scan_library_entries(lib.path(), *keys, true, {});
  EXPECT_FALSE(strict);
}

TEST(LibrarySearch, RanksEntriesEmbeddedByTheSameModel) {
  TempDir lib;
  add_entry(lib, "heat", "Heat kernel bounds");
  add_entry(lib, "graphs", "Expander graphs");
  add_entry(lib, "waves", "Wave equations");
  add_entry(lib, "never", "Heat kernel never embedded");
  BagEmbedder emb("bag-model", 256);
  // Both embedders have 256 dimensions, so vector length cannot tell their entries apart. Only the
  // model name can keep waves out of the results.
  BagEmbedder other("other-model", 256);
  for (const char* key : {"heat", "graphs", "waves"}) {
    auto e = cite::load_entry(lib.path(), key);
    ASSERT_TRUE(e);
    auto stamp = cite::ingest::embed_library_entry(lib.path(), *e, "", std::string(key) == "waves" ? other : emb);
    ASSERT_TRUE(stamp);
    // The stamp from embedding has to be stored in the entry and written back, because the search
    // is given only the library path. The entry "never" has no stamp and is left out for that
    // reason.
    e->embeddings = *stamp;
    ASSERT_TRUE(cite::write_entry(lib.path(), *e));
  }
  auto hits = search_library_embeddings(lib.path(), emb, "heat kernel", 8);
  ASSERT_TRUE(hits) << hits.error().message();
  // The limit of 8 is a cap, and there is no score floor: "graphs" shares no word with the query
  // and is still returned, in second place.
  ASSERT_EQ(hits->size(), 2u) << "never embedded and other-model entries are left out";
  EXPECT_EQ(hits->at(0).key, "heat");
  EXPECT_EQ(hits->at(0).title, "Heat kernel bounds");
  EXPECT_GT(hits->at(0).score, hits->at(1).score);
  hits = search_library_embeddings(lib.path(), emb, "heat kernel", 1);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

TEST(LibrarySearch, TranscriptSnippet) {
  TempDir lib;
  // The lengths sit on either side of the limit: a block of 199 characters is too short to be a
  // snippet, and one of 200 is enough.
  const std::string b199(199, 'a');
  const std::string b200(200, 'b');
  const std::string c200(200, 'c');
  struct Case {
    std::string file;
    std::optional<std::string> snippet;
  };
  // The reader skips the first line unparsed, then takes the first text block that is long enough,
  // going page by page. A line that is not JSON, or whose blocks are no array, ends the search
  // with nothing, but only if it comes before the answer. Windows line ends are accepted, and long
  // text in a table block does not count.
  const Case cases[] = {
      {transcript({page(0, {b199})}), std::nullopt},
      {transcript({page(0, {b199, b200})}), b200},
      {transcript({page(0, {b199}), page(1, {c200})}), c200},  // a later page
      {transcript({page(0, {b199}), "not json", page(2, {c200})}), std::nullopt},
      {transcript({page(0, {b199}), R"({"blocks":5})"}), std::nullopt},
      {transcript({page(0, {b200}), "not json"}), b200},  // answered before the bad line
      {std::string("header\r\n") + page(0, {c200}) + "\r\n", c200},
      {std::string("header\n") + "{\"blocks\":[{\"kind\":\"table\",\"text\":\"" + c200 + "\"}]}\n", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, k0, k1 and so on, so a failure message gives the position of the
    // case in the list.
    const std::string key = fmt::format("k{}", i++);
    lib.write("ocr/" + key + ".jsonl", c.file);
    EXPECT_EQ(load_ocr_blocks_jsonl(lib.path(), key), c.snippet) << key;
  }
  EXPECT_EQ(load_ocr_blocks_jsonl(lib.path(), "absent"), std::nullopt);
  // The byte 0xff cannot occur in UTF-8. The answer must be an empty optional, not an exception
  // that escapes the reader.
  lib.write("ocr/latin1.jsonl", std::string("h\n{\"blocks\":[]}\xff\n"));
  EXPECT_EQ(load_ocr_blocks_jsonl(lib.path(), "latin1"), std::nullopt);
}

}  // namespace
}  // namespace tamrow::rag
