// The author works ingest over a temporary library with a scripted DOI
// source: row order, the resume checkpoint, and the PDF pass.

#include "cite/authors/author_ingest.hpp"

#include "cite/ingest/identifiers.hpp"
#include "cite/library/entry_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace tamrow::cite::authors {
namespace {

using audit::IdentifierKind;
using audit::LookupOutcome;

// Answers by DOI: "found:<title>", "missing" or "down"; counts the asks.
class ScriptedSource final : public audit::MetadataSource {
 public:
  using Script = std::map<std::string, std::string>;
  explicit ScriptedSource(Script script) : script_(std::move(script)) {}
  audit::SourceOfTruth source() const override { return audit::SourceOfTruth::crossref; }
  bool supports(IdentifierKind kind) const override { return kind == IdentifierKind::doi; }
  // Lookups may come from several workers at once, so the log of asks is guarded. The script is
  // not changed after construction and is read without the lock.
  LookupOutcome lookup(IdentifierKind, std::string_view doi) const override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(doi);
    }
    auto it = script_.find(std::string(doi));
    // A DOI that is not in the script is unknown to the registry. The match is exact, so a
    // different letter case is a different key.
    const std::string what = it == script_.end() ? "missing" : it->second;
    // Unreachable is kept apart from not found because the ingest treats them differently: the
    // first leaves no trace in the checkpoint, the second is recorded there.
    if (what == "down")
      return LookupOutcome::unreachable(CiteError{cite_error::UpstreamUnavailable{"crossref", std::string(doi), 1, "503"}});
    // rfind with position 0 is a prefix test, and the six characters of "found:" are cut off
    // below, so "found:Alpha" gives the title Alpha.
    if (what.rfind("found:", 0) == 0) {
      Metadata m;
      m.type = EntryType::article;
      m.title = what.substr(6);
      m.authors = {"Lovelace, Ada"};
      m.year = 2020;
      m.doi = std::string(doi);
      return LookupOutcome::found(std::move(m), audit::SourceOfTruth::crossref);
    }
    return LookupOutcome::not_found();
  }
  // Returns a copy made under the lock, so the caller can go through it without holding anything.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::map<std::string, std::string> script_;
  // Mutable because lookup is const in the interface but still has to lock and record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

AuthorWork work(std::string doi, std::optional<std::string> arxiv = std::nullopt) {
  AuthorWork w;
  w.doi = std::move(doi);
  w.arxiv_id = std::move(arxiv);
  return w;
}

// Flattens the report to "doi=status" in row order, so one comparison checks order and result
// together. The DOI appears as the caller passed it, blanks included.
std::vector<std::string> statuses(const AuthorIngestReport& r) {
  std::vector<std::string> out;
  for (const auto& o : r.outcomes) out.push_back(o.doi + "=" + o.status);
  return out;
}

class AuthorIngestTest : public ::testing::Test {
 protected:
  // The entries directory must exist before an entry is added or the library is opened. The steps
  // hold a pointer to the clock and a callback on this fixture, so they must not outlive it.
  AuthorIngestTest() {
    std::filesystem::create_directories(lib() / "entries");
    steps_.clock = &clock_;
    // Counts the waits in place of sleeping, which keeps the tests fast and makes the number of
    // paced lookups checkable.
    steps_.rate_limit = [this] { ++waits_; };
  }
  const std::filesystem::path& lib() const { return dir_.path(); }
  // The parent directories are not created by the fixture, so writing the first checkpoint has to
  // create them.
  std::filesystem::path cache_path() const { return dir_.path() / "data" / "corpus" / "A1.json"; }

  // Call this before run, which opens the library. The assertion inside leaves this helper alone
  // on failure, not the calling test.
  void add_entry(const std::string& key, const std::string& doi) {
    Entry e;
    e.key = key;
    e.metadata.title = "Held";
    e.metadata.doi = doi;
    ASSERT_TRUE(write_entry(lib(), e).has_value());
  }
  // Opens the library and reads the checkpoint afresh on every call. A second run thus knows just
  // what the first one left on disk, as a resumed process would.
  CiteResult<AuthorIngestReport> run(std::vector<AuthorWork> works, const ScriptedSource& source,
                                     AuthorIngestOptions options = {}) {
    auto handle = LibraryHandle::open(lib());
    if (!handle) return tl::unexpected(std::move(handle.error()));
    return ingest_author_works(std::move(works), read_author_corpus_cache(cache_path()), *handle, source, options,
                               steps_);
  }

