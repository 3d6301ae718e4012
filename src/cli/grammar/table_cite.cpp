// The `cite` family: the citation library's 37 subcommands, and the reading
// of a parsed `cite` level into CiteArgs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- library creation and ingest --------------------------------------------

Form<c::Init> init_cmd() {
  using Record = c::Init;
  return Form<Record>("init", "First-time library setup")
      .arg(flag(FIELD(scan)).about("Also import every .bib file found under your home directory"))
      .arg(option(FIELD(from)).named("PATH").about(
          "Also import this .bib file (PDFs kept beside it as pdfs/<key>.pdf come along)"))
      .arg(flag(FIELD(from_zotero)).about(
          "Also import the citable items of your Zotero library (ZOTERO_API_KEY, ZOTERO_USER_ID)"));
}

Form<c::Add> add_cmd() {
  using Record = c::Add;
  return Form<Record>("add",
                      "Add one or more entries by identifier (DOI / arXiv / ISBN). Multiple identifiers "
                      "(or `--stdin`) run an in-process batch: one library open, concurrent fetch, serial "
                      "commit \u2014 no per-identifier process spawn")
      .arg(positional(FIELD(identifiers)).about(
          "One or more identifiers. With `--stdin`, these are appended to the identifiers read "
          "from standard input"))
      .arg(flag(FIELD(stdin)).about("Also read whitespace/newline-separated identifiers from stdin"))
      .arg(option(FIELD(pdf)).about("Attach this local PDF (single-identifier add only)"))
      .arg(flag(FIELD(audit_only)))
      .arg(option(FIELD(concurrency)).about("Batch: max concurrent in-flight fetches"))
      .arg(option(FIELD(qps)).about("Batch: Crossref requests per second (token-bucket)"))
      .arg(flag(FIELD(no_eprint)).about(
          "Skip the automatic e-print step for arXiv identifiers (no LaTeX source fetch, no build)"))
      .arg(flag(FIELD(eprint_all_versions))
               .about("Fetch every version's source (v1..vN) rather than the latest one. Costs one "
                      "arXiv request per version at the polite-pool rate"))
      .arg(flag(FIELD(no_eprint_build)).about("Fetch the LaTeX source without compiling it into a PDF"))
      .arg(option(FIELD(eprint_timeout))
               .about("Per-engine-attempt timeout for the automatic build, in seconds"))
      .arg(option(FIELD(version)).named("N|vN")
               .about("Add this version of the paper (`2` or `v2`) rather than the latest. arXiv is "
                      "queried for that version's metadata, its source alone is fetched, and the "
                      "entry is pinned to it. A `vN` suffix on the identifier does the same; this "
                      "flag overrides one"));
}

Form<c::AddLocal> add_local_cmd() {
  using Record = c::AddLocal;
  return Form<Record>("add-local",
                      "Ingest a local PDF with no arXiv ID, DOI, or ISBN (lecture notes, drafts, "
                      "textbooks). Metadata is auto-detected from the PDF text layer and can be "
                      "overridden with flags")
      .arg(positional(FIELD(pdf)).req().about("Path to the local PDF to ingest"))
      .arg(option(FIELD(title)).about("Document title. Auto-detected from pdftotext if omitted"))
      .arg(option(FIELD(authors)).about(
          "Author(s) in \"Last, First\" form. Repeatable. Auto-detected if omitted"))
      .arg(option(FIELD(year)).about(
          "Publication year. Must be supplied explicitly (not auto-detected)"))
      .arg(option(FIELD(type)).about(
          "Entry type (article, book, inproceedings, preprint, thesis, techreport, misc)"))
      .arg(flag(FIELD(deep_scan)).about(
          "Run the configured OCR backend on pages 1-10 instead of pdftotext for metadata "
          "extraction. Use for scanned PDFs with no embedded text layer"));
}

Form<c::SyncZotero> sync_zotero_cmd() {
  using Record = c::SyncZotero;
  return Form<Record>("sync-zotero", "Bidirectional Zotero sync")
      .arg(flag(FIELD(push)))
      .arg(flag(FIELD(pull)))
      .arg(flag(FIELD(both)));
}

