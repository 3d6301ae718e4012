// The `cite` subcommands that keep the library in order and fetch arXiv
// sources: migrate to arxiv-diff.
#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- maintenance -----------------------------------------------------------

Form<c::Migrate> migrate_cmd() {
  using Record = c::Migrate;
  // Each discovered source is confirmed by the user unless `--yes` is given, so a run with no
  // terminal needs that flag. The default root is the whole home directory; `--root` narrows the
  // walk.
  return Form<Record>("migrate", "One-time scan + import for legacy projects")
      .arg(flag(FIELD(yes)).about("Auto-confirm every discovered source"))
      .arg(option(FIELD(root)).about("Root directory to walk (default: $HOME)"));
}

// The TOML files are the record and the index is derived from them, so the command needs no
// arguments and can be repeated. A row whose file is gone is dropped, which also means that a TOML
// file deleted by mistake takes its row with it at the next run.
Form<c::Reindex> reindex_cmd() {
  using Record = c::Reindex;
  return Form<Record>("reindex",
                      "Rebuild `index.sqlite` from `entries/*.toml`. Sweeps DB rows whose backing TOML "
                      "has been removed on disk, so this is also the right recovery operation after a "
                      "`migrate-keys` rename or any external manipulation of the entries directory");
}

// All four conditions must hold together: an entry with no title and no authors but with a year is
// kept. There is no dry-run flag and no confirmation here, unlike `doctor` or `mark-no-doi`, so
// the printed keys are the user's only account of what went.
Form<c::PruneStubs> prune_stubs_cmd() {
  using Record = c::PruneStubs;
  return Form<Record>("prune-stubs",
                      "Delete TOML files (and their index rows) for entries with no recoverable "
                      "metadata \u2014 empty title, empty authors, no year, no PDF. These arise from "
                      "failed agent ingest paths and are safe to remove. Prints the keys that were "
                      "pruned; exit code 0 either way");
}

// This writes unless told otherwise: `--dry-run` holds it back, whereas `doctor` and `drift`
// report unless `--fix` is given. Keep that difference in mind when scripting them side by side.
Form<c::MarkNoDoi> mark_no_doi_cmd() {
  using Record = c::MarkNoDoi;
  return Form<Record>("mark-no-doi",
                      "Mark entries as DOI-less by design (standards, VUZ handbooks, institutional "
                      "reports). Distinct from `pending_doi`, which is for entries whose DOI lookup "
                      "hasn't been attempted yet")
      .arg(positional(FIELD(keys)).about("One or more library keys"))
      .arg(flag(FIELD(dry_run)).about(
          "Show what would be marked / skipped without persisting. The envelope still reports "
          "updated/skipped totals but no entries are written"));
}

// The flags build on one another. Alone, `doctor` reports duplicates and miskeyed entries; `--fix`
// applies the changes; `--artefacts` adds the comparison of PDFs; `--mark-mismatch` acts on what
// that comparison rejects and so cannot be given without it. The last is kept apart from `--fix`
// so that recording a comparison does not also change an entry's audit status.
Form<c::Doctor> doctor_cmd() {
  using Record = c::Doctor;
  // `--root` limits the search for citing projects and not the library itself. With `--fix`, a
  // project outside that directory keeps citing the old key after its entry has been renamed or
  // merged, so a narrow root suits only a library whose citers all lie below it.
  return Form<Record>("doctor",
                      "Realign the library: detect duplicate entries (drift dups) and entries sitting "
                      "at a key the current algorithm would not generate for them. With `--fix`, folds "
                      "each duplicate group into a deterministic survivor, renames miskeyed entries, and "
                      "rewrites every project that cites a key it moves, in one pass. Dry-run by default")
      .arg(flag(FIELD(fix)).about("Apply merges and citer rewrites; without it, report only"))
      .arg(option(FIELD(root)).named("DIR")
               .about("Bound the citer-rewrite walk (default: `$HOME`)"))
      .arg(flag(FIELD(allow_dirty)).about("Rewrite even project files with a dirty git tree"))
      .arg(flag(FIELD(artefacts)).about(
          "Compare every stored PDF against the metadata of the entry storing it, and report the "
          "ones that are of a different work. Presence and transcription both pass on a misfile, "
          "so nothing else in the library reads it as wrong. With `--fix`, records the "
          "comparison on each entry"))
      // Marking mismatches only makes sense over the comparison that finds them.
      .arg(flag(FIELD(mark_mismatch))
               .needs(FIELD(artefacts))
               .about("With `--artefacts --fix`, also set `audit_status = artefact_mismatch` on "
                      "every rejection. Separate because a rejection is a reading for a person: an "
                      "entry titled with a label the document never states (\"Veskar Instructor "
                      "Solutions, Chapter 8\") rejects while being filed correctly, and marking it "
                      "retracts a good entry"));
}

