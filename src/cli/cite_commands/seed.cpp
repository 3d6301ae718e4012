// Seeding the library from existing bibliographies: one .bib file
// (`cite init --from`, `cite ingest`) or every .bib file under a directory
// (`cite init --scan`, `cite migrate`), or the user's Zotero library
// (`cite init --from-zotero`).

#include "base/files.hpp"
#include "base/text.hpp"
#include "cite/config/secrets.hpp"
#include "cite/ingest/bib_import.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/render/bibname.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/index.hpp"
#include "cite/zotero/zotero_pull.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "latex-bridge/bib_discovery.hpp"
#include "latex-bridge/bib_parser.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

namespace tamrow::cli::cite_cmd {

namespace {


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
  if (auto r = reindex_after_change(library); !r)
    return tl::unexpected(r.error());
  return {};
}

CmdStatus emit(const CiteIo& io, const std::string& text) {
  if (auto w = io.out(text); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// ---- Zotero items as entries ------------------------------------------------

cite::EntryType zotero_entry_type(std::string_view item_type) {
  using T = cite::EntryType;
  static constexpr std::pair<std::string_view, T> kTypes[] = {
      {"journalArticle", T::article}, {"magazineArticle", T::article}, {"newspaperArticle", T::article},
      {"book", T::book},              {"conferencePaper", T::inproceedings}, {"preprint", T::preprint},
      {"webpage", T::online},         {"blogPost", T::online},         {"thesis", T::thesis},
      {"report", T::techreport},
  };
  for (const auto& [name, type] : kTypes)
    if (name == item_type) return type;
  return T::misc;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first run of four digits in a Zotero date, which the user types
// freely ("2020-05-01", "May 2020", "ca. 1998").
std::optional<std::uint32_t> zotero_year(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::string& d = *date;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    bool four = true;
    for (std::size_t j = i; j < i + 4; ++j) four = four && digit(d[j]);
    const bool bounded = (i == 0 || !digit(d[i - 1])) && (i + 4 == d.size() || !digit(d[i + 4]));
    if (four && bounded) return static_cast<std::uint32_t>(std::stoul(d.substr(i, 4)));
  }
  return std::nullopt;
}

// Authors are the `author` creators; a work with none (an edited volume)
// is credited to its other creators rather than to nobody.
std::vector<std::string> zotero_authors(const std::vector<cite::zotero::ZoteroCreator>& creators) {
  const bool any_author = std::any_of(creators.begin(), creators.end(),
                                      [](const auto& c) { return c.creator_type == "author"; });
  std::vector<std::string> out;
  for (const auto& c : creators) {
    if (any_author && c.creator_type != "author") continue;
    const auto last = text::trim(c.last_name);
    const auto first = text::trim(c.first_name);
    if (last.empty() && first.empty()) continue;
    if (last.empty()) out.emplace_back(first);
    else if (first.empty()) out.emplace_back(last);
    else out.push_back(fmt::format("{}, {}", last, first));
  }
  return out;
}

// Notes, attachments and untitled items have nothing to cite: none.
std::optional<cite::Metadata> zotero_item_metadata(const cite::zotero::ZoteroItem& item) {
  if (item.item_type == "note" || item.item_type == "attachment" || item.item_type == "annotation") return std::nullopt;
  if (text::trim(item.title).empty()) return std::nullopt;
  cite::Metadata m;
  m.type = zotero_entry_type(item.item_type);
  m.title = std::string(text::trim(item.title));
  m.authors = zotero_authors(item.creators);
  m.year = zotero_year(item.date);
  m.doi = non_blank(item.doi);
  m.isbn = non_blank(item.isbn);
  m.url = non_blank(item.url);
  if (auto venue = non_blank(item.publication_title)) {
    if (m.type == cite::EntryType::inproceedings) m.booktitle = std::move(venue);
    else m.journal = std::move(venue);
  }
  return m;
}

struct PullTotals {
  std::size_t imported = 0;
  std::size_t deduplicated = 0;
  std::size_t skipped = 0;
};

Result<PullTotals, CommandError> store_zotero_items(const Path& library, const std::vector<cite::zotero::ZoteroItem>& items,
                                                    const CiteIo& io) {
  PullTotals t;
  cite::IdentityMap run(library);
  for (const auto& item : items) {
    auto metadata = zotero_item_metadata(item);
    if (!metadata) {
      ++t.skipped;
      continue;
    }
    // Without a DOI or ISBN only the title and authors can tell that the
    // library already holds the work.
    if (!metadata->doi && !metadata->isbn) {
      auto same = cite::ingest::resolve_bib_record_to_entry(library, *metadata, std::nullopt);
      if (!same) return tl::unexpected(plain(fmt::format("zotero pull: {}", same.error().message())));
      if (*same) {
        ++t.deduplicated;
        continue;
      }
    }
    const std::string first = metadata->authors.empty() ? std::string() : metadata->authors.front();
    cite::CitekeySeed seed{cite::citekey_surname_token(first), metadata->title, metadata->year.value_or(0)};
    auto key = cite::generate_citekey(run, seed, metadata->doi, metadata->isbn, std::nullopt);
    if (!key) {
      // A work that yields no key (no author, title or year letters) is
      // passed over like a note rather than ending the whole pull.
      ++t.skipped;
      continue;
    }
    if (key->kind == cite::CitekeyOutcome::Kind::Existing) {
      ++t.deduplicated;
      continue;
    }
    const auto now = io.clock->now();
    cite::Entry entry;
    entry.key = key->key;
    entry.audit_status = cite::AuditStatus::pending_doi;
    entry.created_at = now;
    entry.updated_at = now;
    entry.metadata = std::move(*metadata);
    entry.provenance = cite::Provenance{cite::DiscoveredBy::zotero, now, cite::MetadataSource::zotero};
    entry.zotero.sync_enabled = true;
    entry.zotero.item_key = item.key;
    if (auto w = cite::write_entry(library, entry); !w)
      return tl::unexpected(plain(fmt::format("zotero pull: {}", w.error().message())));
    run.remember(entry);
    ++t.imported;
  }
  return t;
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

  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  auto pulled = cite::zotero::pull_zotero_items(*client, std::nullopt);
  if (!pulled) return tl::unexpected(plain(fmt::format("zotero pull: {}", pulled.error().message())));
  auto totals = store_zotero_items(library, pulled->items, io);
  if (!totals) return tl::unexpected(totals.error());
  if (auto r = reindex_after(library, totals->imported); !r) return r;
  return emit(io, fmt::format("zotero pull: {} items at version {}; imported: {}, deduplicated: {}, skipped: {}\n",
                              pulled->items.size(), pulled->library_version, totals->imported, totals->deduplicated,
                              totals->skipped));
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

// Attaches `<bib key>.pdf` from the directory to the entry each record
// became or matched. An entry that already has a PDF keeps it: the import
// never replaces what the library holds.
Result<PdfDirTotals, CommandError> attach_from_pdf_dir(const Path& library, const Path& dir,
                                                       const cite::ingest::BibImportReport& report) {
  auto pdfs = pdfs_by_stem(dir);
  if (!pdfs) return tl::unexpected(pdfs.error());
  std::vector<std::pair<std::string, std::string>> targets;  // bib key, entry key
  for (const auto& i : report.imported_from) targets.emplace_back(i.bib_key, i.entry_key);
  for (const auto& d : report.deduplicated) targets.emplace_back(d.bib_key, d.existing_key);
  PdfDirTotals t;
  for (const auto& [bib_key, entry_key] : targets) {
    auto match = pdfs->find(bib_key);
    if (match == pdfs->end()) {
      ++t.unmatched;
      continue;
    }
    auto entry = cite::load_entry(library, entry_key);
    if (!entry) return tl::unexpected(plain(fmt::format("attach {}: {}", entry_key, entry.error().message())));
    if (entry->pdf.present) continue;
    if (auto r = cite::attach_pdf_to_entry(library, entry_key, match->second, false); !r)
      return tl::unexpected(plain(fmt::format("attach {}: {}", match->second.string(), r.error().message())));
    ++t.attached;
  }
  return t;
}

// Which records of the file the library already holds, by the same
// identity rules the import applies; nothing is written.
CmdStatus report_missing_only(const Path& library, const Path& bib, const CiteIo& io) {
  auto text = fs::read_file(bib);
  if (!text) return tl::unexpected(plain(fmt::format("import {}: {}", bib.string(), text.error().message())));
  if (!text::is_valid_utf8(*text))
    return tl::unexpected(plain(fmt::format("import {}: stream did not contain valid UTF-8", bib.string())));
  const Path dir = bib.has_parent_path() ? bib.parent_path() : Path(".");
  cite::IdentityMap run(library);
  if (auto l = run.load(); !l) return tl::unexpected(plain(fmt::format("import {}: {}", bib.string(), l.error().message())));
  std::string out;
  std::size_t present = 0, fresh = 0, errors = 0;
  for (const auto& record : latex_bridge::parse_bib_entries(*text)) {
    if (text::trim(record.key).empty()) {
      ++errors;
      continue;
    }
    const cite::Metadata metadata = cite::bib_record_to_metadata(record);
    auto pdf = cite::ingest::locate_bib_pdf(dir, record.key);
    if (!pdf) {
      ++errors;
      continue;
    }
    const std::optional<std::string> digest = *pdf ? (*pdf)->sha256 : std::nullopt;
    std::optional<std::string> held;
    if (metadata.doi || metadata.isbn || digest) {
      held = run.find(metadata.doi, metadata.isbn, digest);
    } else {
      auto same = cite::ingest::resolve_bib_record_to_entry(library, metadata, std::nullopt);
      if (!same) return tl::unexpected(plain(fmt::format("import {}: {}", bib.string(), same.error().message())));
      held = *same;
    }
    if (held) {
      ++present;
      out += fmt::format("present: {} -> {}\n", record.key, *held);
    } else {
      ++fresh;
      out += fmt::format("new: {}\n", record.key);
    }
  }
  out += fmt::format("present: {}; new: {}; parse_errors: {}\n", present, fresh, errors);
  return emit(io, out);
}

}  // namespace

CmdStatus import_bib_with_pdfs(const Path& library, const args::cite::Ingest& a, const CiteIo& io) {
  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());
  if (a.only_missing) return report_missing_only(library, a.from, io);

  cite::ingest::BibImportContext ctx;
  ctx.clock = io.clock;
  auto report = cite::ingest::import_bib_file(library, a.from, ctx);
  if (!report) return tl::unexpected(plain(fmt::format("import {}: {}", a.from.string(), report.error().message())));
  std::string line = fmt::format("imported: {}; deduplicated: {}; parse_errors: {}", report->imported.size(),
                                 report->deduplicated.size(), report->errors.size());
  std::size_t attached = 0;
  if (a.pdf_dir) {
    auto t = attach_from_pdf_dir(library, *a.pdf_dir, *report);
    if (!t) {
      // The records are filed already; the index must show them even so.
      (void)reindex_after(library, report->imported.size());
      return tl::unexpected(t.error());
    }
    attached = t->attached;
    line += fmt::format("; attached: {}; unmatched: {}", t->attached, t->unmatched);
  }
  if (auto r = reindex_after(library, report->imported.size() + attached); !r) return r;
  return emit(io, line + "\n");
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
  return pull_zotero_library(library, io);
}

}  // namespace tamrow::cli::cite_cmd
