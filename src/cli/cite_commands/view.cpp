// Read-only views of the library: list, show and status.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/config/collections.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/library/entry_json.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/library/entry_toml.hpp"
#include "cite/ocr/status_flags.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/project_works.hpp"
#include "cite/ocr/transcript.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace tamrow::cli::cite_cmd {

namespace {


// The rows a reading wants of the index, read through the connection that
// brought it in step.
template <typename Rows>
using ReadRows = std::function<cite::CiteResult<Rows>(cite::Index&)>;

template <typename Rows>
struct IndexedLibrary {
  Rows rows;
  std::vector<cite::UnreadableEntry> unreadable;  // entry files left out
};

// What a reading makes of the rows read from the entry files, when the
// index cannot be brought in step.
template <typename Rows>
using RowsOfFiles = std::function<Rows(std::vector<cite::IndexedEntry>)>;

// A failure to bring the index up to date that leaves the entry files to
// answer from: no room on the disk, or a file or folder that takes no writes.
bool index_cannot_be_written(const cite::CiteError& e, const Path& library) {
  if (is_disk_full(e)) return true;
  if (const auto* sq = e.as<cite::cite_error::Sqlite>(); sq && sq->source.is_read_only()) return true;
  return library_unwritable(library);
}

// Every entry read from its file: what a reader answers when the index
// cannot be written. The answer is whole, so nothing more is said.
template <typename Rows>
Result<IndexedLibrary<Rows>, CommandError> read_entry_files(const Path& library, const RowsOfFiles<Rows>& of_files) {
  auto files = cite::entries_from_files(library);
  if (!files) return tl::unexpected(cite_failure("read the entry files", files.error()));
  return IndexedLibrary<Rows>{of_files(std::move(files->rows)), std::move(files->unreadable)};
}

// The index brought in step, which reads no entry file while the entry
// directory is as the index last recorded it (an entry file edited in
// place goes unseen until `cite reindex`), then the rows.
template <typename Rows>
Result<IndexedLibrary<Rows>, CommandError> read_locked(LockedLibrary& lib, const ReadRows<Rows>& read,
                                                       const RowsOfFiles<Rows>& of_files) {
  auto index = lib.handle.index();
  if (!index && index_cannot_be_written(index.error(), lib.root)) return read_entry_files(lib.root, of_files);
  if (!index) return tl::unexpected(cite_failure("open the index", index.error()));
  auto report = cite::bring_index_in_step(**index, lib.root);
  if (!report && index_cannot_be_written(report.error(), lib.root)) return read_entry_files(lib.root, of_files);
  if (!report) return tl::unexpected(cite_failure("update the index", report.error()));
  auto rows = read(**index);
  if (!rows) return tl::unexpected(cite_failure("read the index", rows.error()));
  return IndexedLibrary<Rows>{std::move(*rows), std::move(report->unreadable)};
}

// The index as a writer that holds the lock last left it, when it still
// lists every entry file (a writer that rewrites entries, `cite verify
// --all` say); none while the writer files entries the index does not
// hold yet (an import), whose answer would leave them out.
template <typename Rows>
std::optional<IndexedLibrary<Rows>> index_beside_writer(const Path& library, const ReadRows<Rows>& read) {
  auto index = cite::Index::open(library);
  if (!index) return std::nullopt;
  if (!cite::entries_dir_as_recorded(library)) {
    auto count = cite::indexed_entry_count(*index);
    auto keys = cite::list_entry_keys(library);
    if (!count || !keys || keys->size() != *count) return std::nullopt;
  }
  auto rows = read(*index);
  if (!rows) return std::nullopt;
  return IndexedLibrary<Rows>{std::move(*rows), {}};
}

// The library's rows as the index holds them. When no command holds the
// library's lock, it is taken for the reading (an interrupted `cite doctor
// --fix` is finished, the index is brought in step, and the rows are read
// through the connection that did it). While a writer holds it, the index
// answers as the writer last left it when it holds every entry (so `cite
// list` answers during a long `cite verify --all`); otherwise the read
// waits a little for the writer to finish and then gives the writer's
// lock message rather than a partial library. An entry file that does not
// load is left out and named, never a failure of the whole library.
template <typename Rows>
Result<IndexedLibrary<Rows>, CommandError> indexed_library(const Path& library, const CiteIo& io,
                                                           const ReadRows<Rows>& read,
                                                           const RowsOfFiles<Rows>& of_files) {
  auto lib = open_locked_library(library);
  if (lib) return read_locked(*lib, read, of_files);
  // A lock that cannot even be made (a read-only data root): the entry
  // files are there to read.
  if (lib.error().kind() != errors::CodedKind::StoreLocked && library_unwritable(library) &&
      fs::is_dir(library / "entries"))
    return read_entry_files(library, of_files);
  if (lib.error().kind() != errors::CodedKind::StoreLocked) return tl::unexpected(lib.error());
  if (auto beside = index_beside_writer(library, read)) return std::move(*beside);
  lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  return read_locked(*lib, read, of_files);
}

// The entry's text as its file holds it, with the title and the names as
// a reader sees them in a comment under their lines when TeX makes them
// read otherwise (`S{\"a}mtliche Werke`: "# reads: Sämtliche Werke"). The
// text stays the entry file's own, comments aside.
std::string with_reader_view(std::string doc, const cite::Metadata& m) {
  auto note_under = [&](std::string_view field, const std::string& reads) {
    const std::size_t metadata = doc.find("\n[metadata]\n");
    if (metadata == std::string::npos) return;
    const std::string head = "\n" + std::string(field) + " = ";
    const std::size_t line = doc.find(head, metadata);
    // The next section's header ends the metadata's own lines.
    const std::size_t section = doc.find("\n[", metadata + 1);
    if (line == std::string::npos || (section != std::string::npos && line > section)) return;
    const std::size_t end = doc.find('\n', line + 1);
    doc.insert(end == std::string::npos ? doc.size() : end + 1, fmt::format("# reads: {}\n", reads));
  };
  const std::string title = cite::decode_latex_text(m.title);
  if (title != m.title) note_under("title", title);
  std::string names;
  bool differ = false;
  for (const auto& a : m.authors) {
    const std::string read = cite::decode_latex_name(a);
    differ = differ || read != a;
    names += (names.empty() ? "" : "; ") + read;
  }
  if (differ) note_under("authors", names);
  return doc;
}

// Appends `text` padded with spaces to `width` columns. A text of ASCII
// only takes one column a byte; any other is measured as the formatting
// library measures it, so every line lines up as it always has.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:<{}}", text, width);
}

