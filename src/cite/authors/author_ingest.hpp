#pragma once
// Adding an author's works to the library. A local pass finds works already
// in the library and skips works an earlier run found unknown to the
// registries (the per-author resume checkpoint); a network pass looks the
// remaining DOIs up concurrently and commits the records one at a time in
// work order; an optional pass fetches an open-access PDF for every newly
// added work and attaches it.

#include "base/time.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/authors/author_works.hpp"
#include "cite/error.hpp"
#include "cite/store/library_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::authors {

// The resume checkpoint of one author: the DOIs that no registry knew.
struct AuthorCorpusCache {
  std::filesystem::path path;
  std::set<std::string> dois;  // byte order, no case folding
};

// Never fails: a missing, unreadable or malformed file is the empty set.
AuthorCorpusCache read_author_corpus_cache(const std::filesystem::path& path);

// The file's text: a pretty JSON array of the DOIs in set order ("[]" when
// empty), without a final line end.
std::string author_corpus_cache_text(const std::set<std::string>& dois);

enum class IngestAssets { metadata, pdf, tex, all };

struct AuthorIngestOptions {
  std::size_t concurrency = 1;  // 0 acts as 1
  std::uint32_t qps = 1;        // 0 acts as 1
  IngestAssets assets = IngestAssets::metadata;
};

struct AuthorWorkOutcome {
  std::string doi;
  std::optional<std::string> key;
  std::string status;  // "added", "existing", "unresolved", "unreachable"
  bool pdf_attached = false;
  friend bool operator==(const AuthorWorkOutcome&, const AuthorWorkOutcome&) = default;
};

struct AuthorIngestReport {
  std::vector<std::string> arxiv_ids;  // sorted, no duplicates
  std::vector<AuthorWorkOutcome> outcomes;
  std::uint64_t examined = 0;
  std::uint64_t added = 0;
  std::uint64_t existing = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t pdfs = 0;
};

// What the ingest borrows from the rest of the program.
struct AuthorIngestSteps {
  const time::Clock* clock = &time::system_clock();
  // Waits before each lookup; built from `qps` when empty.
  std::function<void()> rate_limit;
  // The open-access PDF of a DOI (OpenAlex), or nothing; failures are
  // nothing. The PDF pass is skipped without it.
  std::function<std::optional<std::string>(std::string_view doi)> fetch_open_access_pdf;
  // Links the file to the entry, replacing any PDF it has.
  std::function<CiteStatus(const std::filesystem::path& library, std::string_view key,
                           const std::filesystem::path& pdf)>
      attach_pdf;
};

// The library is read once, through the handle's identities, whatever the
// number of works. Errors: a library that cannot be listed or a failing
// commit ends the call (entries committed before it stay); an entry file
// that cannot be read is passed over. An unreachable registry is a row, not
// an error, and leaves the checkpoint alone so the next run asks again.
CiteResult<AuthorIngestReport> ingest_author_works(std::vector<AuthorWork> works,
                                                   std::optional<AuthorCorpusCache> cache,
                                                   LibraryHandle& library,
                                                   const audit::MetadataSource& doi_source,
                                                   const AuthorIngestOptions& options,
                                                   const AuthorIngestSteps& steps = {});

}  // namespace tamrow::cite::authors
