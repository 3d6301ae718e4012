/*
 * Finds the source lines of a code item and reads them from disk, within a set of permitted
 * directories. load_item_source_span takes the file and line range from the node's span, learns
 * the crate's directory from the source of the item's owns edge, and builds a Confinement from it
 * and the dependency roots. read_confined checks the path against that before and after opening,
 * and excerpt_lines cuts the range out of the text. workspace_stores_mutex is held shared from the
 * store lookup until the file has been read.
 */
#include "daemon/ops/item_source.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "daemon/ops/code_graph.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <system_error>

namespace tamrow::daemon {

namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kOwnsKind = "tamrow.code.owns";

// Takes the line from the first element of an array: a "begin" of [12, 4] gives 12. A missing key,
// an empty array, or a negative or fractional number gives nothing.
std::optional<std::uint64_t> line_number(const nlohmann::json& span, const char* key) {
  auto it = span.find(key);
  if (it == span.end() || !it->is_array() || it->empty()) return std::nullopt;
  const nlohmann::json& first = it->front();
  // The unsigned case comes first because is_number_integer holds for unsigned values too, and the
  // largest of those do not fit int64_t.
  if (first.is_number_unsigned()) return first.get<std::uint64_t>();
  if (first.is_number_integer()) {
    const auto v = first.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string item_env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// `path` is `root` itself or lies below it (both already resolved).
bool at_or_under(const std::string& path, const std::string& root) {
  if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  // The match must end at a path boundary: with root "/a/b", "/a/b/c" passes and "/a/bc" does not.
  // A root that ends in a slash, such as "/", already includes the boundary.
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

// The real form of a directory when it exists, its lexical form otherwise.
std::string resolved_dir(const sfs::path& dir) {
  std::error_code ec;
  auto real = sfs::canonical(dir, ec);
  return ec ? dir.lexically_normal().string() : real.string();
}

// Where a path leads before it is opened: its directory resolved (links and
// "..") and its final name kept as written, since a final link is refused
// at the open anyway. Lexical when the directory does not exist.
std::string resolved_target(const sfs::path& path) {
  const auto name = path.filename();
  std::error_code ec;
  // A path without a plain final name, such as "/a/b/" or "/a/..", is resolved as a whole; keeping
  // the name would leave ".." in the result.
  if (name.empty() || name == "." || name == "..") {
    auto real = sfs::canonical(path, ec);
    return ec ? path.lexically_normal().string() : real.string();
  }
  auto dir = sfs::canonical(path.parent_path().empty() ? sfs::path(".") : path.parent_path(), ec);
  return ec ? path.lexically_normal().string() : (dir / name).string();
}

// The directories a source file may come from. at_or_under compares text only, so the roots and
// the path given to allows must be resolved beforehand.
struct Confinement {
  std::vector<std::string> roots;  // resolved
  std::string data_root;           // resolved

  bool allows(const std::string& real) const {
    // Checked before the roots, so the data root stays refused even when it lies inside one of
    // them, as "/w/data" does under "/w".
    if (!data_root.empty() && at_or_under(real, data_root)) return false;
    for (const auto& root : roots)
      if (at_or_under(real, root)) return true;
    return false;
  }
};

EngineError outside(const hypergraph::NodeId& item) {
  return EngineError::bad_request(fmt::format("item {} source path outside the indexed workspace", item.to_string()));
}

// Reads the file at `path` if the confinement allows it; the checks are
// made on the path before opening and again on what was opened.
EngineResult<std::string> read_confined(const sfs::path& path, const Confinement& confinement,
                                        const hypergraph::NodeId& item, std::uint64_t max_bytes) {
  if (!confinement.allows(resolved_target(path))) return tl::unexpected(outside(item));
  // Never waits on a FIFO or a device, never follows a final link.
  auto fd = fs::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // O_NOFOLLOW reports a final link as ELOOP, so this is answered as a refused place and not as
    // an I/O failure.
    if (fd.error().sys_errno() == ELOOP) return tl::unexpected(outside(item));
    return tl::unexpected(EngineError::io(fd.error().message()));
  }
  struct stat st {};
  // Asked of the descriptor, so type and size belong to the file that will be read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0)
    return tl::unexpected(EngineError::io(fmt::format("stat {}: {}", fs::display(path), std::strerror(errno))));
  if (S_ISDIR(st.st_mode))
    return tl::unexpected(EngineError::io(fmt::format("read {}: {}", fs::display(path), std::strerror(EISDIR))));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(outside(item));
  // What was opened, whatever changed on the way there.
  std::error_code ec;
  // The kernel's link for the descriptor gives the path of the file actually open. A directory
  // swapped for a link between the first check and the open shows up here.
  const auto opened = sfs::read_symlink(fmt::format("/proc/self/fd/{}", fd->get()), ec);
  if (ec || !confinement.allows(opened.string())) return tl::unexpected(outside(item));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return tl::unexpected(EngineError::bad_request(fmt::format(
        "item {} source file too large: {} bytes, over the cap of {}", item.to_string(), st.st_size, max_bytes)));
  // The cap is passed to the read as well, since the file can grow after fstat.
  auto text = fs::read_stream(fd->get(), fs::display(path), static_cast<std::size_t>(max_bytes));
  if (!text) return tl::unexpected(EngineError::io(text.error().message()));
  if (auto check = text::check_utf8(*text); !check.valid)
    return tl::unexpected(EngineError::io(fmt::format("read {}: invalid UTF-8 at byte {}", fs::display(path),
                                                      check.error_offset)));
  return std::move(*text);
}

}  // namespace

ItemSourceOptions item_source_options_from_env() {
  ItemSourceOptions options;
  const std::string cap = item_env_text("TAMROW_ITEM_SOURCE_MAX_BYTES");
  std::uint64_t value = 0;
  if (!cap.empty()) {
    auto [end, err] = std::from_chars(cap.data(), cap.data() + cap.size(), value);
    // Only a complete number replaces the default cap; "10k" or an overflowing value leaves it as
    // it was.
    if (err == std::errc() && end == cap.data() + cap.size()) options.max_file_bytes = value;
  }
  const std::string home = item_env_text("HOME");
  std::string cargo = item_env_text("CARGO_HOME");
  if (cargo.empty() && !home.empty()) cargo = home + "/.cargo";
  if (!cargo.empty()) {
    options.dependency_roots.emplace_back(sfs::path(cargo) / "registry" / "src");
    options.dependency_roots.emplace_back(sfs::path(cargo) / "git" / "checkouts");
  }
  std::string rustup = item_env_text("RUSTUP_HOME");
  if (rustup.empty() && !home.empty()) rustup = home + "/.rustup";
  if (!rustup.empty()) {
    std::error_code ec;
    // Adds one root per entry of the toolchains directory. A missing directory or an error while
    // listing ends the loop and keeps the roots found so far.
    for (sfs::directory_iterator it(sfs::path(rustup) / "toolchains", ec), end; !ec && it != end; it.increment(ec))
      options.dependency_roots.push_back(it->path() / "lib" / "rustlib" / "src");
  }
  options.dependency_roots.emplace_back("/usr/lib/rustlib/src");
  return options;
}

// Both bounds count from 1 and are inclusive: for a text of the four lines a, b, c, d, begin 2 and
// end 3 give start 1 and stop 3, hence b and c joined by a newline. A begin of 0 counts as 1, end
// is cut to the last line, and a range beyond the text gives an empty string.
std::string excerpt_lines(std::string_view text, std::uint64_t begin, std::uint64_t end) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // A newline at the very end closes the last line and starts no empty one. The lines are views
  // into text, so only the chosen ones are copied.
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  const std::uint64_t start = begin == 0 ? 0 : begin - 1;
  const std::uint64_t stop = std::min<std::uint64_t>(end, lines.size());
  std::string out;
  for (std::uint64_t i = start; i < stop; ++i) {
    if (i > start) out += '\n';
    out += lines[i];
  }
  return out;
}

EngineResult<std::string> load_item_source_span(Engine& engine, const hypergraph::Ulid& workspace,
                                                const hypergraph::NodeId& item, const ItemSourceOptions& options) {
  std::shared_lock lock(engine.workspace_stores_mutex);
  auto found = workspace_store_locked(engine, workspace);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto& store = **found;
  const std::string item_text = item.to_string();

  auto node = store.get_node(item);
  if (!node) return tl::unexpected(EngineError::substrate(std::move(node.error())));
  if (!*node) return tl::unexpected(EngineError{engine_error::UnknownDocument{item_text}});
  if (!is_code_node_kind((*node)->kind.text()))
    return tl::unexpected(EngineError::wrong_kind("item", item_text, (*node)->kind.text()));
  const nlohmann::json& attrs = (*node)->attrs;
  if (!attrs.is_object() || !attrs.contains("span"))
    return tl::unexpected(EngineError::bad_request(fmt::format("item {} has no span attr", item_text)));
  const nlohmann::json& span = attrs["span"];
  if (!span.is_object() || !span.contains("file") || !span["file"].is_string())
    return tl::unexpected(EngineError::bad_request(fmt::format("item {} span.file missing", item_text)));
  const auto begin = line_number(span, "begin");
  if (!begin) return tl::unexpected(EngineError::bad_request(fmt::format("item {} span.begin missing", item_text)));
  const auto end = line_number(span, "end");
  if (!end) return tl::unexpected(EngineError::bad_request(fmt::format("item {} span.end missing", item_text)));
  const std::string file = span["file"].get<std::string>();
  // An absolute file needs no crate to resolve it, so a missing owns edge, crate node or workspace
  // root stops only a relative one.
  const bool absolute = !file.empty() && file.front() == '/';

  // The directory the owning crate's files are named from and must lie
  // under, the one directory besides the dependency roots a span may name:
  // rustdoc names a member's files from the workspace root, and those of a
  // package outside the workspace (a path dependency elsewhere) from the
  // package's own directory, which is all such an item may read.
  std::string workspace_root;
  std::string package_dir;
  // A crate that does not state is_workspace_member counts as a member.
  bool member = true;
  {
    auto edges = store.list_edges_to(item);
    if (!edges) return tl::unexpected(EngineError::substrate(std::move(edges.error())));
    const hypergraph::Edge* owns = nullptr;
    for (const auto& e : *edges)
      if (e.kind.text() == kOwnsKind) {
        owns = &e;
        break;
      }
    if (owns == nullptr && !absolute)
      return tl::unexpected(EngineError::bad_request(fmt::format("item {} has no owns-edge from a crate", item_text)));
    if (owns != nullptr) {
      auto crate = store.get_node(owns->source);
      if (!crate) return tl::unexpected(EngineError::substrate(std::move(crate.error())));
      if (*crate) {
        const nlohmann::json& crate_attrs = (*crate)->attrs;
        if (crate_attrs.is_object()) {
          auto root = crate_attrs.find("workspace_root");
          if (root != crate_attrs.end() && root->is_string()) workspace_root = root->get<std::string>();
          auto manifest = crate_attrs.find("manifest_path");
          if (manifest != crate_attrs.end() && manifest->is_string()) {
            const sfs::path dir = sfs::path(manifest->get<std::string>()).parent_path();
            // A relative manifest path would depend on the daemon's working directory, so it is
            // passed over and package_dir stays empty.
            if (dir.is_absolute()) package_dir = dir.string();
          }
          auto is_member = crate_attrs.find("is_workspace_member");
          if (is_member != crate_attrs.end() && is_member->is_boolean()) member = is_member->get<bool>();
        }
      } else if (!absolute) {
        return tl::unexpected(EngineError{engine_error::UnknownDocument{owns->source.to_string()}});
      }
      if (workspace_root.empty() && !absolute && (member || package_dir.empty()))
        return tl::unexpected(EngineError::bad_request(fmt::format(
            "crate node {} has empty workspace_root; cannot resolve relative span file", owns->source.to_string())));
    }
  }

  // With workspace_root "/w" and package_dir "/p", the file "src/a.rs" becomes "/w/src/a.rs" for a
  // member and "/p/src/a.rs" otherwise. For a relative file own cannot be empty here, because the
  // checks above have returned in that case; own.back() below relies on it.
  const std::string& own = member || package_dir.empty() ? workspace_root : package_dir;
  std::string path = file;
  if (!absolute) path = own.back() == '/' ? own + file : own + "/" + file;

  // An absolute file whose crate directory is unknown is left with the dependency roots alone.
  Confinement confinement;
  confinement.data_root = resolved_dir(engine.data_root);
  // A relative root would resolve against the daemon's own directory.
  if (!own.empty() && own.front() == '/') confinement.roots.push_back(resolved_dir(own));
  for (const auto& root : options.dependency_roots) confinement.roots.push_back(resolved_dir(root));

  auto text = read_confined(path, confinement, item, options.max_file_bytes);
  if (!text) return tl::unexpected(std::move(text.error()));
  // The cut below works on local values only, so the stores are released first.
  lock.unlock();
  return excerpt_lines(*text, *begin, *end);
}

}  // namespace tamrow::daemon
