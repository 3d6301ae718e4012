/*
 * Carries works through stages that share one report: a check against the library and the
 * checkpoint, threaded DOI lookups, commits, and PDF attachment. Only lookups and PDF downloads
 * run on threads, and run_pool joins them before it returns, so the report and the checkpoint are
 * changed by the calling thread alone. Lookup results come back by queue position, which keeps
 * commits in queue order however the lookups finish. Each commit that adds an entry passes its key
 * on to pdf_pass. Rows are grouped by stage, so works settled locally come before those that
 * needed a lookup.
 */
#include "cite/authors/author_ingest.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/ingest/identifiers.hpp"
#include "public-apis/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tamrow::cite::authors {

namespace {

using audit::IdentifierKind;
using audit::LookupOutcome;

// Threads are real; far more than the registries would serve at once buys
// nothing, so the permit count is held to this.
constexpr std::size_t kMaxLookupThreads = 64;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

void write_cache(const AuthorCorpusCache& cache) {
  if (cache.path.has_parent_path()) (void)tamrow::fs::create_private_dirs(cache.path.parent_path());
  // A failed write costs only a repeated lookup on the next run.
  (void)tamrow::fs::write_file_atomic(cache.path, author_corpus_cache_text(cache.dois));
}

// Runs `job(i)` for i in [0, n) on up to `threads` threads; a job that
// throws leaves its slot empty.
template <class R>
std::vector<std::optional<R>> run_pool(std::size_t n, std::size_t threads, const std::function<R(std::size_t)>& job,
                                       std::vector<std::size_t>* finish_order = nullptr) {
  // One slot per job, addressed by index, so results line up with the input whichever thread
  // finishes first.
  std::vector<std::optional<R>> results(n);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  auto worker = [&] {
    // fetch_add gives each index to exactly one worker; a worker stops at the first index past the
    // end.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        R r = job(i);
        std::lock_guard lock(mu);
        results[i] = std::move(r);
        // Recorded under the same lock as the result, so every index listed here has a filled
        // slot.
        if (finish_order != nullptr) finish_order->push_back(i);
      } catch (...) {
        // An abnormal end of one lookup costs that work its row, nothing more.
      }
    }
  };
  std::vector<std::thread> pool;
  // No more threads than jobs are started. With threads at 0 nothing would run, so callers pass at
  // least 1.
  for (std::size_t t = 0; t < std::min(threads, n); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return results;
}

// A private directory for the downloaded PDFs, so no other user can plant a
// file or link under the names they are written to.
std::optional<std::filesystem::path> private_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so templ holds the real directory name
  // afterwards.
  std::string templ = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/tamrow-corpus-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(templ);
}

bool write_new_file(const std::filesystem::path& p, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps the file
  // to its owner.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where the last call stopped.
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return ::close(fd) == 0;
}

void pdf_pass(const std::vector<std::pair<std::string, AuthorWork>>& added, const std::filesystem::path& library,
              std::size_t threads, const AuthorIngestSteps& steps, AuthorIngestReport& report) {
  std::vector<std::size_t> order;
  // All downloads finish, and their bytes stay in memory, before the first file is written or
  // attached.
  auto pdfs = run_pool<std::optional<std::string>>(
      added.size(), threads, [&](std::size_t i) { return steps.fetch_open_access_pdf(added[i].second.doi); }, &order);
  auto dir = private_temp_dir();
  if (!dir) return;
  for (std::size_t i : order) {
    // The outer optional is empty when the fetch threw, the inner one when the work has no PDF.
    if (!pdfs[i] || !*pdfs[i]) continue;
    const std::string& key = added[i].first;
    const std::filesystem::path tmp = *dir / fmt::format("tamrow-corpus-{}.pdf", key);
    if (!write_new_file(tmp, **pdfs[i])) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      continue;
    }
    const bool attached = steps.attach_pdf && steps.attach_pdf(library, key, tmp).has_value();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    if (!attached) continue;
    ++report.pdfs;
    for (auto& row : report.outcomes)
      if (row.key == key) {
        row.pdf_attached = true;
        break;
      }
  }
  std::error_code ec;
  // This removes an empty directory only, which is why each turn of the loop deletes its own file,
  // attached or not.
  std::filesystem::remove(*dir, ec);
}

}  // namespace

// The path is kept even when nothing could be read, so that write_cache can later create the file
// there.
AuthorCorpusCache read_author_corpus_cache(const std::filesystem::path& path) {
  AuthorCorpusCache cache{path, {}};
  auto text = tamrow::fs::read_file(path);
  if (!text) return cache;
  auto dois = json::from_text<std::vector<std::string>>(*text);
  if (!dois) return cache;
  cache.dois.insert(dois->begin(), dois->end());
  return cache;
}

