#pragma once
// The `cite` library commands: the handlers a user meets first (init, add,
// add-local, list, show, status, verify, link, mark-no-doi, reindex,
// collections, render, doctor, backfill, ingest, migrate) and the dispatch of
// a parsed `cite` invocation to them.
//
// Every handler that touches the library takes the exclusive library lock
// first, so two commands never interleave their writes. Handlers write
// through a `CiteIo` rather than to the process's streams directly, so the
// same code answers on a terminal, in JSON, and inside tests.

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cite.hpp"
#include "output/context.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/library_handle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::public_apis {
class HostRateLimiter;
}

namespace tamrow::cli::cite_cmd {

using Path = std::filesystem::path;
using errors::CmdStatus;
using errors::CommandError;

// What a handler needs of its surroundings.
struct CiteIo {
  bool machine = false;  // json/ndjson: one envelope line instead of human text
  bool deterministic = false;
  // Long commands draw their progress on standard error (a terminal only).
  bool progress = false;
  // Standard output is a terminal: a long import prints its summary there
  // instead of a line per record (a pipe still gets every line).
  bool stdout_terminal = false;
  // Asked between the records of an import: true ends the run at once with
  // a line saying what was filed and status 130 (Ctrl-C). None: never.
  std::function<bool()> interrupted;
  // Ctrl-C is caught for the import while it runs (the process's own run);
  // `interrupted` then reports it.
  bool watch_interrupts = false;
  // Receives whole lines (each ending in "\n") meant for standard output.
  std::function<tamrow::Status(std::string_view)> out;
  // All of standard input, for `cite add --stdin`.
  std::function<Res<std::string>()> read_stdin;
  output::EnvLookup env = output::process_env;
  const time::Clock* clock = &time::system_clock();
  // The e-print steps' request spacing and waits; none: the process's own
  // limiter and real sleeps.
  public_apis::HostRateLimiter* limiter = nullptr;
  time::Sleeper* sleeper = nullptr;
};

// The process's own: the output context, standard output and input.
CiteIo process_cite_io();

// Ends the process after Ctrl-C in a long run: standard output is flushed,
// `line` (what the run did and kept) goes to standard error, and the status
// is 130.
[[noreturn]] void end_interrupted(std::string_view line);

// Writes `text` (whole lines) to the handler's standard output; nothing when
// it is empty.
inline CmdStatus emit(const CiteIo& io, const std::string& text) {
  if (text.empty()) return {};
  if (auto w = io.out(text); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// ---- the library lock ----------------------------------------------------------

struct LockedLibrary {
  Path root;
  // The lock (held until this value goes away), the entries' identities and
  // the index, for every step of the command that files entries.
  cite::LibraryHandle handle;
};

// Creates entries/, pdfs/, supplements/ and embeddings/ when missing, then
// takes the exclusive non-blocking lock on `<root>/.lock`. Fails with
// "open library at {root}: {cause}", the cause being the library's locked
// message or its I/O message. A `cite doctor --fix` that was cut short is
// finished next, before the command reads or changes any entry (and said
// so on standard error); when that fails the command is refused with a
// message that says to run `cite doctor`.
Result<LockedLibrary, CommandError> open_locked_library(const Path& root);

// How long a command that meets another's lock on the library waits for
// it, and how often it looks again.
inline constexpr std::chrono::seconds kLibraryLockWait{5};
inline constexpr std::chrono::milliseconds kLibraryLockPoll{100};

// open_locked_library for a command that needs the lock: while another
// command holds it, looks again every kLibraryLockPoll for up to
// kLibraryLockWait (through io.sleeper, the process's own sleep when none),
// so a command that ends a moment later is waited for; then the locked
// failure (E4005), which names the holder. Other failures come at once.
Result<LockedLibrary, CommandError> wait_for_locked_library(const Path& root, const CiteIo& io);

// ---- handlers ------------------------------------------------------------------
// A handler's success value is the exit status the process should end with:
// 0, except for a verification verdict.
using CmdExit = Result<std::uint8_t, CommandError>;

CmdStatus run_cite_init(const Path& library, const args::cite::Init& a, const CiteIo& io);
CmdStatus run_cite_link(const Path& library, const args::cite::Link& a, const CiteIo& io);
CmdExit run_cite_list(const Path& library, const args::cite::List& a, const CiteIo& io);
CmdStatus run_cite_show(const Path& library, const args::cite::Show& a, const CiteIo& io);
CmdStatus run_cite_status(const Path& library, const args::cite::Status& a, const CiteIo& io);
CmdExit run_cite_reindex(const Path& library, const CiteIo& io);
CmdStatus run_cite_collections(const Path& library, const args::cite::Collections& a, const CiteIo& io);
CmdExit run_cite_mark_no_doi(const Path& library, const args::cite::MarkNoDoi& a, const CiteIo& io);
CmdExit run_cite_add_batch(const Path& library, const args::cite::Add& a, const CiteIo& io);
CmdExit run_cite_add(const Path& library, const std::string& identifier,
                       const std::optional<Path>& pdf, const args::cite::Add& a, const CiteIo& io);
// The identifiers of one `cite add`: the positional ones, then under
// --stdin the white-space separated words of standard input; blank ones
// dropped, the others kept untrimmed and in order.
Res<std::vector<std::string>> gather_add_identifiers(const args::cite::Add& a, const CiteIo& io);

// Imports one .bib file (with the PDFs beside it as pdfs/<key>.pdf) and
// prints "imported: {}; deduplicated: {}; parse_errors: {}". With a PDF
// directory, `<bib key>.pdf` found anywhere under it is attached to the entry
// the record became or matched (never replacing a PDF), and the line adds
// "; attached: {}; unmatched: {}". With only-missing nothing is imported:
// each record is listed as present (with its entry) or new. The status is 1
// when a record could not be filed (or, with only-missing, read); a file
// that does not exist is E2001.
CmdExit import_bib_with_pdfs(const Path& library, const args::cite::Ingest& a, const CiteIo& io);
// What can be told of a .bib file before anything is made from it: one
// that does not exist (E2001, naming the .bib files beside it or below the
// current directory and the `tamrow <command> <file>` to run), one over
// the whole-file cap (E2005, naming the cap), one that cannot be read.
CmdStatus check_bib_source(const Path& bib, std::string_view command);
// Finds the .bib files under `walk_root` and prints "discovered {} .bib
// sources"; with `auto_confirm` imports each and prints the summed counts,
// otherwise lists them and imports nothing.
CmdStatus discover_bib_sources(const Path& library, bool auto_confirm, const Path& walk_root, const CiteIo& io);
// The seeding step of `cite init` after the library exists: --from, --scan
// or --from-zotero.
CmdStatus seed_library(const Path& library, const args::cite::Init& a, const CiteIo& io);

// The project's bibliography (every library entry as BibTeX) and one
// summary note per entry, at the paths of the project's workspace
// configuration, which is written with its defaults when missing.
CmdStatus run_cite_render(const Path& library, const args::cite::Render& a, const CiteIo& io);

// Reports entries that hold the same work and entries the key algorithm
// would key otherwise; with `fix` merges each group into its survivor,
// renames the miskeyed entries and rewrites the citations under `root`.
// A move a citing source could not follow is not made: it is reported as
// skipped, and the run ends with the conflict status.
CmdExit run_cite_doctor(const Path& library, const args::cite::Doctor& a, const CiteIo& io);

// Fills the blank fields of the given (or --all) entries from the DOI
// registries; --dry-run reports without writing.
CmdExit run_cite_backfill(const Path& library, const args::cite::Backfill& a, const CiteIo& io);

// A local PDF as a new entry, its metadata from the options (--title is
// required); an entry already holding the same PDF is reported instead.
CmdStatus run_cite_add_local(const Path& library, const args::cite::AddLocal& a, const CiteIo& io);

CmdExit run_cite_verify(const Path& library, const args::cite::Verify& a, const CiteIo& io);

// The status buckets of `cite status`, in report order.
const std::vector<std::string_view>& status_bucket_names();

// Runs a parsed `cite` invocation: settles the library root, dispatches,
// and gives the exit status. Subcommands that are not served here fail
// with a plain "not available" error.
CmdExit run_cite_with(const CiteArgs& args, const CiteIo& io);

// The program's entry: run_cite_with on the process's streams. The status
// goes back to the caller, who ends the process with it; a closed standard
// output ends the command quietly with status 0.
CmdExit run_cite(const CiteArgs& args);

}  // namespace tamrow::cli::cite_cmd
