/*
 * Picks the bibliography file for a LaTeX main file. A declaration wins: the names declared in the
 * main and its includes are tried from the main's directory, and the first that is a file is the
 * answer. Otherwise the tree under the project root is walked for .bib files, which are ranked by
 * declared stem, then by nearness to the main. Failures to read shrink the result instead of being
 * reported, and no state is kept between calls, so the disk is read anew.
 */
#include "latex-bridge/bib_discovery.hpp"

#include "base/files.hpp"
#include "latex-bridge/bundle.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;

// Counts directories taken off the stack, including those that cannot be opened. At the limit the
// walk ends and returns what it has found so far.
constexpr std::size_t kMaxDirectories = 6000;
constexpr int kMaxDescendDepth = 5;

bool is_bib_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A name that is only an extension, ".bib", is refused, while "refs.BIB" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::ascii_iequals(name.substr(dot + 1), "bib");
}

// The last normal component without its extension, lower-cased.
std::string stem_key(const stdfs::path& p) {
  // Both declared names and found files go through this key, so "../Refs.bib" and "refs" both
  // become "refs" and match.
  stdfs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return text::to_lower(text::from_utf8_lossy(name.stem().native()));
}

// Steps from one directory up to the common ancestor and down to the other, judged by spelling
// alone. From /p/latex to /p/refs each path has 3 components, 2 of them shared: 3 + 3 - 4 = 2.
std::size_t tree_distance(const stdfs::path& a, const stdfs::path& b) {
  std::vector<stdfs::path> ca, cb;
  for (const auto& c : a) {
    if (!c.empty()) ca.push_back(c);
  }
  for (const auto& c : b) {
    if (!c.empty()) cb.push_back(c);
  }
  std::size_t shared = 0;
  while (shared < ca.size() && shared < cb.size() && ca[shared] == cb[shared]) ++shared;
  return ca.size() + cb.size() - 2 * shared;
}

}  // namespace

stdfs::path find_project_root(const stdfs::path& main_path) {
  const stdfs::path start = main_path.parent_path();
  stdfs::path dir = start;
  // Looks in the main's own directory and at most three levels above it. When no .git turns up,
  // the main's own directory is the root.
  for (int probe = 0; probe < 4; ++probe) {
    if (probe > 0) {
      if (dir.empty() || !fs::path_exists(dir)) break;
    }
    // A .git file (linked work tree) marks a root as well as a directory.
    if (fs::path_exists(dir / ".git")) return dir;
    stdfs::path up = dir.parent_path();
    // The parent of the filesystem root is itself, so climbing ends here.
    if (up == dir) break;
    dir = up;
  }
  return start;
}

// Exact, case-sensitive match on a single directory name. The walk applies it to subdirectories
// only, so a root with such a name is still read.
bool is_ignored_dir_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kIgnored = {
      ".hg", ".git", ".svn", "venv", ".lake", ".venv", "target", ".cache",
      "__pycache__", ".mypy_cache", "node_modules", ".pytest_cache"};
  return std::find(kIgnored.begin(), kIgnored.end(), name) != kIgnored.end();
}

std::vector<stdfs::path> find_bib_candidates(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::vector<std::pair<stdfs::path, int>> stack{{root, 0}};
  std::size_t taken = 0;
  while (!stack.empty() && taken < kMaxDirectories) {
    // Moved out before the pop, because pushing subdirectories below may reallocate the stack.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    ++taken;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stdfs::path p = dir / std::string(name);
      unsigned char type = e->d_type;
      // Some filesystems do not report the type in the entry. lstat does not follow links, so a
      // symbolic link gets the same treatment either way: neither listed nor entered, which also
      // keeps link cycles out of the walk.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) {
        if (is_bib_name(name) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      } else if (type == DT_DIR) {
        // The root has depth 0 and a directory at depth 5 still pushes its children, so
        // directories at depth 6 are read but nothing beneath them.
        if (depth <= kMaxDescendDepth && !is_ignored_dir_name(text::from_utf8_lossy(name))) {
          stack.emplace_back(std::move(p), depth + 1);
        }
      }
    }
  }
  return out;
}

namespace {

// Calls `each` with every trimmed, non-empty name that \addbibresource{...}
// and \bibliography{...} declare in `text`.
template <typename Each>
void for_each_declared_name(std::string_view text, Each&& each) {
  // Names from \addbibresource come before those from \bibliography, wherever they stand in the
  // text. This order carries through to the list of declared files.
  for (std::string_view command : {std::string_view("\\addbibresource"), std::string_view("\\bibliography")}) {
    for (std::size_t at = text.find(command); at != std::string_view::npos;
         at = text.find(command, at + 1)) {
      std::size_t p = at + command.size();
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '*')) ++p;
      // Also drops longer commands that begin the same way: after \bibliography,
      // \bibliographystyle continues with "s", not a brace.
      if (p >= text.size() || text[p] != '{') continue;
      std::size_t close = text.find('}', p + 1);
      // No later declaration closes either: stop rather than search the
      // rest of the text again for each.
      if (close == std::string_view::npos) break;
      std::string_view arg = text.substr(p + 1, close - p - 1);
      std::size_t pos = 0;
      // For "a, b" the pieces start at 0 and 2. The last one ends at the size, 4, which sets pos
      // to 5 and ends the loop.
      while (pos <= arg.size()) {
        std::size_t comma = arg.find(',', pos);
        if (comma == std::string_view::npos) comma = arg.size();
        auto piece = text::trim(arg.substr(pos, comma - pos));
        if (!piece.empty()) each(piece);
        pos = comma + 1;
      }
    }
  }
}

