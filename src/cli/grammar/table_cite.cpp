// The `cite` family: the citation library's 37 subcommands, and the reading
// of a parsed `cite` level into CiteArgs.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/values.hpp"

namespace tamrow::cli::grammar {
namespace {

Arg keys() { return positional("keys").many(); }

// ---- library creation and ingest --------------------------------------------

Command init_cmd() {
  return command("init", "First-time library setup")
      .arg(flag("scan").about("Also import every .bib file found under your home directory"))
      .arg(option("from").path().named("PATH").about(
          "Also import this .bib file (PDFs kept beside it as pdfs/<key>.pdf come along)"))
      .arg(flag("from_zotero").about(
          "Also import the citable items of your Zotero library (ZOTERO_API_KEY, ZOTERO_USER_ID)"));
}

Command add_cmd() {
  return command("add",
                 "Add one or more entries by identifier (DOI / arXiv / ISBN). Multiple identifiers "
                 "(or `--stdin`) run an in-process batch: one library open, concurrent fetch, serial "
                 "commit \u2014 no per-identifier process spawn")
      .arg(positional("identifiers").many().about(
          "One or more identifiers. With `--stdin`, these are appended to the identifiers read "
          "from standard input"))
      .arg(flag("stdin").about("Also read whitespace/newline-separated identifiers from stdin"))
      .arg(option("pdf").path().about("Attach this local PDF (single-identifier add only)"))
      .arg(flag("audit_only"))
      .arg(option("concurrency").u64().def("8").about("Batch: max concurrent in-flight fetches"))
      .arg(option("qps").u32().def("5").about("Batch: Crossref requests per second (token-bucket)"))
      .arg(flag("no_eprint").about(
          "Skip the automatic e-print step for arXiv identifiers (no LaTeX source fetch, no build)"))
      .arg(flag("eprint_all_versions")
               .about("Fetch every version's source (v1..vN) rather than the latest one. Costs one "
                      "arXiv request per version at the polite-pool rate"))
      .arg(flag("no_eprint_build").about("Fetch the LaTeX source without compiling it into a PDF"))
      .arg(option("eprint_timeout")
               .u64()
               .def("180")
               .about("Per-engine-attempt timeout for the automatic build, in seconds"))
      .arg(option("version").named("N|vN")
               .about("Add this version of the paper (`2` or `v2`) rather than the latest. arXiv is "
                      "queried for that version's metadata, its source alone is fetched, and the "
                      "entry is pinned to it. A `vN` suffix on the identifier does the same; this "
                      "flag overrides one"));
}

Command add_local_cmd() {
  return command("add-local",
                 "Ingest a local PDF with no arXiv ID, DOI, or ISBN (lecture notes, drafts, "
                 "textbooks). Metadata is auto-detected from the PDF text layer and can be "
                 "overridden with flags")
      .arg(positional("pdf").path().req().about("Path to the local PDF to ingest"))
      .arg(option("title").about("Document title. Auto-detected from pdftotext if omitted"))
      .arg(option("authors").many().about(
          "Author(s) in \"Last, First\" form. Repeatable. Auto-detected if omitted"))
      .arg(option("year").u32().about(
          "Publication year. Must be supplied explicitly (not auto-detected)"))
      .arg(option("type").def("misc").about(
          "Entry type (article, book, inproceedings, preprint, thesis, techreport, misc)"))
      .arg(flag("deep_scan").about(
          "Run the configured OCR backend on pages 1-10 instead of pdftotext for metadata "
          "extraction. Use for scanned PDFs with no embedded text layer"));
}

Command sync_zotero_cmd() {
  return command("sync-zotero", "Bidirectional Zotero sync")
      .arg(flag("push"))
      .arg(flag("pull"))
      .arg(flag("both"));
}

Command ingest_cmd() {
  return command("ingest",
                 "Import a legacy `.bib` file. With `--pdf-dir`, walks the directory recursively "
                 "and attaches `<key>.pdf` matches to the imported (or already-existing) entries")
      .arg(option("from").path().req().named("PATH").about("The .bib file to import"))
      .arg(option("pdf_dir").path().named("DIR").about(
          "Attach `<key>.pdf` files found anywhere under this directory"))
      .arg(flag("only_missing").about(
          "Report which entries are already present (by identity) vs new, without importing "
          "anything"));
}

// ---- rendering, status and verification --------------------------------------

Command render_cmd() {
  return command("render", "Re-render bib, symlinks, summary frontmatter for a project")
      .arg(option("project").path().about("The project directory (default: the current directory)"));
}

Command status_cmd() {
  return command("status", "Health report")
      .arg(option("project").path())
      .arg(flag("library_only").about("Show only library-wide totals, skip per-project numbers"))
      .arg(option("list").named("BUCKET")
               .about("Print the keys behind one bucket instead of the totals, e.g. `--list "
                      "missing_pdf` or `--list pdf_present_untranscribed`"));
}

Command list_cmd() {
  return command("list", "List entries. Without a filter, the whole library")
      .arg(keys().about("Only these keys, as `cite show` takes them"))
      .arg(option("project").path().about("Accepted for compatibility; every library entry is listed"))
      .arg(option("collection").about(
          "Only entries in this collection (e.g. `author:A5024681357`)"))
      .arg(option("title").named("PATTERN")
               .about("Only entries whose title contains this, case-insensitively"))
      .arg(option("author").named("PATTERN")
               .about("Only entries with an author containing this, case-insensitively"))
      .arg(option("limit").u64().named("N").about("Stop after N entries"));
}

Command collections_cmd() {
  return command("collections", "List collections and their member counts, or one collection's members")
      .arg(positional("name").about(
          "A collection name; without it, lists all collections with counts"))
      .arg(flag("prune").about("Drop memberships pointing at entries that no longer exist"));
}

Command show_cmd() {
  return command("show", "Full audit record for one entry").arg(positional("key").req());
}

Command verify_cmd() {
  return command("verify", "Re-audit (network)")
      .arg(flag("all").about("Verify every entry of the library"))
      .arg(keys().about("The entries to verify"))
      .arg(option("remote").def("auto").about(
          "Accepted for compatibility; the registries are always asked"));
}

Command backfill_cmd() {
  return command("backfill",
                 "Re-fetch metadata and non-destructively fill empty bibliographic fields "
                 "(journal, publisher, issn, volume, number, pages, type, ...) on existing "
                 "DOI-bearing entries. For entries ingested before the Crossref adapter mapped "
                 "those fields. Existing values are never overwritten. `--dry-run` reports what "
                 "would change without writing")
      .arg(flag("all").about("Backfill every DOI-bearing entry in the library"))
      .arg(keys().about("Specific library keys to backfill (alternative to `--all`)"))
      .arg(flag("dry_run").about("Report what would be filled without persisting or reindexing"));
}

// ---- acquisition and author ingest ----------------------------------------

Command acquire_cmd() {
  return command("acquire",
                 "Acquire missing PDFs through the open-access cascade (`OpenAlex`, the PMC Open "
                 "Access subset, then bioRxiv / medRxiv for a preprint DOI). Dry-run by default: "
                 "lists the eligible entries; pass `--commit` to fetch and attach. Each downloaded "
                 "PDF is verified against the entry's title/authors before it is kept. An entry "
                 "whose attached file is not a PDF counts as eligible: the attachment is cleared "
                 "and the cascade runs")
      .arg(option("collection").many().about("Acquire for members of this collection (repeatable)"))
      .arg(flag("all_missing").about("Acquire for every entry that has a DOI but no PDF"))
      .arg(keys().about("Specific library keys to acquire"))
      .arg(flag("commit").about(
          "Fetch and attach. Without it, only reports what would be attempted"));
}

Command ingest_author_cmd() {
  return command("ingest-author",
                 "Bulk-ingest an author's most-cited works from `OpenAlex` (metadata, plus "
                 "optional OA PDFs and arXiv TeX). Disambiguation is gated: pass `--orcid` or "
                 "`--openalex-id`, or a `--affiliation` that uniquely matches one candidate; "
                 "otherwise the candidates are listed and nothing is ingested")
      .arg(positional("name").many().about(
          "Author name to search (ignored when `--orcid`/`--openalex-id` is set)"))
      .arg(option("orcid").about("Resolve directly by ORCID (e.g. `0000-0002-1825-0097`)"))
      .arg(option("openalex_id").about(
          "Resolve directly by `OpenAlex` author id (e.g. `A5024681357`)"))
      .arg(option("affiliation").about("Affiliation hint used to disambiguate a name search"))
      .arg(option("top").u64().def("25").about("Ingest at most this many works, most-cited first"))
      .arg(option("since").u32().about("Only works published in this year or later"))
      .arg(option("assets")
               .one_of({"metadata", "pdf", "tex", "all"})
               .def("metadata")
               .about("Which free assets to attach"))
      .arg(option("concurrency").u64().def("6").about("Max concurrent in-flight network fetches"))
      .arg(option("qps").u32().def("5").about("Crossref requests per second (token-bucket)"))
      .arg(flag("yes").about(
          "Proceed on a name search by taking the top candidate without an explicit id (still "
          "prints which author was chosen)"))
      .arg(flag("verify").about(
          "Triangulate attribution (`ORCID` + `OpenAlex` + `Crossref`) and skip works flagged "
          "as likely profile-merge mis-attributions"))
      .arg(option("collection").about(
          "Tag every ingested work into this collection (default: `author:<id>`)"))
      .arg(flag("fresh").about("Ignore (and reset) any existing resume checkpoint for this author"))
      .arg(flag("dry_run").about("Resolve the author and list the works without ingesting"));
}

// ---- maintenance -----------------------------------------------------------

Command migrate_cmd() {
  return command("migrate", "One-time scan + import for legacy projects")
      .arg(flag("yes").about("Auto-confirm every discovered source"))
      .arg(option("root").path().about("Root directory to walk (default: $HOME)"));
}

Command reindex_cmd() {
  return command("reindex",
                 "Rebuild `index.sqlite` from `entries/*.toml`. Sweeps DB rows whose backing TOML "
                 "has been removed on disk, so this is also the right recovery operation after a "
                 "`migrate-keys` rename or any external manipulation of the entries directory");
}

Command prune_stubs_cmd() {
  return command("prune-stubs",
                 "Delete TOML files (and their index rows) for entries with no recoverable "
                 "metadata \u2014 empty title, empty authors, no year, no PDF. These arise from "
                 "failed agent ingest paths and are safe to remove. Prints the keys that were "
                 "pruned; exit code 0 either way");
}

Command mark_no_doi_cmd() {
  return command("mark-no-doi",
                 "Mark entries as DOI-less by design (standards, VUZ handbooks, institutional "
                 "reports). Distinct from `pending_doi`, which is for entries whose DOI lookup "
                 "hasn't been attempted yet")
      .arg(keys().about("One or more library keys"))
      .arg(flag("dry_run").about(
          "Show what would be marked / skipped without persisting. The envelope still reports "
          "updated/skipped totals but no entries are written"));
}

Command doctor_cmd() {
  return command("doctor",
                 "Realign the library: detect duplicate entries (drift dups) and entries sitting "
                 "at a key the current algorithm would not generate for them. With `--fix`, folds "
                 "each duplicate group into a deterministic survivor, renames miskeyed entries, and "
                 "rewrites every project that cites a key it moves, in one pass. Dry-run by default")
      .arg(flag("fix").about("Apply merges and citer rewrites; without it, report only"))
      .arg(option("root").path().named("DIR")
               .about("Bound the citer-rewrite walk (default: `$HOME`)"))
      .arg(flag("allow_dirty").about("Rewrite even project files with a dirty git tree"))
      .arg(flag("artefacts").about(
          "Compare every stored PDF against the metadata of the entry storing it, and report the "
          "ones that are of a different work. Presence and transcription both pass on a misfile, "
          "so nothing else in the library reads it as wrong. With `--fix`, records the "
          "comparison on each entry"))
      .arg(flag("mark_mismatch")
               .about("With `--artefacts --fix`, also set `audit_status = artefact_mismatch` on "
                      "every rejection. Separate because a rejection is a reading for a person: an "
                      "entry titled with a label the document never states (\"Veskar Instructor "
                      "Solutions, Chapter 8\") rejects while being filed correctly, and marking it "
                      "retracts a good entry"));
}

Command drift_cmd() {
  return command("drift",
                 "Report per-project divergence from the library: cited keys missing from the "
                 "library, and ad-hoc keys that should be re-keyed to a canonical library key. "
                 "With `--fix`, re-key the ad-hoc keys in place")
      .arg(option("root").path().named("DIR")
               .about("Bound the project walk. Defaults to the Tamrow workspace enclosing the "
                      "current directory, or the current directory when there is none"))
      .arg(flag("all").about(
          "Walk every project under `$HOME`. Rewrites reach repositories far outside the current "
          "one, so this is opt-in and never the default"))
      .arg(flag("fix").about("Re-key ad-hoc keys to canonical; without it, report only"))
      .arg(flag("allow_dirty").about("Rewrite even project files with a dirty git tree"));
}

Command migrate_pdf_digest_cmd() {
  return command("migrate-pdf-digest",
                 "Recompute every attached PDF's SHA-256 and correct entries whose recorded digest "
                 "is something else. Two writers filled the field with a BLAKE3 digest, which "
                 "renders as 64 hex characters too, so a mismatched entry fails an integrity check "
                 "for a reason unrelated to its file. Dry-run by default; pass `--commit` to "
                 "rewrite. Idempotent, and the PDFs themselves are never touched")
      .arg(flag("commit").about("Rewrite the mismatched digests; without it, report only"));
}

Command migrate_arxiv_version_cmd() {
  return command("migrate-arxiv-version",
                 "Back-fill the structured `arxiv_version` field on every library entry by parsing "
                 "the legacy `arxiv_id` string. Idempotent and non-destructive: entries whose "
                 "strings don't parse are flagged in the report but left intact on disk")
      .arg(flag("from_arxiv").about(
          "Also resolve entries whose id carries no version, one arXiv probe each at the "
          "polite-pool rate (about one every three and a half seconds). Without this, only a "
          "version already written into the id string is recovered"))
      .arg(option("limit").u64().about(
          "Cap the number of arXiv probes spent in this pass, so a large library can be worked "
          "through in sittings"));
}

// ---- arXiv sources ---------------------------------------------------------

Command arxiv_fetch_cmd() {
  return command("arxiv-fetch",
                 "Fetch arXiv LaTeX e-print source bundles into the local cache "
                 "(`~/.tamrow/eprint/<id>/v<n>/`). With no explicit version, probes arXiv for the "
                 "latest version number and fetches v1..vN \u2014 citation fidelity benefits from "
                 "having every revision on hand. With an explicit `--version N` or `vN` suffix on "
                 "the id, fetches just that one. Cross-references WI-2's version verdict so "
                 "withdrawn versions are skipped")
      .arg(positional("id").about(
          "arXiv id (`2503.10880`), optionally versioned (`2503.10880v3`), `arXiv:` prefixed, or "
          "a full URL. A version suffix selects a single version (same as `--version`); without "
          "one, all versions v1..latest are fetched. Required unless `--all` is given"))
      .arg(option("version").named("N|vN")
               .about("Fetch just this version (`3` or `v3`) instead of v1..latest. Overrides any "
                      "`vN` suffix on `id`"))
      .arg(flag("all").about(
          "Fetch v1..latest for every library entry that carries an arXiv id, instead of naming "
          "one id. A work that cannot be fetched is reported and the sweep goes on"));
}

Command arxiv_build_cmd() {
  return command("arxiv-build",
                 "Compile arXiv-sourced entries that lack a PDF from their LaTeX e-print source and "
                 "attach the result. Fetches source as needed (reusing the `~/.tamrow/eprint` "
                 "cache), copies it to a temp dir, and runs `latexmk` over a `pdflatex \u2192 "
                 "xelatex \u2192 lualatex` ladder with shell-escape DISABLED (third-party source "
                 "must not execute commands). The produced PDF is linked via the standard attach "
                 "path. With no targets, sweeps every eligible entry")
      .arg(positional("targets").many().about(
          "Restrict to these library keys or arXiv ids. Empty = every arXiv entry missing a PDF"))
      .arg(option("collection").about("Only entries in this collection (e.g. `author:A5061728394`)"))
      .arg(flag("force").about("Rebuild and replace even if a PDF is already attached"))
      .arg(flag("dry_run").about(
          "List what would be built (with resolved id/version) without fetching or compiling"))
      .arg(option("engine").def("auto").about(
          "Force a single engine instead of the auto ladder. One of `auto` (default), "
          "`pdflatex`, `xelatex`, `lualatex`"))
      .arg(option("timeout").u64().def("180").about("Per-engine-attempt timeout, in seconds"))
      .arg(flag("keep_build").about("Leave temp build dirs on disk for inspection"));
}

Command arxiv_diff_cmd() {
  return command("arxiv-diff",
                 "Show the point-by-point field differences between two versions of an arXiv "
                 "paper. Hits arXiv's Atom API once per version. With no `--from` or `--to`, "
                 "defaults to comparing v1 against the latest known version")
      .arg(positional("id").req().about(
          "arXiv identifier \u2014 bare (`2503.10880`), versioned (`2503.10880v3`), `arXiv:` "
          "prefixed, or a full URL. Version suffix on the bare ID is honoured only as the `--to` "
          "value; explicit `--from`/`--to` flags override"))
      .arg(option("from").u32().about("Older version to compare from. Defaults to v1"))
      .arg(option("to").u32().about(
          "Newer version to compare to. Defaults to whichever version arXiv reports as latest at "
          "fetch time"));
}

// ---- linking, supplements and Zotero ---------------------------------------

Command arxiv_version_diff_cmd() {
  return command("arxiv-version-diff",
                 "Structurally diff two arXiv versions: fetch both e-print bundles (WI-3), extract "
                 "their equation+figure coordinates (WI-5), and emit a per-item status (Unchanged / "
                 "Renumbered / Moved / Modified / Removed / Added / Unknown). Identity-first "
                 "matching: \\label first, then content-hash, then position")
      .arg(positional("id").req().about("arXiv identifier (bare, versioned, prefixed, or URL)"))
      .arg(option("from").u32().about("Older version to compare from. Defaults to v1"))
      .arg(option("to").u32().about("Newer version to compare to. Defaults to the latest known"));
}

Command link_cmd() {
  return command("link", "Attach a PDF to an existing entry")
      .arg(positional("key").req())
      .arg(option("pdf").path().req())
      .arg(flag("force").about("Overwrite an existing linked PDF rather than erroring"));
}

Command attach_supplement_cmd() {
  return command("attach-supplement",
                 "Attach supplementary material (SI PDF, dataset, structure file) to an existing "
                 "entry. Distinct from the primary PDF; multiple files allowed")
      .arg(positional("key").req())
      .arg(positional("files").path().many().req().about("One or more files to attach"))
      .arg(option("label").def("").about(
          "Role label applied to every attached file (e.g. \"SI\")"))
      .arg(flag("force").about(
          "Replace an already-attached file of the same name rather than erroring"));
}

Command promote_url_cmd() {
  return command("promote-url",
                 "Promote `pending_doi` entries that have a URL (and no DOI / arXiv id / ISBN) to "
                 "`verified_non_doi`, recording an audit event from the URL fetch. Pass specific "
                 "keys, or `--all` to sweep every eligible entry")
      .arg(keys())
      .arg(flag("all").about(
          "Promote every eligible entry (`pending_doi` + has URL + no DOI/arXiv/ISBN). Mutually "
          "exclusive with positional keys"));
}

Command zotero_cmd() {
  return command("zotero", "Manage persistent Zotero credentials at ~/.tamrow/secrets.toml")
      .needs_subcommand()
      .sub(command("login",
                   "Persist Zotero credentials to ~/.tamrow/secrets.toml (mode 0600). If "
                   "--api-key / --user-id are omitted, prompts interactively (api-key prompt "
                   "uses no-echo)")
               .arg(option("api_key"))
               .arg(option("user_id"))
               // A key typed on the command line is readable by every local user
               // through the process list and lands in shell history; these two
               // carry it in without that.
               .arg(flag("api_key_stdin").about(
                   "Read the API key from the first line of standard input instead of "
                   "`--api-key`, which other local users can see in the process list"))
               .arg(option("api_key_env").named("VAR")
                        .about("Read the API key from this environment variable (e.g. "
                               "`ZOTERO_API_KEY`) instead of `--api-key`")))
      .sub(command("logout",
                   "Remove the [zotero] section from ~/.tamrow/secrets.toml. Deletes the file "
                   "entirely if it becomes empty"))
      .sub(command("status",
                   "Report which resolution path resolves Zotero credentials right now for the "
                   "current working directory"));
}

// ---- embedding, search, OCR and fidelity -----------------------------------

Command embed_cmd() {
  return command("embed", "Compute or refresh embeddings for entries")
      .arg(flag("all").about("Embed every entry in the library"))
      .arg(keys().about("Specific keys to embed (overrides --all)"))
      .arg(option("project").path().about(
          "Project root for resolving summaries (for hash-driven re-embed)"));
}

Command search_cmd() {
  return command("search", "Semantic search over the library's per-entry embeddings")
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
      .arg(positional("query").req().about("Natural-language query"))
      .arg(option("k").u64().def("8").about("How many top hits to return"))
      .arg(flag("json").about("Emit a JSON array on stdout instead of the human-readable table"))
      .arg(flag("with_snippet").about(
          "Attach a representative OCR text-block snippet per hit (page 1, first block longer "
          "than 200 chars)"));
}

Command ocr_cmd() {
  return command("ocr", "Run math-aware OCR transcription on entries' PDFs")
      .long_text(
          "Run math-aware OCR transcription on entries' PDFs.\n\n"
          "Backend resolution: `TAMROW_OCR_BACKEND` env (`mineru` | `nougat`; default `mineru`). "
          "Worker location: `TAMROW_OCR_WORKER_CRATE` env, default "
          "`<manifest>/../tamrow-ocr-worker`.")
      .arg(flag("all").about("Run OCR on every entry in the library whose PDF is present"))
      .arg(keys().about("Specific keys (overrides `--all`)"))
      .arg(flag("embed_math").about(
          "After OCR, also rebuild the math-aware embedding at `embeddings/<key>.math.bin` "
          "alongside the existing `<key>.bin`"));
}

Command check_fidelity_cmd() {
  return command("check-fidelity",
                 "Score citation fidelity for a citing LaTeX bundle (Axis B wedge). For each "
                 "`\\cite{...}` whose bib entry resolves to an arXiv paper, compares the cited "
                 "version against the latest known version via WI-4 structural diff and emits a "
                 "per-citation verdict: `Stable` / `Drifted` / `Resolvable` / `Unknown`")
      .arg(positional("bundle").path().req().about(
          "Path to a single `.tex` file OR a directory containing the citing bundle's .tex + .bib "
          "files"))
      .arg(option("bib").path().about(
          "Explicit .bib file path. If omitted, .bib files in `bundle` (when `bundle` is a "
          "directory) are auto-discovered"))
      .arg(option("json").path().about(
          "Write the full `FidelityReport` as JSON to this path. Stdout gets a human summary "
          "either way"))
      .arg(option("llm_judge_queue")
               .path()
               .about("Write pending classifications (cites with no Bluebook or rule-based "
                      "result) to a batch JSON file for Tier-3 judgment via `cite llm-judge "
                      "next/answer/commit`"));
}

// ---- judging, source view and project check --------------------------------

Arg batch() { return option("batch").path().req(); }

Command llm_judge_cmd() {
  return command("llm-judge",
                 "Tier-3 LLM-judge CLI handshake \u2014 driven by chained Bash calls with no "
                 "HTTP, no API keys, no polling. The batch JSON file is the shared state")
      .needs_subcommand()
      .sub(command("status", "Show pending / answered counts for a batch").arg(batch()))
      .sub(command("next", "Print the next pending request as markdown (or JSON with --format json)")
               .arg(batch())
               // Its own option: it shadows the root's --format here and never
               // shares a value with it in either direction.
               .arg(option("format").one_of({"md", "json"}).def("md")))
      .sub(command("answer", "Record a classification answer for a specific request")
               .arg(batch())
               .arg(option("request_id").req())
               .arg(option("function").req().about(
                   "One of: supporting contrasting mentioning methods background distinguishing "
                   "`extended_by` `refuted_by`"))
               .arg(option("confidence").f32().req())
               .arg(option("rationale")))
      .sub(command("commit",
                   "Persist all answered requests as Tier-3 `LlmJudge` Classifications in the graph")
               .arg(batch()));
}

Command source_view_cmd() {
  return command("source-view",
                 "Show what the citation graph knows about a Source \u2014 its known parallel "
                 "identifiers, coordinate count by kind, distinct citing documents, and Function "
                 "classification distribution across all observed cites. The per-Source dashboard "
                 "view (Scite-style aggregate)")
      .arg(positional("id").req().about(
          "Identifier value to look up \u2014 try arxiv id, DOI, Bluebook cite, CELEX code, ECLI, "
          "federal register cite, etc. The graph's `find_source_by_any_identifier` tries all "
          "known schemes"))
      .arg(flag("json").about(
          "Output as JSON instead of human-readable. Useful for piping into MCP / HTTP surfaces"));
}

Command check_project_cmd() {
  return command("check-project",
                 "Batch-check every main (.tex with \\documentclass) under a project directory "
                 "against its auto-detected .bib, and report where sibling mains (e.g. main-light "
                 "/ main-dark) diverge. On first run this downloads and caches the on-device models")
      .arg(positional("path").path().about(
          "Project directory to search. Defaults to the current directory"))
      .arg(flag("json").about("Emit the full report as JSON instead of a human summary"));
}

// ---- reading a parsed level ------------------------------------------------

using Error = std::string;

// Reads one level's values; the first value that a required or defaulted
// argument lacks is remembered, so a record is built in one expression and
// checked once.
class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  bool flag(std::string_view id) const { return m_.flag(id); }
  std::optional<std::string> opt_text(std::string_view id) const { return m_.opt_text(id); }
  std::optional<std::filesystem::path> opt_path(std::string_view id) const { return m_.opt_path(id); }
  std::optional<std::uint64_t> opt_u64(std::string_view id) const { return m_.opt_u64(id); }
  std::optional<std::uint32_t> opt_u32(std::string_view id) const { return m_.opt_u32(id); }
  std::vector<std::string> texts(std::string_view id) const { return m_.texts(id); }
  std::vector<std::filesystem::path> paths(std::string_view id) const { return m_.paths(id); }

