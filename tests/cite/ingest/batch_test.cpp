/*
 * Tests add_identifiers_batch, which looks up many identifiers and files the results in a library,
 * with one record per input. arXiv ids go to a fake HTTP server in chunks of up to 50 per query,
 * while DOIs and ISBNs are answered by in-memory sources placed in `sources`. The Batch fixture
 * supplies a temporary library and a recording sleeper, so waits are checked as numbers and not by
 * elapsed time. Failures of single items appear in the report's records and counts; an error
 * result is left for a library that cannot be read.
 */
#include "cite/ingest/batch.hpp"

#include "cite/audit/registry_http.hpp"
#include "public-apis/rate_limit.hpp"
#include "ingest_fixture.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <stdexcept>

namespace tamrow::cite::ingest {
namespace {

using audit::LookupOutcome;
using audit::SourceOfTruth;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using testing::draft;
using testing::stored_entry;
using testing::TableSource;
using testing::TestLibrary;

// Pads the number to five digits: 7 gives 2101.00007.
std::string arxiv_id(int i) { return fmt::format("2101.{:05}", i); }

// An Atom feed with one entry per id (version 1 unless the id has one).
std::string feed(const std::vector<std::string>& ids) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)";
  for (const auto& id : ids) {
    // The ids passed in are bare numbers with an optional suffix, so a v anywhere means a version
    // is present.
    const bool versioned = id.find('v') != std::string::npos;
    // The title's number is read from the text after "2101."; stoi stops at the first non-digit,
    // so 00007v2 gives 7. Different papers get different titles, but two versions of one paper
    // share a title.
    out += fmt::format(
        "<entry><id>http://arxiv.org/abs/{}{}</id><published>2021-01-05T00:00:00Z</published>"
        "<title>Study {} of voles</title><author><name>Ann Writer</name></author></entry>",
        id, versioned ? "" : "v1", std::stoi(id.substr(5)));
  }
  return out + "</feed>";
}

// Both ends are included, so ids_of(1, 50) gives fifty ids.
std::vector<std::string> ids_of(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(arxiv_id(i));
  return v;
}

// A DOI source that counts how many lookups run at once.
class CountingSource final : public audit::MetadataSource {
 public:
  SourceOfTruth source() const override { return SourceOfTruth::crossref; }
  bool supports(IdentifierKind k) const override { return k == IdentifierKind::doi; }
  LookupOutcome lookup(IdentifierKind, std::string_view id) const override {
    // Raises the recorded maximum without a lock. When the exchange fails, `seen` is reloaded with
    // the current maximum, and the loop ends once that is at least `now`, so a larger value from
    // another thread is never overwritten.
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to enter while this lookup is still counted.
    std::this_thread::yield();
    --in_flight;
    // Drops the "10.1/" prefix, so each DOI gets a title of its own: 10.1/a1 becomes "Counted a1".
    return LookupOutcome::found(draft(fmt::format("Counted {}", id.substr(5)), {"Zed, Z"}, 2001), SourceOfTruth::crossref);
  }
  // The counters are mutable because lookup() is const, and atomic because lookups may run on
  // several threads.
  mutable std::atomic<int> in_flight{0};
  mutable std::atomic<int> max_in_flight{0};
};

// A source whose lookup of one identifier throws.
class ThrowingSource final : public audit::MetadataSource {
 public:
  SourceOfTruth source() const override { return SourceOfTruth::crossref; }
  bool supports(IdentifierKind k) const override { return k == IdentifierKind::doi; }
  LookupOutcome lookup(IdentifierKind, std::string_view id) const override {
    // Leaves by an exception instead of returning an outcome, which the batch has to turn into a
    // record.
    if (id == "10.1/boom") throw std::runtime_error("parser exploded");
    return LookupOutcome::found(draft("Survivor Paper", {"Ok, O"}, 2010), SourceOfTruth::crossref);
  }
};

// `clock` must stay declared before `sleeper`, which takes its address. The arXiv client is shared
// as const, so a test that needs other settings copies it and puts the copy into `sources`.
class Batch : public ::testing::Test {
 protected:
  Batch() : sleeper(&clock) {
    auto client = std::make_shared<audit::ArxivClient>(server.base_url(),
                                                       audit::new_registry_http("t@example.org", std::chrono::seconds(5)));
    // Turns off spacing between queries, so that only the tests about waiting see any.
    client->spacing = std::chrono::nanoseconds::zero();
    client->limiter = nullptr;
    client->sleeper = &sleeper;
    arxiv = client;
    sources.arxiv = client;
    options.clock = &clock;
    options.sleeper = &sleeper;
  }

