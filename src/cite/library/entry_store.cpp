#include "cite/library/entry_store.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/toml.hpp"
#include "cite/library/entry_toml.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

namespace tamrow::cite {

namespace {

tl::unexpected<CiteError> invalid_citekey(std::string reason) {
  return cite_fail(cite_error::InvalidCitekey{std::move(reason)});
}


}  // namespace

CiteStatus validate_citekey(std::string_view key) {
  if (key.empty()) return invalid_citekey("key is empty");
  if (key == "." || key == "..") return invalid_citekey(fmt::format("key `{}` names a directory", key));
  if (key.find('/') != std::string_view::npos) return invalid_citekey(fmt::format("key `{}` contains `/`", key));
  if (key.find('\0') != std::string_view::npos) return invalid_citekey("key contains a NUL byte");
  return {};
}

CiteResult<Path> key_file_path(const Path& dir, std::string_view key, std::string_view suffix) {
  auto ok = validate_citekey(key);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  std::string name(key);
  name += suffix;
  return dir / name;
}

CiteResult<Path> entry_toml_path(const Path& library, std::string_view key) {
  return key_file_path(library / "entries", key, kEntrySuffix);
}

CiteResult<Path> entry_pdf_path(const Path& library, std::string_view key) {
  return key_file_path(library / "pdfs", key, ".pdf");
}

CiteResult<std::vector<std::string>> list_entry_keys(const Path& library) {
  const Path dir = library / "entries";
  // Sorted once, as keys: the order of the file names is not the keys'
  // ("a-b.toml" comes before "a.toml").
  std::vector<std::string> keys;
  auto listed = fs::each_dir_name(dir, [&](std::string_view raw) {
    if (!raw.ends_with(kEntrySuffix)) return;
    std::string name = text::from_utf8_lossy(raw);
    if (!name.ends_with(kEntrySuffix)) return;
    name.resize(name.size() - kEntrySuffix.size());
    // ".toml" and "..toml" would give keys that no path builder accepts.
    if (!validate_citekey(name)) return;
    keys.push_back(std::move(name));
  });
  if (!listed) return cite_fail(CiteError::io_errno(listed.error().sys_errno()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

CiteResult<Entry> load_entry(const Path& library, std::string_view key) {
  auto path = entry_toml_path(library, key);
  if (!path) return tl::unexpected(std::move(path.error()));
  // Whatever the reason the file has no status (missing, a directory on the
  // way that is not one), the entry is simply not there.
  // A dangling link is there (and refused below), so that a listed key
  // never reads as missing.
  if (!fs::link_exists(*path)) return cite_fail(cite_error::EntryNotFound{std::string(key)});

  // Anyone can drop a FIFO or a link to a secret file into entries/: neither
  // may hang a command holding the library lock nor put outside bytes into
  // a message.
  // The messages name the file: a library holds thousands of entries.
  auto bytes = fs::read_regular_file(*path);
  if (!bytes) return cite_fail(cite_error::Io{bytes.error().sys_errno(), bytes.error().message()});
  if (!text::is_valid_utf8(*bytes)) {
    return cite_fail(cite_error::Io{EILSEQ, fmt::format("{}: stream did not contain valid UTF-8", fs::display(*path))});
  }

  auto entry = toml::read_document(*bytes, read_entry);
  if (!entry) return cite_fail(CiteError::toml_parse(*path, entry.error().render()));
  // Every write goes to the file named by the `key` field: reading a copy
  // under another name and saving it would overwrite that other entry.
  if (entry->key != key) {
    return cite_fail(CiteError::toml_parse(
        *path, fmt::format("the file is named `{}` but its `key` field is `{}`; rename the file or fix the field\n",
                           key, entry->key)));
  }
  return std::move(*entry);
}

CiteStatus write_entry(const Path& library, const Entry& entry) {
  auto path = entry_toml_path(library, entry.key);
  if (!path) return tl::unexpected(std::move(path.error()));

  auto text = render_entry(entry);
  if (!text) return cite_fail(CiteError::toml_serialise(text.error().message()));

  fs::AtomicWriteOptions opts;
  opts.mode = 0644;  // never writable by others, whatever the umask
  auto written = fs::write_file_atomic(*path, *text, opts);
  if (!written) return cite_fail(CiteError::io(written.error()));
  return {};
}

CiteResult<fs::BatchFile> entry_batch_file(const Path& library, const Entry& entry) {
  auto path = entry_toml_path(library, entry.key);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto text = render_entry(entry);
  if (!text) return cite_fail(CiteError::toml_serialise(text.error().message()));
  return fs::BatchFile{std::move(*path), std::move(*text), 0644};
}

bool entry_exists(const Path& library, std::string_view key) {
  auto path = entry_toml_path(library, key);
  return path && fs::path_exists(*path);
}

CiteStatus remove_entry_file(const Path& library, std::string_view key) {
  auto path = entry_toml_path(library, key);
  if (!path) return tl::unexpected(std::move(path.error()));
  if (!fs::path_exists(*path)) return cite_fail(cite_error::EntryNotFound{std::string(key)});
  if (::unlink(path->c_str()) != 0) return cite_fail(CiteError::io_errno(errno));
  return {};
}

void for_each_entry_in_parallel(std::size_t n, const std::function<void(std::size_t)>& work) {
  // Small libraries are not worth a thread; large ones use every core the
  // process may run on.
  constexpr std::size_t kEntriesPerThread = 256;
  proc::for_each_index_in_parallel(n, kEntriesPerThread, work);
}

std::vector<CiteResult<Entry>> load_entries(const Path& library, const std::vector<std::string>& keys) {
  std::vector<std::optional<CiteResult<Entry>>> slots(keys.size());
  for_each_entry_in_parallel(keys.size(), [&](std::size_t i) { slots[i].emplace(load_entry(library, keys[i])); });
  std::vector<CiteResult<Entry>> out;
  out.reserve(keys.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

void for_each_entry_slice(
    const Path& library, const std::vector<std::string>& keys,
    const std::function<void(std::span<const std::string> keys, std::vector<CiteResult<Entry>>& entries)>& take) {
  // Large enough to keep every core busy, small enough that a slice of
  // entries with long abstracts stays a few megabytes.
  constexpr std::size_t kSlice = 2048;
  std::vector<std::string> slice;
  for (std::size_t from = 0; from < keys.size(); from += kSlice) {
    const std::size_t to = std::min(keys.size(), from + kSlice);
    slice.assign(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(to));
    auto loaded = load_entries(library, slice);
    take(std::span<const std::string>(slice), loaded);
  }
}

Entry new_entry(std::string key, Metadata metadata, AuditStatus status, DiscoveredBy discovered_by,
                MetadataSource source_of_truth, UtcTime now) {
  Entry e;
  e.key = std::move(key);
  e.audit_status = status;
  e.created_at = now;
  e.updated_at = now;
  e.metadata = std::move(metadata);
  e.provenance = Provenance{discovered_by, now, source_of_truth};
  return e;
}

}  // namespace tamrow::cite
