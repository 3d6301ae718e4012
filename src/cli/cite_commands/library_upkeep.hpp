#pragma once
// The `cite` commands that exchange the library with Zotero, take in an
// author's works, line projects up with the library, and tend entries
// (supplements, URL-only works, stubs, PDF digests).

#include "cli/cite_commands/cite_commands.hpp"

namespace tamrow::cli::cite_cmd {

// Pushes entries marked for sync and/or pulls the Zotero library. A
// conflict or a failed item is listed and makes the exit status 1; nothing
// is ever deleted on either side.
CmdExit run_cite_sync_zotero(const Path& library, const args::cite::SyncZotero& a, const CiteIo& io);

// `cite zotero login|logout|status`: the credentials in the secrets file.
// The API key is never printed, logged or put into an error.
CmdStatus run_cite_zotero(const args::cite::Zotero& a, const CiteIo& io);

// Resolves one OpenAlex author and adds their most-cited works.
CmdStatus run_cite_ingest_author(const Path& library, const args::cite::IngestAuthor& a, const CiteIo& io);

// Projects whose .bib keys are missing from the library or should take a
// library key; with --fix the ad-hoc keys are renamed in the project.
CmdStatus run_cite_drift(const Path& library, const args::cite::Drift& a, const CiteIo& io);

// Copies files into supplements/<key>/ and records them on the entry.
CmdStatus run_cite_attach_supplement(const Path& library, const args::cite::AttachSupplement& a, const CiteIo& io);

// pending_doi entries with only a URL become verified_non_doi once the URL
// answers; exit status 1 when a named key could not be promoted.
CmdExit run_cite_promote_url(const Path& library, const args::cite::PromoteUrl& a, const CiteIo& io);

// Lists (or with the confirmation variable, deletes) entries that hold
// nothing to recover.
CmdStatus run_cite_prune_stubs(const Path& library, const CiteIo& io);

// Recomputes each attached PDF's SHA-256; --commit corrects the entries.
CmdStatus run_cite_migrate_pdf_digest(const Path& library, const args::cite::MigratePdfDigest& a, const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
