// `cite add`: one identifier, or several read from the command line and
// standard input.

#include "base/text.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/ingest/batch.hpp"
#include "cite/ingest/identifiers.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/index.hpp"
#include "cite/ingest/web_add.hpp"
#include "cite/web/web_source.hpp"
#include "cli/cite_commands/arxiv_commands.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tamrow::cli::cite_cmd {

namespace {

using cite::audit::IdentifierKind;

// Answers every lookup with "no record": web addresses have no registry, so
// their add makes a stub entry from the address alone.
class NoRegistry final : public cite::audit::MetadataSource {
 public:
  cite::audit::SourceOfTruth source() const override { return cite::audit::SourceOfTruth::manual; }
  bool supports(IdentifierKind) const override { return false; }
  // Not found is an ordinary outcome and not an error, so the calling code goes on with whatever
  // it does for a work without a record.
  cite::audit::LookupOutcome lookup(IdentifierKind, std::string_view) const override {
    return cite::audit::LookupOutcome::not_found();
  }
};

// The keys are put in byte order by hand (authors, doi, title, type, year), so a new member has to
// be written at its sorted place. A missing doi or year is written as null and not left out, which
// keeps the object's shape the same for each record.
void write_record_json(json::Writer& w, const cite::Metadata& m) {
  w.begin_object();
  w.key("authors").begin_array();
  for (const auto& a : m.authors) w.string(a);
  w.end_array();
  w.key("doi");
  if (m.doi) w.string(*m.doi); else w.null();
  w.key("title").string(m.title);
  w.key("type").string(cite::name_of(m.type));
  w.key("year");
  if (m.year) w.unsigned_integer(*m.year); else w.null();
  w.end_object();
}

// `cite add --audit-only`: what the registry says about one identifier and,
// for a work the library holds, where its entry differs from that record.
// Nothing is written. A held entry that differs is flagged (exit 10).
CmdExit run_cite_add_audit_only(const Path& library, const std::string& identifier, const CiteIo& io) {
  // The clients are built before the library is asked for, so bad settings end the command without
  // a wait for the lock.
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());
  const IdentifierKind kind = cite::ingest::classify_identifier(identifier);
  NoRegistry none;
  // The pointer owns nothing: it borrows `none` or one of the clients, which both have to live
  // until the audit returns. The kinds exclude each other, so at most one of the three tests below
  // replaces the stub, and a web address keeps it.
  const cite::audit::MetadataSource* source = &none;
  if (kind == IdentifierKind::doi) source = clients->doi.get();
  if (kind == IdentifierKind::arxiv) source = clients->arxiv.get();
  if (kind == IdentifierKind::isbn) source = clients->isbn.get();