  std::string text(std::string_view id) { return present(id, m_.opt_text(id)).value_or(""); }
  std::filesystem::path path(std::string_view id) { return present(id, m_.opt_path(id)).value_or(""); }
  std::uint64_t u64(std::string_view id) { return present(id, m_.opt_u64(id)).value_or(0); }
  std::uint32_t u32(std::string_view id) { return present(id, m_.opt_u32(id)).value_or(0); }
  float f32(std::string_view id) { return present(id, m_.opt_f32(id)).value_or(0.0f); }
  std::string choice(std::string_view id) {
    return m_.opt_text(id) ? m_.choice(id) : present(id, std::optional<std::string>{}).value_or("");
  }

  // The record, or the first missing value.
  template <class T>
  tl::expected<T, Error> done(T record) const {
    if (missing_) return tl::unexpected("the following required argument was not provided: " + *missing_);
    return record;
  }

 private:
  template <class V>
  std::optional<V> present(std::string_view id, std::optional<V> v) {
    if (!v && !missing_) missing_ = std::string(id);
    return v;
  }

  const Matches& m_;
  std::optional<std::string> missing_;
};

tl::expected<const Matches*, Error> chosen_sub(const Matches& m) {
  if (!m.subcommand()) return tl::unexpected(Error("a subcommand is required but one was not provided"));
  return m.subcommand();
}

Error unknown_sub(const std::string& name) { return "the subcommand '" + name + "' wasn't recognized"; }

tl::expected<args::cite::ZoteroCommand, Error> parse_zotero_args(const Matches& m) {
  namespace z = args::cite::zotero;
  auto sub = chosen_sub(m);
  if (!sub) return tl::unexpected(sub.error());
  Reader r(**sub);
  const std::string& name = m.subcommand_name();
  if (name == "login")
    return r.done(z::Login{r.opt_text("api_key"), r.opt_text("user_id"), r.flag("api_key_stdin"),
                           r.opt_text("api_key_env")});
  if (name == "logout") return z::Logout{};
  if (name == "status") return z::Status{};
  return tl::unexpected(unknown_sub(name));
}

args::cite::AuthorAssets author_assets(const std::string& v) {
  using A = args::cite::AuthorAssets;
  if (v == "pdf") return A::Pdf;
  if (v == "tex") return A::Tex;
  if (v == "all") return A::All;
  return A::Metadata;
}

using Fill = tl::expected<CiteCommand, Error> (*)(Reader&);

template <class T>
tl::expected<CiteCommand, Error> widen(tl::expected<T, Error> r) {
  if (!r) return tl::unexpected(r.error());
  return CiteCommand{std::move(*r)};
}

struct Subcommand {
  Command (*build)();
  Fill fill;
};

namespace c = args::cite;

// Declaration order is help order and the order of CiteCommand's alternatives.
const Subcommand kSubcommands[] = {
    {init_cmd, [](Reader& r) { return widen(r.done(c::Init{r.flag("scan"), r.opt_path("from"), r.flag("from_zotero")})); }},
    {add_cmd,
     [](Reader& r) {
       return widen(r.done(c::Add{r.texts("identifiers"), r.flag("stdin"), r.opt_path("pdf"),
                                  r.flag("audit_only"), r.u64("concurrency"), r.u32("qps"),
                                  r.flag("no_eprint"), r.flag("eprint_all_versions"),
                                  r.flag("no_eprint_build"), r.u64("eprint_timeout"),
                                  r.opt_text("version")}));
     }},
    {add_local_cmd,
     [](Reader& r) {
       return widen(r.done(c::AddLocal{r.path("pdf"), r.opt_text("title"), r.texts("authors"),
                                       r.opt_u32("year"), r.text("type"), r.flag("deep_scan")}));
     }},
    {sync_zotero_cmd,
     [](Reader& r) { return widen(r.done(c::SyncZotero{r.flag("push"), r.flag("pull"), r.flag("both")})); }},
    {ingest_cmd,
     [](Reader& r) {
       return widen(r.done(c::Ingest{r.path("from"), r.opt_path("pdf_dir"), r.flag("only_missing")}));
     }},
    {render_cmd, [](Reader& r) { return widen(r.done(c::Render{r.opt_path("project")})); }},
    {status_cmd,
     [](Reader& r) {
       return widen(r.done(c::Status{r.opt_path("project"), r.flag("library_only"), r.opt_text("list")}));
     }},
    {list_cmd,
     [](Reader& r) {
       return widen(r.done(c::List{r.texts("keys"), r.opt_path("project"), r.opt_text("collection"),
                                   r.opt_text("title"), r.opt_text("author"), r.opt_u64("limit")}));
     }},
    {collections_cmd,
     [](Reader& r) { return widen(r.done(c::Collections{r.opt_text("name"), r.flag("prune")})); }},
    {show_cmd, [](Reader& r) { return widen(r.done(c::Show{r.text("key")})); }},
    {verify_cmd,
     [](Reader& r) { return widen(r.done(c::Verify{r.flag("all"), r.texts("keys"), r.text("remote")})); }},
    {backfill_cmd,
     [](Reader& r) { return widen(r.done(c::Backfill{r.flag("all"), r.texts("keys"), r.flag("dry_run")})); }},
    {acquire_cmd,
     [](Reader& r) {
       return widen(r.done(c::Acquire{r.texts("collection"), r.flag("all_missing"), r.texts("keys"),
                                      r.flag("commit")}));
     }},
    {ingest_author_cmd,
     [](Reader& r) {
       return widen(r.done(c::IngestAuthor{
           r.texts("name"), r.opt_text("orcid"), r.opt_text("openalex_id"), r.opt_text("affiliation"),
           r.u64("top"), r.opt_u32("since"), author_assets(r.choice("assets")), r.u64("concurrency"),
           r.u32("qps"), r.flag("yes"), r.flag("verify"), r.opt_text("collection"), r.flag("fresh"),
           r.flag("dry_run")}));
     }},
    {migrate_cmd, [](Reader& r) { return widen(r.done(c::Migrate{r.flag("yes"), r.opt_path("root")})); }},
    {reindex_cmd, [](Reader&) { return tl::expected<CiteCommand, Error>(c::Reindex{}); }},
    {prune_stubs_cmd, [](Reader&) { return tl::expected<CiteCommand, Error>(c::PruneStubs{}); }},
    {mark_no_doi_cmd,
     [](Reader& r) { return widen(r.done(c::MarkNoDoi{r.texts("keys"), r.flag("dry_run")})); }},
    {doctor_cmd,
     [](Reader& r) {
       return widen(r.done(c::Doctor{r.flag("fix"), r.opt_path("root"), r.flag("allow_dirty"),
                                     r.flag("artefacts"), r.flag("mark_mismatch")}));
     }},
    {drift_cmd,
     [](Reader& r) {
       return widen(r.done(c::Drift{r.opt_path("root"), r.flag("all"), r.flag("fix"), r.flag("allow_dirty")}));
     }},
    {migrate_pdf_digest_cmd,
     [](Reader& r) { return widen(r.done(c::MigratePdfDigest{r.flag("commit")})); }},
    {migrate_arxiv_version_cmd,
     [](Reader& r) {
       return widen(r.done(c::MigrateArxivVersion{r.flag("from_arxiv"), r.opt_u64("limit")}));
     }},
    {arxiv_fetch_cmd,
     [](Reader& r) {
       return widen(r.done(c::ArxivFetch{r.opt_text("id"), r.opt_text("version"), r.flag("all")}));
     }},
    {arxiv_build_cmd,
     [](Reader& r) {
       return widen(r.done(c::ArxivBuild{r.texts("targets"), r.opt_text("collection"), r.flag("force"),
                                         r.flag("dry_run"), r.text("engine"), r.u64("timeout"),
                                         r.flag("keep_build")}));
     }},
    {arxiv_diff_cmd,
     [](Reader& r) {
       return widen(r.done(c::ArxivDiff{r.text("id"), r.opt_u32("from"), r.opt_u32("to")}));
     }},
    {arxiv_version_diff_cmd,
     [](Reader& r) {
       return widen(r.done(c::ArxivVersionDiff{r.text("id"), r.opt_u32("from"), r.opt_u32("to")}));
     }},
    {link_cmd,
     [](Reader& r) { return widen(r.done(c::Link{r.text("key"), r.path("pdf"), r.flag("force")})); }},
    {attach_supplement_cmd,
     [](Reader& r) {
       std::vector<std::filesystem::path> files = r.paths("files");
       // One or more files: an empty list means the value never arrived.
       if (files.empty()) r.path("files");
       return widen(r.done(c::AttachSupplement{r.text("key"), std::move(files), r.text("label"), r.flag("force")}));
     }},
    {promote_url_cmd,
     [](Reader& r) { return widen(r.done(c::PromoteUrl{r.texts("keys"), r.flag("all")})); }},
    {zotero_cmd, nullptr},  // a nested level, read by parse_zotero_args
    {embed_cmd,
     [](Reader& r) { return widen(r.done(c::Embed{r.flag("all"), r.texts("keys"), r.opt_path("project")})); }},
    {search_cmd,
     [](Reader& r) {
       return widen(r.done(c::Search{r.text("query"), r.u64("k"), r.flag("json"), r.flag("with_snippet")}));
     }},
    {ocr_cmd,
     [](Reader& r) { return widen(r.done(c::Ocr{r.flag("all"), r.texts("keys"), r.flag("embed_math")})); }},
    {check_fidelity_cmd,
     [](Reader& r) {
       return widen(r.done(c::CheckFidelity{r.path("bundle"), r.opt_path("bib"), r.opt_path("json"),
                                            r.opt_path("llm_judge_queue")}));
     }},
    {llm_judge_cmd, nullptr},  // a nested level, read by parse_llm_judge_args
    {source_view_cmd,
     [](Reader& r) { return widen(r.done(c::SourceView{r.text("id"), r.flag("json")})); }},
    {check_project_cmd,
     [](Reader& r) { return widen(r.done(c::CheckProject{r.opt_path("path"), r.flag("json")})); }},
};

static_assert(std::size(kSubcommands) == std::variant_size_v<CiteCommand>);

}  // namespace