// This rewrites keys in projects, where `doctor` repairs the library and then its citers. Its
// default walk is also smaller: the enclosing workspace or the current directory, and not `$HOME`.
Form<c::Drift> drift_cmd() {
  using Record = c::Drift;
  // The conflict is declared once, on `--all`, and covers the pair. `drift --root papers --all` is
  // refused, because one asks for a bounded walk and the other for everything under `$HOME`. With
  // neither, the default bound applies.
  return Form<Record>("drift",
                      "Report per-project divergence from the library: cited keys missing from the "
                      "library, and ad-hoc keys that should be re-keyed to a canonical library key. "
                      "With `--fix`, re-key the ad-hoc keys in place")
      .arg(option(FIELD(root)).named("DIR")
               .about("Bound the project walk. Defaults to the Tamrow workspace enclosing the "
                      "current directory, or the current directory when there is none"))
      // A walk of every project and a bounded walk are two different runs.
      .arg(flag(FIELD(all)).conflicts_with(FIELD(root)).about(
          "Walk every project under `$HOME`. Rewrites reach repositories far outside the current "
          "one, so this is opt-in and never the default"))
      .arg(flag(FIELD(fix)).about("Re-key ad-hoc keys to canonical; without it, report only"))
      .arg(flag(FIELD(allow_dirty)).about("Rewrite even project files with a dirty git tree"));
}

// SHA-256 and BLAKE3 digests are both 32 bytes, 64 hex digits, so a stored value does not show
// which of them made it. Hashing the file again is the only test, which is why every attached PDF
// is read even in a dry run.
Form<c::MigratePdfDigest> migrate_pdf_digest_cmd() {
  using Record = c::MigratePdfDigest;
  // The switch that writes is called `--commit` here and `--fix` in `doctor` and `drift`. A second
  // committed run finds the digests already equal and has nothing to rewrite.
  return Form<Record>("migrate-pdf-digest",
                      "Recompute every attached PDF's SHA-256 and correct entries whose recorded digest "
                      "is something else. Two writers filled the field with a BLAKE3 digest, which "
                      "renders as 64 hex characters too, so a mismatched entry fails an integrity check "
                      "for a reason unrelated to its file. Dry-run by default; pass `--commit` to "
                      "rewrite. Idempotent, and the PDFs themselves are never touched")
      .arg(flag(FIELD(commit)).about("Rewrite the mismatched digests; without it, report only"));
}

// An id such as `2503.10880v3` gives version 3 from its text, with no network use. A bare
// `2503.10880` has no version to parse and is resolved only with `--from-arxiv`.
Form<c::MigrateArxivVersion> migrate_arxiv_version_cmd() {
  using Record = c::MigrateArxivVersion;
  // `--limit` counts probes and not entries, so ids that already carry a version do not use it up.
  // At about 3.5 seconds a probe, `--limit 100` takes roughly 350 seconds. Without `--from-arxiv`
  // there are no probes for it to cap.
  return Form<Record>("migrate-arxiv-version",
                      "Back-fill the structured `arxiv_version` field on every library entry by parsing "
                      "the legacy `arxiv_id` string. Idempotent and non-destructive: entries whose "
                      "strings don't parse are flagged in the report but left intact on disk")
      .arg(flag(FIELD(from_arxiv)).about(
          "Also resolve entries whose id carries no version, one arXiv probe each at the "
          "polite-pool rate (about one every three and a half seconds). Without this, only a "
          "version already written into the id string is recovered"))
      .arg(option(FIELD(limit)).about(
          "Cap the number of arXiv probes spent in this pass, so a large library can be worked "
          "through in sittings"));
}

// ---- arXiv sources ---------------------------------------------------------

Form<c::ArxivFetch> arxiv_fetch_cmd() {
  using Record = c::ArxivFetch;
  // The two rules on id and `--all` meet so that exactly one of them is given: required_unless()
  // refuses neither, conflicts_with() refuses both. `--version` belongs to a single work, so it is
  // also barred with `--all`; and `--version 3` alone fails because the id is still missing.
  // Dropping either rule would leave the handler with a call that names no work, or with two
  // different selections.
  return Form<Record>("arxiv-fetch",
                      "Fetch arXiv LaTeX e-print source bundles into the local cache "
                      "(`~/.tamrow/eprint/<id>/v<n>/`). With no explicit version, probes arXiv for the "
                      "latest version number and fetches v1..vN \u2014 citation fidelity benefits from "
                      "having every revision on hand. With an explicit `--version N` or `vN` suffix on "
                      "the id, fetches just that one. Cross-references WI-2's version verdict so "
                      "withdrawn versions are skipped")
      // One work by its id, or every arXiv work of the library.
      .arg(positional(FIELD(id)).required_unless(FIELD(all)).about(
          "arXiv id (`2503.10880`), optionally versioned (`2503.10880v3`), `arXiv:` prefixed, or "
          "a full URL. A version suffix selects a single version (same as `--version`); without "
          "one, all versions v1..latest are fetched. Required unless `--all` is given"))
      .arg(option(FIELD(version)).named("N|vN")
               .about("Fetch just this version (`3` or `v3`) instead of v1..latest. Overrides any "
                      "`vN` suffix on `id`"))
      .arg(flag(FIELD(all)).conflicts_with(FIELD(id)).conflicts_with(FIELD(version)).about(
          "Fetch v1..latest for every library entry that carries an arXiv id, instead of naming "
          "one id. A work that cannot be fetched is reported and the sweep goes on"));
}

