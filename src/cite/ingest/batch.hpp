#pragma once
// Adding many works in one run: one library open, concurrent fetch, serial
// commit. Identifiers already in the library are reported at once; arXiv
// ids are fetched up to 50 per query; the others are looked up by parallel
// tasks under a limit on lookups in flight and a per-second quota; then the
// entries are written one at a time, so that every citation key is chosen
// against a library that does not change underneath.

#include "base/time.hpp"
#include "cite/audit/arxiv.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/error.hpp"
#include "cite/ingest/identifiers.hpp"
#include "cite/store/library_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::ingest {

inline constexpr std::size_t kArxivBatchSize = 50;

struct BatchItem {
  std::string identifier;  // as the user gave it
  IdentifierKind kind = IdentifierKind::doi;
};

enum class BatchOutcome { added, existing, unresolved, unreachable, failed };

// "added", "existing", "unresolved", "unreachable", "failed".
std::string_view batch_outcome_name(BatchOutcome o);

struct BatchRecord {
  std::string identifier;            // as given
  std::optional<std::string> key;    // added, existing
  std::optional<std::string> error;  // unreachable, failed; unresolved after a lookup: why
  BatchOutcome status = BatchOutcome::failed;
  friend bool operator==(const BatchRecord&, const BatchRecord&) = default;
};

struct BatchReport {
  std::vector<BatchRecord> records;
  std::uint64_t added = 0;
  std::uint64_t existing = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t failed = 0;
};

// The registries of one batch, shared read-only by all its lookups.
struct BatchSources {
  std::shared_ptr<const audit::MetadataSource> doi;   // the DOI chain
  std::shared_ptr<const audit::ArxivClient> arxiv;    // queried in chunks
  std::shared_ptr<const audit::MetadataSource> isbn;  // the ISBN chain
};

struct BatchOptions {
  std::uint64_t concurrency = 4;  // lookups in flight; 0 counts as 1
  std::uint32_t qps = 5;          // lookups started per second; 0 counts as 1
  // The quota's clock and sleeper, and the clock of the entries' time stamps.
  const time::Clock* clock = &time::system_clock();
  time::Sleeper* sleeper = nullptr;  // none: really sleep
};

// Identifiers are normalised as by the single add (a DOI given as a
// resolver address is looked up and stored as the bare DOI; an ISBN as its
// thirteen digits), so the batch and the single add find the same entries.
// Records keep the identifier as given. Fails only when the library cannot
// be read before anything is written.
CiteResult<BatchReport> add_identifiers_batch(LibraryHandle& library, std::span<const BatchItem> items,
                                              const BatchSources& sources, const BatchOptions& options = {});

// One answer per identifier, in order, fetched 50 to a query. A query that
// fails makes only its own chunk's identifiers unreachable; the chunks that
// were answered keep their records.
std::vector<audit::LookupOutcome> fetch_arxiv_batch(const audit::ArxivClient& client,
                                                    std::span<const std::string> identifiers);

}  // namespace tamrow::cite::ingest