// The separator goes before every item but the first, so no trailing comma appears. Two DOIs give
// four lines: "[", the first with a comma, the second without, and "]".
std::string author_corpus_cache_text(const std::set<std::string>& dois) {
  if (dois.empty()) return "[]";
  std::string out = "[\n";
  bool first = true;
  for (const auto& d : dois) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json::append_quoted(out, d);
  }
  return out + "\n]";
}

CiteResult<AuthorIngestReport> ingest_author_works(std::vector<AuthorWork> works,
                                                   std::optional<AuthorCorpusCache> cache,
                                                   LibraryHandle& library,
                                                   const audit::MetadataSource& doi_source,
                                                   const AuthorIngestOptions& options,
                                                   const AuthorIngestSteps& steps) {
  AuthorIngestReport report;
  std::vector<AuthorWork> queue;
  auto held = library.identities();
  if (!held) return tl::unexpected(std::move(held.error()));

  for (auto& w : works) {
    ++report.examined;
    const std::optional<std::string> found = (*held)->find(w.doi, std::nullopt, std::nullopt);
    if (found) {
      ++report.existing;
      if (w.arxiv_id) report.arxiv_ids.push_back(*w.arxiv_id);
      report.outcomes.push_back({w.doi, *found, "existing", false});
      continue;
    }
    // Asked only after the library, so a DOI that has since been added by other means counts as
    // existing. The DOI is trimmed here just as it is on insertion below; otherwise the two would
    // not match.
    if (cache && cache->dois.count(trimmed(w.doi)) > 0) {
      ++report.unresolved;
      report.outcomes.push_back({w.doi, std::nullopt, "unresolved", false});
      continue;
    }
    queue.push_back(std::move(w));
  }

  // Kept between 1 and 64: 0 becomes 1, and 500 becomes 64.
  const std::size_t permits = std::min(std::max<std::size_t>(options.concurrency, 1), kMaxLookupThreads);
  std::function<void()> rate_limit = steps.rate_limit;
  if (!rate_limit && !queue.empty()) {
    auto limiter = public_apis::new_direct_rate_limiter(std::max<std::uint32_t>(options.qps, 1));
    rate_limit = [limiter] { public_apis::wait_direct_rate_limit(*limiter); };
  }
  // A rate_limit supplied by the caller is called from several threads at once, as is lookup, so
  // both must allow that.
  auto outcomes = run_pool<LookupOutcome>(queue.size(), permits, [&](std::size_t i) {
    rate_limit();
    return doi_source.lookup(IdentifierKind::doi, queue[i].doi);
  });

  std::vector<std::pair<std::string, AuthorWork>> added;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // The lookup threw: the work gets no row and no count, so examined can exceed the sum of the
    // other totals.
    if (!outcomes[i]) continue;
    AuthorWork& w = queue[i];
    if (outcomes[i]->kind == LookupOutcome::Kind::Unreachable) {
      ++report.unreachable;
      report.outcomes.push_back({w.doi, std::nullopt, "unreachable", false});
      continue;
    }
    auto created = ingest::create_entry_from_lookup(library, IdentifierKind::doi, w.doi, &*outcomes[i],
                                                    audit::SourceOfTruth::crossref, *steps.clock);
    if (!created) return cite_fail(std::move(created.error()));
    switch (created->kind) {
      case ingest::AddOutcome::Kind::Existing:
        ++report.existing;
        report.outcomes.push_back({w.doi, created->key, "existing", false});
        break;
      case ingest::AddOutcome::Kind::Unresolved:
        ++report.unresolved;
        // The file is rewritten only when the DOI is new to the set, and at once, so a commit that
        // fails later in the loop does not lose it.
        if (cache && cache->dois.insert(trimmed(w.doi)).second) write_cache(*cache);
        report.outcomes.push_back({w.doi, std::nullopt, "unresolved", false});
        break;
      case ingest::AddOutcome::Kind::Added:
        ++report.added;
        if (w.arxiv_id) report.arxiv_ids.push_back(*w.arxiv_id);
        report.outcomes.push_back({w.doi, created->key, "added", false});
        added.emplace_back(created->key, w);
        break;
    }
  }

  const bool want_pdfs = options.assets == IngestAssets::pdf || options.assets == IngestAssets::all;
  if (want_pdfs && !added.empty() && steps.fetch_open_access_pdf)
    pdf_pass(added, library.root(), std::min(std::max<std::size_t>(options.concurrency, 1), kMaxLookupThreads), steps, report);

  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(report.arxiv_ids.begin(), report.arxiv_ids.end());
  report.arxiv_ids.erase(std::unique(report.arxiv_ids.begin(), report.arxiv_ids.end()), report.arxiv_ids.end());
  return report;
}

}  // namespace tamrow::cite::authors