// The main's text and that of every file its bundle includes, in order.
template <typename Each>
void for_each_main_text(const stdfs::path& main_path, std::string_view main_text, Each&& each) {
  each(main_text);
  stdfs::path root = main_path.parent_path();
  if (root.empty()) root = ".";
  const std::string name = main_path.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return;
  auto includes = follow_latex_includes(root, name, ExtractionLimits{});
  // When the includes cannot be followed, the main's text has already been handed over and still
  // counts.
  if (!includes) return;
  // Starts with the main's own name, so a main that is included again, or a file included twice,
  // is not scanned a second time.
  std::set<std::string> scanned{name};
  for (const auto& rec : *includes) {
    if (rec.outcome != IncludeOutcome::Resolved || !scanned.insert(rec.to).second) continue;
    auto bytes = fs::read_regular_file(root / rec.to, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (bytes && text::is_valid_utf8(*bytes)) each(std::string_view(*bytes));
  }
}

bool has_bib_extension(std::string_view name) {
  return name.size() > 4 && text::ascii_iequals(name.substr(name.size() - 4), ".bib");
}

}  // namespace

// Adds to `stems` without clearing it, and looks at the given text alone, not at its includes.
void scan_bibliography_declarations(std::string_view text, std::set<std::string>& stems) {
  for_each_declared_name(text, [&](std::string_view piece) {
    std::string stem = stem_key(stdfs::path(std::string(piece)));
    if (!stem.empty()) stems.insert(std::move(stem));
  });
}

namespace {

struct Declarations {
  std::set<std::string> stems;
  std::vector<stdfs::path> files;  // the declared files that exist, in order
};

// The declarations of the main and the files it includes, read once: their
// stems, and those of them that name a file from the main's directory.
Declarations read_declarations(const stdfs::path& main_path, std::string_view main_text) {
  stdfs::path dir = main_path.parent_path();
  if (dir.empty()) dir = ".";
  Declarations d;
  std::set<std::string, std::less<>> seen;  // each name is looked at once, however often declared
  for_each_main_text(main_path, main_text, [&](std::string_view text) {
    for_each_declared_name(text, [&](std::string_view piece) {
      if (!seen.emplace(piece).second) return;
      std::string stem = stem_key(stdfs::path(std::string(piece)));
      // The stem is kept even when no such file exists in the main's directory, so that ranking
      // can still favour a file of that name elsewhere.
      if (!stem.empty()) d.stems.insert(std::move(stem));
      // BibTeX adds the extension to a \bibliography name; biblatex takes
      // the name of \addbibresource whole.
      stdfs::path candidate = dir / std::string(piece);
      // Appended, not substituted, so "refs.v2" becomes "refs.v2.bib".
      if (!has_bib_extension(piece)) candidate += ".bib";
      // `seen` compares spellings, but "refs" and "refs.bib" lead to the same path, hence this
      // second check.
      if (std::find(d.files.begin(), d.files.end(), candidate) == d.files.end() && fs::is_file(candidate))
        d.files.push_back(std::move(candidate));
    });
  });
  return d;
}

}  // namespace

std::vector<stdfs::path> declared_bibliography_files(const stdfs::path& main_path) {
  auto text = fs::read_regular_file(main_path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!text || !text::is_valid_utf8(*text)) return {};
  return read_declarations(main_path, *text).files;
}

// The main's text comes from the caller, while its includes are read from disk.
std::set<std::string> declared_bibliography_stems(const stdfs::path& main_path, std::string_view main_text) {
  return read_declarations(main_path, main_text).stems;
}

std::vector<stdfs::path> rank_bib_candidates(const stdfs::path& main_path, std::vector<stdfs::path> candidates,
                                             const std::set<std::string>& declared) {
  const stdfs::path main_dir = main_path.parent_path();
  struct Keyed {
    int undeclared;
    std::size_t distance;
    std::size_t length;
    stdfs::path path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (auto& c : candidates) {
    // Braced initialisers are evaluated left to right, so the path is moved only after the other
    // keys have been taken from it.
    keyed.push_back({declared.count(stem_key(c)) ? 0 : 1, tree_distance(main_dir, c.parent_path()),
                     c.native().size(), std::move(c)});
  }
  // A declared file at distance 3 goes ahead of an undeclared one at distance 0. Full ties keep
  // the order of the input.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.undeclared, a.distance, a.length) < std::tie(b.undeclared, b.distance, b.length);
  });
  std::vector<stdfs::path> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.path));
  return out;
}

std::optional<stdfs::path> choose_bibliography(const stdfs::path& main_path) {
  std::set<std::string> declared;
  if (auto text = fs::read_regular_file(main_path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow); text && text::is_valid_utf8(*text)) {
    // The file LaTeX itself reads, where the main or a file it includes
    // names it from the main's directory (`\bibliography{../refs}` in a
    // latex/ folder), wherever the search below would look.
    Declarations found = read_declarations(main_path, *text);
    // The main's text is scanned before its includes, so its own declarations take precedence over
    // theirs.
    if (!found.files.empty()) return std::move(found.files.front());
    declared = std::move(found.stems);
  }
  // Reached also when the main is unreadable or not UTF-8. `declared` is then empty, and distance
  // and path length alone decide.
  const stdfs::path root = find_project_root(main_path);
  auto ranked = rank_bib_candidates(main_path, find_bib_candidates(root), declared);
  if (ranked.empty()) return std::nullopt;
  return ranked.front();
}

}  // namespace tamrow::latex_bridge