  // Opens a new handle for each call. If opening or the batch itself fails, the failure is
  // recorded and an empty report goes back.
  BatchReport run(const std::vector<BatchItem>& items) {
    auto handle = LibraryHandle::open(lib.root);
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
    if (!handle) return BatchReport{};
    auto r = add_identifiers_batch(*handle, items, sources, options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : BatchReport{};
  }

  TestLibrary lib;
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  time::RecordingSleeper sleeper;
  std::shared_ptr<const audit::ArxivClient> arxiv;
  BatchSources sources;
  BatchOptions options;
};

// 120 ids split into chunks of 50, 50 and 20, and max_results follows the size of each chunk.
TEST_F(Batch, HundredTwentyArxivIdsTakeThreeQueries) {
  server.on("GET", "/api/query",
            {FakeResponse::text(200, feed(ids_of(1, 50))), FakeResponse::text(200, feed(ids_of(51, 100))),
             FakeResponse::text(200, feed(ids_of(101, 120)))});
  std::vector<BatchItem> items;
  for (const auto& id : ids_of(1, 120)) items.push_back({id, IdentifierKind::arxiv});
  const BatchReport report = run(items);

  EXPECT_EQ(report.added, 120u);
  EXPECT_EQ(report.records.size(), 120u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<std::size_t> sizes = {50, 50, 20};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(reqs[i].query.ends_with(fmt::format("&max_results={}", sizes[i]))) << reqs[i].query;
  }
  // The third query starts at id 101, so chunks follow the input order.
  EXPECT_TRUE(reqs[2].query.starts_with("id_list=2101.00101,2101.00102,")) << reqs[2].query;
  EXPECT_EQ(lib.keys().size(), 120u);
}

// 101 ids need three queries, the last for a single id, and so two waits.
TEST_F(Batch, ArxivQueriesAreSpacedByTheSharedHostLimiter) {
  tamrow::testing::TempDir state;
  time::ManualClock mono{time::UtcTime{100, 0}};
  time::RecordingSleeper waits(&mono);
  // The same manual clock serves as both of the limiter's clocks and is handed to its sleeper, so
  // the test spends no real time waiting. The client keeps only a pointer to the limiter, which
  // must therefore live until run() returns.
  public_apis::HostRateLimiter limiter(
      public_apis::HostRateLimiterOptions{&mono, &mono, &waits, [&] { return state.path(); }});
  auto client = std::make_shared<audit::ArxivClient>(*arxiv);
  client->spacing = audit::kArxivSpacing;
  client->limiter = &limiter;
  sources.arxiv = client;
  server.on("GET", "/api/query",
            {FakeResponse::text(200, feed(ids_of(1, 50))), FakeResponse::text(200, feed(ids_of(51, 100))),
             FakeResponse::text(200, feed(ids_of(101, 101)))});
  std::vector<BatchItem> items;
  for (const auto& id : ids_of(1, 101)) items.push_back({id, IdentifierKind::arxiv});
  EXPECT_EQ(run(items).added, 101u);
  // The first query goes at once, each later one a full spacing after it.
  EXPECT_EQ(waits.sleeps(), std::vector<std::chrono::nanoseconds>(2, audit::kArxivSpacing));
}

// Sixty ids make chunks of 50 and 10. The second query fails, so its ten ids become unreachable,
// while the first fifty and the DOI are still filed: 51 added.
TEST_F(Batch, FailingLaterChunkKeepsEarlierChunks) {
  server.on("GET", "/api/query",
            {FakeResponse::text(200, feed(ids_of(1, 50))), FakeResponse::text(400, "bad query")});
  std::vector<BatchItem> items;
  for (const auto& id : ids_of(1, 60)) items.push_back({id, IdentifierKind::arxiv});
  auto doi = std::make_shared<TableSource>(SourceOfTruth::crossref, IdentifierKind::doi);
  doi->answer("10.1/still", LookupOutcome::found(draft("Still Added", {"Pax, P"}, 2011), SourceOfTruth::crossref));
  sources.doi = doi;
  items.push_back({"10.1/still", IdentifierKind::doi});

  const BatchReport report = run(items);
  EXPECT_EQ(report.added, 51u);
  EXPECT_EQ(report.unreachable, 10u);
  // Index 50 is the first record after the fifty from the good chunk.
  const BatchRecord& lost = report.records.at(50);
  EXPECT_EQ(lost.identifier, arxiv_id(51));
  EXPECT_EQ(lost.status, BatchOutcome::unreachable);
  ASSERT_TRUE(lost.error);
  // The error names the whole failed query, so each id of the chunk carries the same list and not
  // just its own id.
  EXPECT_TRUE(lost.error->starts_with("arxiv upstream unavailable for 2101.00051,2101.00052,")) << *lost.error;
  // A 400 is not retried, hence the single attempt.
  EXPECT_TRUE(lost.error->ends_with("after 1 attempt(s): HTTP 400")) << *lost.error;
  EXPECT_EQ(report.records.back().status, BatchOutcome::added);
}

TEST_F(Batch, ArxivVersionsAndRepeats) {
  server.on("GET", "/api/query", {FakeResponse::text(200, feed({"2101.00007v2", "2101.00008"}))});
  const BatchReport report = run({{"arXiv:2101.00007v2", IdentifierKind::arxiv},
                                  {"2101.00008", IdentifierKind::arxiv},
                                  {"2101.00008", IdentifierKind::arxiv}});
  ASSERT_EQ(report.records.size(), 3u);
  EXPECT_EQ(report.records[0].status, BatchOutcome::added);
  EXPECT_EQ(report.records[1].status, BatchOutcome::added);
  // The feed's one entry went to the first request for it.
  EXPECT_EQ(report.records[2].status, BatchOutcome::unresolved);
  EXPECT_EQ(lib.load(*report.records[0].key).metadata.arxiv_version, 2u);
  // The "arXiv:" prefix is removed and the version suffix kept. The repeated id is sent twice and
  // counted in max_results.
  EXPECT_EQ(server.requests().at(0).query, "id_list=2101.00007v2,2101.00008,2101.00008&max_results=3");
}

// Two versions of one paper in one query each get their own entry of the
// feed; an id answered only by another version's entry files nothing and
// says which version the entry described.
TEST_F(Batch, EachVersionGetsItsOwnEntry) {
  server.on("GET", "/api/query", {FakeResponse::text(200, feed({"2101.00009v2", "2101.00009v3", "2101.00010v1"}))});
  const BatchReport report = run({{"2101.00009v2", IdentifierKind::arxiv},
                                  {"2101.00009v3", IdentifierKind::arxiv},
                                  {"2101.00010v2", IdentifierKind::arxiv}});
  ASSERT_EQ(report.records.size(), 3u);
  ASSERT_EQ(report.records[0].status, BatchOutcome::added) << report.records[0].error.value_or("");
  EXPECT_EQ(lib.load(*report.records[0].key).metadata.arxiv_version, 2u);
  // Checks only that v3 found its feed entry. Both versions have the same title, so the second may
  // be matched to the entry just filed instead of being added.
  EXPECT_NE(report.records[1].status, BatchOutcome::unresolved) << report.records[1].error.value_or("");
  EXPECT_EQ(report.records[2].status, BatchOutcome::unresolved);
  // The request was for v2 of 2101.00010, but the feed holds only v1. Filing it would store data
  // about the wrong version.
  EXPECT_EQ(report.records[2].error, "the registry described another version (v1)");
}

// A zero taken literally would allow no lookups at all, or a division by zero in the rate; both
// settings must act as 1.
TEST_F(Batch, ZeroConcurrencyAndQpsBehaveAsOne) {
  auto counting = std::make_shared<CountingSource>();
  sources.doi = counting;
  options.concurrency = 0;
  options.qps = 0;
  const BatchReport report = run({{"10.1/a1", IdentifierKind::doi}, {"10.1/a2", IdentifierKind::doi}, {"10.1/a3", IdentifierKind::doi}});
  EXPECT_EQ(report.added, 3u);
  EXPECT_EQ(counting->max_in_flight.load(), 1);
  // One lookup per second after the first: two seconds of waiting in all.
  EXPECT_EQ(sleeper.total(), std::chrono::seconds(2));
}

// Covers the possible outcomes in one batch. Records do not follow input order: the last two
// inputs, the held DOI and the invalid ISBN, need no lookup and come first.
TEST_F(Batch, MixedIdentifiersAreCommittedSeriallyWithOneRecordEach) {
  Entry held = stored_entry("held", "Held Work");
  // Stored in lower case and requested below as 10.1/HELD, to show that DOIs match regardless of
  // case.
  held.metadata.doi = "10.1/held";
  lib.add(held);
  auto doi = std::make_shared<TableSource>(SourceOfTruth::crossref, IdentifierKind::doi);
  doi->answer("10.1/new", LookupOutcome::found(draft("Brand New", {"Ray, R"}, 2020), SourceOfTruth::crossref));
  // With no title, author or year there is nothing to make a citekey from, so the lookup succeeds
  // but filing fails.
  doi->answer("10.1/keyless", LookupOutcome::found(draft("", {}, std::nullopt), SourceOfTruth::crossref));
  doi->answer("10.1/down", LookupOutcome::unreachable(CiteError{cite_error::UpstreamUnavailable{"crossref", "10.1/down", 3, "HTTP 503"}}));
  auto isbn = std::make_shared<TableSource>(SourceOfTruth::open_library, IdentifierKind::isbn);
  isbn->answer("9780306406157", LookupOutcome::found(draft("A Book", {"Page, P"}, 1999), SourceOfTruth::open_library));
  sources.doi = doi;
  sources.isbn = isbn;
  options.concurrency = 1;  // completion order = input order

  const BatchReport report = run({
      {"https://doi.org/10.1/NEW", IdentifierKind::doi},
      {"10.1/keyless", IdentifierKind::doi},
      {"10.1/new", IdentifierKind::doi},
      {"10.1/down", IdentifierKind::doi},
      {"978-0-306-40615-7", IdentifierKind::isbn},
      {"https://example.org/page", IdentifierKind::url},
      {"not an isbn", IdentifierKind::isbn},
      {"10.1/HELD", IdentifierKind::doi},
  });

  auto rec = [&](std::size_t i) { return report.records.at(i); };
  ASSERT_EQ(report.records.size(), 8u);
  // Identifiers already held come first, then those that could not be looked up.
  EXPECT_EQ(rec(0), (BatchRecord{"10.1/HELD", "held", std::nullopt, BatchOutcome::existing}));
  EXPECT_EQ(rec(1), (BatchRecord{"not an isbn", std::nullopt, std::nullopt, BatchOutcome::unresolved}));
  EXPECT_EQ(rec(2).status, BatchOutcome::added);
  EXPECT_EQ(rec(2).identifier, "https://doi.org/10.1/NEW");
  EXPECT_EQ(lib.load(*rec(2).key).metadata.doi, "10.1/new");  // the bare DOI is stored
  EXPECT_EQ(rec(3).status, BatchOutcome::failed);
  EXPECT_TRUE(rec(3).error->starts_with("invalid citekey: ")) << *rec(3).error;
  // The same DOI came earlier in this batch in another spelling. Because commits are made one at a
  // time, the second finds the entry just written and reports its key.
  EXPECT_EQ(rec(4), (BatchRecord{"10.1/new", rec(2).key, std::nullopt, BatchOutcome::existing}));
  EXPECT_EQ(rec(5), (BatchRecord{"10.1/down", std::nullopt,
                                 "crossref upstream unavailable for 10.1/down after 3 attempt(s): HTTP 503",
                                 BatchOutcome::unreachable}));
  EXPECT_EQ(rec(6).status, BatchOutcome::added);
  // The ISBN was given with hyphens and is looked up and stored without them.
  EXPECT_EQ(lib.load(*rec(6).key).metadata.isbn, "9780306406157");
  EXPECT_EQ(rec(7).status, BatchOutcome::added);
  // A URL has no source to look it up in, so a stub entry is filed with the status pending_doi.
  const Entry stub = lib.load(*rec(7).key);
  EXPECT_EQ(stub.audit_status, AuditStatus::pending_doi);
  EXPECT_EQ(stub.provenance.source_of_truth, MetadataSource::crossref);

  // The five counts add up to the eight inputs: 3 + 2 + 1 + 1 + 1.
  EXPECT_EQ(report.added, 3u);
  EXPECT_EQ(report.existing, 2u);
  EXPECT_EQ(report.unresolved, 1u);
  EXPECT_EQ(report.unreachable, 1u);
  EXPECT_EQ(report.failed, 1u);
  // No arXiv id is in the batch, so the server must not be contacted.
  EXPECT_EQ(server.request_count(), 0u);
}

// An exception in one lookup must cost only that item; the other DOI is still added.
TEST_F(Batch, LookupThatEndsAbnormallyIsReportedFailed) {
  sources.doi = std::make_shared<ThrowingSource>();
  const BatchReport report = run({{"10.1/boom", IdentifierKind::doi}, {"10.1/fine", IdentifierKind::doi}});
  ASSERT_EQ(report.records.size(), 2u);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.added, 1u);
  // Concurrency is not set to 1 here, so the record is found by its identifier and not by
  // position.
  for (const auto& r : report.records) {
    if (r.identifier == "10.1/boom") {
      EXPECT_EQ(r.error, "lookup ended abnormally: parser exploded");
    }
  }
}

TEST_F(Batch, UnreadableLibraryEndsTheBatchBeforeAnyWrite) {
  // The handle is opened while the library is still sound, so the error below comes from the batch
  // and not from open().
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle);
  // This remove deletes only an empty directory, which works because no entry has been added. A
  // plain file then takes its place, so the entries cannot be listed.
  std::filesystem::remove(lib.root / "entries");
  std::ofstream(lib.root / "entries") << "not a directory";
  auto r = add_identifiers_batch(*handle, std::vector<BatchItem>{{"10.1/x", IdentifierKind::doi}}, sources, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

}  // namespace
}  // namespace tamrow::cite::ingest