  // An error here means the audit itself could not be carried out and is reported as a failed
  // fetch. An identifier that was looked up without a result comes back as a normal outcome of
  // kind Unresolved and gets its own error code below.
  auto found = cite::ingest::audit_identifier(lib->handle, identifier, kind, *source);
  if (!found) return tl::unexpected(cite_failure(fmt::format("fetch {}", identifier), found.error()));
  using K = cite::ingest::AuditOnlyOutcome::Kind;
  if (found->kind == K::Unresolved)
    return tl::unexpected(coded(errors::CodedKind::IdentifierUnresolved,
                                fmt::format("unresolved {}: {}", identifier, found->message)));
  const auto& cmp = found->comparison;
  // Without a comparison there is no drift, so a work the library does not hold ends with success.
  // With fields_changed holding title and year, drift is true, and it then decides the verdict,
  // the "differs in" line and the exit status alike.
  const bool drift = cmp && !cmp->fields_changed.empty();
  // Unresolved has already returned, so whatever is not Existing counts as new.
  const char* status = found->kind == K::Existing ? "existing" : "new";

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    auto names = [&w](const char* key, const std::vector<std::string>& v) {
      w.key(key).begin_array();
      for (const auto& f : v) w.string(f);
      w.end_array();
    };
    // Members in byte order of their keys, as every `cite add` answer has them.
    w.begin_object();
    w.key("audit_only").boolean(true);
    // The two field lists are left out altogether when nothing was compared, whereas key, record
    // and source stay in the answer as null. A reader can thus tell "not compared" from "compared,
    // and no field differs", which gives an empty fields_changed.
    if (cmp) names("fields_changed", cmp->fields_changed);
    if (cmp) names("fields_matched", cmp->fields_matched);
    w.key("identifier").string(identifier);
    w.key("key");
    if (found->key.empty()) w.null(); else w.string(found->key);
    w.key("kind").string(cite::ingest::kind_name(kind));
    w.key("record");
    if (found->record) write_record_json(w, *found->record); else w.null();
    w.key("source");
    // The source is tied to the record: without a record there is nothing it could have supplied,
    // so both are null together.
    if (found->record) w.string(cite::name_of(found->source)); else w.null();
    w.key("status").string(status);
    w.end_object();
    // Three states: flagged for drift, clean for a comparison without drift, and no verdict at all
    // when there was no entry to compare with.
    std::optional<output::Verdict> verdict;
    if (cmp) verdict = drift ? output::Verdict::flagged() : output::Verdict::clean();
    out = envelope_with_data("cite.add", data, io.deterministic, verdict);
  } else {
    if (found->kind == K::Existing) out += fmt::format("existing {} (nothing written)\n", found->key);
    else out += fmt::format("new: {} is not in the library (nothing written)\n", found->identifier);
    if (found->record) {
      const auto& r = *found->record;
      out += fmt::format("  {}: {}", cite::name_of(found->source), r.title);
      if (r.year) out += fmt::format(" ({})", *r.year);
      out += '\n';
    }
    if (cmp) {
      if (drift) out += fmt::format("  differs in: {}\n", fmt::join(cmp->fields_changed, ", "));
      if (!cmp->fields_matched.empty()) out += fmt::format("  matches in: {}\n", fmt::join(cmp->fields_matched, ", "));
    }
  }
  // The text is written in one go at the end, and a failed write takes the place of the drift
  // status.
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return static_cast<std::uint8_t>(drift ? errors::ExitCode::VerifyFlagged : errors::ExitCode::Success);
}

// `cite add <web address>`: the page is fetched and read, and the entry of
// its address built from it. The fetch comes before the library's lock, so
// a slow server holds no other writer back.
// The members of every `cite add` answer, in the byte order of their keys,
// whether the work came from a registry or from a web page.
struct AddAnswer {
  // The views and pointers in this struct own nothing. The outcome, the e-print summary and any
  // message text they refer to must outlive the call of add_answer_json, so the callers keep those
  // in locals declared before the answer.
  std::optional<std::string_view> audit_status;  // set when the work was added
  const cite::eprint::EprintFetchSummary* eprint = nullptr;
  std::string_view identifier;
  std::string_view key;  // empty when nothing was filed
  std::string_view kind;
  std::string_view message;  // empty for none
  const cite::ingest::OpenAccessPdf* pdf = nullptr;
  std::string_view status;
};

// Builds only the data object; the caller wraps it in the envelope. Each member is written
// whatever the answer holds, with null for an unset pointer or optional and for an empty key or
// message, so registry and web answers have the same members.
std::string add_answer_json(const AddAnswer& a) {
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("audit_status");
  if (a.audit_status) w.string(*a.audit_status); else w.null();
  w.key("eprint");
  if (a.eprint) write_arxiv_versions_json(w, *a.eprint); else w.null();
  w.key("identifier").string(a.identifier);
  w.key("key");
  if (a.key.empty()) w.null(); else w.string(a.key);
  w.key("kind").string(a.kind);
  w.key("message");
  if (a.message.empty()) w.null(); else w.string(a.message);
  w.key("pdf");
  if (a.pdf) {
    w.begin_object();
    w.key("detail").string(a.pdf->detail);
    w.key("status").string(cite::ingest::open_access_pdf_name(a.pdf->kind));
    w.end_object();
  } else {
    w.null();
  }
  w.key("status").string(a.status);
  w.end_object();
  return data;
}

