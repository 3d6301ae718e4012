/*
 * Copies files into an entry's supplement folder and records them on the entry, with a media type
 * picked from the file name. Attaching runs in three stages: every file is checked and put in a
 * plan, the planned files are copied one by one, and the entry is written once at the end. A
 * refusal therefore comes before the first copy, and a failed copy returns before the entry on
 * disk changes.
 */
#include "cite/upkeep/upkeep.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace tamrow::cite {

namespace {

namespace sfs = std::filesystem;

CiteError refusal(std::string message) { return CiteError::io(Error(std::move(message))); }

// One checked copy still to be made; name is both the file name in the folder and what existing
// records are matched by.
struct Planned {
  sfs::path source;
  std::string name;
  sfs::path target;
};

}  // namespace

std::string supplement_media_type(std::string_view filename) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"cif", "chemical/x-cif"},
      {"pdb", "chemical/x-pdb"},
      {"png", "image/png"},
      {"mp4", "video/mp4"},
  }};
  // Only the last extension counts: "data.tar.gz" is looked up as "gz" and gives application/gzip.
  // "README" and "notes." have none and get the general type.
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return "application/octet-stream";
  const std::string ext = text::ascii_lower(filename.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

CiteResult<std::vector<Supplement>> attach_supplements(const sfs::path& library, std::string_view key,
                                                       const std::vector<sfs::path>& files, const std::string& label,
                                                       bool force, const time::Clock& clock) {
  auto entry = load_entry(library, key);
  if (!entry) return cite_fail(std::move(entry.error()));

  const sfs::path base = library / "supplements";
  const sfs::path dir = base / std::string(key);
  // The folder must be a real folder inside the library: a link there would
  // send the copies wherever it points.
  if (fs::link_exists(dir) && !fs::is_dir(dir))
    return cite_fail(refusal(fmt::format("{} is not a folder", fs::display(dir))));
  // lstat looks at the link itself, where a test that follows links would take a link to a folder
  // for a folder.
  if (auto st = fs::lstat_of(dir); st && S_ISLNK(st->st_mode))
    return cite_fail(refusal(fmt::format("{} is a symbolic link; supplements are only written inside the library",
                                         fs::display(dir))));

  std::vector<Planned> plan;
  std::set<std::string> names;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    // The name becomes one path component under dir and is also stored as text on the entry, hence
    // the tests for separators, dot names and UTF-8. A path that ends in a separator has an empty
    // file name and stops here.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !text::is_valid_utf8(name))
      return cite_fail(refusal(fmt::format("{}: not a file name that can be stored under {}", fs::display(file),
                                           fs::display(dir))));
    // Sources in different folders can share a name: "a/data.csv" and "b/data.csv" would both go
    // to data.csv, the second over the first.
    if (!names.insert(name).second)
      return cite_fail(refusal(fmt::format("{} is given twice; supplement names must differ", name)));
    if (!fs::is_file(file)) return cite_fail(refusal(fmt::format("{} is not a readable file", fs::display(file))));
    const sfs::path target = dir / name;
    if (auto st = fs::lstat_of(target); st && S_ISLNK(st->st_mode))
      return cite_fail(refusal(fmt::format("{} is a symbolic link; not replacing it", fs::display(target))));
    // Either trace of an earlier supplement calls for force: a record whose file is gone, or a
    // file that no record mentions.
    const bool recorded = std::any_of(entry->supplements.begin(), entry->supplements.end(),
                                      [&](const Supplement& s) { return s.filename == name; });
    if ((recorded || fs::link_exists(target)) && !force)
      return cite_fail(cite_error::SupplementAlreadyAttached{std::string(key), name});
    plan.push_back({file, name, target});
  }

  if (auto made = fs::create_private_dirs(dir); !made) return cite_fail(CiteError::io(made.error()));
  const auto now = clock.now();
  std::vector<Supplement> added;
  std::vector<std::string> copied;
  for (const auto& p : plan) {
    // The whole file is held in memory, so the digest and size recorded below describe exactly the
    // bytes written, even if the source changes meanwhile.
    auto bytes = fs::read_file(p.source);
    if (!bytes) {
      std::string done = copied.empty() ? "" : fmt::format(" (already copied: {})", fmt::join(copied, ", "));
      return cite_fail(CiteError::io(bytes.error().context(fmt::format("read {}{}", fs::display(p.source), done))));
    }
    fs::AtomicWriteOptions opts;
    opts.mode = 0644;
    if (auto w = fs::write_file_atomic(p.target, *bytes, opts); !w) {
      std::string done = copied.empty() ? "" : fmt::format(" (already copied: {})", fmt::join(copied, ", "));
      return cite_fail(CiteError::io(w.error().context(fmt::format("copy to {}{}", fs::display(p.target), done))));
    }
    copied.push_back(p.name);
    Supplement s;
    s.filename = p.name;
    s.path = sfs::path("supplements") / std::string(key) / p.name;
    s.media_type = supplement_media_type(p.name);
    s.label = label;
    s.sha256 = hash::sha256_hex(*bytes);
    s.size_bytes = bytes->size();
    s.added_at = now;
    added.push_back(std::move(s));
  }

  std::vector<std::string> changed;
  for (const auto& s : added) {
    // With force, an old record of the same name gives way to the new one, which goes to the end
    // of the list, so the name is not listed twice.
    std::erase_if(entry->supplements, [&](const Supplement& old) { return old.filename == s.filename; });
    entry->supplements.push_back(s);
    changed.push_back("supplements." + s.filename);
  }
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = entry->schema_version;
  ev.fields_changed = std::move(changed);
  entry->audits.push_back(std::move(ev));
  entry->updated_at = now;
  if (auto w = write_entry(library, *entry); !w) return cite_fail(std::move(w.error()));
  return added;
}

}  // namespace tamrow::cite
