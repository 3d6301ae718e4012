#pragma once
// The structural diff of two versions of one e-print. Display equations and
// figures are paired across the versions by their LaTeX label first, then by
// the digest of their white-space-normalised source text; each item gets a
// status (unchanged, renumbered, moved, modified, removed, added, unknown).
// The diff reads the two source trees to hash each item's exact text and
// does nothing else: no network, no writes.

#include "base/result.hpp"
#include "base/time.hpp"
#include "latex-bridge/bundle.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::eprint_diff {

// ---- the objects of one version ---------------------------------------------

struct EquationNumber {
  enum class Kind { Resolved, Unknown, Unnumbered };
  Kind kind = Kind::Unnumbered;
  std::string text;  // Resolved: the number; Unknown: the extractor's text
  friend bool operator==(const EquationNumber&, const EquationNumber&) = default;
};

// "3", "<unknown>" or "<unnumbered>".
std::string number_text(const EquationNumber& n);
// Equal when both are Resolved with the same text, both Unknown (whatever
// their texts) or both Unnumbered.
bool same_number(const EquationNumber& a, const EquationNumber& b);
// `Resolved("3")`, `Unknown("pos.2")` or `Unnumbered`: the stored form of a
// number in graph coordinates.
std::string tagged_number(const EquationNumber& n);

struct LatexEquation {
  EquationNumber number;
  std::string file;  // relative to the bundle root
  std::string environment;
  std::optional<std::string> label;
  std::size_t start = 0;  // byte offsets into `file`, end exclusive
  std::size_t end = 0;
  friend bool operator==(const LatexEquation&, const LatexEquation&) = default;
};

struct LatexFigure {
  std::string file;
  std::optional<std::string> label;
  std::optional<std::string> caption;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LatexFigure&, const LatexFigure&) = default;
};

struct LatexObjects {
  std::string digest;  // BLAKE3 of the sources read, 64 hex digits
  std::vector<LatexEquation> equations;
  std::vector<LatexFigure> figures;
  friend bool operator==(const LatexObjects&, const LatexObjects&) = default;
};

// The numbered objects of an extracted bundle. An object the extractor could
// only place by position ("pos.3", a body using the document's own macros)
// has an Unknown number; one without number is Unnumbered.
LatexObjects objects_from_bundle(const latex_bridge::LatexBundle& bundle);

// The extraction limits every e-print version is read with: depth 64, 4096
// followed includes, 64 MiB of expanded text.
latex_bridge::ExtractionLimits eprint_extraction_limits();

// ---- the diff -----------------------------------------------------------------

struct EprintVersion {
  std::string label;  // "v2"
  std::filesystem::path root;
  LatexObjects objects;
};

struct ItemStatus {
  enum class Kind { Unchanged, Renumbered, Moved, Modified, Removed, Added, Unknown };
  Kind kind = Kind::Unknown;
  std::string from;    // Renumbered: number text; Modified: raw hash
  std::string to;      // likewise
  std::string reason;  // Unknown
  friend bool operator==(const ItemStatus&, const ItemStatus&) = default;
};

// "Unchanged", "Renumbered { from_number: \"3\", to_number: \"4\" }",
// "Modified { from_hash: \"…\", to_hash: \"…\" }", "Unknown(\"…\")".
std::string display(const ItemStatus& s);
// The member name alone ("Renumbered").
std::string_view kind_name(ItemStatus::Kind k);

struct ItemChange {
  std::string key;  // "{file}#{label}" or "{file}@{start}"
  ItemStatus status;
  friend bool operator==(const ItemChange&, const ItemChange&) = default;
};

struct EprintDiff {
  std::string from_version;
  std::string to_version;
  std::string from_source_digest;
  std::string to_source_digest;
  std::vector<ItemChange> equations;
  std::vector<ItemChange> figures;
  time::UtcTime computed_at;
  std::uint32_t unknown_count = 0;
};

struct EprintDiffError {
  enum class Kind { Io, OutOfBounds };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string os_error;  // Io
  std::size_t start = 0, end = 0, len = 0;  // OutOfBounds

  // "io reading {}: {}" / "offset {}..{} out of bounds for {} (len={})".
  std::string message() const;
};

// Tab, line feed, carriage return and blank runs become one blank; a
// leading and a trailing blank are dropped. No other byte is white space.
std::string normalize_white_space(std::string_view bytes);

// Diffs `from` against `to`; the first unreadable file or out-of-range span
// ends it with that error.
Result<EprintDiff, EprintDiffError> diff_eprint_versions(const EprintVersion& from, const EprintVersion& to,
                                                         const time::Clock& clock = time::system_clock());

}  // namespace tamrow::eprint_diff
