#include "cite/doctor/scan.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "latex-bridge/cite_context.hpp"

#include <map>
#include <string_view>

namespace tamrow::cite {

namespace {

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

// Every entry below `start` that is not a folder, with the folder it sits
// in. Links are not followed (a link to a folder counts as a file), the
// skipped folders are not entered, and a folder that cannot be listed is
// passed over.
template <class F>
void walk_folders(const std::filesystem::path& start, F&& on_file) {
  auto entries = fs::walk(start, fs::WalkOptions{.follow_symlinks = false,
                                                 .include_directories = true,
                                                 .skip_unreadable = true,
                                                 .descend = [](const fs::WalkEntry& e) {
                                                   return !skipped(e.relative.filename().native());
                                                 }});
  if (!entries) return;
  for (auto& e : *entries) {
    if (e.type == fs::EntryType::Directory) continue;
    std::filesystem::path dir = e.path.parent_path();
    const std::string name = e.path.filename().native();
    on_file(dir, name, std::move(e.path));
  }
}

std::optional<std::string> read_utf8(const std::filesystem::path& p) {
  auto bytes = fs::read_regular_file(p, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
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
    // `\nocite{*}` cites every entry of the .bib files, which are in the
    // set already; `*` is no key of its own.
    for (auto& use : latex_bridge::scan_cite_keys(*text, tex.native()))
      if (use.key != "*") keys.insert(std::move(use.key));
  }
  return keys;
}

}  // namespace tamrow::cite