Form<c::Ingest> ingest_cmd() {
  using Record = c::Ingest;
  return Form<Record>("ingest",
                      "Import a legacy `.bib` file. With `--pdf-dir`, walks the directory recursively "
                      "and attaches `<key>.pdf` matches to the imported (or already-existing) entries")
      .arg(option(FIELD(from)).req().named("PATH").about("The .bib file to import"))
      .arg(option(FIELD(pdf_dir)).named("DIR").about(
          "Attach `<key>.pdf` files found anywhere under this directory"))
      .arg(flag(FIELD(only_missing)).about(
          "Report which entries are already present (by identity) vs new, without importing "
          "anything"));
}

// ---- rendering, status and verification --------------------------------------

Form<c::Render> render_cmd() {
  using Record = c::Render;
  return Form<Record>("render", "Re-render bib, symlinks, summary frontmatter for a project")
      .arg(option(FIELD(project)).about("The project directory (default: the current directory)"));
}

Form<c::Status> status_cmd() {
  using Record = c::Status;
  return Form<Record>("status", "Health report")
      .arg(option(FIELD(project)))
      .arg(flag(FIELD(library_only)).about("Show only library-wide totals, skip per-project numbers"))
      .arg(option(FIELD(list)).named("BUCKET")
               .about("Print the keys behind one bucket instead of the totals, e.g. `--list "
                      "missing_pdf` or `--list pdf_present_untranscribed`"));
}

Form<c::List> list_cmd() {
  using Record = c::List;
  return Form<Record>("list", "List entries. Without a filter, the whole library")
      .long_text(
          "List entries. Without a filter, the whole library.\n\n"
          "Titles are shown and searched as a reader sees them: `S{\\\"a}mtliche Werke` is "
          "listed as \"Sämtliche Werke\", and `--title` and `--author` ignore letter case and "
          "accents, so `--author Turkmen` finds `T{\\\"u}rkmen`.\n\n"
          "The listing is answered from the library's index, which every cite command keeps "
          "in step with the entry files it writes and with files added, replaced or removed in "
          "entries/. An entry file edited in place by hand is not seen until `cite reindex` "
          "reads it.")
      .arg(positional(FIELD(keys)).about("Only these keys, as `cite show` takes them"))
      .arg(option(FIELD(project)).about("Accepted for compatibility; every library entry is listed"))
      .arg(option(FIELD(collection)).about(
          "Only entries in this collection (e.g. `author:A5024681357`)"))
      .arg(option(FIELD(title)).named("PATTERN")
               .about("Only entries whose title contains this, letter case and accents ignored"))
      .arg(option(FIELD(author)).named("PATTERN")
               .about("Only entries with an author containing this, letter case and accents ignored"))
      .arg(option(FIELD(limit)).named("N").about("Stop after N entries"));
}

Form<c::Collections> collections_cmd() {
  using Record = c::Collections;
  return Form<Record>("collections", "List collections and their member counts, or one collection's members")
      .arg(positional(FIELD(name)).about(
          "A collection name; without it, lists all collections with counts"))
      .arg(flag(FIELD(prune)).about("Drop memberships pointing at entries that no longer exist"));
}

Form<c::Show> show_cmd() {
  using Record = c::Show;
  return Form<Record>("show", "Full audit record for one entry").arg(positional(FIELD(key)).req());
}

Form<c::Verify> verify_cmd() {
  using Record = c::Verify;
  return Form<Record>("verify", "Re-audit (network)")
      .arg(flag(FIELD(all)).about("Verify every entry of the library"))
      .arg(positional(FIELD(keys)).about("The entries to verify"))
      .arg(option(FIELD(remote)).about(
          "Accepted for compatibility; the registries are always asked"));
}

