// The `cite` subcommands that list, show and verify entries and acquire
// their PDFs and authors' works: list to ingest-author.
#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- listing, verification, acquisition and author ingest ------------------

Form<c::List> list_cmd() {
  using Record = c::List;
  // The long text replaces the short one under `--help`, so it starts by repeating it. Backslashes
  // and quotes are escaped for C++, and the help shows the TeX spelling with a single backslash.
  // named() overrides the placeholder derived from the field, so the help has `--title <PATTERN>`
  // instead of `<TITLE>` and `--limit <N>` instead of `<LIMIT>`.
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

// The name is optional and decides what is listed: without one, all collections with their counts;
// with `author:A5024681357`, the members of that one. Nothing in the rows ties `--prune` to a
// name.
Form<c::Collections> collections_cmd() {
  using Record = c::Collections;
  return Form<Record>("collections", "List collections and their member counts, or one collection's members")
      .arg(positional(FIELD(name)).about(
          "A collection name; without it, lists all collections with counts"))
      .arg(flag(FIELD(prune)).about("Drop memberships pointing at entries that no longer exist"));
}

// The only form in this table that marks an argument with req(), so `cite show` without a key is a
// usage error rather than a request for everything.
Form<c::Show> show_cmd() {
  using Record = c::Show;
  return Form<Record>("show", "Full audit record for one entry").arg(positional(FIELD(key)).req());
}

// Keys and `--all` are two ways to choose the entries. Neither row is marked required and the form
// states no conflict between them, so a rule on giving both or neither does not come from these
// rows.
Form<c::Verify> verify_cmd() {
  using Record = c::Verify;
  return Form<Record>("verify", "Re-audit (network)")
      .arg(flag(FIELD(all)).about("Verify every entry of the library"))
      .arg(positional(FIELD(keys)).about("The entries to verify"))
      .arg(option(FIELD(remote)).about(
          "Accepted for compatibility; the registries are always asked"));
}

// Writes unless told not to: `--dry-run` holds it back. This is the reverse of `acquire` below,
// where writing needs `--commit`, so take care when copying rows between the two.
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
  // Collections, `--all-missing` and keys select the entries, while `--commit` decides whether
  // anything is fetched. A selection can thus be tried first: `--all-missing` alone lists the
  // eligible entries, and the same line with `--commit` fetches their PDFs.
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

// The name is not marked required, because `--orcid` or `--openalex-id` identifies the author
// without it. The choice pairs map words to enum values, so `--assets pdf` is read as
// AuthorAssets::Pdf.
Form<c::IngestAuthor> ingest_author_cmd() {
  using Record = c::IngestAuthor;
  // The default collection is formed from the author's id: `A5024681357` gives
  // `author:A5024681357`, which `cite list --collection` accepts. `--concurrency` limits fetches
  // in flight at once and `--qps` limits Crossref requests over time, so they are set separately.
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

}  // namespace

// joined_parts() copies these rows in after the library part, and their order must also match
// kSubcommandNames, where `list` has index 7 and `ingest-author` index 13. A new row needs its
// name at the same place there; cite_command() aborts when a built name differs from the listed
// one.
constexpr Alternative<CiteCommand> kCiteCatalogueCommands[] = {
    cite_sub<list_cmd>(),
    cite_sub<collections_cmd>(),
    cite_sub<show_cmd>(),
    cite_sub<verify_cmd>(),
    cite_sub<backfill_cmd>(),
    cite_sub<acquire_cmd>(),
    cite_sub<ingest_author_cmd>(),
};
// Checks the order against CiteCommand's alternatives from kCiteCatalogueFirst on, since the first
// row here is not the variant's first alternative. A swapped pair of rows fails the build instead
// of filling the wrong record.
static_assert(cite_commands_from(kCiteCatalogueFirst, kCiteCatalogueCommands));

}  // namespace tamrow::cli::grammar
