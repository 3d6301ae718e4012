#pragma once
// An arXiv e-print body, as downloaded: a gzip-compressed tar archive of
// LaTeX sources, a single gzip-compressed .tex file, a PDF, or something
// else. This classifies the body by its first bytes and unpacks archives
// into a destination directory under three caps, writing only regular files
// and directories at safe relative paths inside it, and finds the main .tex
// file of unpacked sources.
//
// The body comes from the network, so nothing in it is trusted: links,
// absolute paths and ".." components are refused, device and FIFO entries
// are never created, and the gzip stream is inflated only a little past
// the caps, so a small compressed bomb fails at once instead of filling
// memory or the disk.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::public_apis::eprint {

struct UnpackCaps {
  std::uint64_t max_total_bytes = 268435456;  // sum of the file entries of one archive
  std::uint64_t max_entry_bytes = 134217728;  // one entry; a single gzip file after inflation
  std::uint32_t max_entries = 1024;           // entries accepted, directories included
};

struct UnpackError {
  enum class Kind { Io, PathTraversal, AbsolutePath, Symlink, TooManyEntries, TotalTooLarge, EntryTooLarge };
  Kind kind = Kind::Io;
  std::string path;        // PathTraversal, AbsolutePath, Symlink
  std::string io;          // Io: the cause
  std::uint64_t cap = 0;   // the three cap kinds

  // "io error during unpack: {}", "path traversal attempt: `{}`",
  // "absolute path in tar entry: `{}`", "symlink rejected: `{}`",
  // "entry count exceeds cap of {}", "total unpacked size exceeds cap of {}
  // bytes", "single entry exceeds per-entry cap of {} bytes".
  std::string message() const;
};

struct UnpackedTar {
  std::uint64_t total_bytes = 0;
  std::uint32_t entries = 0;
};
struct UnpackedSingleFile {
  std::uint64_t size = 0;  // written as main.tex
};
struct UnpackedPdf {};
struct UnpackedUnrecognised {
  std::string peek_first_bytes_hex;
};
using UnpackResult = std::variant<UnpackedTar, UnpackedSingleFile, UnpackedPdf, UnpackedUnrecognised>;

// Classifies `body` and, for a gzip stream, unpacks it into `dest` (an
// existing directory). Files written before a failure stay.
Result<UnpackResult, UnpackError> unpack_eprint_body(std::string_view body, const std::filesystem::path& dest,
                                                     const UnpackCaps& caps = {});

// The gzip stream inflated, or Io for a corrupt stream, or (kind
// EntryTooLarge with `limit` as its cap) as soon as the output would pass
// `limit` bytes: never more than `limit` plus one read chunk is held.
Result<std::string, UnpackError> inflate_gzip_bounded(std::string_view gz, std::uint64_t limit);

// The first min(size, 16) bytes as lower-case hex.
std::string peek_first_bytes_hex(std::string_view body);

// The main .tex file under `dir`: among the .tex files down to eight
// directory levels that hold \documentclass or \documentstyle and
// \begin{document}, sorted by path, the first named main.tex, else the
// first named paper.tex, else the first. None when no file qualifies.
Res<std::optional<std::filesystem::path>> find_main_tex(const std::filesystem::path& dir);

// The .tex files (lower-case extension) under `dir`, reading directories
// down to depth 8; unreadable ones are skipped.
void collect_tex_files(const std::filesystem::path& dir, unsigned depth, std::vector<std::filesystem::path>& out);

}  // namespace tamrow::public_apis::eprint
