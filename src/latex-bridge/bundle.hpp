#pragma once
// A LaTeX source bundle read from its main file: follows \input and \include
// breadth-first inside the bundle root, recognises the numbered objects of
// every file with one shared numbering state, and digests what it read.

#include "base/result.hpp"
#include "latex-bridge/latex_extract/recognizer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

struct ExtractionLimits {
  std::uint64_t max_depth = 64;
  std::uint64_t max_followed_includes = 4096;
  std::uint64_t max_total_bytes = 67108864;  // 64 MiB
};

enum class IncludeOutcome { Resolved, Missing, Skipped, AlreadyVisited };

// One include command. `from` is always set; `to` for Resolved and
// AlreadyVisited; `target` for Missing and Skipped; `reason` for Skipped.
struct IncludeRecord {
  IncludeOutcome outcome = IncludeOutcome::Missing;
  std::string from;
  std::string to;
  std::string target;
  std::string reason;
  friend bool operator==(const IncludeRecord&, const IncludeRecord&) = default;
};

// Where an include written as `raw` in `from` leads below `root`, under the
// same rules the bundle follows: no absolute paths, no `..`, the written name
// then the name with `.tex`, and nothing whose real location leaves the root.
// `canonical_root` is `root` with links resolved (empty: nothing resolves).
IncludeRecord resolve_include(const std::filesystem::path& root,
                              const std::filesystem::path& canonical_root, const std::string& from,
                              std::string_view raw);

// Calls `visit(target, depth)` for each \input{target} and \include{target}
// written in `text`, in the order written, also inside brace groups: `depth`
// counts the groups around it, up to the depth a bundle follows includes.
void for_each_include_target(std::string_view text,
                             const std::function<void(const std::string& target, std::uint64_t depth)>& visit);

// Every \input and \include written in `text` (at any depth of brace
// groups, in the order written), each judged by resolve_include as written
// in `from`: what a walk of the manuscript would follow, miss or pass over.
std::vector<IncludeRecord> judge_includes(const std::filesystem::path& root,
                                          const std::filesystem::path& canonical_root, const std::string& from,
                                          std::string_view text);

struct LatexBundle {
  std::string digest;  // BLAKE3, 64 lower-case hex digits
  std::string entry;
  std::vector<MathObject> math_objects;
  std::vector<FigureObject> figures;
  std::vector<ExtractionIssue> issues;
  std::vector<IncludeRecord> includes;
  std::vector<LabelReference> references;
};

struct BundleError {
  enum class Kind { EntryNotFound, RootNotDirectory, TotalBytesCapExceeded, EntryReadFailed };
  Kind kind = Kind::EntryNotFound;
  std::filesystem::path path;  // EntryNotFound, RootNotDirectory, EntryReadFailed
  std::uint64_t cap = 0;       // TotalBytesCapExceeded
  std::string os_error;        // EntryReadFailed

  std::string message() const;
};

Result<LatexBundle, BundleError> extract_latex_objects(const std::filesystem::path& root,
                                                       std::string_view entry,
                                                       const ExtractionLimits& limits = {});

// The includes of the same walk, with the same outcomes and errors, for a
// caller that needs only where the manuscript leads: no object is
// recognised and nothing is digested, so a file is read once and scanned
// once for its includes.
Result<std::vector<IncludeRecord>, BundleError> follow_latex_includes(const std::filesystem::path& root,
                                                                      std::string_view entry,
                                                                      const ExtractionLimits& limits = {});

}  // namespace tamrow::latex_bridge
