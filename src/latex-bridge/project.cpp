/*
 * Locates the LaTeX root, lists the files below it and gathers their contents into one
 * LatexProject. Both public loaders go through read_project, which differs by its strict flag:
 * walk_files supplies the paths, the extension picks the parser, and the results are appended to
 * the project. Literature PDFs and summaries are listed by path and not opened.
 */
#include "latex-bridge/project.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;

// Keeps the order of the input. The match is exact, so "A.PDF" is not found under "pdf".
std::vector<stdfs::path> files_with_extension(const std::vector<stdfs::path>& files,
                                              std::string_view ext) {
  std::vector<stdfs::path> out;
  for (const auto& f : files) {
    // The extension is a view into a temporary file name and must be compared within this same
    // expression.
    if (file_extension(f.filename().native()) == ext) out.push_back(f);
  }
  return out;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // "notes.tar.gz" gives "gz", while "Makefile", ".bashrc" and "a." all give an empty view.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

stdfs::path resolve_latex_root(const stdfs::path& project_root) {
  const char* v = std::getenv("TAMROW_LATEX_ROOT");
  // A variable that is set but empty counts as unset. With project root /p, the value "paper"
  // gives /p/paper.
  if (v == nullptr || *v == '\0') return project_root / "latex";
  if (*v == '/') return stdfs::path(v);
  return project_root / v;
}

namespace {

// The walk of list_files_recursive. With `failure`, the first directory that
// cannot be listed (the root included) is recorded there and the walk stops.
std::vector<stdfs::path> walk_files(const stdfs::path& root, std::optional<Error>* failure) {
  std::vector<stdfs::path> out;
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    // errno is saved first because the formatting below may change it.
    const int err = errno;
    if (failure != nullptr) *failure = Error::from_errno(err, fmt::format("stat {}", fs::display(root)));
    return out;
  }
  // Directories already walked, by (device, inode): a link that leads back
  // up the tree would otherwise be walked again at every level.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<stdfs::path> stack{root};
  // A root that is not a directory still goes on the stack; opendir then refuses it, which ends as
  // an empty list or a recorded failure.
  if (S_ISDIR(st.st_mode)) seen.emplace(st.st_dev, st.st_ino);
  while (!stack.empty()) {
    stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    // The handle closes on every way out of this round, the early return included, so directories
    // do not stay open while others wait on the stack.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
      const int err = errno;
      if (failure != nullptr) {
        *failure = Error::from_errno(err, fmt::format("list {}", fs::display(dir)));
        return out;
      }
      continue;
    }
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      stdfs::path p = dir / std::string(name);
      struct stat es{};
      // stat follows links, so a link to a directory is walked like one. An entry whose stat
      // fails, such as a dangling link, is listed as a file, and trouble with it shows when it is
      // read.
      if (::stat(p.c_str(), &es) == 0 && S_ISDIR(es.st_mode)) {
        // Marked when pushed, not when walked, so two links to one directory found before its turn
        // still queue it once.
        if (seen.emplace(es.st_dev, es.st_ino).second) stack.push_back(std::move(p));
        continue;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// One reading of a project: leniently (whatever cannot be read is left
// out) or strictly (the first thing that cannot be read is the error).
Res<LatexProject> read_project(const stdfs::path& project_root, bool strict) {
  LatexProject proj;
  proj.root = project_root;
  const stdfs::path latex_root = resolve_latex_root(project_root);
  std::optional<Error> failure;
  if (strict) {
    struct stat st{};
    if (::stat(latex_root.c_str(), &st) != 0) {
      const int err = errno;
      return fail_errno(err, fmt::format("LaTeX root {}", fs::display(latex_root)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("LaTeX root {} is not a directory", fs::display(latex_root)));
  }
  // The lenient reading passes no place for a failure, so the check below can succeed only in the
  // strict one.
  const std::vector<stdfs::path> files = walk_files(latex_root, strict ? &failure : nullptr);
  if (failure) return tl::unexpected(std::move(*failure));
  // The text of one source; strictly, a file that cannot be read or is not
  // UTF-8 is the error.
  auto text_of = [&](const stdfs::path& f) -> Res<std::optional<std::string>> {
    // There are three outcomes: the text, an empty optional that makes the caller skip the file,
    // or an error that ends the whole reading.
    auto bytes = fs::read_regular_file(f, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!bytes) {
      // Tested before strict, so a source that is not a regular file is noted and skipped in both
      // readings.
      if (fs::refused_as_not_regular(bytes.error())) {
        const stdfs::path below = f.lexically_relative(project_root);
        // With project root /p, the file /p/latex/a.tex is shown as latex/a.tex. A LaTeX root
        // elsewhere gives a path starting with "..", or none at all, and the path is then shown as
        // it was found.
        const bool inside = !below.empty() && *below.begin() != "..";
        proj.not_read.push_back(fs::not_regular_note(fs::display(inside ? below : f), bytes.error()));
        return std::optional<std::string>{};
      }
      if (strict) return tl::unexpected(std::move(bytes.error()).context(fmt::format("read {}", fs::display(f))));
      return std::optional<std::string>{};
    }
    if (!text::is_valid_utf8(*bytes)) {
      if (strict) return fail(fmt::format("read {}: not valid UTF-8", fs::display(f)));
      return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(*bytes));
  };
  for (const auto& f : files_with_extension(files, "tex")) {
    auto text = text_of(f);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (*text) {
      auto found = scan_tex_file(**text);
      proj.markers.insert(proj.markers.end(), found.begin(), found.end());
    }
  }
  // Runs after the .tex loop, so in markers all those from sources come before those from .aux
  // files.
  for (const auto& f : files_with_extension(files, "aux")) {
    auto text = text_of(f);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (*text) {
      auto found = scan_aux_file(**text);
      proj.markers.insert(proj.markers.end(), found.begin(), found.end());
    }
  }
  for (const auto& f : files_with_extension(files, "bib")) {
    auto text = text_of(f);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (*text) {
      auto entries = parse_bib_entries(**text);
      proj.bib_entries.insert(proj.bib_entries.end(), std::make_move_iterator(entries.begin()),
                              std::make_move_iterator(entries.end()));
    }
  }
  // These two walks are lenient even in a strict reading: a project without either directory gets
  // an empty list, not an error.
  proj.literature_pdfs = files_with_extension(walk_files(project_root / "literature", nullptr), "pdf");
  proj.summaries = files_with_extension(walk_files(project_root / "summaries", nullptr), "md");
  return proj;
}

}  // namespace

std::vector<stdfs::path> list_files_recursive(const stdfs::path& root) { return walk_files(root, nullptr); }

// Taking the value unchecked relies on read_project: with strict false, each of its error returns
// is either behind that flag or waits on a failure that is not set. A new error path there must
// keep to this.
LatexProject load_latex_project(const stdfs::path& project_root) {
  // The lenient reading never fails.
  return std::move(*read_project(project_root, false));
}

Res<LatexProject> load_latex_project_checked(const stdfs::path& project_root) {
  return read_project(project_root, true);
}

}  // namespace tamrow::latex_bridge