Form<c::Backfill> backfill_cmd() {
  using Record = c::Backfill;
  return Form<Record>("backfill",
                      "Re-fetch metadata and non-destructively fill empty bibliographic fields "
                      "(journal, publisher, issn, volume, number, pages, type, ...) on existing "
                      "DOI-bearing entries. For entries ingested before the Crossref adapter mapped "
                      "those fields. Existing values are never overwritten. `--dry-run` reports what "
                      "would change without writing")
      .arg(flag(FIELD(all)).about("Backfill every DOI-bearing entry in the library"))
      .arg(positional(FIELD(keys)).about("Specific library keys to backfill (alternative to `--all`)"))
      .arg(flag(FIELD(dry_run)).about("Report what would be filled without persisting or reindexing"));
}

// ---- acquisition and author ingest ----------------------------------------

Form<c::Acquire> acquire_cmd() {
  using Record = c::Acquire;
  return Form<Record>("acquire",
                      "Acquire missing PDFs through the open-access cascade (`OpenAlex`, the PMC Open "
                      "Access subset, then bioRxiv / medRxiv for a preprint DOI). Dry-run by default: "
                      "lists the eligible entries; pass `--commit` to fetch and attach. Each downloaded "
                      "PDF is verified against the entry's title/authors before it is kept. An entry "
                      "whose attached file is not a PDF counts as eligible: the attachment is cleared "
                      "and the cascade runs")
      .arg(option(FIELD(collection)).about("Acquire for members of this collection (repeatable)"))
      .arg(flag(FIELD(all_missing)).about("Acquire for every entry that has a DOI but no PDF"))
      .arg(positional(FIELD(keys)).about("Specific library keys to acquire"))
      .arg(flag(FIELD(commit)).about(
          "Fetch and attach. Without it, only reports what would be attempted"));
}

Form<c::IngestAuthor> ingest_author_cmd() {
  using Record = c::IngestAuthor;
  return Form<Record>("ingest-author",
                      "Bulk-ingest an author's most-cited works from `OpenAlex` (metadata, plus "
                      "optional OA PDFs and arXiv TeX). Disambiguation is gated: pass `--orcid` or "
                      "`--openalex-id`, or a `--affiliation` that uniquely matches one candidate; "
                      "otherwise the candidates are listed and nothing is ingested")
      .arg(positional(FIELD(name)).about(
          "Author name to search (ignored when `--orcid`/`--openalex-id` is set)"))
      .arg(option(FIELD(orcid)).about("Resolve directly by ORCID (e.g. `0000-0002-1825-0097`)"))
      .arg(option(FIELD(openalex_id)).about(
          "Resolve directly by `OpenAlex` author id (e.g. `A5024681357`)"))
      .arg(option(FIELD(affiliation)).about("Affiliation hint used to disambiguate a name search"))
      .arg(option(FIELD(top)).about("Ingest at most this many works, most-cited first"))
      .arg(option(FIELD(since)).about("Only works published in this year or later"))
      .arg(choice(FIELD(assets),
                  {{"metadata", c::AuthorAssets::Metadata},
                   {"pdf", c::AuthorAssets::Pdf},
                   {"tex", c::AuthorAssets::Tex},
                   {"all", c::AuthorAssets::All}})
               .about("Which free assets to attach"))
      .arg(option(FIELD(concurrency)).about("Max concurrent in-flight network fetches"))
      .arg(option(FIELD(qps)).about("Crossref requests per second (token-bucket)"))
      .arg(flag(FIELD(yes)).about(
          "Proceed on a name search by taking the top candidate without an explicit id (still "
          "prints which author was chosen)"))
      .arg(flag(FIELD(verify)).about(
          "Triangulate attribution (`ORCID` + `OpenAlex` + `Crossref`) and skip works flagged "
          "as likely profile-merge mis-attributions"))
      .arg(option(FIELD(collection)).about(
          "Tag every ingested work into this collection (default: `author:<id>`)"))
      .arg(flag(FIELD(fresh)).about("Ignore (and reset) any existing resume checkpoint for this author"))
      .arg(flag(FIELD(dry_run)).about("Resolve the author and list the works without ingesting"));
}

// ---- maintenance -----------------------------------------------------------