// The page is fetched first, then the library is opened, the entry filed, the index renewed and
// the answer printed. Because the fetch precedes the question whether the library holds the
// address, adding a known address again still costs a request, and it fails if the page cannot be
// fetched.
CmdExit run_cite_add_web_page(const Path& library, const std::string& url, const std::optional<Path>& pdf,
                              const CiteIo& io) {
  auto page = cite::web::fetch_web_source(url);
  if (!page) return tl::unexpected(cite_failure(fmt::format("fetch {}", url), page.error()));
  // The user's file travels inside the page, since add_entry_from_web_page has no parameter of its
  // own for it.
  page->pdf_path = pdf;
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  cite::ingest::AddContext ctx;
  ctx.clock = io.clock;
  // The library path comes in as an argument, so the callback captures nothing and does not depend
  // on the locals of this function.
  ctx.pdf.attach_local = [](const Path& l, std::string_view key, const Path& file) {
    return cite::attach_pdf_to_entry(l, key, file, false);
  };
  auto outcome = cite::ingest::add_entry_from_web_page(lib->handle, url, *page, ctx);
  if (!outcome) return tl::unexpected(cite_failure("add", outcome.error()));
  const bool added = outcome->add.kind == cite::ingest::AddOutcome::Kind::Added;
  // An existing entry leaves the index as it was. When the reindexing fails, the command reports
  // an error although the add step before it has already succeeded.
  if (added) {
    if (auto r = reindex_after_change(lib->handle); !r) return tl::unexpected(r.error());
  }
  // What was read from the page, or why nothing was.
  std::string read;
  // For an existing entry the text stays empty, which add_answer_json turns into a null message.
  // For a new one with content type application/pdf it reads "the page is application/pdf, not
  // HTML: ...", and with an empty type "the page is of no content type, not HTML: ...".
  if (added) {
    if (cite::web::is_html_content_type(page->content_type))
      read = fmt::format("transcribed {} blocks from the page", outcome->blocks);
    else
      read = fmt::format("the page is {}, not HTML: only its address and digest were recorded",
                         page->content_type.empty() ? std::string("of no content type") : page->content_type);
  }

  std::string out;
  if (io.machine) {
    AddAnswer answer;
    if (added) answer.audit_status = cite::name_of(outcome->add.audit_status);
    answer.identifier = url;
    answer.key = outcome->add.key;
    answer.kind = cite::ingest::kind_name(IdentifierKind::url);
    answer.message = read;
    answer.status = added ? "added" : "existing";
    out = envelope_with_data("cite.add", add_answer_json(answer), io.deterministic);
  } else if (added) {
    out = fmt::format("added {} ({})\n  {}\n", outcome->add.key, cite::name_of(outcome->add.audit_status), read);
  } else {
    out = fmt::format("existing {}\n", outcome->add.key);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return static_cast<std::uint8_t>(errors::ExitCode::Success);
}

}  // namespace

// Collects the command line's identifiers first and those from standard input after them, in the
// order given and with duplicates kept. An argument is one identifier even if it has spaces
// inside, and it is passed on untrimmed; only blank ones are dropped. Standard input is split at
// white space instead. The result may be empty, which the caller has to check.
Res<std::vector<std::string>> gather_add_identifiers(const args::cite::Add& a, const CiteIo& io) {
  std::vector<std::string> ids;
  for (const auto& id : a.identifiers)
    if (!text::trim(id).empty()) ids.push_back(id);
  if (a.stdin) {
    auto all = io.read_stdin();
    if (!all) return tl::unexpected(std::move(all.error()).context("read stdin"));
    // The loop below steps through the stream by decoded characters, so the whole of it is checked
    // first. One invalid sequence refuses the input before a single word is taken from it.
    if (!text::is_valid_utf8(*all)) return fail("read stdin: stream did not contain valid UTF-8");
    std::string word;
    // With the input "a1", two newlines and "b2", the first newline files a1, the second finds the
    // word empty and adds nothing, and b2 is left over for the line after the loop. Going by code
    // point keeps a character of several bytes whole.
    for (std::size_t pos = 0; pos < all->size();) {
      auto d = text::decode_next(*all, pos);
      if (text::is_white_space(d.cp)) {
        if (!word.empty()) ids.push_back(std::move(word));
        // A string that was moved from has an unspecified value, so it is cleared before the next
        // word is built in it.
        word.clear();
      } else {
        word.append(*all, pos, d.length);
      }
      pos += d.length;
    }
    // The last word has no white space after it when the stream ends without a newline.
    if (!word.empty()) ids.push_back(std::move(word));
  }
  return ids;
}