  testing::TempDir dir_;
  time::ManualClock clock_{time::UtcTime{1700000000, 0}};
  // Atomic because the rate limit callback may run on worker threads.
  std::atomic<int> waits_{0};
  AuthorIngestSteps steps_;
};

TEST_F(AuthorIngestTest, NoWorksNoLookups) {
  ScriptedSource source(ScriptedSource::Script{});
  auto r = run({}, source);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Counts cannot be negative, so a zero sum shows that every one of them is zero.
  EXPECT_EQ(r->examined + r->added + r->existing + r->unresolved + r->unreachable + r->pdfs, 0u);
  EXPECT_TRUE(r->outcomes.empty());
  EXPECT_TRUE(source.asked().empty());
}

TEST_F(AuthorIngestTest, LocalDecisionsFirstThenCommitsInWorkOrder) {
  // The held DOI differs from the work's in letter case, and the work is still recognised as
  // existing.
  add_entry("held2019", "10.1/B");
  ScriptedSource source(ScriptedSource::Script{{"10.1/a", "found:Alpha"}, {"10.1/c", "found:Gamma"}, {"10.1/d", "down"}});
  AuthorIngestOptions options;
  // Zero for concurrency and rate must still let the run finish with all lookups made.
  options.concurrency = 0;
  options.qps = 0;
  auto r = run({work("10.1/a", "2101.00002"), work("10.1/b", "2101.00001"), work("10.1/c", "2101.00002"),
                work("10.1/d")},
               source, options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The existing work is settled without a lookup, so its row comes ahead of 10.1/a although it
  // was passed second. The rest follow in the order of the works.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"10.1/b=existing", "10.1/a=added", "10.1/c=added",
                                                    "10.1/d=unreachable"}));
  EXPECT_EQ(r->outcomes[0].key, "held2019");
  EXPECT_EQ(r->examined, 4u);
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->existing, 1u);
  EXPECT_EQ(r->unreachable, 1u);
  // The arXiv ids come out sorted and without the repeat, and they include the id of the work that
  // was already held.
  EXPECT_EQ(r->arxiv_ids, (std::vector<std::string>{"2101.00001", "2101.00002"}));
  // The held work needs no lookup, so only a, c and d wait.
  EXPECT_EQ(waits_.load(), 3);  // one wait per lookup
  EXPECT_EQ(source.asked().size(), 3u);
  for (const auto& row : r->outcomes) {
    if (row.status == "added") {
      EXPECT_TRUE(entry_exists(lib(), *row.key)) << *row.key;
    }
  }
  // An unreachable registry teaches the checkpoint nothing.
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
}

// Neither copy is in the library when the run starts, so both are looked up. The second finds the
// entry written for the first when its turn to commit comes, and it reports the same key.
TEST_F(AuthorIngestTest, TheSameDoiTwiceIsAddedOnce) {
  ScriptedSource source(ScriptedSource::Script{{"10.1/a", "found:Alpha"}});
  auto r = run({work("10.1/a"), work("10.1/a")}, source, AuthorIngestOptions{4, 10, IngestAssets::metadata});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"10.1/a=added", "10.1/a=existing"}));
  EXPECT_EQ(r->outcomes[0].key, r->outcomes[1].key);
  EXPECT_EQ(source.asked().size(), 2u);
}

TEST_F(AuthorIngestTest, UnknownDoisAreCheckpointedAndSkippedWithoutNetworkOnResume) {
  ScriptedSource first(ScriptedSource::Script{{"10.1/a", "found:Alpha"}});
  // The quote and the control character test the escaping in the checkpoint. The odd DOI is passed
  // first but is written after 10.1/m, because the file is sorted.
  auto r1 = run({work("10.1/z \"odd\"\x01"), work("10.1/a"), work("10.1/m")}, first);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->unresolved, 2u);
  // Binary mode keeps line ends untouched, since the text is compared byte for byte.
  std::ifstream in(cache_path(), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "[\n  \"10.1/m\",\n  \"10.1/z \\\"odd\\\"\\u0001\"\n]");

  ScriptedSource second(ScriptedSource::Script{{"10.1/a", "found:Alpha"}, {"10.1/M", "found:Late"}});
  // The script would find 10.1/M, but 10.1/m in small letters is answered by the checkpoint. The
  // found DOI 10.1/a is not in the checkpoint; it is settled through the library.
  auto r2 = run({work("  10.1/m\t"), work("10.1/M"), work("10.1/a")}, second);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  // The trimmed DOI matches the checkpoint byte for byte; another case does
  // not; the library is consulted before the checkpoint.
  EXPECT_EQ(statuses(*r2), (std::vector<std::string>{"  10.1/m\t=unresolved", "10.1/a=existing", "10.1/M=added"}));
  EXPECT_EQ(second.asked(), (std::vector<std::string>{"10.1/M"}));
}