Form<c::Migrate> migrate_cmd() {
  using Record = c::Migrate;
  return Form<Record>("migrate", "One-time scan + import for legacy projects")
      .arg(flag(FIELD(yes)).about("Auto-confirm every discovered source"))
      .arg(option(FIELD(root)).about("Root directory to walk (default: $HOME)"));
}

Form<c::Reindex> reindex_cmd() {
  using Record = c::Reindex;
  return Form<Record>("reindex",
                      "Rebuild `index.sqlite` from `entries/*.toml`. Sweeps DB rows whose backing TOML "
                      "has been removed on disk, so this is also the right recovery operation after a "
                      "`migrate-keys` rename or any external manipulation of the entries directory");
}

Form<c::PruneStubs> prune_stubs_cmd() {
  using Record = c::PruneStubs;
  return Form<Record>("prune-stubs",
                      "Delete TOML files (and their index rows) for entries with no recoverable "
                      "metadata \u2014 empty title, empty authors, no year, no PDF. These arise from "
                      "failed agent ingest paths and are safe to remove. Prints the keys that were "
                      "pruned; exit code 0 either way");
}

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

Form<c::Doctor> doctor_cmd() {
  using Record = c::Doctor;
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

Form<c::Drift> drift_cmd() {
  using Record = c::Drift;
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

Form<c::MigratePdfDigest> migrate_pdf_digest_cmd() {
  using Record = c::MigratePdfDigest;
  return Form<Record>("migrate-pdf-digest",
                      "Recompute every attached PDF's SHA-256 and correct entries whose recorded digest "
                      "is something else. Two writers filled the field with a BLAKE3 digest, which "
                      "renders as 64 hex characters too, so a mismatched entry fails an integrity check "
                      "for a reason unrelated to its file. Dry-run by default; pass `--commit` to "
                      "rewrite. Idempotent, and the PDFs themselves are never touched")
      .arg(flag(FIELD(commit)).about("Rewrite the mismatched digests; without it, report only"));
}

Form<c::MigrateArxivVersion> migrate_arxiv_version_cmd() {
  using Record = c::MigrateArxivVersion;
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

Form<c::ArxivBuild> arxiv_build_cmd() {
  using Record = c::ArxivBuild;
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

Form<c::ArxivDiff> arxiv_diff_cmd() {
  using Record = c::ArxivDiff;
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

// ---- linking, supplements and Zotero ---------------------------------------

Form<c::ArxivVersionDiff> arxiv_version_diff_cmd() {
  using Record = c::ArxivVersionDiff;
  return Form<Record>("arxiv-version-diff",
                      "Structurally diff two arXiv versions: fetch both e-print bundles (WI-3), extract "
                      "their equation+figure coordinates (WI-5), and emit a per-item status (Unchanged / "
                      "Renumbered / Moved / Modified / Removed / Added / Unknown). Identity-first "
                      "matching: \\label first, then content-hash, then position")
      .arg(positional(FIELD(id)).req().about("arXiv identifier (bare, versioned, prefixed, or URL)"))
      .arg(option(FIELD(from)).about("Older version to compare from. Defaults to v1"))
      .arg(option(FIELD(to)).about("Newer version to compare to. Defaults to the latest known"));
}

Form<c::Link> link_cmd() {
  using Record = c::Link;
  return Form<Record>("link", "Attach a PDF to an existing entry")
      .arg(positional(FIELD(key)).req())
      .arg(option(FIELD(pdf)).req())
      .arg(flag(FIELD(force)).about("Overwrite an existing linked PDF rather than erroring"));
}

Form<c::AttachSupplement> attach_supplement_cmd() {
  using Record = c::AttachSupplement;
  return Form<Record>("attach-supplement",
                      "Attach supplementary material (SI PDF, dataset, structure file) to an existing "
                      "entry. Distinct from the primary PDF; multiple files allowed")
      .arg(positional(FIELD(key)).req())
      .arg(positional(FIELD(files)).req().about("One or more files to attach"))
      .arg(option(FIELD(label)).about(
          "Role label applied to every attached file (e.g. \"SI\")"))
      .arg(flag(FIELD(force)).about(
          "Replace an already-attached file of the same name rather than erroring"));
}

Form<c::PromoteUrl> promote_url_cmd() {
  using Record = c::PromoteUrl;
  return Form<Record>("promote-url",
                      "Promote `pending_doi` entries that have a URL (and no DOI / arXiv id / ISBN) to "
                      "`verified_non_doi`, recording an audit event from the URL fetch. Pass specific "
                      "keys, or `--all` to sweep every eligible entry")
      .arg(positional(FIELD(keys)))
      .arg(flag(FIELD(all)).about(
          "Promote every eligible entry (`pending_doi` + has URL + no DOI/arXiv/ISBN). Mutually "
          "exclusive with positional keys"));
}

Form<c::zotero::Login> zotero_login_cmd() {
  using Record = c::zotero::Login;
  return Form<Record>("login",
                      "Persist Zotero credentials to ~/.tamrow/secrets.toml (mode 0600). If "
                      "--api-key / --user-id are omitted, prompts interactively (api-key prompt "
                      "uses no-echo)")
      // One source for the key.
      .arg(option(FIELD(api_key)).conflicts_with(FIELD(api_key_stdin)).conflicts_with(FIELD(api_key_env)))
      .arg(option(FIELD(user_id)))
      // A key typed on the command line is readable by every local user
      // through the process list and lands in shell history; these two
      // carry it in without that.
      .arg(flag(FIELD(api_key_stdin)).conflicts_with(FIELD(api_key_env)).about(
          "Read the API key from the first line of standard input instead of "
          "`--api-key`, which other local users can see in the process list"))
      .arg(option(FIELD(api_key_env)).named("VAR")
               .about("Read the API key from this environment variable (e.g. "
                      "`ZOTERO_API_KEY`) instead of `--api-key`"));
}

Form<c::zotero::Logout> zotero_logout_cmd() {
  return Form<c::zotero::Logout>("logout",
                                 "Remove the [zotero] section from ~/.tamrow/secrets.toml. Deletes "
                                 "the file entirely if it becomes empty");
}

Form<c::zotero::Status> zotero_status_cmd() {
  return Form<c::zotero::Status>("status",
                                 "Report which resolution path resolves Zotero credentials right "
                                 "now for the current working directory");
}

constexpr Alternative<c::ZoteroCommand> kZotero[] = {
    alternative<c::ZoteroCommand, zotero_login_cmd>(),
    alternative<c::ZoteroCommand, zotero_logout_cmd>(),
    alternative<c::ZoteroCommand, zotero_status_cmd>(),
};
static_assert(in_variant_order(kZotero));

Form<c::Zotero> zotero_cmd() {
  return Form<c::Zotero>("zotero", "Manage persistent Zotero credentials at ~/.tamrow/secrets.toml")
      .subcommands(&c::Zotero::command, kZotero);
}

// ---- embedding, search, OCR and fidelity -----------------------------------

Form<c::Embed> embed_cmd() {
  using Record = c::Embed;
  return Form<Record>("embed", "Compute or refresh embeddings for entries")
      .arg(flag(FIELD(all)).about("Embed every entry in the library"))
      .arg(positional(FIELD(keys)).about("Specific keys to embed (overrides --all)"))
      .arg(option(FIELD(project)).about(
          "Project root for resolving summaries (for hash-driven re-embed)"));
}

Form<c::Search> search_cmd() {
  using Record = c::Search;
  return Form<Record>("search", "Semantic search over the library's per-entry embeddings")
      .long_text(
          "Semantic search over the library's per-entry embeddings.\n\n"
          "Embeds the query with the resolved embedder and prints the top `--k` entries with "
          "their title / DOI / score. With `--with-snippet`, also pulls a representative OCR text "
          "block per result.\n\n"
          "Two corpora, picked by which library is resolved. For the machine default, the unified "
          "RAG index at `~/.tamrow/rag`, which carries `pdf_chunk` units as well as per-entry "
          "vectors. For any other `--library`, cosine similarity against every `.bin` under "
          "`<library>/embeddings/`, since the RAG index holds the default library's vectors and "
          "would answer from the wrong shelf.")
      .arg(positional(FIELD(query)).req().about("Natural-language query"))
      .arg(option(FIELD(k)).about("How many top hits to return"))
      .arg(flag(FIELD(json)).about("Emit a JSON array on stdout instead of the human-readable table"))
      .arg(flag(FIELD(with_snippet)).about(
          "Attach a representative OCR text-block snippet per hit (page 1, first block longer "
          "than 200 chars)"));
}

Form<c::Ocr> ocr_cmd() {
  using Record = c::Ocr;
  return Form<Record>("ocr", "Run math-aware OCR transcription on entries' PDFs")
      .long_text(
          "Run math-aware OCR transcription on entries' PDFs.\n\n"
          "Backend resolution: `TAMROW_OCR_BACKEND` env (`mineru` | `nougat`; default `mineru`). "
          "Worker location: `TAMROW_OCR_WORKER_CRATE` env, default "
          "`<manifest>/../tamrow-ocr-worker`.")
      .arg(flag(FIELD(all)).about("Run OCR on every entry in the library whose PDF is present"))
      .arg(positional(FIELD(keys)).about("Specific keys (overrides `--all`)"))
      .arg(flag(FIELD(embed_math)).about(
          "After OCR, also rebuild the math-aware embedding at `embeddings/<key>.math.bin` "
          "alongside the existing `<key>.bin`"));
}

Form<c::CheckFidelity> check_fidelity_cmd() {
  using Record = c::CheckFidelity;
  return Form<Record>("check-fidelity",
                      "Score citation fidelity for a citing LaTeX bundle (Axis B wedge). For each "
                      "`\\cite{...}` whose bib entry resolves to an arXiv paper, compares the cited "
                      "version against the latest known version via WI-4 structural diff and emits a "
                      "per-citation verdict: `Stable` / `Drifted` / `Resolvable` / `Unknown`")
      .arg(positional(FIELD(bundle)).req().about(
          "Path to a single `.tex` file OR a directory containing the citing bundle's .tex + .bib "
          "files"))
      .arg(option(FIELD(bib)).about(
          "Explicit .bib file path. If omitted, .bib files in `bundle` (when `bundle` is a "
          "directory) are auto-discovered"))
      .arg(option(FIELD(json)).about(
          "Write the full `FidelityReport` as JSON to this path. Stdout gets a human summary "
          "either way"))
      .arg(option(FIELD(llm_judge_queue))
               .about("Write pending classifications (cites with no Bluebook or rule-based "
                      "result) to a batch JSON file for Tier-3 judgment via `cite llm-judge "
                      "next/answer/commit`"));
}

// ---- judging, source view and project check --------------------------------

Form<c::llm_judge::Status> judge_status_cmd() {
  using Record = c::llm_judge::Status;
  return Form<Record>("status", "Show pending / answered counts for a batch").arg(option(FIELD(batch)).req());
}

Form<c::llm_judge::Next> judge_next_cmd() {
  using Record = c::llm_judge::Next;
  return Form<Record>("next", "Print the next pending request as markdown (or JSON with --format json)")
      .arg(option(FIELD(batch)).req())
      // Its own option: it shadows the root's --format here and never
      // shares a value with it in either direction.
      .arg(choice(FIELD(format), {{"md", c::LlmJudgeFormat::Md}, {"json", c::LlmJudgeFormat::Json}}));
}

Form<c::llm_judge::Answer> judge_answer_cmd() {
  using Record = c::llm_judge::Answer;
  return Form<Record>("answer", "Record a classification answer for a specific request")
      .arg(option(FIELD(batch)).req())
      .arg(option(FIELD(request_id)).req())
      .arg(option(FIELD(function)).req().about(
          "One of: supporting contrasting mentioning methods background distinguishing "
          "`extended_by` `refuted_by`"))
      .arg(option(FIELD(confidence)).req())
      .arg(option(FIELD(rationale)));
}

Form<c::llm_judge::Commit> judge_commit_cmd() {
  using Record = c::llm_judge::Commit;
  return Form<Record>("commit",
                      "Persist all answered requests as Tier-3 `LlmJudge` Classifications in the graph")
      .arg(option(FIELD(batch)).req());
}

constexpr Alternative<c::LlmJudgeCommand> kLlmJudge[] = {
    alternative<c::LlmJudgeCommand, judge_status_cmd>(),
    alternative<c::LlmJudgeCommand, judge_next_cmd>(),
    alternative<c::LlmJudgeCommand, judge_answer_cmd>(),
    alternative<c::LlmJudgeCommand, judge_commit_cmd>(),
};
static_assert(in_variant_order(kLlmJudge));

Form<c::LlmJudge> llm_judge_cmd() {
  return Form<c::LlmJudge>("llm-judge",
                           "Tier-3 LLM-judge CLI handshake \u2014 driven by chained Bash calls with no "
                           "HTTP, no API keys, no polling. The batch JSON file is the shared state")
      .subcommands(&c::LlmJudge::command, kLlmJudge);
}

Form<c::SourceView> source_view_cmd() {
  using Record = c::SourceView;
  return Form<Record>("source-view",
                      "Show what the citation graph knows about a Source \u2014 its known parallel "
                      "identifiers, coordinate count by kind, distinct citing documents, and Function "
                      "classification distribution across all observed cites. The per-Source dashboard "
                      "view (Scite-style aggregate)")
      .arg(positional(FIELD(id)).req().about(
          "Identifier value to look up \u2014 try arxiv id, DOI, Bluebook cite, CELEX code, ECLI, "
          "federal register cite, etc. The graph's `find_source_by_any_identifier` tries all "
          "known schemes"))
      .arg(flag(FIELD(json)).about(
          "Output as JSON instead of human-readable. Useful for piping into MCP / HTTP surfaces"));
}

Form<c::CheckProject> check_project_cmd() {
  using Record = c::CheckProject;
  return Form<Record>("check-project",
                      "Batch-check every main (.tex with \\documentclass) under a project directory "
                      "against its auto-detected .bib, and report where sibling mains (e.g. main-light "
                      "/ main-dark) diverge. On first run this downloads and caches the on-device models")
      .arg(positional(FIELD(path)).about(
          "Project directory to search. Defaults to the current directory"))
      .arg(flag(FIELD(json)).about("Emit the full report as JSON instead of a human summary"));
}

// ---- the family -----------------------------------------------------------

template <auto make>
constexpr Alternative<CiteCommand> sub() {
  return alternative<CiteCommand, make>();
}

// Declaration order is help order and the order of CiteCommand's
// alternatives; the build checks that the two agree.
constexpr Alternative<CiteCommand> kSubcommands[] = {
    sub<init_cmd>(),
    sub<add_cmd>(),
    sub<add_local_cmd>(),
    sub<sync_zotero_cmd>(),
    sub<ingest_cmd>(),
    sub<render_cmd>(),
    sub<status_cmd>(),
    sub<list_cmd>(),
    sub<collections_cmd>(),
    sub<show_cmd>(),
    sub<verify_cmd>(),
    sub<backfill_cmd>(),
    sub<acquire_cmd>(),
    sub<ingest_author_cmd>(),
    sub<migrate_cmd>(),
    sub<reindex_cmd>(),
    sub<prune_stubs_cmd>(),
    sub<mark_no_doi_cmd>(),
    sub<doctor_cmd>(),
    sub<drift_cmd>(),
    sub<migrate_pdf_digest_cmd>(),
    sub<migrate_arxiv_version_cmd>(),
    sub<arxiv_fetch_cmd>(),
    sub<arxiv_build_cmd>(),
    sub<arxiv_diff_cmd>(),
    sub<arxiv_version_diff_cmd>(),
    sub<link_cmd>(),
    sub<attach_supplement_cmd>(),
    sub<promote_url_cmd>(),
    sub<zotero_cmd>(),
    sub<embed_cmd>(),
    sub<search_cmd>(),
    sub<ocr_cmd>(),
    sub<check_fidelity_cmd>(),
    sub<llm_judge_cmd>(),
    sub<source_view_cmd>(),
    sub<check_project_cmd>(),
};
static_assert(in_variant_order(kSubcommands));

// The subcommands' names in the same order: a command line is matched
// against them to build only the subcommand it names. The whole table is
// checked against them whenever it is built.
constexpr std::string_view kSubcommandNames[] = {
    "init", "add", "add-local", "sync-zotero", "ingest", "render", "status", "list", "collections", "show",
    "verify", "backfill", "acquire", "ingest-author", "migrate", "reindex", "prune-stubs", "mark-no-doi",
    "doctor", "drift", "migrate-pdf-digest", "migrate-arxiv-version", "arxiv-fetch", "arxiv-build",
    "arxiv-diff", "arxiv-version-diff", "link", "attach-supplement", "promote-url", "zotero", "embed",
    "search", "ocr", "check-fidelity", "llm-judge", "source-view", "check-project",
};
static_assert(std::size(kSubcommandNames) == std::size(kSubcommands));

// The `cite` level without its subcommands.
Form<CiteArgs> cite_level() {
  using Record = CiteArgs;
  return Form<Record>("cite", "Canonical citation library: add, render, sync, status, ...")
      .arg(option(FIELD(library)).glob().about("Override the library root (default: `~/.tamrow/library`)"));
}

Form<CiteArgs> cite_form() { return cite_level().subcommands(&CiteArgs::command, kSubcommands); }

}  // namespace

Command cite_command() {
  Command cite = cite_form().build();
  for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
    if (cite.subcommands[i].name == kSubcommandNames[i]) continue;
    std::fprintf(stderr, "fatal: the cite subcommand '%s' is listed as '%.*s'\n", cite.subcommands[i].name.c_str(),
                 static_cast<int>(kSubcommandNames[i].size()), kSubcommandNames[i].data());
    std::abort();
  }
  return cite;
}

Command cite_command_for(const std::vector<std::string>& argv) {
  auto word = std::find(argv.begin(), argv.end(), "cite");
  if (word != argv.end()) ++word;
  for (; word != argv.end(); ++word) {
    for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
      if (*word != kSubcommandNames[i]) continue;
      Command cite = cite_level().build().needs_subcommand();
      cite.subcommands.push_back(kSubcommands[i].build());
      return cite;
    }
  }
  // A level without subcommands would not ask for one.
  return cite_command();
}

tl::expected<args::cite::LlmJudgeCommand, std::string> parse_llm_judge_args(const Matches& m) {
  return read_chosen(m, kLlmJudge);
}

tl::expected<CiteArgs, std::string> parse_cite_args(const Matches& m) {
  // The level's table may hold the chosen subcommand alone, so its reader
  // is found by name rather than by its place in the table.
  auto args = cite_level().read(m);
  if (!args) return args;
  const Matches* sub = m.subcommand();
  if (!sub) return tl::unexpected(std::string("a subcommand is required but one was not provided"));
  const std::string& name = m.subcommand_name();
  for (std::size_t i = 0; i < std::size(kSubcommandNames); ++i) {
    if (kSubcommandNames[i] != name) continue;
    auto chosen = kSubcommands[i].read(*sub);
    if (!chosen) return tl::unexpected(std::move(chosen.error()));
    args->command = std::move(*chosen);
    return args;
  }
  return tl::unexpected("the subcommand '" + name + "' wasn't recognized");
}

std::vector<Probe<CiteArgs>> cite_fields() { return cite_form().probes(); }

CiteArgs fill_cite(const Matches& m) {
  auto args = parse_cite_args(m);
  if (!args) {
    std::fprintf(stderr, "fatal: the cite table and its reader disagree: %s\n", args.error().c_str());
    std::abort();
  }
  return std::move(*args);
}

}  // namespace tamrow::cli::grammar
