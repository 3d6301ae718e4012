#include "cite/ingest/batch.hpp"

#include "cite/audit/arxiv_atom.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/library/entry_store.hpp"
#include "public-apis/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace tamrow::cite::ingest {

using audit::LookupOutcome;

namespace {

// One identifier waiting for its commit: either a lookup answer, or the
// text of a lookup task that ended abnormally.
struct Fetched {
  std::size_t position = 0;  // in the caller's input
  std::string given;
  std::string normalized;
  IdentifierKind kind;
  LookupOutcome outcome;
  std::optional<std::string> crash;
};

std::string strip_version_suffix(std::string_view id) {
  std::size_t end = id.size();
  while (end > 0 && id[end - 1] >= '0' && id[end - 1] <= '9') --end;
  if (end < id.size() && end > 0 && id[end - 1] == 'v') return std::string(id.substr(0, end - 1));
  return std::string(id);
}

// The body of one chunk's query, through arXiv's retry rules: transport
// failures and 5xx retried, 429/503 waiting for Retry-After or 3 s.
CiteResult<std::string> query_arxiv(const audit::ArxivClient& c, const std::vector<std::string>& ids) {
  std::string encoded;
  for (const auto& id : ids) {
    if (!encoded.empty()) encoded += ',';
    // Outside input: escaped so that an id cannot add query parameters.
    encoded += http::percent_encode(id, "/");
  }
  const std::string url = fmt::format("{}/api/query?id_list={}&max_results={}", c.base_url, encoded, ids.size());
  std::string subject;
  for (const auto& id : ids) subject += (subject.empty() ? "" : ",") + id;
  auto res = audit::get_arxiv_feed(c, url, subject);
  if (!res) return tl::unexpected(std::move(res.error()));
  return res->text();
}

void fetch_chunk(const audit::ArxivClient& client, std::span<const std::string> chunk,
                 std::vector<LookupOutcome>& out) {
  std::vector<std::string> query_ids;
  std::vector<std::string> queried;  // per identifier of the chunk; empty: not queried
  for (const auto& id : chunk) {
    queried.push_back(audit::normalize_arxiv_id_text(id));
    if (!queried.back().empty()) query_ids.push_back(queried.back());
  }
  if (query_ids.empty()) {
    out.insert(out.end(), chunk.size(), LookupOutcome::not_found());
    return;
  }
  auto body = query_arxiv(client, query_ids);
  if (!body) {
    out.insert(out.end(), chunk.size(), LookupOutcome::unreachable(body.error()));
    return;
  }
  auto entries = audit::parse_arxiv_atom_feed(*body);
  if (!entries) {
    std::string subject;
    for (const auto& id : query_ids) subject += (subject.empty() ? "" : ",") + id;
    out.insert(out.end(), chunk.size(), LookupOutcome::unreachable(audit::malformed_arxiv_feed(subject, entries.error())));
    return;
  }
  // Entries by id without version: two versions of one paper asked in one
  // query come back as two entries of the same id.
  std::multimap<std::string, audit::ArxivEntry, std::less<>> by_id;
  for (auto& e : *entries) by_id.emplace(e.arxiv_id, std::move(e));
  for (const auto& q : queried) {
    if (q.empty()) {
      out.push_back(LookupOutcome::not_found());
      continue;
    }
    auto range = by_id.equal_range(q);
    if (range.first == range.second) range = by_id.equal_range(strip_version_suffix(q));
    if (range.first == range.second) {
      out.push_back(LookupOutcome::not_found());
      continue;
    }
    // The entry of the version asked for, when the feed holds it; else the
    // first, which the add refuses if it is of another version.
    auto it = range.first;
    if (const auto asked = audit::parse_arxiv_id(q); asked && asked->version)
      for (auto e = range.first; e != range.second; ++e)
        if (e->second.latest_version == asked->version) {
          it = e;
          break;
        }
    audit::ArxivEntry entry = std::move(it->second);
    by_id.erase(it);  // each feed entry answers one identifier only
    out.push_back(audit::metadata_from_arxiv_entry(std::move(entry), q));
  }
}

const audit::MetadataSource* source_for(const BatchSources& s, IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::isbn:
      return s.isbn.get();
    case IdentifierKind::arxiv:
      return s.arxiv.get();
    default:
      return s.doi.get();
  }
}

void count(BatchReport& report, BatchRecord record) {
  switch (record.status) {
    case BatchOutcome::added:
      ++report.added;
      break;
    case BatchOutcome::existing:
      ++report.existing;
      break;
    case BatchOutcome::unresolved:
      ++report.unresolved;
      break;
    case BatchOutcome::unreachable:
      ++report.unreachable;
      break;
    case BatchOutcome::failed:
      ++report.failed;
      break;
  }
  report.records.push_back(std::move(record));
}

// Runs the lookups of `pending` on at most max(concurrency, 1) threads, each
// lookup started no faster than the quota allows; answers are appended in
// completion order (the caller restores input order). A lookup that throws is
// kept as a crash, not lost.
void fetch_concurrently(std::vector<Fetched>& pending, const BatchSources& sources, const BatchOptions& options,
                        std::vector<Fetched>& fetched) {
  if (pending.empty()) return;
  static time::RealSleeper real_sleeper;
  time::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : real_sleeper;
  public_apis::DirectRateLimiter quota(std::max<std::uint32_t>(options.qps, 1), *options.clock, sleeper);

  const std::uint64_t permits = std::max<std::uint64_t>(options.concurrency, 1);
  const std::size_t workers = static_cast<std::size_t>(std::min<std::uint64_t>(permits, pending.size()));
  std::mutex mu;
  std::size_t next = 0;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mu);
        if (next == pending.size()) return;
        i = next++;
      }
      Fetched item = std::move(pending[i]);
      try {
        quota.wait();
        const audit::MetadataSource* src = source_for(sources, item.kind);
        item.outcome = src != nullptr ? src->lookup(item.kind, item.normalized) : LookupOutcome::not_found();
      } catch (const std::exception& e) {
        item.crash = fmt::format("lookup ended abnormally: {}", e.what());
      } catch (...) {
        item.crash = "lookup ended abnormally";
      }
      std::lock_guard lock(mu);
      fetched.push_back(std::move(item));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

}  // namespace