// One line of the human listing: the key padded to `key_width`, the year
// to four places, then the title.
void append_listing_line(std::string& out, const cite::ListedEntry& r, std::size_t key_width) {
  append_padded(out, r.key, key_width);
  out += "  ";
  if (r.year) {
    char digits[16];
    const auto end = fmt::format_to(digits, "{}", *r.year);
    append_padded(out, std::string_view(digits, static_cast<std::size_t>(end - digits)), 4);
  } else {
    out.append(4, ' ');
  }
  out += "  ";
  out += r.title;
  out += '\n';
}

}  // namespace

CmdExit run_cite_list(const Path& library, const args::cite::List& a, const CiteIo& io) {
  std::optional<std::set<std::string, std::less<>>> members;
  if (a.collection) {
    auto reg = cite::config::load_collections(library);
    if (!reg) return tl::unexpected(cite_failure("collections", reg.error()));
    auto m = cite::config::collection_members(*reg, *a.collection);
    members.emplace(m.begin(), m.end());
  }
  // The title and the names are matched in the index, in their search
  // forms, and the reading stops at the limit.
  cite::ListingQuery query{a.title, a.author, {}, a.limit};
  if (members || !a.keys.empty())
    query.keep = [&](std::string_view key) {
      if (members && members->find(key) == members->end()) return false;
      return a.keys.empty() || std::find(a.keys.begin(), a.keys.end(), key) != a.keys.end();
    };
  auto indexed = indexed_library<std::vector<cite::ListedEntry>>(
      library, io, [&](cite::Index& index) { return cite::listed_entries(index, query); },
      [&](std::vector<cite::IndexedEntry> files) { return cite::listed_entries(files, query); });
  if (!indexed) return tl::unexpected(indexed.error());
  const std::vector<cite::ListedEntry>& rows = indexed->rows;

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("entries").begin_array();
    for (const auto& r : rows) {
      w.begin_object().key("key").string(r.key).key("year");
      if (r.year) w.unsigned_integer(*r.year); else w.null();
      w.key("title").string(r.title).end_object();
    }
    w.end_array();
    write_unreadable_member(w, indexed->unreadable);
    w.end_object();
    out = envelope_with_data("cite.list", data, io.deterministic, std::nullopt,
                             unreadable_diagnostics(indexed->unreadable));
  } else {
    warn_unreadable(indexed->unreadable);
    // Columns line up: keys padded to the longest, years to four places.
    std::size_t key_width = 0, size = 0;
    for (const auto& r : rows) {
      key_width = std::max(key_width, r.key.size());
      size += r.title.size();
    }
    out.reserve(size + rows.size() * (key_width + 9));
    for (const auto& r : rows) append_listing_line(out, r, key_width);
  }
  if (!out.empty()) {
    if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  }
  return unreadable_exit(indexed->unreadable);
}

