// Seeding the library from existing bibliographies: one .bib file
// (`cite init --from`, `cite ingest`) or every .bib file under a directory
// (`cite init --scan`, `cite migrate`), or the user's Zotero library
// (`cite init --from-zotero`).

#include "base/files.hpp"
#include "base/text.hpp"
#include "cite/config/secrets.hpp"
#include "cite/ingest/bib_import.hpp"
#include "cite/ingest/zotero_import.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "check/citation_check.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/ingest_report.hpp"
#include "base/log.hpp"
#include "cli/support/interrupt.hpp"
#include "cli/support/progress.hpp"
#include "output/envelope.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

namespace tamrow::cli::cite_cmd {

namespace {


struct ImportTotals {
  std::size_t imported = 0;
  std::size_t deduplicated = 0;
  std::size_t parse_errors = 0;
};

// The lines that say what went wrong in one file: its warnings, the
// records read past as no work, then each record that could not be
// imported, by its key (or line) and the reason.
std::string problem_lines(const Path& bib, const cite::ingest::BibImportReport& report) {
  std::string out;
  for (const auto& w : report.warnings) out += fmt::format("warning: {}: {}\n", bib.string(), w);
  for (const auto& k : report.skipped)
    out += fmt::format("skipped: {}: line {}: @{}{}{}: {}\n", bib.string(), k.line, k.kind, k.bib_key.empty() ? "" : " ",
                       k.bib_key, k.reason);
  for (const auto& e : report.errors)
    out += fmt::format("error: {}: {}: {}\n", bib.string(), e.bib_key.empty() ? "(no key)" : e.bib_key, e.message);
  for (const auto& d : report.shared_identifiers) out += fmt::format("warning: {}: {}\n", bib.string(), d.message);
  return out;
}

// "; differs from the library in title, edition; the library keeps its
// values" for a present record that is not the one its entry came from.
std::string differs_note(const cite::ingest::BibDuplicate& d) {
  if (d.differs.empty()) return {};
  std::string names;
  for (const auto& f : d.differs) names += (names.empty() ? "" : ", ") + f;
  return fmt::format("; differs from the library in {}; the library keeps its values", names);
}

// One file into the library through the command's handle. A file that
// cannot be read at all is one more line of `problems`, never the end of a
// scan.
ImportTotals import_one(cite::LibraryHandle& library, const Path& bib, const CiteIo& io, std::string& problems) {
  cite::ingest::BibImportContext ctx;
  ctx.clock = io.clock;
  auto report = cite::ingest::import_bib_file(library, bib, ctx);
  if (!report) {
    problems += fmt::format("skipped: {}: {}\n", bib.string(), report.error().message());
    return ImportTotals{0, 0, 1};
  }
  if (report->no_record) {
    problems += fmt::format("skipped: {}: {}\n", bib.string(), *report->no_record);
    return ImportTotals{0, 0, 1};
  }
  problems += problem_lines(bib, *report);
  return ImportTotals{report->imported.size(), report->deduplicated.size(), report->errors.size()};
}

CmdStatus reindex_after(cite::LibraryHandle& library, std::size_t imported) {
  if (imported == 0) return {};
  if (auto r = library.reindex_written(); !r) return tl::unexpected(cite_failure("reindex", r.error()));
  return {};
}

CmdStatus write_text(const CiteIo& io, const std::string& text) {
  if (auto w = io.out(text); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// Pulls the whole Zotero library and files each citable item as an entry
// linked to its Zotero item.
CmdStatus pull_zotero_library(const Path& library, const CiteIo& io) {
  auto secrets = paths::secrets_file_path();
  if (!secrets) return tl::unexpected(plain(fmt::format("zotero credentials: {}", secrets.error().message())));
  auto creds = cite::config::resolve_zotero_credentials(*secrets, std::nullopt);
  if (!creds) return tl::unexpected(plain(fmt::format("zotero credentials: {}", creds.error().message())));
  auto client = cite::zotero::new_zotero_client(cite::zotero::zotero_base_url_setting(), creds->user_id, creds->api_key);
  if (!client) return tl::unexpected(plain(fmt::format("zotero pull: {}", client.error().message())));

  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  auto pulled = cite::ingest::import_zotero_library(lib->handle, *client, *io.clock);
  if (!pulled) {
    // Entries saved before the failure are in the library; the index must show them.
    (void)lib->handle.reindex();
    return tl::unexpected(plain(fmt::format("zotero pull: {}", pulled.error().message())));
  }
  const auto& t = pulled->totals;
  if (auto r = reindex_after(lib->handle, t.imported); !r) return r;
  return write_text(io, fmt::format("zotero pull: {} items at version {}; imported: {}, deduplicated: {}, skipped: {}\n",
                              pulled->items, pulled->library_version, t.imported, t.deduplicated, t.skipped));
}

}  // namespace

namespace {

// `<stem>.pdf` files anywhere under `dir`, by stem. Where two share a stem
// the first in path order wins, so a rerun picks the same file.
Result<std::map<std::string, Path>, CommandError> pdfs_by_stem(const Path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return tl::unexpected(plain(fmt::format("--pdf-dir {}: not a directory", dir.string())));
  std::vector<Path> found;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return tl::unexpected(plain(fmt::format("--pdf-dir {}: {}", dir.string(), ec.message())));
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(plain(fmt::format("--pdf-dir {}: {}", dir.string(), ec.message())));
    std::error_code kind;
    if (it->path().extension() == ".pdf" && it->is_regular_file(kind)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  std::map<std::string, Path> by_stem;
  for (auto& p : found) by_stem.emplace(p.stem().string(), std::move(p));
  return by_stem;
}

struct PdfDirTotals {
  std::size_t attached = 0;
  std::size_t unmatched = 0;
};

// Attaches the PDF `find` gives for each (bib key, entry key) of `targets`
// to that entry. An entry that already has a PDF keeps it: the import never
// replaces what the library holds.
template <typename Find>
Result<PdfDirTotals, CommandError> attach_pdfs(cite::LibraryHandle& handle,
                                               const std::vector<std::pair<std::string, std::string>>& targets,
                                               Find find) {
  const Path& library = handle.root();
  PdfDirTotals t;
  for (const auto& [bib_key, entry_key] : targets) {
    const std::optional<Path> pdf = find(bib_key);
    if (!pdf) {
      ++t.unmatched;
      continue;
    }
    auto entry = cite::load_entry(library, entry_key);
    if (!entry) return tl::unexpected(plain(fmt::format("attach {}: {}", entry_key, entry.error().message())));
    if (entry->pdf.present) continue;
    if (auto r = handle.writing({entry_key}, [&] { return cite::attach_pdf_to_entry(library, entry_key, *pdf, false); });
        !r)
      return tl::unexpected(plain(fmt::format("attach {}: {}", pdf->string(), r.error().message())));
    ++t.attached;
  }
  return t;
}

// Attaches `<bib key>.pdf` from the directory to the entry each record
// became or matched.
Result<PdfDirTotals, CommandError> attach_from_pdf_dir(cite::LibraryHandle& library, const Path& dir,
                                                       const cite::ingest::BibImportReport& report) {
  auto pdfs = pdfs_by_stem(dir);
  if (!pdfs) return tl::unexpected(pdfs.error());
  std::vector<std::pair<std::string, std::string>> targets;  // bib key, entry key
  for (const auto& i : report.imported_from) targets.emplace_back(i.bib_key, i.entry_key);
  for (const auto& d : report.deduplicated) targets.emplace_back(d.bib_key, d.existing_key);
  return attach_pdfs(library, targets, [&](const std::string& bib_key) -> std::optional<Path> {
    auto match = pdfs->find(bib_key);
    if (match == pdfs->end()) return std::nullopt;
    return match->second;
  });
}

// Attaches the `pdfs/<bib key>.pdf` beside the file to the entry that
// already held each record's work: the import copies that PDF only into
// the entries it makes, so one put there after the works were filed would
// otherwise be passed over.
Result<PdfDirTotals, CommandError> attach_beside_file(cite::LibraryHandle& library, const Path& bib,
                                                      const cite::ingest::BibImportReport& report) {
  const Path dir = bib.has_parent_path() ? bib.parent_path() : Path(".");
  std::vector<std::pair<std::string, std::string>> targets;  // bib key, entry key
  for (const auto& d : report.deduplicated) targets.emplace_back(d.bib_key, d.existing_key);
  return attach_pdfs(library, targets, [&](const std::string& bib_key) -> std::optional<Path> {
    auto found = cite::ingest::locate_bib_pdf(dir, bib_key);
    // An empty file is no PDF of the work; one that cannot be read was the
    // import's row already.
    if (!found || !*found || !(*found)->sha256) return std::nullopt;
    return (*found)->path;
  });
}

// A run that filed less than the file holds ends with status 1, as its
// envelope says `ok` false.
CmdExit with_failures(CmdStatus st, std::size_t failures) {
  if (!st) return tl::unexpected(std::move(st.error()));
  return static_cast<std::uint8_t>(failures > 0 ? errors::ExitCode::GenericError : errors::ExitCode::Success);
}

// Which records of the file the library already holds; nothing is written.
CmdExit report_missing_only(cite::LibraryHandle& library, const Path& bib, const CiteIo& io) {
  auto preview = cite::ingest::preview_bib_file(library, bib);
  if (!preview) return tl::unexpected(cite_failure(fmt::format("import {}", bib.string()), preview.error()));
  if (io.machine) return with_failures(write_text(io, ingest_preview_envelope(bib, *preview, io.deterministic)), preview->parse_errors);
  std::string out;
  std::size_t present = 0;
  for (const auto& r : preview->records) {
    if (r.held_by) {
      ++present;
      out += fmt::format("present: {} -> {}\n", r.bib_key, *r.held_by);
    } else {
      out += fmt::format("new: {}\n", r.bib_key);
    }
  }
  out += fmt::format("present: {}; new: {}; parse_errors: {}\n", present, preview->records.size() - present,
                     preview->parse_errors);
  return with_failures(write_text(io, out), preview->parse_errors);
}

}  // namespace

namespace {

// The most records an import lists one by one on a terminal.
constexpr std::size_t kRecordLinesOnTerminal = 50;

// Ends the process after Ctrl-C in an import with one line on standard
// error: what the run filed, and that running it again goes on.
[[noreturn]] void end_interrupted_import(const Path& bib, std::size_t filed, std::size_t done, std::size_t total) {
  end_interrupted(fmt::format(
      "interrupted after {} of the {} records of {}: {} new entr{} filed and kept; run the same command again to go on "
      "(what is filed is found held and skipped)\n",
      done, total, bib.string(), filed, filed == 1 ? "y" : "ies"));
}

// Why an import stopped on a full disk. The batch that did not fit was
// taken back whole, so the free room measured now is the room it found too
// small: the words say how large the batch was beside that room, lest a
// disk with megabytes free read as a contradiction.
std::string disk_full_stop_text(const Path& bib, const Path& library, const cite::ingest::BibImportReport& report) {
  const std::size_t filed = report.imported.size();
  std::string unfiled;
  if (report.unfiled_entries > 0) {
    const std::size_t n = report.unfiled_entries;
    unfiled = fmt::format("the last batch of {} new entr{}{} did not fit and was taken back; ", n, n == 1 ? "y" : "ies",
                          report.unfiled_bytes ? fmt::format(" ({})", fs::room_text(*report.unfiled_bytes)) : "");
  }
  return fmt::format("import {}: stopped: {}: {}{}{}; {} new entr{} filed and kept; free some space and run the same "
                     "command again to file the rest (what is filed is found held and skipped)",
                     bib.string(), *report.disk_full, unfiled, fs::disk_full_text(library),
                     report.unfiled_entries > 0 ? ", measured after the batch was taken back" : "", filed,
                     filed == 1 ? "y" : "ies");
}

// The .bib files below `dir`, as paths a user can type from here, sorted.
std::vector<std::string> bib_files_below(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& p : latex_bridge::find_bib_candidates(dir)) out.push_back(p.lexically_normal().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one of `found` that a main .tex file below `dir` uses, as the
// citation check would choose it; else the first.
const std::string& likeliest_bib(const Path& dir, const std::vector<std::string>& found) {
  if (auto mains = check::find_main_tex_files(dir); mains) {
    for (const auto& main : *mains) {
      auto chosen = latex_bridge::choose_bibliography(main);
      if (!chosen) continue;
      const std::string name = chosen->lexically_normal().string();
      if (auto it = std::find(found.begin(), found.end(), name); it != found.end()) return *it;
    }
  }
  return found.front();
}

}  // namespace

CmdStatus check_bib_source(const Path& bib, std::string_view command) {
  const std::string step = fmt::format("import {}", bib.string());
  auto st = fs::stat_of(bib);
  if (!st && st.error().sys_errno() == ENOENT) {
    // The bibliography is often elsewhere than the name tried: say which
    // ones there are, beside the name given or else below here.
    const Path parent = bib.parent_path();
    const Path dir = !parent.empty() && fs::is_dir(parent) ? parent : Path(".");
    const auto found = bib_files_below(dir);
    std::string hint;
    if (found.empty()) {
      hint = fmt::format("; there is no .bib file below {}", dir.string());
    } else {
      constexpr std::size_t kShown = 8;
      std::string names;
      for (std::size_t i = 0; i < found.size() && i < kShown; ++i) names += (i == 0 ? "" : ", ") + found[i];
      if (found.size() > kShown) names += fmt::format(" and {} more", found.size() - kShown);
      hint = fmt::format("; the .bib file{} here: {} (try `tamrow {} {}`)", found.size() == 1 ? " is" : "s are", names,
                         command, likeliest_bib(dir, found));
    }
    return tl::unexpected(coded(errors::CodedKind::FileNotFound,
                                fmt::format("{}: No such file or directory{}", step, hint)));
  }
  if (!st) return tl::unexpected(cite_failure(step, st.error()));
  if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) > fs::kMaxWholeFileBytes)
    return tl::unexpected(coded(
        errors::CodedKind::FilesystemIo,
        fmt::format("{}: {} MiB, over the {} MiB cap on a .bib file read whole; split it and import each part "
                    "with `tamrow cite ingest --from`",
                    step, static_cast<std::uint64_t>(st->st_size) >> 20, fs::kMaxWholeFileBytes >> 20)));
  if (::access(bib.c_str(), R_OK) != 0) return tl::unexpected(cite_failure(step, Error::from_errno(errno, "read")));
  return {};
}

CmdExit import_bib_with_pdfs(const Path& library, const args::cite::Ingest& a, const CiteIo& io) {
  // The file is looked at before the library is opened (and made).
  if (auto ok = check_bib_source(a.from, "cite ingest --from"); !ok) return tl::unexpected(ok.error());
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  if (a.only_missing) return report_missing_only(lib->handle, a.from, io);

  cite::ingest::BibImportContext ctx;
  ctx.clock = io.clock;
  std::optional<support::Progress> progress;
  // Ctrl-C stops the import between two records. What is saved stays (each
  // entry file is whole, old or new), and the same command run again finds
  // it held and files the rest.
  std::optional<support::InterruptWatch> watch;
  if (io.watch_interrupts) watch.emplace();
  std::size_t filed = 0;
  ctx.saved = [&](std::size_t n) { filed = n; };
  ctx.progress = [&](std::size_t done, std::size_t total) {
    if (io.progress) {
      if (!progress) progress.emplace("ingest", total, true);
      progress->reach(done);
    }
    if (io.interrupted && io.interrupted()) {
      progress.reset();  // its line is cleared for the one below
      end_interrupted_import(a.from, filed, done, total);
    }
  };
  auto report = cite::ingest::import_bib_file(lib->handle, a.from, ctx);
  if (progress && report)
    progress->finish(fmt::format("{} imported, {} already held, {} failed", report->imported.size(),
                                 report->deduplicated.size(), report->errors.size()));
  // A file that does not exist is reported as one (E2001), not as some
  // failure of the import.
  if (!report) return tl::unexpected(cite_failure(fmt::format("import {}", a.from.string()), report.error()));
  // Every record is filed: the reindex below needs the memory more.
  lib->handle.release_identities();
  if (report->disk_full) {
    // What was filed stays and is found held by the next run. The index
    // may find no room either; a later command brings it up to date.
    (void)reindex_after(lib->handle, report->imported.size());
    return tl::unexpected(coded(errors::CodedKind::FilesystemIo, disk_full_stop_text(a.from, library, *report)));
  }
  // A file that is no bibliography (a LaTeX source given by mistake) is the
  // user's slip, not an import of nothing.
  if (report->no_record)
    return tl::unexpected(coded(errors::CodedKind::BibParse,
                                fmt::format("import {}: {}; `cite ingest --from` takes a .bib file",
                                            a.from.string(), *report->no_record)));
  // What became of each record: filed under a new key, or already held. A
  // long file on a terminal shows its progress and the summary instead; a
  // pipe gets every line.
  std::string line;
  const bool per_record =
      !io.stdout_terminal || report->imported_from.size() + report->deduplicated.size() <= kRecordLinesOnTerminal;
  if (per_record) {
    for (const auto& i : report->imported_from) line += fmt::format("imported: {} -> {}\n", i.bib_key, i.entry_key);
    for (const auto& d : report->deduplicated)
      line += fmt::format("present: {} -> {} ({}){}\n", d.bib_key, d.existing_key,
                          cite::ingest::bib_match_basis_name(d.basis), differs_note(d));
  }
  // A record changed since its import is said even then: the library keeps
  // the old values, which render writes.
  if (!per_record)
    for (const auto& d : report->deduplicated)
      if (!d.differs.empty())
        line += fmt::format("present: {} -> {} ({}){}\n", d.bib_key, d.existing_key,
                            cite::ingest::bib_match_basis_name(d.basis), differs_note(d));
  line += problem_lines(a.from, *report);
  line += fmt::format("imported: {}; deduplicated: {}; parse_errors: {}", report->imported.size(),
                      report->deduplicated.size(), report->errors.size());
  std::size_t attached = 0;
  std::optional<IngestPdfTotals> pdfs;
  if (a.pdf_dir) {
    auto t = attach_from_pdf_dir(lib->handle, *a.pdf_dir, *report);
    if (!t) {
      // The records are filed already; the index must show them even so.
      (void)reindex_after(lib->handle, report->imported.size());
      return tl::unexpected(t.error());
    }
    attached = t->attached;
    pdfs = IngestPdfTotals{t->attached, t->unmatched};
    line += fmt::format("; attached: {}; unmatched: {}", t->attached, t->unmatched);
  } else {
    auto t = attach_beside_file(lib->handle, a.from, *report);
    if (!t) {
      (void)reindex_after(lib->handle, report->imported.size());
      return tl::unexpected(t.error());
    }
    // Said only when it happened: most files have no PDFs beside them.
    if (t->attached > 0) {
      attached = t->attached;
      pdfs = IngestPdfTotals{t->attached, t->unmatched};
      line += fmt::format("; attached: {}; unmatched: {}", t->attached, t->unmatched);
    }
  }
  if (auto r = reindex_after(lib->handle, report->imported.size() + attached); !r) return tl::unexpected(r.error());
  const std::size_t failures = report->errors.size();
  if (io.machine) return with_failures(write_text(io, ingest_envelope(a.from, *report, pdfs, io.deterministic)), failures);
  return with_failures(write_text(io, line + "\n"), failures);
}

CmdStatus discover_bib_sources(const Path& library, bool auto_confirm, const Path& walk_root, const CiteIo& io) {
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  const auto sources = latex_bridge::find_bib_candidates(walk_root);
  std::string out = fmt::format("discovered {} .bib sources\n", sources.size());
  if (!auto_confirm) {
    // Nothing is imported without the user's go-ahead: show what would be.
    for (const auto& s : sources) out += fmt::format("  {}\n", s.string());
    if (!sources.empty()) out += "pass --yes to import them\n";
    return write_text(io, out);
  }
  ImportTotals sum;
  std::string problems;
  for (const auto& s : sources) {
    const ImportTotals t = import_one(lib->handle, s, io, problems);
    sum.imported += t.imported;
    sum.deduplicated += t.deduplicated;
    sum.parse_errors += t.parse_errors;
  }
  out += problems;
  if (auto r = reindex_after(lib->handle, sum.imported); !r) return r;
  out += fmt::format("imported: {}, deduplicated: {}, parse_errors: {}\n", sum.imported, sum.deduplicated,
                     sum.parse_errors);
  return write_text(io, out);
}

CmdStatus seed_library(const Path& library, const args::cite::Init& a, const CiteIo& io) {
  if (a.from) {
    // `cite init --from` keeps its success status: the records it could not
    // file are listed in its answer.
    auto r = import_bib_with_pdfs(library, args::cite::Ingest{*a.from, std::nullopt, false}, io);
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  if (a.scan) {
    auto home = paths::home_dir();
    if (!home) return tl::unexpected(plain("could not resolve $HOME for --scan"));
    return discover_bib_sources(library, true, *home, io);
  }
  return pull_zotero_library(library, io);
}

}  // namespace tamrow::cli::cite_cmd