std::string_view batch_outcome_name(BatchOutcome o) {
  switch (o) {
    case BatchOutcome::added:
      return "added";
    case BatchOutcome::existing:
      return "existing";
    case BatchOutcome::unresolved:
      return "unresolved";
    case BatchOutcome::unreachable:
      return "unreachable";
    case BatchOutcome::failed:
      return "failed";
  }
  return "failed";
}

std::vector<LookupOutcome> fetch_arxiv_batch(const audit::ArxivClient& client, std::span<const std::string> identifiers) {
  std::vector<LookupOutcome> out;
  out.reserve(identifiers.size());
  for (std::size_t start = 0; start < identifiers.size(); start += kArxivBatchSize) {
    const std::size_t n = std::min(kArxivBatchSize, identifiers.size() - start);
    fetch_chunk(client, identifiers.subspan(start, n), out);
  }
  return out;
}

CiteResult<BatchReport> add_identifiers_batch(LibraryHandle& handle, std::span<const BatchItem> items,
                                              const BatchSources& sources, const BatchOptions& options) {
  BatchReport report;
  std::vector<Fetched> pending_arxiv, pending_other;
  std::vector<BatchRecord> not_looked_up;

  // Each identifier is looked up in the library's index (before anything
  // is filed), which answers with the first entry in key order that
  // carries it.
  std::optional<CiteError> failed;
  auto holder = [&](std::string_view text, IdentifierKind kind) -> std::optional<std::string> {
    auto found = find_entry_by_identifier(handle, text, kind);
    if (!found) {
      failed = std::move(found.error());
      return std::nullopt;
    }
    return *found;
  };

  for (std::size_t position = 0; position < items.size(); ++position) {
    const auto& item = items[position];
    auto normalized = normalize_identifier(item.identifier, item.kind);
    if (!normalized || normalized->empty()) {
      not_looked_up.push_back({item.identifier, std::nullopt, std::nullopt, BatchOutcome::unresolved});
      continue;
    }
    auto found = holder(*normalized, item.kind);
    if (failed) return tl::unexpected(std::move(*failed));
    if (found) {
      count(report, {item.identifier, std::move(*found), std::nullopt, BatchOutcome::existing});
      continue;
    }
    Fetched f{position, item.identifier, *normalized, item.kind, LookupOutcome::not_found(), std::nullopt};
    (item.kind == IdentifierKind::arxiv ? pending_arxiv : pending_other).push_back(std::move(f));
  }
  for (auto& r : not_looked_up) count(report, std::move(r));

  std::vector<Fetched> fetched;
  if (!pending_arxiv.empty()) {
    if (sources.arxiv) {
      std::vector<std::string> ids;
      for (const auto& f : pending_arxiv) ids.push_back(f.normalized);
      auto outcomes = fetch_arxiv_batch(*sources.arxiv, ids);
      for (std::size_t i = 0; i < pending_arxiv.size(); ++i) pending_arxiv[i].outcome = std::move(outcomes[i]);
    }
    for (auto& f : pending_arxiv) fetched.push_back(std::move(f));
  }
  fetch_concurrently(pending_other, sources, options, fetched);
  // The fetched works are committed and reported in input order, whichever
  // lookup answered first (the arXiv queries always answer first): the user
  // reads the report against the list given, and the keys a run hands out
  // (the "-a" suffix of two works with one base key) do not depend on timing.
  std::sort(fetched.begin(), fetched.end(), [](const Fetched& a, const Fetched& b) { return a.position < b.position; });

  for (auto& f : fetched) {
    const auto record = [&](std::optional<std::string> key, std::optional<std::string> error, BatchOutcome status) {
      count(report, BatchRecord{f.given, std::move(key), std::move(error), status});
    };
    if (f.crash) {
      record(std::nullopt, *f.crash, BatchOutcome::failed);
      continue;
    }
    if (f.outcome.kind == LookupOutcome::Kind::Unreachable) {
      std::string text = f.outcome.error ? f.outcome.error->message() : std::string("registry unreachable");
      record(std::nullopt, std::move(text), BatchOutcome::unreachable);
      continue;
    }
    auto created = create_entry_from_lookup(handle, f.kind, f.normalized, &f.outcome, audit::SourceOfTruth::crossref,
                                            *options.clock);
    if (!created) {
      record(std::nullopt, created.error().message(), BatchOutcome::failed);
      continue;
    }
    switch (created->kind) {
      case AddOutcome::Kind::Added:
        record(created->key, std::nullopt, BatchOutcome::added);
        break;
      case AddOutcome::Kind::Existing:
        record(created->key, std::nullopt, BatchOutcome::existing);
        break;
      case AddOutcome::Kind::Unresolved:
        record(std::nullopt, created->message, BatchOutcome::unresolved);
        break;
    }
  }
  return report;
}

}  // namespace tamrow::cite::ingest
