#include "latex-bridge/bundle.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "latex-bridge/latex_extract/tokens.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <limits>
#include <set>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;

bool has_parent_component(std::string_view target) {
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    if (target.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// True when `inner` is `outer` or lies below it, component by component.
bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The bundle-relative name of a chosen target: leading "./" and separators
// and trailing separators dropped, backslashes turned into slashes.
std::string relative_name(std::string_view written) {
  while (true) {
    if (written.starts_with("/")) {
      written.remove_prefix(1);
    } else if (written == "." || written.starts_with("./")) {
      written.remove_prefix(1);
    } else {
      break;
    }
  }
  while (written.ends_with("/")) written.remove_suffix(1);
  std::string out = text::from_utf8_lossy(written);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

IncludeRecord resolve_include(const stdfs::path& root, const stdfs::path& canonical_root,
                              const std::string& from, std::string_view raw) {
  IncludeRecord rec;
  rec.from = from;
  rec.target = std::string(text::trim(raw));
  const std::string& target = rec.target;
  auto skipped = [&](const char* reason) {
    rec.outcome = IncludeOutcome::Skipped;
    rec.reason = reason;
    return rec;
  };
  if (target.starts_with("/")) return skipped("absolute path");
  if (has_parent_component(target)) return skipped("parent-dir traversal");
  std::string written = target;
  stdfs::path chosen = root / written;
  if (!fs::is_file(chosen)) {
    written = target + ".tex";
    chosen = root / written;
    if (!fs::is_file(chosen)) {
      rec.outcome = IncludeOutcome::Missing;
      return rec;
    }
  }
  // A link inside the bundle may still lead outside it; only what really
  // lies below the root may be read.
  std::error_code ec;
  stdfs::path real = stdfs::canonical(chosen, ec);
  if (ec || canonical_root.empty() || !path_within(real, canonical_root)) {
    return skipped("resolution escaped bundle root");
  }
  rec.outcome = IncludeOutcome::Resolved;
  rec.to = relative_name(written);
  rec.target.clear();
  return rec;
}

namespace {

void include_targets_in(std::string_view text, std::uint64_t depth,
                        const std::function<void(const std::string&, std::uint64_t)>& visit) {
  if (depth > ExtractionLimits{}.max_depth) return;
  const auto tokens = tokenize_latex(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    const bool include = t.kind == LatexTokenKind::Command && (*t.text == "input" || *t.text == "include");
    if (include && i + 1 < tokens.size() && tokens[i + 1].kind == LatexTokenKind::Group) {
      visit(*tokens[i + 1].text, depth);
      ++i;
    } else if (t.kind == LatexTokenKind::Group) {
      include_targets_in(*t.text, depth + 1, visit);
    }
  }
}

}  // namespace

void for_each_include_target(std::string_view text,
                             const std::function<void(const std::string& target, std::uint64_t depth)>& visit) {
  include_targets_in(text, 0, visit);
}

std::vector<IncludeRecord> judge_includes(const stdfs::path& root, const stdfs::path& canonical_root,
                                          const std::string& from, std::string_view text) {
  std::vector<IncludeRecord> out;
  for_each_include_target(text, [&](const std::string& target, std::uint64_t) {
    out.push_back(resolve_include(root, canonical_root, from, target));
  });
  return out;
}

std::string BundleError::message() const {
  switch (kind) {
    case Kind::EntryNotFound:
      return fmt::format("entry path {} not found within bundle root", fs::display(path));
    case Kind::RootNotDirectory:
      return fmt::format("bundle root {} is not a directory", fs::display(path));
    case Kind::TotalBytesCapExceeded:
      return fmt::format("include expansion exceeded total-bytes cap ({})", cap);
    case Kind::EntryReadFailed:
      return fmt::format("io error on {}: {}", fs::display(path), os_error);
  }
  return {};
}

Result<LatexBundle, BundleError> extract_latex_objects(const stdfs::path& root, std::string_view entry,
                                                       const ExtractionLimits& limits) {
  using Err = tl::unexpected<BundleError>;
  if (!fs::is_dir(root)) return Err(BundleError{BundleError::Kind::RootNotDirectory, root, 0, {}});
  const stdfs::path entry_path = root / std::string(entry);
  if (!fs::is_file(entry_path)) {
    return Err(BundleError{BundleError::Kind::EntryNotFound, entry_path, 0, {}});
  }
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::canonical(root, ec);

  LatexBundle out;
  out.entry = std::string(entry);
  RecognizerState state;
  hash::Blake3 hasher;
  struct Item {
    std::string path;
    std::uint64_t depth;
  };
  std::deque<Item> queue{{std::string(entry), 0}};
  std::set<std::string> visited;
  std::uint64_t followed = 0;
  std::uint64_t total = 0;
  static constexpr char kZero[1] = {'\0'};

  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(item.path).second) continue;
    if (item.depth > limits.max_depth) continue;
    const stdfs::path file = root / item.path;
    auto bytes = fs::read_file(file);
    if (!bytes) {
      if (item.path == entry) {
        return Err(BundleError{BundleError::Kind::EntryReadFailed, file, 0,
                               std::strerror(bytes.error().sys_errno())});
      }
      continue;
    }
    const std::uint64_t n = bytes->size();
    total = (std::numeric_limits<std::uint64_t>::max() - total < n)
                ? std::numeric_limits<std::uint64_t>::max()
                : total + n;
    if (total > limits.max_total_bytes) {
      return Err(BundleError{BundleError::Kind::TotalBytesCapExceeded, {}, limits.max_total_bytes, {}});
    }
    hasher.update(item.path).update(std::string_view(kZero, 1)).update(*bytes).update(
        std::string_view(kZero, 1));
    const std::string text = text::from_utf8_lossy(*bytes);

    auto fx = recognize_latex_objects(state, item.path, text);
    auto append = [](auto& dst, auto& src) {
      dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
    };
    append(out.math_objects, fx.math_objects);
    append(out.figures, fx.figures);
    append(out.issues, fx.issues);
    append(out.references, fx.references);

    const auto tokens = tokenize_latex(text);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const auto& t = tokens[i];
      if (t.kind != LatexTokenKind::Command || (*t.text != "input" && *t.text != "include")) continue;
      if (tokens[i + 1].kind != LatexTokenKind::Group) continue;
      IncludeRecord rec = resolve_include(root, canonical_root, item.path, *tokens[i + 1].text);
      ++i;
      if (rec.outcome == IncludeOutcome::Resolved) {
        ++followed;
        if (visited.count(rec.to) != 0) {
          rec.outcome = IncludeOutcome::AlreadyVisited;
        } else if (followed <= limits.max_followed_includes) {
          queue.push_back({rec.to, item.depth + 1});
        }
      }
      out.includes.push_back(std::move(rec));
    }
  }
  out.digest = hash::to_hex(hasher.finish());
  return out;
}

}  // namespace tamrow::latex_bridge