Command cite_command() {
  Command cite = command("cite", "Canonical citation library: add, render, sync, status, ...")
                     .arg(option("library").path().glob().about(
                         "Override the library root (default: `~/.tamrow/library`)"));
  for (const Subcommand& s : kSubcommands) cite.subcommands.push_back(s.build());
  return std::move(cite).needs_subcommand();
}

tl::expected<args::cite::LlmJudgeCommand, std::string> parse_llm_judge_args(const Matches& m) {
  namespace j = args::cite::llm_judge;
  auto sub = chosen_sub(m);
  if (!sub) return tl::unexpected(sub.error());
  Reader r(**sub);
  const std::string& name = m.subcommand_name();
  if (name == "status") return r.done(j::Status{r.path("batch")});
  if (name == "next") {
    const std::string format = r.choice("format");
    const auto f = format == "json" ? args::cite::LlmJudgeFormat::Json : args::cite::LlmJudgeFormat::Md;
    return r.done(j::Next{r.path("batch"), f});
  }
  if (name == "answer")
    return r.done(j::Answer{r.path("batch"), r.text("request_id"), r.text("function"), r.f32("confidence"),
                            r.opt_text("rationale")});
  if (name == "commit") return r.done(j::Commit{r.path("batch")});
  return tl::unexpected(unknown_sub(name));
}

