#pragma once
// The source excerpt of a code item: the lines its `span` attribute names,
// read from the file it points at and joined with "\n". The item render and
// the item source routes both answer from it.
//
// A file is named from the owning crate's own directory: its
// `workspace_root` for a workspace member, its package's directory (that of
// its `manifest_path`) for a package outside the workspace. The file is
// read only when it is a regular file, opened without following a final
// link, whose real path lies under that directory or under a directory
// where Cargo keeps dependency sources
// (its registry and git checkouts, a toolchain's rust-src), and never under
// the data root: a span is data written by an indexer, and the daemon must
// not serve its own token or any other file through it.

#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "hypergraph-core/ids.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

inline constexpr std::uint64_t kItemSourceMaxFileBytes = std::uint64_t{8} << 20;

struct ItemSourceOptions {
  // A larger source file is refused before any of it is read.
  std::uint64_t max_file_bytes = kItemSourceMaxFileBytes;
  // Directories besides the crate's workspace root whose files may be read:
  // where Cargo keeps the sources of dependencies and the standard library.
  std::vector<std::filesystem::path> dependency_roots;
};

// TAMROW_ITEM_SOURCE_MAX_BYTES (a whole number; anything else keeps the
// 8 MiB default) and the dependency roots: <cargo home>/registry/src and
// <cargo home>/git/checkouts (CARGO_HOME, else ~/.cargo), each
// <rustup home>/toolchains/<toolchain>/lib/rustlib/src (RUSTUP_HOME, else
// ~/.rustup) and Debian's /usr/lib/rustlib/src.
ItemSourceOptions item_source_options_from_env();

// The lines [begin, end] (1-based, inclusive; begin 0 counts as 1; end
// clipped to the last line) of `text`, joined with "\n". A line ends at
// "\n", and one "\r" right before it goes too; a lone "\r" stays; a text
// ending in "\n" has no empty last line. begin past end gives "".
std::string excerpt_lines(std::string_view text, std::uint64_t begin, std::uint64_t end);

// The excerpt of one item of a workspace graph. Errors, in the order they
// are checked: UnknownWorkspace; Substrate; UnknownDocument (the item);
// WrongNode (the item id names no node of a code graph); BadRequest "item {} has no span attr", "item {} span.file missing",
// "item {} span.begin missing", "item {} span.end missing"; for a relative
// `file`: BadRequest "item {} has no owns-edge from a crate",
// UnknownDocument (the crate), BadRequest "crate node {} has empty
// workspace_root; cannot resolve relative span file"; BadRequest
// "item {} source path outside the indexed workspace" for a file outside
// the allowed directories, a final link or anything but a regular file or
// directory; BadRequest "item {} source file too large: ..." past the cap;
// Io when the file cannot be read or is not UTF-8. An absolute `file` may
// lie under the owning crate's own directory when there is one, else only
// under the dependency roots. The workspace registry is held for reading until the
// file has been read.
EngineResult<std::string> load_item_source_span(Engine& engine, const hypergraph::Ulid& workspace,
                                                const hypergraph::NodeId& item,
                                                const ItemSourceOptions& options = item_source_options_from_env());

}  // namespace tamrow::daemon
