/*
 * Wraps the base file layer for the extraction steps and does small path and string work beside
 * it. Failures of reading, creating and listing go through one helper that cuts them down to the
 * system's own text, so that callers can add the context; writes return the writer's status as it
 * is. Nothing is remembered between calls.
 */
#include "extract/files.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstring>

namespace tamrow::extract {

namespace {
// An error with no errno keeps its own message; otherwise only the strerror text and the number
// survive.
Error bare_system_error(const Error& e) {
  if (e.sys_errno() == 0) return e;
  return Error(std::strerror(e.sys_errno()), e.sys_errno());
}
}  // namespace

Res<std::string> read_utf8_file(const fs::Path& path) {
  auto bytes = fs::read_regular_file(path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes) return tl::unexpected(bare_system_error(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

Status write_output_file(const fs::Path& path, std::string_view data) {
  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.keep_existing_mode = true;
  return fs::write_file_atomic(path, data, opts);
}

Status create_output_dir(const fs::Path& dir) {
  auto st = fs::create_dirs(dir, 0777);
  if (!st) return tl::unexpected(bare_system_error(st.error()));
  return {};
}

std::string document_stem(const fs::Path& path, std::string_view fallback) {
  // The components of the path, with "." dropped except as the first one.
  const std::string& s = path.native();
  std::string_view last;
  bool first = true;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string::npos) slash = s.size();
    std::string_view comp(s.data() + pos, slash - pos);
    pos = slash + 1;
    if (comp.empty()) continue;
    // A leading "." counts only in a relative path: "./" ends with last == "." and gives the
    // fallback, while "notes/." gives "notes".
    if (comp == "." && !(first && s[0] != '/')) continue;
    first = false;
    last = comp;
    any = true;
  }
  if (!any || last == "." || last == "..") return std::string(fallback);
  const auto dot = last.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
  return text::from_utf8_lossy(stem);
}

std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    // An empty needle would be found at pos again and again without moving it, so it counts as no
    // hit. Removed text is not rescanned: taking "ab" out of "aabb" leaves "ab".
    const auto hit = needle.empty() ? std::string_view::npos : text.find(needle, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
}

Res<std::vector<fs::Path>> toml_entries(const fs::Path& dir) {
  auto names = fs::list_dir(dir);
  if (!names) return tl::unexpected(bare_system_error(names.error()));
  std::vector<fs::Path> out;
  for (const auto& name : *names) {
    const auto dot = name.rfind('.');
    // Case matters, and only the name is tested here; for "a." the compare sees an empty rest and
    // rejects it.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "toml") != 0) continue;
    out.push_back(dir / name);
  }
  return out;
}

}  // namespace tamrow::extract
