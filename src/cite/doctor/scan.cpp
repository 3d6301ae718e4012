#include "cite/doctor/scan.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "latex-bridge/cite_context.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string_view>

namespace tamrow::cite {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool skipped(std::string_view name) {
  const std::string shown = text::from_utf8_lossy(name);
  for (const char* s : kSkippedFolders)
    if (shown == s) return true;
  return false;
}

// The text after the last full stop, unless that full stop starts the name
// (".bib" is a hidden file, not a BibTeX file).
bool has_extension(std::string_view name, std::string_view ext) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == ext;
}

// The type from the listing, without following links; a type that cannot
// be learnt counts as a file.
bool is_directory(const dirent* ent, const std::filesystem::path& path) {
  if (ent->d_type != DT_UNKNOWN) return ent->d_type == DT_DIR;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Depth-first over `start`, last pushed folder first, calling `on_file` for
// every entry that is not a folder with the folder it sits in.
template <class F>
void walk_folders(const std::filesystem::path& start, F&& on_file) {
  std::vector<std::filesystem::path> stack{start};
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) continue;
    for (;;) {
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) break;
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path path = dir / std::string(name);
      if (is_directory(ent, path)) {
        if (!skipped(name)) stack.push_back(std::move(path));
      } else {
        on_file(dir, name, std::move(path));
      }
    }
  }
}

std::optional<std::string> read_utf8(const std::filesystem::path& p) {
  auto bytes = fs::read_file(p);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

CiteResult<std::vector<CitingProject>> scan_citing_sources(const std::filesystem::path& walk_root) {
  std::vector<CitingProject> out;
  if (walk_root.empty()) return out;

  std::map<std::filesystem::path, std::vector<std::filesystem::path>> bibs;
  walk_folders(walk_root, [&bibs](const std::filesystem::path& dir, std::string_view name, std::filesystem::path path) {
    if (has_extension(name, "bib")) bibs[dir].push_back(std::move(path));
  });

  for (auto& [root, files] : bibs) {
    CitingProject p;
    p.root = root;
    p.bib_files = std::move(files);
    walk_folders(root, [&p](const std::filesystem::path&, std::string_view name, std::filesystem::path path) {
      if (has_extension(name, "tex")) p.tex_files.push_back(std::move(path));
    });
    out.push_back(std::move(p));
  }
  return out;
}

KeySet scan_bib_files(const CitingProject& project) {
  KeySet keys;
  for (const auto& bib : project.bib_files) {
    auto text = read_utf8(bib);
    if (!text) continue;
    for (auto& e : latex_bridge::parse_bib_entries(*text)) keys.insert(std::move(e.key));
  }
  for (const auto& tex : project.tex_files) {
    auto text = read_utf8(tex);
    if (!text) continue;
    for (auto& use : latex_bridge::scan_cite_keys(*text, tex.native())) keys.insert(std::move(use.key));
  }
  return keys;
}

}  // namespace tamrow::cite
