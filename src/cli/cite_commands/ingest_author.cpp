// `cite ingest-author`: one OpenAlex author's most-cited works into the
// library, with their open-access PDFs and arXiv sources when asked.

#include "base/files.hpp"
#include "base/json.hpp"
#include "cite/authors/author_corroborate.hpp"
#include "cite/authors/author_ingest.hpp"
#include "cite/authors/author_openalex.hpp"
#include "cite/authors/author_works.hpp"
#include "cite/config/collections.hpp"
#include "cite/pdf/pdf.hpp"
#include "cli/cite_commands/acquire_command.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/library_upkeep.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {

namespace {

namespace au = cite::authors;

// The switch lists the enumerators without a default, so a compiler can warn when a new one is
// left out. The return after it catches a value outside the enumeration and falls back to
// metadata, which fetches no files.
au::IngestAssets assets_of(args::cite::AuthorAssets a) {
  switch (a) {
    case args::cite::AuthorAssets::Metadata: return au::IngestAssets::metadata;
    case args::cite::AuthorAssets::Pdf: return au::IngestAssets::pdf;
    case args::cite::AuthorAssets::Tex: return au::IngestAssets::tex;
    case args::cite::AuthorAssets::All: return au::IngestAssets::all;
  }
  return au::IngestAssets::metadata;
}

// The resume checkpoint's file; the id is reduced to letters and digits so
// that no answer of a server can name a path.
Result<Path, CommandError> checkpoint_path(const std::string& author_id) {
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(plain(fmt::format("ingest-author: {}", root.error().message())));
  // Only ASCII letters and digits are kept, tested by range so the locale plays no part. Slashes
  // and dots drop out: `A12/../x` becomes `A12x`.
  std::string safe;
  for (char c : author_id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) safe += c;
  // An id with no letter or digit would leave just `.json` as the file name, so such ids share the
  // name `unknown`.
  if (safe.empty()) safe = "unknown";
  return *root / "cache" / "author-ingest" / (safe + ".json");
}

// Appends one object to an array the caller has already opened. The year is written as null when
// the work has none, so the key is present either way.
void write_work(json::Writer& w, const au::AuthorWork& work) {
  w.begin_object().key("cited_by_count").unsigned_integer(work.cited_by_count).key("doi").string(work.doi);
  w.key("title").string(work.title).key("year");
  if (work.publication_year) w.unsigned_integer(*work.publication_year); else w.null();
  w.end_object();
}

}  // namespace

