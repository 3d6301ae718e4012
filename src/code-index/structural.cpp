/*
 * Runs the structural tier over a whole tree and gathers one report. The calling thread walks the
 * tree and reduces it to a list of candidates; worker threads then claim batches of that list and
 * tag each file into the outcome slot with the same index. Once the workers are done, the calling
 * thread joins the slots in index order, which keeps the output independent of thread timing. The
 * claim counter and the slots are the only things the workers write in common.
 */
#include "code-index/structural.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "code-index/language.hpp"
#include "code-index/tagger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

namespace tamrow::code_index {

namespace {

// What became of one candidate file.
struct FileOutcome {
  CodeGraph graph;
  std::optional<SkippedFile> skipped;
};

struct Candidate {
  fs::Path relative;
  std::string file;
  CodeLanguage language;
};

// Takes one file through read, UTF-8 check and tagging; the first step that fails fills `skipped`
// and leaves the graph empty. A failure here costs one file and never ends the run.
FileOutcome tag_one(FileTagger& tagger, const fs::Path& root, const Candidate& c, std::size_t max_bytes) {
  FileOutcome out;
  auto content = fs::read_regular_file(root / c.relative, max_bytes, fs::FinalLink::Refuse);
  if (!content) {
    // The read reports a file above `max_bytes` as EFBIG; other read errors, a refused link among
    // them, count as unreadable.
    const SkipReason reason = content.error().sys_errno() == EFBIG ? SkipReason::TooLarge : SkipReason::Unreadable;
    out.skipped = SkippedFile{c.file, reason, content.error().message()};
    return out;
  }
  if (!text::is_valid_utf8(*content)) {
    out.skipped = SkippedFile{c.file, SkipReason::NotUtf8, "not valid UTF-8"};
    return out;
  }
  auto tagged = tagger.tag(c.language, c.file, *content);
  if (!tagged) {
    const SkipReason reason =
        tagged.error().kind == TagFailure::Kind::TimedOut ? SkipReason::TimedOut : SkipReason::TagFailed;
    out.skipped = SkippedFile{c.file, reason, tagged.error().message};
    return out;
  }
  out.graph = std::move(*tagged);
  return out;
}

// Files are handed out in walk order, a few at a time, so that threads
// meet on the counter rarely and small files do not serialise on it.
constexpr std::size_t kFilesPerClaim = 8;

}  // namespace

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::TooLarge: return "too large";
    case SkipReason::Unreadable: return "unreadable";
    case SkipReason::NotUtf8: return "not UTF-8";
    case SkipReason::TimedOut: return "timed out";
    case SkipReason::TagFailed: return "not tagged";
  }
  return "skipped";
}

std::uint64_t StructuralRun::skipped_for(SkipReason reason) const {
  return static_cast<std::uint64_t>(
      std::count_if(skipped.begin(), skipped.end(), [&](const SkippedFile& s) { return s.reason == reason; }));
}

Res<StructuralRun> index_structural_tier(const fs::Path& root, const StructuralOptions& options) {
  // Checked before any work, so a query that does not compile fails the run once instead of
  // turning up as a skip for each file.
  if (auto queries = check_tags_queries(); !queries) return fail(queries.error().message);
  auto walked = walk_source_tree(root, options.walk);
  if (!walked) return tl::unexpected(std::move(walked.error()));

  std::vector<Candidate> candidates;
  for (auto& relative : walked->files) {
    // The text form is built first because `relative` is moved into the candidate further down.
    std::string file = file_text_of(relative);
    if (!options.walk.scope.empty() && !path_in_scope(file, options.walk.scope)) continue;
    auto language = language_for_path(file);
    if (!language) continue;
    candidates.push_back(Candidate{std::move(relative), std::move(file), *language});
  }

  // Sized before the workers start and never resized, so each thread can assign to its own slots
  // without a lock.
  std::vector<FileOutcome> outcomes(candidates.size());
  unsigned workers = options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  // No more workers than batches: 20 candidates make (20 + 7) / 8 = 3 batches, so at most 3
  // threads however many processors there are.
  workers = static_cast<unsigned>(
      std::min<std::size_t>(workers, (candidates.size() + kFilesPerClaim - 1) / kFilesPerClaim));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Parser and cursor hold state during a parse, so each worker has its own tagger and reuses it
    // for all its files.
    FileTagger tagger(options.parse_time_limit);
    for (;;) {
      // The counter may run past the end; a worker whose batch starts there has nothing left to do
      // and returns.
      const std::size_t begin = next.fetch_add(kFilesPerClaim);
      if (begin >= candidates.size()) return;
      const std::size_t end = std::min(candidates.size(), begin + kFilesPerClaim);
      for (std::size_t i = begin; i < end; ++i)
        outcomes[i] = tag_one(tagger, root, candidates[i], options.max_file_bytes);
    }
  };
  proc::run_on_own_threads(workers, work);

  StructuralRun run;
  run.unreadable_dirs = walked->unreadable_dirs;
  for (auto& o : outcomes) {
    if (o.skipped) {
      run.skipped.push_back(std::move(*o.skipped));
      continue;
    }
    ++run.files_tagged;
    std::move(o.graph.symbols.begin(), o.graph.symbols.end(), std::back_inserter(run.graph.symbols));
    std::move(o.graph.references.begin(), o.graph.references.end(), std::back_inserter(run.graph.references));
  }
  return run;
}

}  // namespace tamrow::code_index
