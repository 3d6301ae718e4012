#pragma once
// The engine that runs the rules over a project in parallel.

#include "style-checks/source_cut.hpp"
#include "style-checks/style_check.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

// The engine: the given rules over the project, on up to `workers` threads
// (at least one), in parallel over source files rather than over rules.
// Each .tex source is read, checked and cut into lines once for every rule
// that reads sources, and each worker holds one source at a time. The
// answer holds each rule's findings, in the order of `checks`, each rule's
// in walk order.
//
// With `bytes_per_worker`, no more workers start than there are such
// amounts of source text (at least one): a thread costs more to start than
// a small paper takes to check.
//
// `each_source`, when given, hears every source the rules read (and, when
// no rule reads sources, every source that reads as UTF-8 all the same):
// its index in tex_source_paths order, its path and its text, on the worker
// that read it, so that a caller with its own work on the sources does it
// without reading them a second time. A source cut into pieces is heard
// piece by piece (`piece` counts them from 0; a source not cut is piece 0),
// the pieces on any worker in any order: each piece whole lines that end
// outside every brace group, so that a scan of groups finds in the pieces,
// taken in order, what it finds in the whole.
//
// `skipped_sources`, when given, hears each .tex file below the LaTeX root
// that the rules would have read and could not, in walk order, with why:
// not valid UTF-8, larger than the size cap, not readable, or not a
// regular file (a FIFO, a device, a socket: never opened for its content).
// (A directory whose name ends in ".tex" is no source and is not named.)
using SourceVisitor =
    std::function<void(std::size_t index, std::size_t piece, const Path& path, std::string_view text)>;
struct SkippedSource {
  Path file;
  std::string reason;
  friend bool operator==(const SkippedSource&, const SkippedSource&) = default;
};
//
// A source larger than `piece_bytes` (0: none) is cut into pieces of about
// that size (cut_source) that the workers judge side by side, by the rules
// that judge pieces alike (StyleCheck::cut_safe); the other rules read the
// pieces in file order, each its own reading (StyleCheck::stream_source),
// and the findings are the same as of the source uncut, in the same order.
// Such a source is checked whole first (a regular file, within the cap,
// valid UTF-8) and then read and cut as it is read, never held whole: no
// more than `workers` + 2 pieces are held at once. When a rule gives no
// reading in pieces, the source is read whole instead and that rule reads
// it whole on a worker of its own.
FindingTable check_style(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                         std::size_t workers, std::size_t bytes_per_worker = 0,
                         const SourceVisitor& each_source = {},
                         std::vector<SkippedSource>* skipped_sources = nullptr,
                         std::size_t piece_bytes = kPieceBytes);

// The same, each rule's findings on their own.
std::vector<std::vector<StyleFinding>> run_style_checks(const std::vector<const StyleCheck*>& checks,
                                                        const Path& project_root,
                                                        std::size_t workers);

}  // namespace tamrow::style