// An empty target list is a real request, meaning every arXiv entry that lacks a PDF, so the
// positional must not be made required. Entries that already have one are passed over unless
// `--force` is given.
Form<c::ArxivBuild> arxiv_build_cmd() {
  using Record = c::ArxivBuild;
  // The timeout applies to each engine attempt. With `--timeout 120`, the automatic ladder of
  // three engines can spend up to 360 seconds on one entry before it gives up, while a forced
  // engine is held to 120. The build runs on a copy in a temp dir, so the files LaTeX writes do
  // not end up in the shared `~/.tamrow/eprint` cache.
  return Form<Record>("arxiv-build",
                      "Compile arXiv-sourced entries that lack a PDF from their LaTeX e-print source and "
                      "attach the result. Fetches source as needed (reusing the `~/.tamrow/eprint` "
                      "cache), copies it to a temp dir, and runs `latexmk` over a `pdflatex \u2192 "
                      "xelatex \u2192 lualatex` ladder with shell-escape DISABLED (third-party source "
                      "must not execute commands). The produced PDF is linked via the standard attach "
                      "path. With no targets, sweeps every eligible entry")
      .arg(positional(FIELD(targets)).about(
          "Restrict to these library keys or arXiv ids. Empty = every arXiv entry missing a PDF"))
      .arg(option(FIELD(collection)).about("Only entries in this collection (e.g. `author:A5061728394`)"))
      .arg(flag(FIELD(force)).about("Rebuild and replace even if a PDF is already attached"))
      .arg(flag(FIELD(dry_run)).about(
          "List what would be built (with resolved id/version) without fetching or compiling"))
      .arg(option(FIELD(engine)).about(
          "Force a single engine instead of the auto ladder. One of `auto` (default), "
          "`pdflatex`, `xelatex`, `lualatex`"))
      .arg(option(FIELD(timeout)).about("Per-engine-attempt timeout, in seconds"))
      .arg(flag(FIELD(keep_build)).about("Leave temp build dirs on disk for inspection"));
}

// This compares metadata only, so two Atom requests are enough and no source bundle is fetched.
// Use `arxiv-version-diff` for changes in equations and figures.
Form<c::ArxivDiff> arxiv_diff_cmd() {
  using Record = c::ArxivDiff;
  // A version suffix on the id stands in for `--to`: `arxiv-diff 2503.10880v3` compares v1 with
  // v3, and adding `--to 5` compares v1 with v5. It does not set the older side, which stays v1
  // until `--from` is given.
  return Form<Record>("arxiv-diff",
                      "Show the point-by-point field differences between two versions of an arXiv "
                      "paper. Hits arXiv's Atom API once per version. With no `--from` or `--to`, "
                      "defaults to comparing v1 against the latest known version")
      .arg(positional(FIELD(id)).req().about(
          "arXiv identifier \u2014 bare (`2503.10880`), versioned (`2503.10880v3`), `arXiv:` "
          "prefixed, or a full URL. Version suffix on the bare ID is honoured only as the `--to` "
          "value; explicit `--from`/`--to` flags override"))
      .arg(option(FIELD(from)).about("Older version to compare from. Defaults to v1"))
      .arg(option(FIELD(to)).about(
          "Newer version to compare to. Defaults to whichever version arXiv reports as latest at "
          "fetch time"));
}

}  // namespace

// To add a subcommand, place it here where its record stands in CiteCommand and raise
// kCiteUpkeepCount by one. The starts of the links and reading parts are sums over the earlier
// counts, so they shift without an edit.
constexpr Alternative<CiteCommand> kCiteUpkeepCommands[] = {
    cite_sub<migrate_cmd>(),
    cite_sub<reindex_cmd>(),
    cite_sub<prune_stubs_cmd>(),
    cite_sub<mark_no_doi_cmd>(),
    cite_sub<doctor_cmd>(),
    cite_sub<drift_cmd>(),
    cite_sub<migrate_pdf_digest_cmd>(),
    cite_sub<migrate_arxiv_version_cmd>(),
    cite_sub<arxiv_fetch_cmd>(),
    cite_sub<arxiv_build_cmd>(),
    cite_sub<arxiv_diff_cmd>(),
};
// The library and catalogue parts hold 7 alternatives each, so this part starts at index 14 and
// `arxiv-diff`, its eleventh entry, must have index 24. An entry out of place fails here at
// compile time, in the source that holds the mistake.
static_assert(cite_commands_from(kCiteUpkeepFirst, kCiteUpkeepCommands));

}  // namespace tamrow::cli::grammar