// Adds one identifier: a web address goes to the page path, and the rest are looked up with the
// source for their kind, filed, indexed and then given the e-print step. The caller has already
// refused words that are not identifiers.
CmdExit run_cite_add(const Path& library, const std::string& identifier, const std::optional<Path>& pdf,
                     const args::cite::Add& a, const CiteIo& io) {
  // This comes before the clients are built, so adding a web page does not depend on the registry
  // settings.
  if (cite::ingest::classify_identifier(identifier) == IdentifierKind::url)
    return run_cite_add_web_page(library, identifier, pdf, io);
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  const IdentifierKind kind = cite::ingest::classify_identifier(identifier);
  NoRegistry none;
  const cite::audit::MetadataSource* source = &none;
  if (kind == IdentifierKind::doi) source = clients->doi.get();
  if (kind == IdentifierKind::arxiv) source = clients->arxiv.get();
  if (kind == IdentifierKind::isbn) source = clients->isbn.get();

  cite::ingest::AddContext ctx;
  ctx.clock = io.clock;
  ctx.pdf.attach_local = [](const Path& l, std::string_view key, const Path& file) {
    return cite::attach_pdf_to_entry(l, key, file, false);
  };
  ctx.pdf.identity = [](std::string_view bytes, const cite::Entry& e) { return cite::check_pdf_identity_text(bytes, e); };
  // A null client is passed when none is configured for open-access lookups. The user's own file
  // goes in as `pdf` and is attached through the callback set above.
  auto outcome = cite::ingest::add_entry_by_identifier(lib->handle, identifier, kind, *source,
                                                       clients->unpaywall ? &*clients->unpaywall : nullptr, pdf, ctx);
  if (!outcome) {
    // A registry that could not answer is the fetch's failure; anything
    // else went wrong in the library.
    const bool fetching = coded_kind_of(outcome.error()) != errors::CodedKind::None &&
                          outcome.error().kind() != cite::CiteErrorKind::EntryNotFound &&
                          outcome.error().kind() != cite::CiteErrorKind::LibraryLocked;
    return tl::unexpected(
        cite_failure(fetching ? fmt::format("fetch {}", identifier) : std::string("add"), outcome.error()));
  }

  using K = cite::ingest::AddOutcome::Kind;
  // Nothing was filed: a failure (exit 20), never a success that says so.
  if (outcome->kind == K::Unresolved)
    return tl::unexpected(coded(errors::CodedKind::IdentifierUnresolved,
                                fmt::format("unresolved {}: {}", identifier, outcome->message)));
  if (outcome->kind == K::Added) {
    if (auto r = reindex_after_change(lib->handle); !r)
      return tl::unexpected(r.error());
  }
  const char* status = outcome->kind == K::Added ? "added" : outcome->kind == K::Existing ? "existing" : "unresolved";
  // An open-access PDF of another work, or one judged not this work, was
  // kept off the entry: the add is flagged so that nobody reads it as
  // verified with its PDF.
  using OA = cite::ingest::OpenAccessPdf::Kind;
  const auto& oa = outcome->open_access;
  // Other results of the open-access search, and no search at all, leave the add unflagged. The
  // same value sets the verdict, the extra line for people and the exit status, so the three
  // cannot disagree.
  const bool pdf_flagged = oa && (oa->kind == OA::doi_mismatch || oa->kind == OA::rejected);

  // The step depends on the key and not on the kind of outcome, so it runs for an existing entry
  // as well as for a new one. The entry is already filed and indexed by now, and a missing result
  // only makes the eprint member null; it does not change the exit status.
  const auto eprint = outcome->key.empty()
                          ? std::nullopt
                          : fetch_eprints_for_entry(library, outcome->key, identifier, a, clients->config, io);
  std::string out;
  if (io.machine) {
    AddAnswer answer;
    if (outcome->kind == K::Added) answer.audit_status = cite::name_of(outcome->audit_status);
    if (eprint) answer.eprint = &*eprint;
    answer.identifier = identifier;
    answer.key = outcome->key;
    answer.kind = cite::ingest::kind_name(kind);
    answer.message = outcome->message;
    if (oa) answer.pdf = &*oa;
    answer.status = status;
    out = envelope_with_data("cite.add", add_answer_json(answer), io.deterministic,
                             pdf_flagged ? std::optional<output::Verdict>(output::Verdict::flagged()) : std::nullopt);
  } else {
    if (outcome->kind == K::Added)
      out += fmt::format("added {} ({})\n", outcome->key, cite::name_of(outcome->audit_status));
    else
      out += fmt::format("existing {}\n", outcome->key);
    if (pdf_flagged) out += fmt::format("  pdf not stored: {}\n", oa->detail);
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return static_cast<std::uint8_t>(pdf_flagged ? errors::ExitCode::VerifyFlagged : errors::ExitCode::Success);
}

// Takes any number of identifiers. The arguments are checked before a client is built or the
// library opened, so a bad one costs nothing. A single identifier is handed to the audit or to
// run_cite_add; two or more are filed here as one batch under one opening of the library, with an
// outcome for each.
CmdExit run_cite_add_batch(const Path& library, const args::cite::Add& a, const CiteIo& io) {
  auto ids = gather_add_identifiers(a, io);
  if (!ids) return tl::unexpected(CommandError(ids.error()));
  if (ids->empty()) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "no identifiers supplied (pass identifiers or --stdin)"));
  // A word that is no identifier would otherwise be filed as a web page
  // stub; every one is named, and nothing is written.
  std::vector<std::string> not_ids;
  // The kind url alone does not prove a web address, hence the second test. The bad words are
  // collected first so that one message can name them together.
  for (const auto& id : *ids)
    if (cite::ingest::classify_identifier(id) == IdentifierKind::url && !cite::ingest::is_web_address(id))
      not_ids.push_back(fmt::format("`{}`", id));
  if (!not_ids.empty())
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument,
                                fmt::format("not an identifier: {}; `cite add` takes {}", fmt::join(not_ids, ", "),
                                            cite::ingest::kAcceptedIdentifierForms)));
  // An audit writes nothing; a batch would file every identifier it was
  // given, so the audit takes one at a time.
  if (a.audit_only && ids->size() > 1)
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument,
                                "--audit-only checks one identifier at a time; pass a single identifier"));
  // The count includes duplicates: the same identifier given twice goes down the batch path, with
  // the batch's restrictions on --pdf and --version.
  if (ids->size() == 1) {
    std::string id = ids->front();
    if (a.version) {
      auto n = text::trim(*a.version);
      // One lower-case v is dropped, so "v3" and "3" both give 3, while "V3" and "vv3" fail the
      // digit test below.
      if (!n.empty() && n.front() == 'v') n.remove_prefix(1);
      std::uint32_t v = 0;
      // Ten digits are enough for the largest 32-bit value, 4294967295. The limit also keeps
      // std::stoull from throwing: an empty text, a sign or a number too long for 64 bits never
      // reaches it.
      const bool digits = !n.empty() && n.size() <= 10 &&
                          std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, fmt::format("version must be `N` or `vN`, got `{}`", *a.version)));
      const auto wide = std::stoull(std::string(n));
      // The comparison is made in 64 bits, before the value is narrowed. Otherwise 4294967296
      // would pass as version 0.
      if (wide > UINT32_MAX) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, fmt::format("version out of range: `{}`", *a.version)));
      v = static_cast<std::uint32_t>(wide);
      auto parsed = cite::audit::parse_arxiv_id(id);
      if (!parsed)
        return tl::unexpected(
            coded(errors::CodedKind::InvalidArgument, fmt::format("--version applies to arXiv identifiers only, and {} is not one: {}", id, parsed.error())));
      // The version becomes part of the identifier, so the steps after this take it from there:
      // the id 2101.00001 with version 3 is looked up as 2101.00001v3.
      id = fmt::format("{}v{}", parsed->id, v);
    }
    // This stands after the version was worked in, so --version can be combined with --audit-only.
    if (a.audit_only) {
      if (a.pdf) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "--pdf attaches a file, which --audit-only never does"));
      return run_cite_add_audit_only(library, id, io);
    }
    return run_cite_add(library, id, a.pdf, a, io);
  }
  if (a.pdf) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "--pdf is only valid with a single identifier"));
  if (a.version)
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "--version names one paper's version, so it is only valid with a single "
                                "identifier; put a `vN` suffix on each identifier instead"));

  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  std::vector<cite::ingest::BatchItem> items;
  items.reserve(ids->size());
  // Each identifier is classified here, as the batch has no single kind. The sources below cover
  // doi, arxiv and isbn; a web address goes along as kind url without a source of its own.
  for (const auto& id : *ids) items.push_back({id, cite::ingest::classify_identifier(id)});
  const cite::ingest::BatchSources sources{clients->doi, clients->arxiv, clients->isbn};
  cite::ingest::BatchOptions options;
  options.concurrency = a.concurrency;
  options.qps = a.qps;
  options.clock = io.clock;
  auto report = cite::ingest::add_identifiers_batch(lib->handle, items, sources, options);
  // An error here is a failure of the batch as a whole. An identifier that could not be filed is a
  // record in the report instead, and does not stop the steps below.
  if (!report) return tl::unexpected(cite_failure("batch add", report.error()));

  // Identifiers that filed nothing make the run a failure, one diagnostic
  // each; the exit status names the worst kind (network, then not found).
  using errors::ErrorCode;
  std::vector<output::Diagnostic> diags;
  for (const auto& r : report->records) {
    using B = cite::ingest::BatchOutcome;
    // Both of these leave the work in the library, so neither is a failure.
    if (r.status == B::added || r.status == B::existing) continue;
    output::Diagnostic d;
    d.severity = output::DiagnosticSeverity::Error;
    d.source = "cite.add-batch";
    // A status that is neither unreachable nor unresolved falls through to the general code.
    const ErrorCode code = r.status == B::unreachable ? ErrorCode::E5003
                           : r.status == B::unresolved ? ErrorCode::E3005
                                                       : ErrorCode::E0000;
    d.code = errors::code_number(code);
    d.message = r.error ? fmt::format("{} {}: {}", cite::ingest::batch_outcome_name(r.status), r.identifier, *r.error)
                        : fmt::format("{} {}", cite::ingest::batch_outcome_name(r.status), r.identifier);
    diags.push_back(std::move(d));
  }
  using errors::ExitCode;
  // The counts are tested from the worst kind down: with three added, two unresolved and one
  // unreachable, the status is NetworkError. It is only returned at the very end, so the works
  // that were added are still indexed and reported when others failed.
  const std::uint8_t status = static_cast<std::uint8_t>(
      report->unreachable > 0 ? ExitCode::NetworkError
      : report->unresolved > 0 ? ExitCode::NotFound
      : report->failed > 0    ? ExitCode::GenericError
                              : ExitCode::Success);
  // The index is renewed once for the whole batch, and not at all when the identifiers only met
  // existing entries or failed.
  if (report->added > 0) {
    if (auto r = reindex_after_change(lib->handle); !r)
      return tl::unexpected(r.error());
  }

  // Any record with a key gets the e-print step, existing entries included. Records without a
  // result add nothing, so this list can be shorter than the outcomes and is not parallel to them.
  std::vector<cite::eprint::EprintFetchSummary> eprints;
  for (const auto& r : report->records)
    if (r.key)
      if (auto e = fetch_eprints_for_entry(library, *r.key, r.identifier, a, clients->config, io)) eprints.push_back(std::move(*e));

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    // Writes the value for a key already written by the caller, so each call must directly follow
    // its w.key.
    auto opt = [&w](const std::optional<std::string>& v) {
      if (v) w.string(*v); else w.null();
    };
    w.begin_object();
    w.key("eprint").begin_array();
    for (const auto& e : eprints) write_arxiv_versions_json(w, e);
    w.end_array();
    w.key("outcomes").begin_array();
    for (const auto& r : report->records) {
      w.begin_object();
      w.key("error");
      opt(r.error);
      w.key("identifier").string(r.identifier);
      w.key("key");
      opt(r.key);
      w.key("status").string(cite::ingest::batch_outcome_name(r.status));
      w.end_object();
    }
    w.end_array();
    w.end_object();
    // The diagnostics reach only machine readers, through this envelope. In human mode the same
    // errors stand in brackets after their identifiers.
    out = envelope_with_data("cite.add-batch", data, io.deterministic, std::nullopt, diags, false, status != 0);
  } else {
    for (const auto& r : report->records) {
      out += fmt::format("  {:<10} {}  {}", cite::ingest::batch_outcome_name(r.status), r.identifier,
                         r.key.value_or(""));
      if (r.error) out += fmt::format("  ({})", *r.error);
      out += "\n";
    }
    out += fmt::format("batch add: {} identifiers  added {}  existing {}  unresolved {}  unreachable {}  failed {}\n",
                       report->records.size(), report->added, report->existing, report->unresolved,
                       report->unreachable, report->failed);
  }
  // If the report cannot be written, that error is returned in place of the batch's status, though
  // the entries stay filed.
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  return status;
}

}  // namespace tamrow::cli::cite_cmd
