#include "cite/ingest/bib_import.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/side_thread.hpp"
#include "base/text.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/library/entry_toml.hpp"
#include "cite/ingest/bib_record.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/identity.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace tamrow::cite::ingest {

namespace fsys = std::filesystem;

namespace {

BibMatchBasis basis_of(const Metadata& m, const std::optional<BibPdfCandidate>& pdf) {
  if (m.doi) return BibMatchBasis::doi;
  if (m.isbn) return BibMatchBasis::isbn;
  if (pdf && pdf->sha256) return BibMatchBasis::pdf_digest;
  return BibMatchBasis::identity;
}

bool inside(const fsys::path& root, const fsys::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

struct BibText {
  std::string text;
  bool latin1 = false;  // the file was not UTF-8 and was read as Latin-1
};

// Whether the bytes hold at least one well-formed UTF-8 sequence of more
// than one byte: a file written as UTF-8, whatever else it holds.
bool holds_utf8_sequence(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = text::decode_next(bytes, i);
    if (d.valid) return true;
    i += d.length;
  }
  return false;
}

// The whole file. Old exports are often Latin-1: a file without a single
// UTF-8 sequence is read as Latin-1, where every byte is a character, and
// the caller says so. A file that is UTF-8 but for some bytes is read as
// UTF-8 (reading it as Latin-1 would garble every name of its good records);
// the records that hold the bad bytes fail on their own (unreadable_text).
// Only a regular file is read (a link the user named is followed to one): a
// device or a FIFO given as the bibliography is refused instead of being
// read until memory runs out.
CiteResult<BibText> read_bib_text(const fsys::path& bib) {
  auto bytes = fs::read_regular_file(bib, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  if (text::is_valid_utf8(*bytes) || holds_utf8_sequence(*bytes)) return BibText{std::move(*bytes), false};
  BibText out;
  out.latin1 = true;
  out.text.reserve(bytes->size() + bytes->size() / 8);
  for (unsigned char c : *bytes) text::append_utf8(out.text, c);
  return out;
}

// Why a record read whole still cannot be filed: a key, type, field name or
// value that is not UTF-8, or that holds a NUL byte (which no title or name
// holds, and which would end the text for many readers of the entry).
std::optional<std::string> unreadable_text(const latex_bridge::BibEntry& e) {
  auto flaw = [](std::string_view s) -> std::optional<std::string_view> {
    if (!text::is_valid_utf8(s)) return "is not UTF-8";
    if (s.find('\0') != std::string_view::npos) return "holds a NUL byte";
    return std::nullopt;
  };
  if (auto f = flaw(e.key)) return fmt::format("the key {}", *f);
  if (auto f = flaw(e.entry_type)) return fmt::format("the entry type {}", *f);
  for (const auto& [name, value] : e.fields) {
    if (auto f = flaw(name)) return fmt::format("a field name {}", *f);
    if (auto f = flaw(value)) return fmt::format("the value of {} {}", name, *f);
  }
  return std::nullopt;
}

// A key as the report shows it: text that is not UTF-8 replaced.
std::string shown_key(std::string key) {
  return text::is_valid_utf8(key) ? std::move(key) : text::from_utf8_lossy(key);
}

constexpr std::string_view kLatin1Warning = "not UTF-8; read as Latin-1";

// What the one reading of the file learns: the records that cannot be
// read, the slips read past, the records that are no work, what records lend
// each other, and how many works there are; and the records read whole, in
// file order, which the import then takes one by one (for_each_work), so
// the file is parsed once however it is used.
struct Survey {
  std::size_t works = 0;
  std::vector<BibImportError> errors;  // the records that could not be read
  std::vector<std::string> warnings;   // slips read past, each naming its record
  std::vector<BibSkipped> skipped;
  BibInheritance lenders;
  std::vector<latex_bridge::BibEntry> records;  // every record read whole but the preambles
};

std::string_view skip_reason(std::string_view kind) {
  if (kind == "preamble") return "TeX for the bibliography's style, which the library does not keep";
  if (kind == "set") return "a set of entries; its members are imported on their own";
  return "data lent to the records that name it";
}

Survey survey_records(std::string_view text) {
  Survey out;
  latex_bridge::BibReader reader(text);
  while (auto read = reader.next()) {
    for (auto& w : read->warnings)
      out.warnings.push_back(
          fmt::format("{}: line {}: {}", w.key.empty() ? "(no key)" : shown_key(std::move(w.key)), w.line, w.reason));
    if (!read->fault && !read->preamble) read->fault = unreadable_text(read->entry);
    if (read->fault) {
      out.errors.push_back({shown_key(std::move(read->entry.key)), fmt::format("line {}: {}", read->line, *read->fault)});
      continue;
    }
    std::string kind = text::ascii_lower(read->entry.entry_type);
    if (read->preamble || kind == "set" || kind == "xdata") {
      const std::string_view why = skip_reason(kind);
      out.skipped.push_back({std::move(kind), read->entry.key, read->line, std::string(why)});
    } else {
      ++out.works;
    }
    if (read->preamble) continue;
    out.lenders.note(read->entry);
    out.records.push_back(std::move(read->entry));
  }
  if (out.lenders.lends())
    for (const auto& record : out.records) out.lenders.keep(record);
  return out;
}

// What a work needs before it is looked up in the library, worked out from
// its record alone: its metadata, the PDF beside the file, its key's seed
// and what the key is composed from, and the forms it is looked up and
// remembered by.
struct PreparedWork {
  latex_bridge::BibEntry record;  // with what it inherits filled in
  Metadata metadata;
  CiteResult<std::optional<BibPdfCandidate>> pdf;
  CitekeyPlan plan;
  IdentityMap::WorkForms forms;
};

// The digest of the PDF found for a work, if any.
std::optional<std::string> pdf_digest(const CiteResult<std::optional<BibPdfCandidate>>& pdf) {
  return pdf && *pdf ? (*pdf)->sha256 : std::nullopt;
}

std::string keyless_fallback(const latex_bridge::BibEntry& record, const Metadata& m);

// How long the thread that prepares the next stretch of works
// (for_each_work) polls between stretches: not at all, since each takes
// milliseconds on every core. The thread is kept for the whole import,
// since what each thread of the text module builds for itself (its
// transliterators) is built once per thread.
constexpr std::chrono::microseconds kStretchPoll{0};

// Hands each work of the surveyed file to `take` in file order, with what
// it inherits filled in and its PreparedWork. The works are prepared a
// stretch at a time on every core the process may use, each stretch on
// `ahead` while the one before it is taken (the look-ups and the filing
// stay on the caller's thread, in order). A stretch is gathered, and the
// one taken before it let go, on `ahead` too. A `take` that needs the
// shared workers for work of its own waits for `ahead` first.
template <typename Take>
void for_each_work(Survey& survey, const fsys::path& dir, proc::SideThread& ahead, Take take) {
  // Small, since the first stretch is prepared before any work is taken,
  // yet enough for every core: preparing a work takes about as long on one
  // core as taking a few.
  constexpr std::size_t kStretch = 512;
  constexpr std::size_t kWorksPerThread = 64;
  auto prepare = [&dir](std::vector<PreparedWork>& stretch) {
    proc::for_each_index_in_parallel(stretch.size(), kWorksPerThread, [&](std::size_t i) {
      PreparedWork& w = stretch[i];
      w.metadata = bib_record_to_metadata(w.record);
      w.pdf = locate_bib_pdf(dir, w.record.key);
      CitekeySeed seed = citekey_seed(w.metadata);
      seed.fallback = keyless_fallback(w.record, w.metadata);
      w.plan = citekey_plan(seed);
      if (w.pdf) w.forms = IdentityMap::work_forms(w.metadata, pdf_digest(w.pdf));
    });
  };
  // The records are lent what they inherit in file order, a stretch at a
  // time.
  std::size_t next_record = 0;
  auto gather = [&](std::vector<PreparedWork>& stretch) {
    stretch.reserve(std::min(kStretch, survey.records.size() - next_record));
    while (stretch.size() < kStretch && next_record < survey.records.size()) {
      latex_bridge::BibEntry taken = std::move(survey.records[next_record]);
      survey.records[next_record++] = latex_bridge::BibEntry{};
      if (auto work = survey.lenders.resolve(std::move(taken)))
        stretch.push_back(PreparedWork{std::move(*work), {}, {}, {}, {}});
    }
  };
  std::vector<PreparedWork> current;
  std::vector<PreparedWork> next;
  std::vector<PreparedWork> taken;  // the stretch taken last, let go beside the next one
  gather(current);
  prepare(current);
  while (!current.empty()) {
    auto ready_next = [&] {
      taken.clear();
      gather(next);
      prepare(next);
    };
    // No thread for a file read whole in one stretch.
    const bool more = next_record < survey.records.size();
    if (more && !ahead.start(ready_next)) ready_next();  // no thread: made ready here
    for (PreparedWork& w : current) take(w);
    ahead.wait();
    taken = std::move(current);
    current = std::move(next);
    next = {};
  }
  survey.records.clear();
  survey.records.shrink_to_fit();
}

// Whether `text` has at least `n` records, by its `@` signs: enough for a
// small file not to pay for building what only a large one uses.
bool holds_records(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (auto at = text.find('@'); at != std::string_view::npos && seen < n; at = text.find('@', at + 1)) ++seen;
  return seen >= n;
}

// Each thread of the text module builds its transliterators on first use,
// in milliseconds, and the first of them loads ICU's rules: for a large
// file the shared workers build theirs while the file is read, so that the
// first stretch of works is not held up by it.
void warm_shared_workers() {
  proc::for_each_index_in_parallel(proc::usable_cores(), 1, [](std::size_t) {
    thread_local bool warm = false;
    if (warm) return;
    (void)text::latin_ascii("\u00e9");
    (void)text::search_fold("\u00e9");
    warm = true;
  });
}

// Why a file that yielded no work is not a bibliography, or nothing when it
// is an empty one (blank, only `%` comments, or only `@string`, `@comment`
// and `@preamble` records). A record that could not be read names its
// line; otherwise the first line with text that starts no record is named.
std::optional<std::string> no_record_reason(std::string_view text, const Survey& survey) {
  if (survey.works > 0) return std::nullopt;
  if (!survey.errors.empty()) return fmt::format("no record could be read: {}", survey.errors.front().message);
  std::size_t line_no = 0;
  std::optional<std::string> first_text;
  std::size_t first_line = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    const auto end = std::min(text.find('\n', pos), text.size());
    ++line_no;
    const std::string_view line = text::trim(text.substr(pos, end - pos));
    // A line that starts a directive: the file is BibTeX, only without works.
    if (line.starts_with('@')) return std::nullopt;
    if (!first_text && !line.empty() && !line.starts_with('%')) {
      first_text = std::string(line.substr(0, 60));
      first_line = line_no;
    }
    pos = end + 1;
  }
  if (!first_text) return std::nullopt;
  return fmt::format("no BibTeX record in the file; line {} starts none: `{}`", first_line, *first_text);
}

// The key of a work whose metadata gives none (a constitution's article, a
// web page known by its URL): the record's own key, else its URL, else its
// type, made safe. Every work of the file gets one.
std::string keyless_fallback(const latex_bridge::BibEntry& record, const Metadata& m) {
  const std::string_view url = m.url ? std::string_view(*m.url) : std::string_view();
  for (const std::string_view candidate : {std::string_view(record.key), url, std::string_view(record.entry_type)})
    if (!safe_key_text(candidate).empty()) return std::string(candidate);
  return "entry";
}

// Where the PDFs of the file's records are looked for.
fsys::path bib_dir(const fsys::path& bib) { return bib.has_parent_path() ? bib.parent_path() : fsys::path("."); }

// Copies the candidate into the library and builds the new entry around it;
// the caller saves the entry.
CiteResult<Entry> import_record(const fsys::path& library, const std::string& key, Metadata metadata,
                                const std::optional<BibPdfCandidate>& pdf, const BibImportContext& ctx) {
  Entry entry = new_entry(key, std::move(metadata), AuditStatus::pending_doi, DiscoveredBy::legacy_import,
                          MetadataSource::bib_file, ctx.clock->now());
  if (pdf) {
    auto target = entry_pdf_path(library, key);
    if (!target) return tl::unexpected(std::move(target.error()));
    auto bytes = fs::read_regular_file(pdf->path, max_pdf_bytes_setting(), fs::FinalLink::Follow);
    if (!bytes) return cite_fail(CiteError::io(bytes.error()));
    if (auto d = fs::create_private_dirs(target->parent_path()); !d) return cite_fail(CiteError::io(d.error()));
    if (auto w = fs::write_file_atomic(*target, *bytes); !w) return cite_fail(CiteError::io(w.error()));
    entry.pdf.present = true;
    entry.pdf.path = *target;
    entry.pdf.sha256 = pdf->sha256;
    entry.pdf.size_bytes = pdf->size_bytes;
    entry.pdf.acquired_from = AcquiredFrom::legacy_import;
    apply_pdf_identity(ctx.pdf, entry, *bytes);
  }
  return entry;
}

// The fields of two records of one work that differ, by their BibTeX names:
// the metadata's in the order a rendered record writes them, then the kept
// fields by name.
// `held` is the entry's metadata: compared only when it came from a .bib
// record, since a registry's record differs from any file's in form.
std::vector<std::string> differing_fields(const Metadata& record, const Metadata& held) {
  std::vector<std::string> out;
  if (!held.bib) return out;
  auto note = [&](std::string_view name, bool differs) {
    if (differs && std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  note("author", record.authors != held.authors);
  note("title", record.title != held.title);
  note("journal", record.journal != held.journal);
  note("booktitle", record.booktitle != held.booktitle);
  note("series", record.series != held.series);
  note("volume", record.volume != held.volume);
  note("number", record.number != held.number);
  note("pages", record.pages != held.pages);
  note("edition", record.edition != held.edition);
  note("publisher", record.publisher != held.publisher);
  note("address", record.address != held.address);
  note("year", record.year != held.year);
  note("isbn", record.isbn != held.isbn);
  note("issn", record.issn != held.issn);
  note("doi", record.doi != held.doi);
  note("eprint", record.arxiv_id != held.arxiv_id || record.arxiv_version != held.arxiv_version);
  note("url", record.url != held.url);
  note("eid", record.eid != held.eid);
  note("langid", record.langid != held.langid);
  static const std::map<std::string, std::string> none;
  const auto& mine = record.bib ? record.bib->fields : none;
  const auto& theirs = held.bib->fields;
  std::set<std::string_view> names;
  for (const auto& [name, value] : mine) names.insert(name);
  for (const auto& [name, value] : theirs) names.insert(name);
  for (std::string_view name : names) {
    auto a = mine.find(std::string(name));
    auto b = theirs.find(std::string(name));
    note(name, a == mine.end() || b == theirs.end() || a->second != b->second);
  }
  return out;
}

std::string shared_identifier_message(SharedIdentifier kind, std::string_view identifier, const fsys::path& bib,
                                      std::string_view bib_key, std::string_view other_key,
                                      const std::optional<std::string>& other_bib_key) {
  const std::string other =
      other_bib_key ? *other_bib_key : fmt::format("the library's {}", other_key);
  return fmt::format("{} {} is on two different works in {}: {} and {}; at most one of them is right",
                     shared_identifier_name(kind), identifier, bib.filename().string(), bib_key, other);
}

// The identifier of `kind` as the record wrote it.
std::string written_identifier(const Metadata& m, SharedIdentifier kind) {
  switch (kind) {
    case SharedIdentifier::doi: return m.doi.value_or("");
    case SharedIdentifier::isbn: return m.isbn.value_or("");
    case SharedIdentifier::arxiv:
      return m.arxiv_id ? *m.arxiv_id : m.doi.value_or("");
  }
  return {};
}

}  // namespace

std::string_view bib_match_basis_name(BibMatchBasis b) {
  switch (b) {
    case BibMatchBasis::doi:
      return "doi";
    case BibMatchBasis::isbn:
      return "isbn";
    case BibMatchBasis::pdf_digest:
      return "pdf_digest";
    case BibMatchBasis::identity:
      return "identity";
  }
  return "identity";
}

CiteResult<std::optional<BibPdfCandidate>> locate_bib_pdf(const fsys::path& dir, std::string_view key) {
  const fsys::path pdfs = dir / "pdfs";
  auto path = key_file_path(pdfs, key, ".pdf");
  if (!path) return std::optional<BibPdfCandidate>{};
  std::error_code ec;
  const auto own = fsys::symlink_status(*path, ec);
  if (ec || !fsys::exists(own)) return std::optional<BibPdfCandidate>{};
  if (fsys::is_symlink(own)) {
    const fsys::path target = fsys::canonical(*path, ec);
    if (ec) return std::optional<BibPdfCandidate>{};
    const fsys::path root = fsys::canonical(pdfs, ec);
    if (ec || !inside(root, target)) return std::optional<BibPdfCandidate>{};
  }
  if (!fsys::is_regular_file(fsys::status(*path, ec)) || ec) return std::optional<BibPdfCandidate>{};

  auto bytes = fs::read_regular_file(*path, max_pdf_bytes_setting(), fs::FinalLink::Follow);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  BibPdfCandidate c;
  c.path = *path;
  c.size_bytes = bytes->size();
  if (!bytes->empty()) c.sha256 = hash::sha256_hex(*bytes);
  return std::optional<BibPdfCandidate>(std::move(c));
}

CiteResult<BibPreview> preview_bib_file(LibraryHandle& library, const fsys::path& bib) {
  auto text = read_bib_text(bib);
  if (!text) return tl::unexpected(std::move(text.error()));
  const fsys::path dir = bib_dir(bib);
  auto identities = library.identities();
  if (!identities) return tl::unexpected(std::move(identities.error()));
  IdentityMap& run = **identities;
  BibPreview preview;
  Survey survey = survey_records(text->text);
  preview.parse_errors = survey.errors.size();
  // Every look-up in one hold of the index; nothing is written.
  library.hold_index();
  std::optional<CiteError> failure;
  proc::SideThread ahead(kStretchPoll);
  for_each_work(survey, dir, ahead, [&](PreparedWork& work) {
    if (failure) return;
    const latex_bridge::BibEntry& record = work.record;
    const Metadata& metadata = work.metadata;
    auto& pdf = work.pdf;
    if (!pdf) {
      ++preview.parse_errors;
      return;
    }
    auto held = find_entry_holding(run, metadata, work.forms, pdf_digest(pdf), IdentityScan::when_no_identifier_matched);
    if (!held) {
      failure = std::move(held.error());
      return;
    }
    preview.records.push_back({record.key, std::move(*held)});
  });
  library.release_index();
  if (failure) return tl::unexpected(std::move(*failure));
  return preview;
}

CiteResult<BibImportReport> import_bib_file(LibraryHandle& handle, const fsys::path& bib,
                                            const BibImportContext& ctx) {
  // Entries record their PDF's path, which must not depend on where the
  // command ran.
  std::error_code ec;
  const fsys::path library = fsys::absolute(handle.root(), ec);
  if (ec) return cite_fail(CiteError::io_errno(ec.value()));
  auto text = read_bib_text(bib);
  if (!text) return tl::unexpected(std::move(text.error()));
  const fsys::path dir = bib_dir(bib);

  // The command's one map, so each record sees the ones filed before it,
  // from this file or an earlier one.
  auto identities = handle.identities();
  if (!identities) return tl::unexpected(std::move(identities.error()));
  IdentityMap& run = **identities;
  BibImportReport report;
  if (text->latin1) report.warnings.emplace_back(kLatin1Warning);
  constexpr std::size_t kWarmFromRecords = 1024;
  std::optional<std::thread> warming;
  try {
    if (holds_records(text->text, kWarmFromRecords)) warming.emplace(warm_shared_workers);
  } catch (const std::system_error&) {
    // Built on first use instead.
  }
  Survey survey = survey_records(text->text);
  if (warming) warming->join();
  // Set beside the rows, never instead of them: a caller that imports many
  // files lists what failed in each.
  report.no_record = no_record_reason(text->text, survey);
  report.errors = std::move(survey.errors);
  for (auto& w : survey.warnings) report.warnings.push_back(std::move(w));
  report.skipped = std::move(survey.skipped);
  // Every record is read: the text is no longer needed.
  text->text = std::string();

  // The new entries are saved a batch at a time, each batch with one sync,
  // so that a large file never holds more than a batch of entries.
  const std::size_t batch = std::max<std::size_t>(1, ctx.batch_records);
  // The batch's entries go into the index from here, beside their files:
  // nothing written is read back.
  std::vector<fs::BatchFile> files;
  std::vector<Entry> entries;
  std::vector<BibImported> pending;
  std::map<std::string, std::size_t, std::less<>> unsaved_at;  // the pending entries' places, by key
  std::vector<BibImportError> unsaved;  // listed after every other row, as their batch ends
  bool sync_warned = false;
  std::vector<std::size_t> unrendered;  // the places in `files` still without their text
  // Prepares the works ahead of the filing (for_each_work); the saving of a
  // batch waits for it, since it renders and fills the index on every core.
  proc::SideThread ahead(kStretchPoll);

  // A large batch's files are rendered and their temporaries written while
  // the batch's later works are looked up, a stretch of them at a time on a
  // thread of their own, so that saving the batch is left with its one sync
  // and its renames. Nothing is renamed before the batch is saved, as when
  // it is written whole then: a failure of any temporary fails the batch.
  // The stretch's files and entries are read in place while the batch grows
  // behind them, so the batch's room is taken once, whole, before its first
  // work.
  constexpr std::size_t kStagedStretch = 1024;
  constexpr std::size_t kMostStagedBatch = 100'000;
  const bool stage_ahead = batch >= 2 * kStagedStretch && batch <= kMostStagedBatch;
  std::vector<fs::StagedFile> staged;                  // beside `files`, while the batch is staged
  std::vector<std::optional<std::string>> render_failed;  // beside `files`: why a file did not render
  std::size_t staged_upto = 0;                          // the files handed to `stager` so far
  std::size_t unrendered_upto = 0;                      // the places of `unrendered` handed with them
  // Renders the entry of files[i] into it; false, with why kept in
  // `render_failed`, when it does not render.
  auto render_file = [&](std::size_t i) {
    auto text = render_entry(entries[i]);
    if (!text) {
      render_failed[i] = CiteError::toml_serialise(text.error().message()).message();
      return false;
    }
    files[i].data = std::move(*text);
    return true;
  };
  // Renders the files of `places` and writes the temporaries of the files
  // [from, to), on threads of this write's own, as many as the batch writer
  // would take for them (the shared workers prepare the next stretch of
  // works meanwhile).
  auto stage = [&](std::size_t from, std::size_t to, std::vector<std::size_t> places) {
    std::vector<bool> to_render(to - from, false);
    for (const std::size_t i : places) to_render[i - from] = true;
    std::atomic<std::size_t> next{from};
    auto drain = [&] {
      for (std::size_t i = next++; i < to; i = next++) {
        if (to_render[i - from] && !render_file(i)) continue;
        staged[i] = fs::write_batch_temporary(files[i]);
      }
    };
    proc::run_on_own_threads(fs::batch_writer_threads(to - from), drain);
  };
  auto hand_on = [&] {
    std::vector<std::size_t> places(unrendered.begin() + static_cast<std::ptrdiff_t>(unrendered_upto),
                                    unrendered.end());
    unrendered_upto = unrendered.size();
    const std::size_t from = staged_upto;
    staged_upto = files.size();
    return std::tuple(from, staged_upto, std::move(places));
  };
  // Declared after what its parts use, so it is stopped before they go.
  proc::SideThread stager(kStretchPoll);
  // Hands the files gathered since the last stretch to `stager` once they
  // make a stretch.
  auto stage_stretch = [&] {
    // The stretch is read on other threads while the batch grows: only
    // while neither vector can move.
    if (!stage_ahead || files.size() - staged_upto < kStagedStretch || files.capacity() < batch ||
        entries.capacity() < batch)
      return;
    stager.wait();
    if (staged_upto == 0) {
      handle.staging_batch();
      staged.assign(batch, fs::StagedFile{});
      render_failed.assign(batch, std::nullopt);
    }
    auto [from, to, places] = hand_on();
    auto part = [&stage, from, to, places = std::move(places)]() mutable { stage(from, to, std::move(places)); };
    if (!stager.start(part)) part();
  };

  // The batch whose sync and renames go on beside the next batch's
  // look-ups (LibraryHandle::begin_batch): its records and the sizes of
  // their files, until its write is settled.
  struct InFlight {
    std::vector<BibImported> pending;
    std::vector<std::size_t> sizes;
    std::set<std::string, std::less<>> keys;
  } in_flight;
  // Waits for the batch in flight and reports what its write did.
  auto settle = [&] {
    const std::optional<fs::BatchWriteResult> saved = handle.settle_batch();
    if (!saved) return;
    InFlight flown_batch = std::exchange(in_flight, InFlight{});
    std::vector<BibImported> flown = std::move(flown_batch.pending);
    for (std::size_t i = 0; i < flown.size(); ++i) {
      if (i < saved->replaced) {
        report.imported.push_back(flown[i].entry_key);
        report.imported_from.push_back(std::move(flown[i]));
        continue;
      }
      // Not saved: the library does not hold it after all.
      run.forget(flown[i].entry_key);
      // A full disk stops the import: the records not saved are filed by
      // the run after space is freed, and are no rows of this one.
      if (fs::is_disk_full(saved->status.error())) {
        if (!report.disk_full) report.disk_full = CiteError::io(saved->status.error()).message();
        ++report.unfiled_entries;
        report.unfiled_bytes = report.unfiled_bytes.value_or(0) + flown_batch.sizes[i];
        continue;
      }
      unsaved.push_back({flown[i].bib_key, CiteError::io(saved->status.error()).message()});
    }
    // Every entry is in place, but its directory may not have reached the disk.
    if (!saved->status && saved->replaced == flown.size() && !sync_warned) {
      report.warnings.push_back(CiteError::io(saved->status.error()).message());
      sync_warned = true;
    }
    if (ctx.saved) ctx.saved(report.imported.size());
  };

  auto save_batch = [&](BatchTurn turn) {
    if (pending.empty()) {
      if (turn == BatchTurn::last) settle();
      return;
    }
    ahead.wait();
    stager.wait();
    if (staged_upto > 0) {
      // The rest of a staged batch is staged here.
      auto [from, to, places] = hand_on();
      stage(from, to, std::move(places));
    } else {
      const std::vector<std::size_t> places = std::move(unrendered);
      render_failed.assign(files.size(), std::nullopt);
      for_each_entry_in_parallel(places.size(), [&](std::size_t u) { render_file(places[u]); });
    }
    unrendered.clear();
    unrendered_upto = 0;
    const bool was_staged = staged_upto > 0;
    staged_upto = 0;
    // An entry that did not render is not filed: the library does not hold
    // it after all, and its record fails (listed after the batch before's).
    bool dropped = false;
    std::vector<BibImportError> not_rendered;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!render_failed[i]) continue;
      dropped = true;
      run.forget(pending[i].entry_key);
      not_rendered.push_back({pending[i].bib_key, std::move(*render_failed[i])});
    }
    if (was_staged) staged.resize(files.size());
    if (dropped) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (render_failed[i]) continue;
        if (kept != i) {
          files[kept] = std::move(files[i]);
          entries[kept] = std::move(entries[i]);
          pending[kept] = std::move(pending[i]);
          if (was_staged) staged[kept] = std::move(staged[i]);
        }
        ++kept;
      }
      files.resize(kept);
      entries.resize(kept);
      pending.resize(kept);
      if (was_staged) staged.resize(kept);
    }
    std::vector<fs::StagedFile> written_ahead;
    if (was_staged) written_ahead = std::move(staged);
    staged.clear();
    // The batch before goes on writing until here, beside this batch's
    // look-ups; one batch writes at a time.
    settle();
    for (auto& u : not_rendered) unsaved.push_back(std::move(u));
    if (!pending.empty()) {
      for (const auto& f : files) in_flight.sizes.push_back(f.data.size());
      for (const auto& p : pending) in_flight.keys.insert(p.entry_key);
      in_flight.pending = std::move(pending);
      handle.begin_batch(std::move(entries), std::move(files), std::move(written_ahead), turn);
    }
    files.clear();
    entries.clear();
    pending.clear();
    unsaved_at.clear();
    // The batch's entries and files went to the handle with their room: a
    // staged batch's are read in place while it grows, and take theirs
    // again.
    if (stage_ahead) {
      files.reserve(batch);
      entries.reserve(batch);
    }
    if (turn == BatchTurn::last) settle();
  };

  // The entries this import filed, by key, with the record's key there.
  std::map<std::string, std::string, std::less<>> bib_key_of;
  // A present record is compared with the record its entry was imported
  // from: read back from the entry's file, or for an entry of the batch
  // not saved yet, from the batch.
  auto held_differs = [&](const Metadata& metadata, const std::string& key) -> std::vector<std::string> {
    if (auto it = unsaved_at.find(key); it != unsaved_at.end())
      return differing_fields(metadata, entries[it->second].metadata);
    auto entry = load_entry(library, key);
    if (!entry) return {};
    return differing_fields(metadata, entry->metadata);
  };

  // New keys are many: whether each names a file already is answered from
  // one listing, taken under the library's lock, which this call holds, and
  // kept only while it runs (what else the command writes around it is not
  // remembered in the listing).
  struct Listing {
    IdentityMap* run = nullptr;
    ~Listing() {
      if (run) run->drop_entry_file_listing();
    }
  } listing;
  if (survey.works >= ctx.list_entries_from) {
    run.list_entry_files();
    listing.run = &run;
  }

  if (stage_ahead) {
    files.reserve(batch);
    entries.reserve(batch);
    pending.reserve(batch);
  }

  std::size_t handled = 0;
  const std::size_t total = survey.works;
  for_each_work(survey, dir, ahead, [&](PreparedWork& work) {
    const latex_bridge::BibEntry& record = work.record;
    // Counted as it starts, so every `return` below counts it too.
    struct Tick {
      const BibImportContext& ctx;
      std::size_t& handled;
      std::size_t total;
      ~Tick() {
        if (ctx.progress) ctx.progress(++handled, total);
      }
    } tick{ctx, handled, total};
    if (report.disk_full) return;
    // A full batch is saved once a work follows it, so that the file's last
    // batch is saved after the loop, as the last.
    if (pending.size() >= batch) save_batch(BatchTurn::more_follow);
    if (report.disk_full) return;
    // The look-ups of a batch share one hold of the index.
    handle.hold_index();
    const std::string& bib_key = record.key;
    auto row = [&](std::string message) { report.errors.push_back({bib_key, std::move(message)}); };
    Metadata metadata = std::move(work.metadata);
    auto& pdf = work.pdf;
    if (!pdf) {
      row(pdf.error().message());
      return;
    }
    // The look-up asks for the DOI, ISBN and digest the key choice would
    // ask for again: a work it finds no entry for needs only a new key.
    auto held = find_entry_holding(run, metadata, work.forms, pdf_digest(pdf), IdentityScan::when_no_identifier_matched);
    // An entry of the batch in flight may not be written after all: once
    // its write is settled, the library holds it or it is forgotten.
    if (held && *held && in_flight.keys.contains(**held)) {
      settle();
      held = find_entry_holding(run, metadata, work.forms, pdf_digest(pdf), IdentityScan::when_no_identifier_matched);
    }
    if (!held) {
      row(held.error().message());
      return;
    }
    if (*held) {
      report.deduplicated.push_back({bib_key, **held, basis_of(metadata, *pdf), held_differs(metadata, **held)});
      return;
    }
    auto key = new_citekey(run, work.plan);
    if (!key) {
      row(key.error().message());
      return;
    }
    std::vector<IdentityMap::Conflict> conflicts = run.conflicts(work.forms);
    if (std::any_of(conflicts.begin(), conflicts.end(), [&](const auto& c) { return in_flight.keys.contains(c.key); })) {
      settle();
      conflicts = run.conflicts(work.forms);
    }
    for (const auto& c : conflicts) {
      BibSharedIdentifier shared;
      shared.kind = c.kind;
      shared.identifier = written_identifier(metadata, c.kind);
      shared.bib_key = bib_key;
      shared.key = *key;
      shared.other_key = c.key;
      if (auto it = bib_key_of.find(c.key); it != bib_key_of.end()) shared.other_bib_key = it->second;
      shared.message = shared_identifier_message(c.kind, shared.identifier, bib, bib_key, c.key, shared.other_bib_key);
      report.shared_identifiers.push_back(std::move(shared));
    }
    auto filed = import_record(library, *key, std::move(metadata), *pdf, ctx);
    if (!filed) {
      if (const auto* io = filed.error().as<cite_error::Io>(); io && (io->code == ENOSPC || io->code == EDQUOT)) {
        report.disk_full = filed.error().message();
        ++report.unfiled_entries;
        return;
      }
      row(filed.error().message());
      return;
    }
    // An entry without a PDF renders whatever it holds, and is rendered with
    // the rest of its batch on every core (save_batch); one with a PDF, whose
    // path may not render, is rendered here, so it fails before it is
    // remembered.
    if (filed->pdf.present) {
      auto file = entry_batch_file(library, *filed);
      if (!file) {
        row(file.error().message());
        return;
      }
      files.push_back(std::move(*file));
    } else {
      auto path = entry_toml_path(library, filed->key);
      if (!path) {
        row(path.error().message());
        return;
      }
      files.push_back(fs::BatchFile{std::move(*path), std::string(), 0644});
      unrendered.push_back(files.size() - 1);
    }
    run.remember(*filed, work.forms);
    bib_key_of.emplace(*key, bib_key);
    unsaved_at.emplace(*key, entries.size());
    entries.push_back(std::move(*filed));
    pending.push_back({bib_key, *key});
    stage_stretch();
  });
  save_batch(BatchTurn::last);
  handle.release_index();
  for (auto& u : unsaved) report.errors.push_back(std::move(u));
  return report;
}

}  // namespace tamrow::cite::ingest
