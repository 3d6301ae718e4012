// Seeding the library from existing bibliographies: one .bib file
// (`cite init --from`, `cite ingest`) or every .bib file under a directory
// (`cite init --scan`, `cite migrate`).

#include "cite/ingest/bib_import.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

CommandError plain(std::string text) { return CommandError(Error(std::move(text))); }

struct ImportTotals {
  std::size_t imported = 0;
  std::size_t deduplicated = 0;
  std::size_t parse_errors = 0;
};

// One file into a library the caller holds locked.
Result<ImportTotals, CommandError> import_one(const Path& library, const Path& bib, const CiteIo& io) {
  cite::ingest::BibImportContext ctx;
  ctx.clock = io.clock;
  auto report = cite::ingest::import_bib_file(library, bib, ctx);
  if (!report) return tl::unexpected(plain(fmt::format("import {}: {}", bib.string(), report.error().message())));
  return ImportTotals{report->imported.size(), report->deduplicated.size(), report->errors.size()};
}

CmdStatus reindex_after(const Path& library, std::size_t imported) {
  if (imported == 0) return {};
  if (auto r = cite::reindex_library(library); !r)
    return tl::unexpected(plain(fmt::format("reindex: {}", r.error().message())));
  return {};
}

CmdStatus emit(const CiteIo& io, const std::string& text) {
  if (auto w = io.out(text); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace

CmdStatus import_bib_with_pdfs(const Path& library, const args::cite::Ingest& a, const CiteIo& io) {
  // The import attaches the PDFs kept beside the file as pdfs/<key>.pdf;
  // another PDF directory or an import of missing works only is not
  // something it can do yet, and ignoring the options would mislead.
  if (a.pdf_dir) return tl::unexpected(plain("--pdf-dir is not available yet; keep the PDFs in pdfs/ beside the .bib file"));
  if (a.only_missing) return tl::unexpected(plain("--only-missing is not available yet"));
  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  auto totals = import_one(library, a.from, io);
  if (!totals) return tl::unexpected(totals.error());
  if (auto r = reindex_after(library, totals->imported); !r) return r;
  return emit(io, fmt::format("imported: {}; deduplicated: {}; parse_errors: {}\n", totals->imported,
                              totals->deduplicated, totals->parse_errors));
}

CmdStatus discover_bib_sources(const Path& library, bool auto_confirm, const Path& walk_root, const CiteIo& io) {
  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  const auto sources = latex_bridge::find_bib_candidates(walk_root);
  std::string out = fmt::format("discovered {} .bib sources\n", sources.size());
  if (!auto_confirm) {
    // Nothing is imported without the user's go-ahead: show what would be.
    for (const auto& s : sources) out += fmt::format("  {}\n", s.string());
    if (!sources.empty()) out += "pass --yes to import them\n";
    return emit(io, out);
  }
  ImportTotals sum;
  for (const auto& s : sources) {
    auto t = import_one(library, s, io);
    if (!t) return tl::unexpected(t.error());
    sum.imported += t->imported;
    sum.deduplicated += t->deduplicated;
    sum.parse_errors += t->parse_errors;
  }
  if (auto r = reindex_after(library, sum.imported); !r) return r;
  out += fmt::format("imported: {}, deduplicated: {}, parse_errors: {}\n", sum.imported, sum.deduplicated,
                     sum.parse_errors);
  return emit(io, out);
}

CmdStatus seed_library(const Path& library, const args::cite::Init& a, const CiteIo& io) {
  if (a.from) return import_bib_with_pdfs(library, args::cite::Ingest{*a.from, std::nullopt, false}, io);
  if (a.scan) {
    auto home = paths::home_dir();
    if (!home) return tl::unexpected(plain("could not resolve $HOME for --scan"));
    return discover_bib_sources(library, true, *home, io);
  }
  return tl::unexpected(plain("--from-zotero: seeding the library from Zotero is not available yet"));
}

}  // namespace tamrow::cli::cite_cmd
