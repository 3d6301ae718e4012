#include "latex-bridge/project.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> read_utf8(const stdfs::path& p) {
  auto bytes = fs::read_file(p);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::vector<stdfs::path> files_with_extension(const std::vector<stdfs::path>& files,
                                              std::string_view ext) {
  std::vector<stdfs::path> out;
  for (const auto& f : files) {
    if (file_extension(f.filename().native()) == ext) out.push_back(f);
  }
  return out;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

stdfs::path resolve_latex_root(const stdfs::path& project_root) {
  const char* v = std::getenv("TAMROW_LATEX_ROOT");
  if (v == nullptr || *v == '\0') return project_root / "latex";
  if (*v == '/') return stdfs::path(v);
  return project_root / v;
}

std::vector<stdfs::path> list_files_recursive(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return out;
  // Directories already walked, by (device, inode): a link that leads back
  // up the tree would otherwise be walked again at every level.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<stdfs::path> stack{root};
  if (S_ISDIR(st.st_mode)) seen.emplace(st.st_dev, st.st_ino);
  while (!stack.empty()) {
    stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stdfs::path p = dir / std::string(name);
      struct stat es{};
      if (::stat(p.c_str(), &es) == 0 && S_ISDIR(es.st_mode)) {
        if (seen.emplace(es.st_dev, es.st_ino).second) stack.push_back(std::move(p));
        continue;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

LatexProject load_latex_project(const stdfs::path& project_root) {
  LatexProject proj;
  proj.root = project_root;
  const stdfs::path latex_root = resolve_latex_root(project_root);

  for (const auto& f : files_with_extension(list_files_recursive(latex_root), "tex")) {
    if (auto text = read_utf8(f)) {
      auto found = scan_tex_file(*text);
      proj.markers.insert(proj.markers.end(), found.begin(), found.end());
    }
  }
  for (const auto& f : files_with_extension(list_files_recursive(latex_root), "aux")) {
    if (auto text = read_utf8(f)) {
      auto found = scan_aux_file(*text);
      proj.markers.insert(proj.markers.end(), found.begin(), found.end());
    }
  }
  for (const auto& f : files_with_extension(list_files_recursive(latex_root), "bib")) {
    if (auto text = read_utf8(f)) {
      auto entries = parse_bib_entries(*text);
      proj.bib_entries.insert(proj.bib_entries.end(), std::make_move_iterator(entries.begin()),
                              std::make_move_iterator(entries.end()));
    }
  }
  proj.literature_pdfs = files_with_extension(list_files_recursive(project_root / "literature"), "pdf");
  proj.summaries = files_with_extension(list_files_recursive(project_root / "summaries"), "md");
  return proj;
}

}  // namespace tamrow::latex_bridge
