// The `cite` subcommands that make and fill the library, render it and
// say how it stands: init to status.
#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- library creation and ingest --------------------------------------------

Form<c::Init> init_cmd() {
  using Record = c::Init;
  // The import sources are independent: no conflict is declared among them and none is required,
  // so a bare `init` parses, and so does `init --scan --from refs.bib`.
  return Form<Record>("init", "First-time library setup")
      .arg(flag(FIELD(scan)).about("Also import every .bib file found under your home directory"))
      .arg(option(FIELD(from)).named("PATH").about(
          "Also import this .bib file (PDFs kept beside it as pdfs/<key>.pdf come along)"))
      .arg(flag(FIELD(from_zotero)).about(
          "Also import the citable items of your Zotero library (ZOTERO_API_KEY, ZOTERO_USER_ID)"));
}

// The identifiers carry no req() because `--stdin` can supply them alone, as in `add --stdin <
// ids.txt`. An empty call therefore gets past the form too, and the code that runs Add has to
// expect an empty list.
Form<c::Add> add_cmd() {
  using Record = c::Add;
  // Record is the name FIELD works through, so the alias above has to name the same type as the
  // Form. The limits given in help text, such as one identifier with `--pdf`, are not rules of
  // this form and fall to the code that receives the record.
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

// The path is the one argument a user has to give. Title and authors may be left out because they
// can be detected from the PDF. The year is not detected, so when it is omitted the record reaches
// its handler with no year from the command line.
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

// The direction is held in three separate flags, with no rule between them. None, one or several
// of them parse, so the code that runs the sync decides what each combination means.
Form<c::SyncZotero> sync_zotero_cmd() {
  using Record = c::SyncZotero;
  return Form<Record>("sync-zotero", "Bidirectional Zotero sync")
      .arg(flag(FIELD(push)))
      .arg(flag(FIELD(pull)))
      .arg(flag(FIELD(both)));
}

// Here `--from` is required, while `init` takes an option of the same name as an extra.
// `--only-missing` turns the run into a report, so it can be used to preview the same `--from`
// file before importing it.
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
  // No default is set in the form. An omitted `--project` has to be turned into the current
  // directory by the code that renders.
  return Form<Record>("render", "Re-render bib, symlinks, summary frontmatter for a project")
      .arg(option(FIELD(project)).about("The project directory (default: the current directory)"));
}

Form<c::Status> status_cmd() {
  using Record = c::Status;
  // The bucket names are not listed as a choice() here, so a new bucket needs no change to the
  // form beyond its help examples.
  return Form<Record>("status", "Health report")
      .arg(option(FIELD(project)))
      .arg(flag(FIELD(library_only)).about("Show only library-wide totals, skip per-project numbers"))
      .arg(option(FIELD(list)).named("BUCKET")
               .about("Print the keys behind one bucket instead of the totals, e.g. `--list "
                      "missing_pdf` or `--list pdf_present_untranscribed`"));
}

}  // namespace

// The extern declaration in table_cite_parts.hpp gives this array external linkage. A constexpr
// array without it would be local to this source, and the table that joins the parts could not
// link to it. The declared bound is kCiteLibraryCount, 7, so an eighth entry does not fit until
// that count is raised. The entries name the builder functions as template arguments; those
// functions are not constexpr, so no form is built while the table is initialised.
constexpr Alternative<CiteCommand> kCiteLibraryCommands[] = {
    cite_sub<init_cmd>(),
    cite_sub<add_cmd>(),
    cite_sub<add_local_cmd>(),
    cite_sub<sync_zotero_cmd>(),
    cite_sub<ingest_cmd>(),
    cite_sub<render_cmd>(),
    cite_sub<status_cmd>(),
};
// Entry i must have index 0 + i in CiteCommand, so `init` is 0 and `status` is 6. Swapping `init`
// and `add` would put index 1 at position 0 and stop the build, rather than pair a name with the
// wrong record at run time.
static_assert(cite_commands_from(kCiteLibraryFirst, kCiteLibraryCommands));

}  // namespace tamrow::cli::grammar