CmdStatus run_cite_show(const Path& library, const args::cite::Show& a, const CiteIo& io) {
  // Entry files are replaced whole, so one is read without the lock.
  auto e = cite::load_entry(library, a.key);
  if (!e) return tl::unexpected(key_failure(library, a.key, fmt::format("read {}", a.key), e.error()));
  std::string out;
  if (io.machine) {
    auto data = cite::entry_json(*e);
    if (!data) return tl::unexpected(CommandError(data.error()));
    out = envelope_with_data("cite.show", *data, io.deterministic);
  } else {
    auto doc = cite::render_entry(*e);
    if (!doc) return tl::unexpected(CommandError(doc.error()));
    out = with_reader_view(std::move(*doc), e->metadata);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// ---- status ---------------------------------------------------------------------

const std::vector<std::string_view>& status_bucket_names() {
  static const std::vector<std::string_view> names{
      "verified", "verified_non_doi", "no_doi",    "pending_doi",  "unauditable",
      "drifted",  "superseded",       "missing_pdf", "pdf_present_untranscribed",
      "pdf_not_a_pdf", "pdf_dangling"};
  return names;
}


namespace {

// What status reads of the library in one look: the rows it counts, and for
// a project's count the entry imported from each .bib record by the
// record's key (none when the index could not say).
struct StatusRows {
  std::vector<cite::IndexedEntry> entries;
  std::optional<std::map<std::string, std::string>> imported;
};

// A paper's cited keys against the library.
struct ProjectCounts {
  std::size_t cited = 0, in_library = 0, missing = 0, without_pdf = 0, without_transcript = 0;
};

// The keys the project's sources cite, found as render finds them, counted
// against the indexed entries: a key the library holds counts once for each
// thing its entry lacks.
Result<ProjectCounts, CommandError> count_project(const Path& library, const Path& project,
                                                  const std::vector<cite::IndexedEntry>& rows,
                                                  std::optional<std::map<std::string, std::string>> imported) {
  auto places = project_places(project, library);
  if (!places) return tl::unexpected(places.error());
  if (!fs::is_dir(places->scan)) return tl::unexpected(missing_latex_root(places->scan, "cite status"));
  std::map<std::string, const cite::IndexedEntry*> by_key;
  for (const auto& r : rows) by_key.emplace(r.key, &r);
  std::vector<std::string> keys;
  keys.reserve(by_key.size());
  for (const auto& [k, r] : by_key) keys.push_back(k);
  auto works = find_project_works(library, places->scan, places->bib_path, keys, std::move(imported));
  if (!works) return tl::unexpected(works.error());
  ProjectCounts c;
  c.cited = works->cited.size();
  c.missing = works->missing.size();
  for (const auto& [entry_key, cited_as] : works->found) {
    const auto row = by_key.find(entry_key);
    if (row == by_key.end()) continue;
    ++c.in_library;
    const cite::IndexedEntry& e = *row->second;
    const cite::ArtefactFacts facts{e.audit_status, e.pdf_present, e.pdf_path};
    if (cite::probe_entry_pdf(library, e.key, facts) != cite::PdfProbe::Pdf) ++c.without_pdf;
    auto transcript = cite::ocr_transcript_path(library, e.key);
    if (!transcript || !fs::is_file(*transcript)) ++c.without_transcript;
  }
  return c;
}

}  // namespace

CmdStatus run_cite_status(const Path& library, const args::cite::Status& a, const CiteIo& io) {
  const auto& names = status_bucket_names();
  if (a.list && std::find(names.begin(), names.end(), *a.list) == names.end()) {
    std::string all;
    for (auto n : names) all += (all.empty() ? "" : ", ") + std::string(n);
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, fmt::format("unknown bucket `{}`; one of: {}", *a.list, all)));
  }
  if (a.project && !fs::is_dir(*a.project))
    return tl::unexpected(coded(errors::CodedKind::DirectoryNotFound,
                                fmt::format("no project at {}: not a directory", fs::display(*a.project))));
  // The project's numbers go beside the library's totals, which stay as
  // they are; a bucket's listing is the library's alone.
  const bool counts_project = a.project && !a.library_only && !a.list;
  // The records' keys are read with the rows, from the index as it stands
  // for them; the entry files, when they answer, are read for them only if
  // the paper cites a key no entry has.
  auto indexed = indexed_library<StatusRows>(
      library, io,
      [&](cite::Index& index) -> cite::CiteResult<StatusRows> {
        auto rows = cite::indexed_entries(index, cite::IndexedFields::artefacts);
        if (!rows) return tl::unexpected(std::move(rows.error()));
        StatusRows out{std::move(*rows), std::nullopt};
        if (counts_project) {
          auto imported = cite::indexed_bib_keys(index);
          if (!imported) return tl::unexpected(std::move(imported.error()));
          out.imported = std::move(*imported);
        }
        return out;
      },
      [](std::vector<cite::IndexedEntry> files) { return StatusRows{std::move(files), std::nullopt}; });
  if (!indexed) return tl::unexpected(indexed.error());
  if (!io.machine) warn_unreadable(indexed->unreadable);
  const std::vector<cite::IndexedEntry>& rows = indexed->rows.entries;
  std::optional<ProjectCounts> project;
  if (counts_project) {
    auto counted = count_project(library, *a.project, rows, std::move(indexed->rows.imported));
    if (!counted) return tl::unexpected(counted.error());
    project = *counted;
  }

  // Each bucket views the keys of the rows, which outlive it.
  std::map<std::string_view, std::vector<std::string_view>> buckets;
  for (auto n : names) buckets[n];
  for (const auto& e : rows) {
    const cite::ArtefactFacts facts{e.audit_status, e.pdf_present, e.pdf_path};
    for (auto flag : cite::entry_artefact_flags(library, e.key, facts))
      buckets[cite::status_bucket_name(flag)].push_back(e.key);
  }
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    if (a.list) {
      w.key("bucket").string(*a.list).key("keys").begin_array();
      for (const auto& k : buckets[*a.list]) w.string(k);
      w.end_array();
    } else {
      w.key("buckets").begin_object();
      for (auto n : names) w.key(n).unsigned_integer(buckets[n].size());
      w.end_object();
      w.key("total").unsigned_integer(rows.size());
      if (project) {
        w.key("project").begin_object();
        w.key("path").string(a.project->string());
        w.key("cited").unsigned_integer(project->cited);
        w.key("in_library").unsigned_integer(project->in_library);
        w.key("missing").unsigned_integer(project->missing);
        w.key("without_pdf").unsigned_integer(project->without_pdf);
        w.key("without_transcript").unsigned_integer(project->without_transcript);
        w.end_object();
      }
    }
    w.end_object();
    out = envelope_with_data("cite.status", data, io.deterministic);
  } else if (a.list) {
    for (const auto k : buckets[*a.list]) {
      out += k;
      out += '\n';
    }
  } else {
    out += fmt::format("entries: {}\n", rows.size());
    for (auto n : names) out += fmt::format("  {:<26}{}\n", n, buckets[n].size());
    if (project) {
      out += fmt::format("project {}: {} cited keys\n", a.project->string(), project->cited);
      out += fmt::format("  {:<26}{}\n", "in_library", project->in_library);
      out += fmt::format("  {:<26}{}\n", "missing", project->missing);
      out += fmt::format("  {:<26}{}\n", "without_pdf", project->without_pdf);
      out += fmt::format("  {:<26}{}\n", "without_transcript", project->without_transcript);
    }
  }
  if (out.empty()) return {};
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