TEST(AuthorCorpusCache, MalformedFilesReadEmptyAndAreRewrittenWhole) {
  testing::TempDir dir;
  // Reading is all or nothing: one number among the strings, a cut-off list or text after the
  // bracket discards the valid DOI too. Blanks around the list are fine, and the repeated "b"
  // counts once, hence 2.
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"a":1})", 0}, {R"(["10.1/a", 5])", 0}, {R"(["10.1/a", )", 0}, {R"(["10.1/a"] x)", 0},
      {" [\"b\", \"a\", \"b\"] ", 2}, {"[]", 0},
  };
  for (const auto& [content, size] : cases) {
    auto p = dir.write("c.json", content);
    EXPECT_EQ(read_author_corpus_cache(p).dois.size(), size) << content;
  }
  EXPECT_TRUE(read_author_corpus_cache(dir.path() / "missing.json").dois.empty());
  // A missing file still yields its path, so a later write knows where to go.
  EXPECT_EQ(read_author_corpus_cache(dir.path() / "missing.json").path, dir.path() / "missing.json");
  EXPECT_EQ(author_corpus_cache_text({}), "[]");
  EXPECT_EQ(author_corpus_cache_text({"b", "a"}), "[\n  \"a\",\n  \"b\"\n]");
}

TEST_F(AuthorIngestTest, ACorruptCheckpointIsReplacedByTheFirstUnknownDoi) {
  std::filesystem::create_directories(cache_path().parent_path());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the run reads it.
  std::ofstream(cache_path()) << "[\"10.1/old\", 7";
  ScriptedSource source(ScriptedSource::Script{});
  ASSERT_TRUE(run({work("10.1/new")}, source).has_value());
  // The old DOI is not rescued from the broken text; the file is rewritten with the new one alone.
  EXPECT_EQ(read_author_corpus_cache(cache_path()).dois, (std::set<std::string>{"10.1/new"}));
}

TEST_F(AuthorIngestTest, PdfPassAttachesDownloadsOfAddedWorksOnly) {
  add_entry("held2019", "10.1/held");
  ScriptedSource source(ScriptedSource::Script{{"10.1/a", "found:Alpha"}, {"10.1/b", "found:Beta"}, {"10.1/c", "found:Gamma"}});
  std::mutex mu;
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> attached;  // key, file content at attach time
  std::filesystem::path tmp;
  // An empty optional means there is no open access copy. The lock is needed because downloads may
  // run on several workers.
  steps_.fetch_open_access_pdf = [&](std::string_view doi) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    fetched.emplace_back(doi);
    if (doi == "10.1/c") return std::string("%PDF-1.4 gamma");
    return std::nullopt;
  };
  // The file content is read here, during the callback, because the temporary file is gone once
  // the run returns.
  steps_.attach_pdf = [&](const std::filesystem::path& library, std::string_view key,
                          const std::filesystem::path& pdf) -> CiteStatus {
    EXPECT_EQ(library, lib());
    std::ifstream in(pdf, std::ios::binary);
    attached.emplace_back(std::string(key), std::string((std::istreambuf_iterator<char>(in)), {}));
    tmp = pdf;
    return {};
  };

  // Asking for the tex assets adds the entry but starts no PDF download.
  auto metadata_only = run({work("10.1/a")}, source, AuthorIngestOptions{1, 1, IngestAssets::tex});
  ASSERT_TRUE(metadata_only.has_value());
  EXPECT_TRUE(fetched.empty());

  auto r = run({work("10.1/held"), work("10.1/b"), work("10.1/c")}, source, AuthorIngestOptions{2, 1, IngestAssets::all});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Parallel downloads finish in no fixed order, so the list is sorted before comparing.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"10.1/b", "10.1/c"}));
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].first, r->outcomes[2].key);
  EXPECT_EQ(attached[0].second, "%PDF-1.4 gamma");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(r->pdfs, 1u);
  // A work without a PDF stays added; the missing copy shows only in its pdf_attached flag.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"10.1/held=existing", "10.1/b=added", "10.1/c=added"}));
  EXPECT_FALSE(r->outcomes[1].pdf_attached);
  EXPECT_TRUE(r->outcomes[2].pdf_attached);
}

}  // namespace
}  // namespace tamrow::cite::authors
