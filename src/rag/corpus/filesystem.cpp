/*
 * Turns a tree of notes into unit drafts in two passes: the walk first collects the candidate
 * files, then each one is read, filtered and cut into windows. An error in either pass returns at
 * once, so a caller never receives the units of part of a tree. A file that reads well but holds
 * nothing to index is passed over instead.
 */
#include "rag/corpus/filesystem.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_set>

namespace tamrow::rag {

namespace stdfs = std::filesystem;

namespace {

// A leading dot marks a hidden name, so ".md" does not count, and the match is case-sensitive:
// "a.b.md" passes, "a.MD" does not.
bool is_markdown_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

std::string native_id_of(const stdfs::path& root, const stdfs::path& file) {
  const stdfs::path rel = file.lexically_relative(root);
  std::string out;
  for (const auto& part : rel) {
    if (!out.empty()) out += '/';
    out += text::from_utf8_lossy(part.native());
  }
  return out;
}

}  // namespace

std::string strip_html_comments(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find("<!--", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    // The search for the end starts past the four opening characters, so the dashes of "<!-->"
    // cannot close the comment they open.
    const auto close = text.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    pos = close + 3;
  }
}

Res<std::vector<UnitDraft>> filesystem_units(const fs::Path& root, const std::string& project) {
  std::vector<stdfs::path> stack{root};
  std::unordered_set<std::string> listed;
  std::vector<stdfs::path> files;
  while (!stack.empty()) {
    const stdfs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(dir, ec);
    if (ec) return failf("resolve {}: {}", dir.string(), ec.message());
    // The resolved path is what identifies a directory, which ends link cycles; the walk itself
    // goes on with the path as reached, so the ids stay relative to the root.
    if (!listed.insert(canonical.string()).second) continue;

    std::vector<stdfs::path> entries;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return failf("list {}: {}", dir.string(), ec.message());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end, so the loop stops quietly and this check
    // tells an error from a finished listing.
    if (ec) return failf("list {}: {}", dir.string(), ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& entry : entries) {
      const std::string name = entry.filename().native();
      std::error_code sec;
      if (stdfs::is_directory(entry, sec)) {  // follows links
        if (!name.starts_with('.')) stack.push_back(entry);
      } else if (is_markdown_name(name) && stdfs::is_regular_file(entry, sec)) {
        // Only regular files (through links) are read: a dangling link is no
        // note, and a pipe named x.md would block the walk.
        files.push_back(entry);
      }
    }
  }

  std::vector<UnitDraft> units;
  for (const auto& file : files) {
    auto bytes = fs::read_regular_file(file, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!bytes) return failf("read {}: {}", file.string(), bytes.error().message());
    if (!text::is_valid_utf8(*bytes)) continue;
    const std::string_view trimmed = text::trim(*bytes);
    if (trimmed.empty()) continue;
    // Comments are removed only for this test; the windows are cut from the text that still has
    // them.
    if (text::trim(strip_html_comments(trimmed)).empty()) continue;
    const std::string native = native_id_of(root, file);
    const auto windows = chunk_words(trimmed);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto ord = static_cast<std::uint32_t>(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
      units.push_back(build_unit(Corpus::Filesystem, project, "md_chunk", native, ord, windows[i]));
    }
  }
  return units;
}

}  // namespace tamrow::rag