tl::expected<CiteArgs, std::string> parse_cite_args(const Matches& m) {
  std::optional<std::filesystem::path> library = m.opt_path("library");
  auto sub = chosen_sub(m);
  if (!sub) return tl::unexpected(sub.error());
  const std::string& name = m.subcommand_name();
  const auto& subs = m.command().subcommands;
  for (std::size_t i = 0; i < std::size(kSubcommands) && i < subs.size(); ++i) {
    if (subs[i].name != name) continue;
    tl::expected<CiteCommand, Error> cmd = tl::unexpected(Error());
    if (name == "zotero") {
      auto z = parse_zotero_args(**sub);
      cmd = z ? tl::expected<CiteCommand, Error>(args::cite::Zotero{std::move(*z)}) : tl::unexpected(z.error());
    } else if (name == "llm-judge") {
      auto j = parse_llm_judge_args(**sub);
      cmd = j ? tl::expected<CiteCommand, Error>(args::cite::LlmJudge{std::move(*j)}) : tl::unexpected(j.error());
    } else {
      Reader r(**sub);
      cmd = kSubcommands[i].fill(r);
    }
    if (!cmd) return tl::unexpected(cmd.error());
    return CiteArgs{std::move(library), std::move(*cmd)};
  }
  return tl::unexpected(unknown_sub(name));
}

CiteArgs fill_cite(const Matches& m) {
  auto args = parse_cite_args(m);
  if (!args) {
    std::fprintf(stderr, "fatal: the cite table and its reader disagree: %s\n", args.error().c_str());
    std::abort();
  }
  return std::move(*args);
}

}  // namespace tamrow::cli::grammar