// The network lookups and the optional identity check come first, and a dry run returns straight
// after them. Only then is the library locked, the works ingested, the collection updated, the
// e-prints fetched and the index refreshed. Keeping the lock after the dry-run exit means that a
// preview does not wait for another process.
CmdStatus run_cite_ingest_author(const Path& library, const args::cite::IngestAuthor& a, const CiteIo& io) {
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  using cite::config::EndpointService;
  const auto contact = cite::config::contact_email_for(clients->config, cite::config::EmailService::Openalex);
  const auto client = au::new_openalex_author_client(
      contact ? std::optional<std::string_view>(*contact) : std::nullopt,
      cite::config::service_base_url(clients->config, EndpointService::Openalex, au::kOpenAlexApiRoot));

  std::string name;
  // Joins the words of the name with single spaces, so `a` and `b` give `a b`; with no words the
  // name stays empty and the other query fields have to identify the author.
  for (const auto& word : a.name) name += (name.empty() ? "" : " ") + word;
  au::AuthorQuery query{name, a.orcid, a.openalex_id, a.affiliation, a.yes};
  // Receives what the resolver prints while it searches. It is used only when the lookup fails;
  // after a success its content is dropped.
  std::ostringstream listing;
  auto author = au::resolve_openalex_author(client, query, listing);
  if (!author) {
    std::string msg = "ingest-author: " + author.error().message();
    // For a machine reader the listing travels inside the error message, since loose text on the
    // output would break the JSON. Otherwise it is printed first, and a failed print is returned
    // in place of the lookup error.
    if (!listing.str().empty()) {
      if (io.machine) msg += "\n" + listing.str();
      else if (auto r = emit(io, listing.str()); !r) return r;
    }
    using Kind = au::AuthorLookupError::Kind;
    // A lookup failure with a known cause takes the error code of that cause. One without a cause,
    // like the kind `other`, leaves the switch and becomes a plain error.
    switch (author.error().kind) {
      case Kind::not_found:
        return tl::unexpected(coded(errors::CodedKind::IdentifierUnresolved, std::move(msg)));
      case Kind::lookup:
        if (author.error().cause)
          return tl::unexpected(coded(coded_kind_of(*author.error().cause), std::move(msg)));
        break;
      case Kind::other:
        break;
    }
    return tl::unexpected(plain(std::move(msg)));
  }

  // Clamped before narrowing: a bare cast would turn 4294967296 into 0, whereas this gives
  // 4294967295.
  const auto top = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.top, std::numeric_limits<std::uint32_t>::max()));
  auto works = au::list_openalex_author_works(client, author->id, top, a.since);
  if (!works) return tl::unexpected(cite_failure("ingest-author: list works", works.error()));
  // The listing asks for a page; never take more than was asked for.
  if (works->size() > a.top) works->resize(static_cast<std::size_t>(a.top));

  std::vector<au::WorkVerdict> flagged;
  if (a.verify) {
    const auto orcid_client = au::new_orcid_client(
        cite::config::service_base_url(clients->config, EndpointService::Orcid, au::kOrcidApiRoot));
    au::CorroborationSettings settings;
    settings.contact = contact;
    settings.crossref_base_url =
        cite::config::service_base_url(clients->config, EndpointService::Crossref, "https://api.crossref.org");
    // The ORCID client is handed over only when the author has an ORCID; otherwise the check gets
    // a null pointer. Each verdict carries its own work, so the list can be emptied and refilled
    // from the verdicts.
    auto verdicts = au::corroborate_author_identity(*works, *author, author->orcid ? &orcid_client : nullptr, settings);
    works->clear();
    for (auto& v : verdicts) {
      // Only the class Flagged removes a work. Any other class keeps it, so weak evidence alone
      // does not drop a work here.
      if (v.klass == au::AttributionClass::Flagged) flagged.push_back(std::move(v));
      else works->push_back(std::move(v.work));
    }
  }

  // Collects the text answer for the single emit at the end. It stays empty in machine mode, and
  // an error return further down discards it.
  std::string out;
  if (!io.machine) {
    out += fmt::format("author: {} ({}){}\n", author->display_name, author->id,
                       author->orcid ? ", ORCID " + *author->orcid : "");
    for (const auto& v : flagged)
      out += fmt::format("  skipped, likely another person's: {} {} ({})\n", v.work.doi, v.work.title, v.reason);
  }

  if (a.dry_run) {
    if (io.machine) {
      std::string data;
      json::Writer w(data);
      w.begin_object().key("author").string(author->id).key("dry_run").boolean(true).key("flagged").begin_array();
      for (const auto& v : flagged) write_work(w, v.work);
      w.end_array().key("works").begin_array();
      for (const auto& work : *works) write_work(w, work);
      w.end_array().end_object();
      return emit(io, envelope_with_data("cite.ingest-author", data, io.deterministic));
    }
    // The count is right-aligned to six columns and a missing year prints as four dashes, which
    // keeps the DOIs lined up.
    for (const auto& work : *works)
      out += fmt::format("  {:>6} {} {} {}\n", work.cited_by_count,
                         work.publication_year ? std::to_string(*work.publication_year) : "----", work.doi, work.title);
    out += fmt::format("dry run: {} works listed; nothing ingested\n", works->size());
    return emit(io, out);
  }

  // `lib` lives until the function returns, so the collection, e-print and index steps below also
  // run while this handle is open.
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  auto cache_file = checkpoint_path(author->id);
  if (!cache_file) return tl::unexpected(cache_file.error());
  // The removal has to precede the read below, or the old checkpoint would be loaded again. With
  // the error_code overload a missing file is no error and nothing is thrown.
  if (a.fresh) {
    std::error_code ec;
    std::filesystem::remove(*cache_file, ec);
  }
  auto cache = au::read_author_corpus_cache(*cache_file);

  au::AuthorIngestOptions options;
  // At most 64 at once: 200 becomes 64 and 8 stays 8.
  options.concurrency = static_cast<std::size_t>(std::min<std::uint64_t>(a.concurrency, 64));
  options.qps = a.qps;
  options.assets = assets_of(a.assets);
  au::AuthorIngestSteps steps;
  steps.clock = io.clock;
  const bool want_pdf = a.assets == args::cite::AuthorAssets::Pdf || a.assets == args::cite::AuthorAssets::All;
  const bool want_tex = a.assets == args::cite::AuthorAssets::Tex || a.assets == args::cite::AuthorAssets::All;
  // The two PDF steps are set only when PDFs are wanted. They run inside ingest_author_works,
  // while the arXiv sources are fetched in a loop after it.
  if (want_pdf) {
    // The same OpenAlex lookup as the acquisition cascade's first source:
    // the work's best open-access PDF, fetched over http(s) only, capped.
    steps.fetch_open_access_pdf = [oa = open_access_settings(clients->config, io)](
                                      std::string_view doi) -> std::optional<std::string> {
      auto got = cite::acquire::lookup_openalex_oa_pdf(oa, doi);
      // A failed lookup and a work without an open PDF look the same to the ingest: no PDF, and no
      // error to stop the run.
      if (!got || !*got) return std::nullopt;
      return std::move((*got)->pdf);
    };
    steps.attach_pdf = [](const std::filesystem::path& lib_root, std::string_view key, const std::filesystem::path& pdf) {
      return cite::attach_pdf_to_entry(lib_root, key, pdf, true);
    };
  }
  // A copy is needed because the next statement moves the works away, and the e-print loop still
  // has to find each arXiv id by its DOI.
  const std::vector<au::AuthorWork> listed = *works;
  auto report = au::ingest_author_works(std::move(*works), std::move(cache), lib->handle, *clients->doi, options, steps);
  // Works may have been added before the failure, so the index is still refreshed. The result of
  // that is ignored so that the ingest error is the one reported.
  if (!report) {
    (void)reindex_after_change(library);
    return tl::unexpected(cite_failure("ingest-author", report.error()));
  }

  // Tag what the library now holds of the author's works.
  const std::string collection = a.collection.value_or("author:" + author->id);
  // Every outcome with a key counts, whatever its status, so a work that was not newly added can
  // be tagged too.
  std::vector<std::string> members;
  for (const auto& o : report->outcomes)
    if (o.key) members.push_back(*o.key);
  if (!members.empty()) {
    auto reg = cite::config::load_collections(library);
    if (!reg) return tl::unexpected(cite_failure("collections", reg.error()));
    // Indexing creates the collection if it does not exist yet. Inserting into the set keeps
    // earlier members and drops duplicates, so a repeated run adds nothing twice.
    auto& set = reg->collections[collection];
    set.insert(members.begin(), members.end());
    if (auto s = cite::config::save_collections(*reg, library); !s)
      return tl::unexpected(cite_failure("collections", s.error()));
  }

  // arXiv sources of the works just added, through the e-print step.
  std::uint64_t eprints = 0;
  if (want_tex) {
    args::cite::Add eprint_opts;
    eprint_opts.no_eprint_build = true;
    // The e-print step writes its own messages through the io it is given. In machine mode they
    // are swallowed here so that the envelope stays the only output.
    CiteIo quiet = io;
    if (io.machine) quiet.out = [](std::string_view) -> Status { return {}; };
    for (const auto& o : report->outcomes) {
      // Entries with any other status are passed over, so a rerun does not fetch sources again for
      // works it did not add.
      if (o.status != "added" || !o.key) continue;
      auto work = std::find_if(listed.begin(), listed.end(), [&](const au::AuthorWork& w) { return w.doi == o.doi; });
      if (work == listed.end() || !work->arxiv_id) continue;
      // Only successes are counted; a failed fetch neither stops the loop nor changes the exit
      // status.
      if (fetch_eprints_for_entry(library, *o.key, *work->arxiv_id, eprint_opts, clients->config, quiet)) ++eprints;
    }
  }
  // Runs after the e-prints so that the index sees their changes as well. A failure here is
  // returned instead of the report.
  if (auto r = reindex_after_change(library); !r) return r;

  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("added").unsigned_integer(report->added).key("author").string(author->id);
    w.key("collection").string(collection).key("dry_run").boolean(false).key("eprints").unsigned_integer(eprints);
    w.key("examined").unsigned_integer(report->examined).key("existing").unsigned_integer(report->existing);
    w.key("flagged").begin_array();
    for (const auto& v : flagged) write_work(w, v.work);
    w.end_array().key("outcomes").begin_array();
    for (const auto& o : report->outcomes) {
      w.begin_object().key("doi").string(o.doi).key("key");
      if (o.key) w.string(*o.key); else w.null();
      w.key("pdf_attached").boolean(o.pdf_attached).key("status").string(o.status).end_object();
    }
    w.end_array().key("pdfs").unsigned_integer(report->pdfs).key("unreachable").unsigned_integer(report->unreachable);
    w.key("unresolved").unsigned_integer(report->unresolved).end_object();
    return emit(io, envelope_with_data("cite.ingest-author", data, io.deterministic));
  }
  // A typical line reads `added 10.1/x -> k1 (+pdf)`; the arrow part is left out when the outcome
  // has no key.
  for (const auto& o : report->outcomes)
    out += fmt::format("  {} {}{}{}\n", o.status, o.doi, o.key ? " -> " + *o.key : "", o.pdf_attached ? " (+pdf)" : "");
  out += fmt::format(
      "ingest-author: {} examined, {} added, {} existing, {} unresolved, {} unreachable, {} PDFs; collection {}\n",
      report->examined, report->added, report->existing, report->unresolved, report->unreachable, report->pdfs,
      collection);
  return emit(io, out);
}

}  // namespace tamrow::cli::cite_cmd
