/*
 * Answers questions about error codes from one sorted table: the title, the explanation and the
 * exit status of each. info finds a code's row by binary search, and the three lookups at the end
 * each return one field of it. error_code_from_number goes the other way and turns a raw number
 * into a code, if the table has it. ERROR_CODES is derived from the table, while EXIT_CODES is a
 * separate list that no code here compares with the table's exit column. A new code needs a row at
 * its numeric place and a new count wherever 69 stands.
 */
#include "cli/errors/codes.hpp"

#include "output/envelope.hpp"

#include <algorithm>

namespace tamrow::cli::errors {

namespace {

// One row of the table, filled by position: number, title, exit status, explanation. The views
// point at string literals, which live as long as the program, so callers may keep what the
// lookups return without copying it.
struct CodeInfo {
  // The search key. Numbers must be unique and rise from row to row: with two equal numbers the
  // binary search would stop at the first, and the second row's texts could not be reached. Gaps
  // are fine, and the table has them between its groups, such as from 5 to 1001.
  std::uint32_t number;
  // A short name in a few words, such as "file not found" for 2001; it carries no details of the
  // particular failure.
  std::string_view title;
  // The status for the process, kept as a plain number rather than an ExitCode, so the compiler
  // does not check that EXIT_CODES describes it. Many codes share a status, for example 2001 and
  // 3001 both give 20, so a status cannot be turned back into a code. No row holds 0, which keeps
  // a coded failure from looking like success to a calling script.
  std::uint8_t exit;
  // The longer text, with causes or the next step. It is fixed, so where it speaks of a path, a
  // URL or a list of fields, those come with the diagnostic and not from here.
  std::string_view explanation;
};

// Ascending by number; ERROR_CODES and the lookups below read this one table.
constexpr CodeInfo kCodes[] = {
    {0, "unknown error", 1,
     "An error occurred that does not map to a more specific code in the taxonomy. This is a catch-all; if you see it repeatedly the underlying call site should be retyped to emit a narrower code."},
    {1, "invalid argument", 2,
     "A command-line argument was rejected by validation. The diagnostic message identifies which argument and why."},
    {2, "not implemented", 1,
     "The requested subcommand or code path is recognised but not yet implemented."},
    {3, "operation cancelled", 1,
     "The operation was cancelled before completion (signal, deadline, or explicit abort)."},
    {4, "operation timed out", 1,
     "A timeout elapsed before the operation completed."},
    {5, "usage error", 2,
     "Argument parsing or shape validation failed at the CLI boundary. Run with `--help` for the correct invocation."},
    {1001, "TOML parse failure", 1,
     "A TOML document could not be parsed. Common causes: trailing commas in arrays, unescaped backslashes in basic strings, table redefinition."},
    {1002, "JSON parse failure", 1,
     "A JSON document could not be parsed. The diagnostic carries the byte offset and the underlying tamrow JSON reader error."},
    {1003, "BibTeX parse failure", 1,
     "A BibTeX entry could not be parsed. Common causes: missing closing brace, non-ASCII characters outside `{...}`, malformed field separator."},
    {1004, "LaTeX parse failure", 1,
     "A LaTeX source could not be parsed. Tamrow's parser is permissive; this code surfaces unrecoverable cases (unclosed environment, malformed token stream)."},
    {1005, "YAML parse failure", 1,
     "A YAML document could not be parsed."},
    {1006, "UTF-8 decode failure", 1,
     "A byte stream that should have been UTF-8 contained an invalid sequence."},
    {1007, "manifest parse failure", 1,
     "An Tamrow workspace manifest (`.tamrow.toml` or `.tamrow/config.toml`) could not be parsed."},
    {2001, "file not found", 20,
     "A path that was expected to exist did not. The diagnostic carries the path."},
    {2002, "permission denied", 1,
     "An operation failed because the process lacks permission for the target."},
    {2003, "directory not found", 20,
     "A directory path that was expected to exist did not."},
    {2004, "path outside workspace", 1,
     "A path argument resolved outside the workspace root. Tamrow refuses to operate on paths outside the workspace; pass `--workspace` to widen scope or use an in-workspace path."},
    {2005, "filesystem I/O failure", 1,
     "A filesystem read or write failed for a reason other than `not found` or `permission denied` (full disk, transient I/O error, etc.)."},
    {2006, "not a regular file", 1,
     "A path resolved to something that is not a regular file (e.g. a directory or symlink loop)."},
    {2007, "not a directory", 1,
     "A path resolved to something that is not a directory."},
    {2008, "summary stale vs source", 1,
     "A summary artefact is older than its source. Re-run the producing step to refresh."},
    {3001, "citation key not in library", 20,
     "A citation key referenced in source was not found in the library. Run `tamrow cite add <doi|arxiv|url>` to add it, or fix the reference."},
    {3002, "stored citation drifted from upstream", 30,
     "A stored bibliography entry diverges from upstream (DOI metadata, arXiv metadata, or the file the entry was extracted from). The diagnostic lists which fields drifted."},
    {3003, "citation key already exists", 30,
     "Two entries share the same citation key. Resolve by renaming one or merging."},
    {3004, "DOI malformed", 1,
     "A DOI string failed shape validation (`10.NNNN/...`)."},
    {3005, "DOI did not resolve", 20,
     "A DOI resolved but the registrar returned no metadata, or the DOI is unregistered."},
    {3006, "arXiv id malformed", 1,
     "An arXiv identifier failed shape validation (`NNNN.NNNNN` or `category/NNNNNNN`)."},
    {3007, "Zotero sync conflict", 30,
     "Local and Zotero copies of the same entry diverged. Resolve by picking one with `tamrow cite sync-zotero --resolve`."},
    {3008, "citation has no provenance", 1,
     "A citation has no provenance edge in the hypergraph. Either attach a provenance claim or remove the citation."},
    {3009, "BibTeX entry malformed", 1,
     "A BibTeX entry has structural issues beyond a pure parse error (missing required field, unknown entry type, etc.)."},
    {3010, "citation lacks supporting evidence", 1,
     "A citation lacks supporting evidence (no PDF, no claim trace, no verified source). Add evidence or mark the citation as `NoDoi`-style intentional."},
    {4001, "database open / connect failed", 1,
     "Local storage (SQLite, the hypergraph store) could not be opened. The diagnostic carries the underlying error."},
    {4002, "database migration failed", 1,
     "A schema migration failed. The database may be left at an intermediate version; consult the migration log."},
    {4003, "database constraint violated", 30,
     "A database constraint (uniqueness, foreign key) rejected the write. The diagnostic carries the constraint name."},
    {4004, "database corrupt", 1,
     "The database file is corrupt. Recover from backup or rebuild via `tamrow cite reindex`."},
    {4005, "database locked by another process", 1,
     "Another process holds an exclusive lock on the database file or index. It is a passing state: retry once that process lets go (the daemon, when it answers so, says after how many seconds and which process writes). Common cause: a hung `tamrow cite lean-sync` from a previous session, or an agent's MCP session that writes the retrieval index."},
    {4006, "index stale vs source", 1,
     "An index is older than its source. Run the relevant `reindex` command."},
    {4007, "expected index not present", 20,
     "An index that should exist did not. Run the relevant `index` or `reindex` command."},
    {4008, "record not found", 20,
     "The workspace, claim, document or node the request names does not exist where it was looked for (the daemon answered 404). The message names the id; check it, or list what exists."},
    {5001, "network timed out", 40,
     "A network request did not complete before the configured deadline. Tamrow's deadlines are conservative; transient saturation or a slow upstream is the usual cause."},
    {5002, "DNS resolution failed", 40,
     "DNS resolution failed. Common causes: VPN misconfiguration, restricted network."},
    {5003, "HTTP non-success status", 40,
     "An HTTP request returned a non-success status. The diagnostic carries the status and URL."},
    {5004, "TLS handshake failed", 40,
     "TLS handshake failed. Common causes: untrusted root, clock skew, MITM proxy."},
    {5005, "request geoblocked at remote", 40,
     "The remote returned a geoblock indicator (HTTP 451 or 403 with a geoblock body). Tamrow knows about Binance Public REST being blocked from `ca-central-1`; use the documented alternate provider."},
    {5006, "rate-limited by remote", 40,
     "The remote returned a rate-limit response (HTTP 429 or vendor-specific). Back off and retry."},
    {5007, "connection refused", 40,
     "The remote refused the TCP connection. Common cause: server is not listening on the expected port."},
    {6001, "Lean build failed", 1,
     "`lake build` returned a non-zero exit. The diagnostic carries the tail of stderr."},
    {6002, "lake executable not found", 1,
     "The `lake` executable was not on `PATH`. Install elan, then `elan default leanprover/lean4:v4.x.y`."},
    {6003, "Lean toolchain missing", 1,
     "The Lean toolchain referenced by `lean-toolchain` is not installed. Run `elan toolchain install <ref>`."},
    {6004, "Lean import not found", 20,
     "A Lean import did not resolve. Common causes: stale `.lake/packages`, mismatched mathlib pin."},
    {6005, "SMT solver failed", 1,
     "Z3 or another SMT solver failed (`unknown`, segfault, OOM)."},
    {6006, "SymPy evaluation failed", 1,
     "A SymPy evaluation in `\\numverify` raised an exception. Tamrow treats the underlying numeric claim as Unknown, not Clean."},
    {6007, "numeric check failed", 1,
     "A numeric check failed: result outside tolerance, or evaluator produced a non-numeric value."},
    {7001, "drift detected", 30,
     "Drift was detected between stored and upstream metadata. The diagnostic lists which fields drifted; resolve by accepting upstream (`--accept-upstream`) or by pinning the local version with an explicit override."},
    {7002, "verification flagged findings", 10,
     "A verification check ran end-to-end and produced findings. See the attached diagnostics; this is a successful run, not an error."},
    {7003, "verification could not complete", 11,
     "A verification check could not run end-to-end. Tamrow refuses to collapse this into Clean; surface the obstruction and retry."},
    {7004, "NLI worker failure", 11,
     "The NLI worker (used by precise-drift verification) failed to respond or returned a non-success status."},
    {7005, "evidence stamp missing", 11,
     "A verifier returned a verdict without an evidence stamp. This is an internal invariant violation; please report."},
    {7006, "verification check unsupported", 11,
     "The named verification check is not registered. Run `tamrow cite verify --list` to enumerate available checks."},
    {8101, "sign-in code expired", 51,
     "The device code expired before anyone approved it in a browser. Run `tamrow login` again, and approve the new code at the URL it prints."},
    {8102, "sign-in denied", 51,
     "Sign-in was refused at the approval page. Run `tamrow login` again if that was not deliberate."},
    {8103, "sign-in required", 51,
     "This machine holds no usable credential. Run `tamrow login`, or set TAMROW_API_KEY. `tamrow whoami` reports which one answered."},
    {9001, "JSON serialisation failed", 70,
     "Tamrow failed to serialise an internal value to JSON. This is an internal invariant violation."},
    {9002, "internal invariant violated", 70,
     "An internal invariant was violated. Please file a bug with the diagnostic message."},
    {9003, "tamrow daemon unreachable", 60,
     "The Tamrow daemon is not reachable on the configured socket. Start it with `tamrow daemon start`."},
    {9004, "daemon protocol mismatch", 60,
     "The daemon and CLI disagree on protocol version. Upgrade both to the same version."},
    {9005, "internal panic caught", 70,
     "An internal panic was caught at the top of the CLI. Please file a bug."},
    {9006, "daemon service not installed", 60,
     "No Tamrow daemon service is registered with the operating system. This is the normal state for an MCP-only install, where the client starts the daemon over stdio and no service is needed. Run `tamrow daemon install` if you want one."},
    {9007, "required component missing", 61,
     "A component the request needs (a worker program, a worker project or a model) is absent or unusable, here or in the daemon. The message names it and where it was looked for; put it in place (`tamrow update` does for a managed install), then restart the daemon if it was the daemon's."},
};
// Guards the count only. make_codes reads exactly 69 rows, so a shorter table would be read past
// its end and a longer one would lose its last codes in ERROR_CODES. The order of the rows is not
// checked here: a row in the wrong place still compiles, but the search in info can then miss it
// and report code 0 instead.
static_assert(std::size(kCodes) == 69);

// Finds the row for a code and does not fail: a number without a row gets the first row, "unknown
// error" with exit status 1. The first row must therefore stay the catch-all. The reference points
// into the constant table and remains valid for the whole run.
const CodeInfo& info(ErrorCode c) {
  const auto n = code_number(c);
  // Stops at the first row whose number is not below n, which need not be an exact match. For 2005
  // it lands on that row. For 2009 it passes 2008 and lands on 3001, so the equality test below
  // rejects it. For 9999 it reaches the end, which has to be tested before the row is read.
  const auto* it = std::lower_bound(std::begin(kCodes), std::end(kCodes), n,
                                    [](const CodeInfo& i, std::uint32_t v) { return i.number < v; });
  // Every enumerator is in the table; a cast from an unchecked number is not.
  if (it == std::end(kCodes) || it->number != n) return kCodes[0];
  return *it;
}

// Copies the number column into a list of codes in table order, so ERROR_CODES comes out ascending
// and a row added to the table appears there without a second edit to a list of names.
std::array<ErrorCode, 69> make_codes() {
  std::array<ErrorCode, 69> out{};
  // The cast checks nothing: the numbers in the table and the values of the ErrorCode enumerators
  // have to agree, or the list would hold values that have no name.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<ErrorCode>(kCodes[i].number);
  return out;
}

}  // namespace

// Filled by a function call that is not constexpr, so it may happen during start-up rather than at
// compile time. Initialisers of globals in other source files should not count on it being ready.
// The lookups below read only the constant table and work at any time.
const std::array<ErrorCode, 69> ERROR_CODES = make_codes();

// The exit statuses with their names and meanings, for listing. A status newly used in the table's
// exit column needs a row here by hand. The size is written out: one row too many fails to
// compile, but one too few leaves a value-initialised row at the end without an error.
const std::array<ExitCodeRow, 13> EXIT_CODES = {{
    {ExitCode::Success, "Success", "command ran end-to-end with no findings"},
    {ExitCode::GenericError, "GenericError", "uncategorised failure"},
    {ExitCode::UsageError, "UsageError", "argument parsing / shape error"},
    {ExitCode::VerifyFlagged, "VerifyFlagged", "verification ran and produced findings (Verdict::Flagged)"},
    {ExitCode::VerifyUnknown, "VerifyUnknown", "verification could not complete (Verdict::Unknown)"},
    {ExitCode::NotFound, "NotFound", "resource (file, citation key, daemon socket) not found"},
    {ExitCode::ConflictDrift, "ConflictDrift", "drift or conflict detected against upstream/local state"},
    {ExitCode::NetworkError, "NetworkError", "network operation failed"},
    {ExitCode::SignInFailed, "SignInFailed", "sign-in expired, was denied or is required (E8101 to E8103)"},
    {ExitCode::DaemonError, "DaemonError", "tamrow daemon unreachable or protocol mismatch"},
    {ExitCode::ComponentMissing, "ComponentMissing",
     "a required component (worker binary or crate dir) is absent or invalid"},
    {ExitCode::InternalError, "InternalError", "internal invariant violation (panics, serialisation failures)"},
    {ExitCode::Interrupted, "Interrupted",
     "interrupted (Ctrl-C); what was finished is kept, and the same command run again goes on"},
}};

// The checked way from a raw number to a code. Unlike info, it does not fall back to code 0, so a
// caller can tell an unknown number from a known one: 9999 gives none, while 0 gives the catch-all
// code, which is a real entry. A code obtained here is certain to have a row.
std::optional<ErrorCode> error_code_from_number(std::uint32_t n) {
  // A plain walk over the rows, which does not depend on their order as the binary search does;
  // with 69 rows the cost is negligible.
  for (const auto& i : kCodes)
    if (i.number == n) return static_cast<ErrorCode>(n);
  return std::nullopt;
}

// Takes a raw number rather than an ErrorCode and does not consult the table, so a number without
// a row is passed on for formatting like any other. Check it with error_code_from_number first
// where that matters.
std::string format_error_code(std::uint32_t number) { return output::format_code(number); }

// For 9003 this is "tamrow daemon unreachable"; for a cast number without a row it is "unknown
// error".
std::string_view error_code_title(ErrorCode c) { return info(c).title; }
// Falls back in the same way, to the catch-all's explanation, so the result is not empty for any
// code.
std::string_view error_code_explanation(ErrorCode c) { return info(c).explanation; }
// For example, 9007 gives 61 and 4008 gives 20, while 4005, a lock worth retrying, gives only the
// general 1. A script that wants to retry on a lock must therefore look at the code and not at the
// status. Changing a number in the table's exit column changes what such scripts see.
std::uint8_t exit_code_for(ErrorCode c) { return info(c).exit; }

}  // namespace tamrow::cli::errors
