#pragma once
// The structural tier over a project tree: walk it, keep the files in
// scope whose extension names a language, read each (regular files only,
// never through a link, never waiting on a FIFO), tag it, and append its
// records in walk order. Files are independent, so they are tagged on
// several threads; the output order is the walk's whatever the threads do.
// Bounded work: files above a size cap are skipped, a tree with more files
// than a cap is refused, and each parse has a time limit. Every file
// skipped is counted and named in the run's report; the tier logs nothing.

#include "base/files.hpp"
#include "base/result.hpp"
#include "code-index/graph.hpp"
#include "code-index/walk.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::code_index {

inline constexpr std::size_t kDefaultMaxFileBytes = std::size_t{4} << 20;
inline constexpr std::chrono::microseconds kDefaultParseTimeLimit = std::chrono::seconds(10);

struct StructuralOptions {
  WalkOptions walk;
  std::size_t max_file_bytes = kDefaultMaxFileBytes;
  std::chrono::microseconds parse_time_limit = kDefaultParseTimeLimit;  // zero: none
  unsigned workers = 0;  // 0: one per processor
};

enum class SkipReason { TooLarge, Unreadable, NotUtf8, TimedOut, TagFailed };
std::string_view skip_reason_name(SkipReason reason);  // "too large", "unreadable", ...

struct SkippedFile {
  std::string file;  // the records' form of its path
  SkipReason reason;
  std::string detail;
};

struct StructuralRun {
  CodeGraph graph;
  std::uint64_t files_tagged = 0;
  std::vector<SkippedFile> skipped;  // in walk order
  std::uint64_t unreadable_dirs = 0;

  std::uint64_t skipped_for(SkipReason reason) const;
};

// Errors: the root is no readable directory (from the walk); the tree holds
// more files than the cap (sys_errno E2BIG, "more than {} files below {}");
// a tags query that does not compile (an internal fault).
Res<StructuralRun> index_structural_tier(const fs::Path& root, const StructuralOptions& options);

}  // namespace tamrow::code_index
