/*
 * Adds one work to the library from an identifier, or reports what adding it would find. Both
 * paths normalise the identifier, search the library and then ask the metadata source, in that
 * order, so a malformed identifier costs no lookup. An add passes the answer through
 * create_from_lookup, which refuses records of other works, to commit_new_entry, which picks the
 * key and writes. The PDF step runs last because it works on an entry already on disk. The
 * IdentityMap is shared along the way, so entries written earlier in the same command are found
 * too.
 */
#include "cite/ingest/doi.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json_read.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "cite/audit/compare.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/library/cite_http.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/identity.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace tamrow::cite::ingest {

namespace unpaywall_wire {

struct Location {
  std::optional<std::string> url_for_pdf;
};
struct Reply {
  std::optional<std::string> doi;
  std::optional<Location> best_oa_location;
};

// The descriptor is a function-local static: built at the first call, then handed out by reference
// for the rest of the program.
const json::Record<Location>& json_record(json::Tag<Location>) {
  static const auto r = json::Record<Location>("Location").field("url_for_pdf", &Location::url_for_pdf);
  return r;
}
const json::Record<Reply>& json_record(json::Tag<Reply>) {
  static const auto r = json::Record<Reply>("Reply")
                            .field("doi", &Reply::doi, json::MayBeAbsent)
                            .field("best_oa_location", &Reply::best_oa_location, json::MayBeAbsent);
  return r;
}

}  // namespace unpaywall_wire

namespace {

// The fields the creation event records as matched: the identifier the
// registry was asked about and the title it gave. A record naming another
// DOI never gets this far (see create_from_lookup).
std::vector<std::string> creation_fields_matched(IdentifierKind kind) {
  // The ISBN and web address cases leave the title out, so their events claim a match on the
  // identifier alone. The empty list after the switch covers a value outside the enumeration.
  switch (kind) {
    case IdentifierKind::doi:
      return {"doi", "title"};
    case IdentifierKind::arxiv:
      return {"arxiv_id", "title"};
    case IdentifierKind::isbn:
      return {"isbn"};
    case IdentifierKind::url:
      return {"url"};
  }
  return {};
}

// Reads the entry back from disk and rewrites it whole, so the entry must have been written before
// this is called. A failed load or write is passed to the caller.
CiteStatus append_audit_event(const std::filesystem::path& library, std::string_view key, AuditEvent event) {
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  entry->audits.push_back(std::move(event));
  return write_entry(library, *entry);
}

// A web-address stub has no author, year or title to make a key from, and
// the key generator refuses a keyless entry: the address's host and path
// words stand in as the title ("https://example.org/paper" keys like a work
// titled "example org paper"). The stored title stays empty.
std::string stub_key_title(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string words;
  for (char c : url) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Bytes from 0x80 up are kept so that UTF-8 letters are not cut apart. The cast matters where
    // char is signed: such bytes would be negative there and fail the comparison.
    words.push_back(alnum || static_cast<unsigned char>(c) >= 0x80 ? c : ' ');
  }
  return words;
}

// Redirect answers such as 302 count as failures when they reach this test.
bool is_success(long status) { return status >= 200 && status <= 299; }

std::string another_work_message(std::string_view other_doi) {
  return fmt::format("the registry described another work (DOI {})", other_doi);
}

std::string another_version_message(std::uint32_t described) {
  return fmt::format("the registry described another version (v{})", described);
}

// Why a found record must not be filed or compared under the identifier
// asked: it names another DOI, or another arXiv version.
std::optional<std::string> record_of_another_work(const LookupOutcome& found, IdentifierKind kind,
                                                  std::string_view asked) {
  // An empty result means only that there is no objection, not that a record exists: answers other
  // than Found pass here too, and callers test for Found themselves. ISBN and web address lookups
  // have no such check.
  if (found.kind != LookupOutcome::Kind::Found) return std::nullopt;
  if (kind == IdentifierKind::doi)
    if (auto other = record_names_another_doi(found, asked)) return another_work_message(*other);
  if (kind == IdentifierKind::arxiv)
    if (auto other = record_names_another_version(found, asked)) return another_version_message(*other);
  return std::nullopt;
}

// Shared by the lookup and the PDF download, so both carry the same user agent and timeout. The
// size cap is added by the caller for the download alone.
http::Request unpaywall_request(const UnpaywallClient& c, std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.user_agent = c.user_agent;
  req.timeout = c.timeout;
  return req;
}

}  // namespace

std::size_t max_pdf_bytes_setting() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
  // returned pointer refers to the environment and not to that temporary, so it stays usable on
  // the next lines.
  const char* v = std::getenv(std::string(kMaxPdfBytesEnv).c_str());
  if (v == nullptr || *v == '\0') return kDefaultMaxPdfBytes;
  const auto n = setting::parse_unsigned(v, {.allow_plus = false});
  // Zero, text that does not parse and numbers too large for size_t all fall back to the default
  // without an error. "1048576" gives a cap of 1 MiB, while "0" gives the default 256 MiB and does
  // not mean unlimited.
  return n && *n != 0 && std::in_range<std::size_t>(*n) ? static_cast<std::size_t>(*n) : kDefaultMaxPdfBytes;
}

// Each call makes its own http::Client; copies of the returned struct share it through the shared
// pointer. The base address is trimmed because the request address is built by appending "/v2/" to
// it.
UnpaywallClient new_unpaywall_client(std::string_view email, std::string_view base_url) {
  UnpaywallClient c;
  c.max_pdf_bytes = max_pdf_bytes_setting();
  c.base_url = audit::trim_base_url(base_url);
  c.email = std::string(email);
  c.user_agent = cite_user_agent(email);
  c.client = std::make_shared<http::Client>();
  return c;
}

Result<UnpaywallAnswer, std::string> read_unpaywall_reply(std::string_view reply) {
  auto parsed = json::from_text<unpaywall_wire::Reply>(reply);
  if (!parsed) return tl::unexpected(parsed.error().message());
  UnpaywallAnswer out;
  out.doi = std::move(parsed->doi);
  // A reply without a location and a location whose address is null end the same way, with pdf_url
  // empty. That is a valid answer and not an error.
  if (parsed->best_oa_location) out.pdf_url = std::move(parsed->best_oa_location->url_for_pdf);
  return out;
}

std::string_view open_access_pdf_name(OpenAccessPdf::Kind k) {
  switch (k) {
    case OpenAccessPdf::Kind::none: return "none";
    case OpenAccessPdf::Kind::doi_mismatch: return "doi_mismatch";
    case OpenAccessPdf::Kind::rejected: return "rejected";
    case OpenAccessPdf::Kind::attached: return "attached";
  }
  // Reached only by a value outside the enumeration.
  return "none";
}

// The order is fixed: look for a holder, choose the key, write, remember, then append the creation
// event. Up to the first write, each early return leaves the library without a new entry.
CiteResult<AddOutcome> commit_new_entry(IdentityMap& run, IdentifierKind kind, Metadata draft,
                                        SourceOfTruth source, AuditStatus status, const time::Clock& clock,
                                        std::vector<AuditEvent> events) {
  const std::filesystem::path& library = run.library();
  // A registry's record is matched by its identifiers only.
  auto held = find_entry_holding(run, draft, std::nullopt, IdentityScan::never);
  if (!held) return tl::unexpected(std::move(held.error()));
  // The outer result says whether the search worked and the inner optional whether it found
  // anything, hence the two dereferences for the key.
  if (*held) return AddOutcome::existing(**held);

  // Only the seed receives the substitute title; the draft is left alone. The substitute applies
  // when surname, year and title are all missing, so a web address with even a year keeps its
  // ordinary seed.
  CitekeySeed seed = citekey_seed(draft);
  if (seed.surname.empty() && seed.year == 0 && text::trim(seed.title).empty() && draft.url)
    seed.title = stub_key_title(*draft.url);
  auto key = generate_citekey(run, seed, draft.doi, draft.isbn, std::nullopt);
  if (!key) return tl::unexpected(std::move(key.error()));
  // The key generator can itself report that an entry holds this work, so a second Existing exit
  // is needed after the search above.
  if (key->kind == CitekeyOutcome::Kind::Existing) return AddOutcome::existing(key->key);

  // One clock reading serves the entry, the passed events and the creation event, so their times
  // agree exactly.
  const UtcTime now = clock.now();
  Entry entry = new_entry(key->key, std::move(draft), status, DiscoveredBy::agent, source, now);
  for (AuditEvent& e : events) {
    // Whatever time and schema version the caller put in an event is overwritten here.
    e.at = now;
    e.schema_version = entry.schema_version;
    entry.audits.push_back(std::move(e));
  }
  if (auto w = write_entry(library, entry); !w) return tl::unexpected(std::move(w.error()));
  // Remembered only after the write succeeded; otherwise later searches in this command would
  // report an entry that has no file.
  run.remember(entry);

  // This second write loads the entry just written and adds to it, so the events stored above come
  // first and the creation event last. If it fails the caller gets an error, while the entry from
  // the first write stays in the library.
  if (status == AuditStatus::verified) {
    AuditEvent event;
    event.at = now;
    event.by = source;
    event.schema_version = 1;
    event.fields_matched = creation_fields_matched(kind);
    if (auto a = append_audit_event(library, entry.key, std::move(event)); !a) return tl::unexpected(std::move(a.error()));
  }
  return AddOutcome::added(entry.key, status);
}

namespace {

CiteResult<AddOutcome> create_from_lookup(IdentityMap& run, IdentifierKind kind,
                                                std::string_view identifier, const LookupOutcome* found,
                                                SourceOfTruth stub_source, const time::Clock& clock) {
  // A null pointer and an answer other than Found are treated alike. Callers must therefore deal
  // with Unreachable before this point, or a web address would become a stub and other kinds would
  // be reported as having no record.
  const bool has_record = found != nullptr && found->kind == LookupOutcome::Kind::Found;
  if (!has_record && kind != IdentifierKind::url)
    return AddOutcome::unresolved(fmt::format("fetcher returned no record for {}", identifier));
  // A record that names another DOI is another work's (a proxy's or a
  // registry's wrong answer, or an alias the registry redirected), and one
  // of another arXiv version describes other text: its title and authors
  // must not be filed, verified, under the asked identifier.
  if (has_record)
    if (auto other = record_of_another_work(*found, kind, identifier)) return AddOutcome::unresolved(*other);
  // The lookup answer is const and stays the caller's, so its metadata is copied before it is
  // changed.
  Metadata draft = has_record ? found->metadata : Metadata{};
  // Without a record only a web address gets this far, so pending_doi is given to stubs alone.
  const AuditStatus status = has_record ? AuditStatus::verified : AuditStatus::pending_doi;
  const SourceOfTruth source = has_record ? found->source : stub_source;
  // Applied after the copy so that the identifier asked for replaces the registry's own spelling
  // of it. Later searches for the same identifier then find this entry.
  apply_identifier_to_draft(draft, kind, identifier);
  return commit_new_entry(run, kind, std::move(draft), source, status, clock);
}

}  // namespace

// The identity map is obtained first and a failure there ends the call before anything is written.
// No key is named to the writing step, since one is chosen only inside the callback.
CiteResult<AddOutcome> create_entry_from_lookup(LibraryHandle& library, IdentifierKind kind,
                                                std::string_view identifier, const LookupOutcome* found,
                                                SourceOfTruth stub_source, const time::Clock& clock) {
  auto run = library.identities();
  if (!run) return tl::unexpected(std::move(run.error()));
  // The entry written is the one the map remembers.
  return library.writing({}, [&] { return create_from_lookup(**run, kind, identifier, found, stub_source, clock); });
}

CiteResult<AddOutcome> create_entry_from_lookup(const std::filesystem::path& library, IdentifierKind kind,
                                                std::string_view identifier, const LookupOutcome* found,
                                                SourceOfTruth stub_source, const time::Clock& clock) {
  // This map lives for the one call, so what it remembers is gone on return and a following call
  // reads the library again.
  IdentityMap run(library);
  return create_from_lookup(run, kind, identifier, found, stub_source, clock);
}

// Loads the entry twice: first for its DOI, then again once the network work is over, so that the
// final write starts from the file as it is then. Lookup and download failures become Kind::none
// with a reason; only library failures are returned as errors.
CiteResult<std::optional<OpenAccessPdf>> attach_open_access_pdf(const std::filesystem::path& library,
                                                                std::string_view key,
                                                                const UnpaywallClient& unpaywall,
                                                                const AddContext& ctx) {
  using K = OpenAccessPdf::Kind;
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  // The empty optional says the step had nothing to do, which callers can tell apart from
  // Kind::none, where Unpaywall was asked and no PDF came of it.
  if (!entry->metadata.doi || !unpaywall.client) return std::optional<OpenAccessPdf>{};
  auto none = [](std::string why) { return std::optional<OpenAccessPdf>(OpenAccessPdf{K::none, std::move(why)}); };

  // Lower case is used for both the request and the comparison with the reply, so "10.1000/ABC" is
  // asked for as "10.1000/abc".
  const std::string doi = text::ascii_lower(*entry->metadata.doi);
  // The DOI and the address are outside input: escaped so that neither can
  // leave its path segment or add query parameters.
  const std::string url = fmt::format("{}/v2/{}?email={}", unpaywall.base_url, http::percent_encode(doi, "/"),
                                      http::percent_encode(unpaywall.email));
  auto reply = unpaywall.client->send(unpaywall_request(unpaywall, url));
  if (!reply) return none(fmt::format("open-access lookup failed: {}", reply.error().message()));
  if (!is_success(reply->status)) return none(fmt::format("open-access lookup answered HTTP {}", reply->status));
  auto answer = read_unpaywall_reply(reply->text());
  if (!answer) return none(fmt::format("open-access reply unreadable: {}", answer.error()));
  // A record of another work points at that work's PDF: nothing of it is
  // fetched, let alone stored on this entry.
  if (answer->doi && !text::ascii_iequals(text::trim(*answer->doi), doi)) {
    return std::optional<OpenAccessPdf>(OpenAccessPdf{
        K::doi_mismatch, fmt::format("the open-access record asked for {} describes {}; no PDF downloaded", doi,
                                     text::trim(*answer->doi))});
  }
  if (!answer->pdf_url) return none("no open-access PDF known");

  http::Request get_pdf = unpaywall_request(unpaywall, *answer->pdf_url);
  // A body past the cap ends the transfer: the entry stays without a PDF.
  get_pdf.max_body_bytes = unpaywall.max_pdf_bytes;
  auto download = unpaywall.client->send(get_pdf);
  if (!download) return none(fmt::format("PDF download failed: {}", download.error().message()));
  if (!is_success(download->status)) return none(fmt::format("PDF download answered HTTP {}", download->status));
  // A reference into the download result, which has to stay alive until the PDF is stored below.
  const std::string& body = download->body;
  // Publishers often answer a PDF link with an HTML landing or login page.
  if (body.size() < 4 || body.compare(0, 4, "%PDF") != 0) return none("the PDF link did not give a PDF");

  auto fresh = load_entry(library, key);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  // The identity check comes before the store: a PDF judged another work's
  // never becomes this entry's PDF.
  Entry judged = *fresh;
  // Cleared so that a verdict on an earlier PDF cannot be taken for one on this download. If the
  // check leaves it empty there is no verdict, and the PDF is attached.
  judged.pdf.identity.reset();
  apply_pdf_identity(ctx.pdf, judged, body);
  if (judged.pdf.identity && !judged.pdf.identity->accepted) {
    return std::optional<OpenAccessPdf>(OpenAccessPdf{
        K::rejected, fmt::format("the downloaded PDF is not this work (title overlap {:.2f}); not stored",
                                 judged.pdf.identity->title_overlap)});
  }
  // Straight from memory into the library, through an exclusive temporary
  // beside the target: no file with a guessable name in a shared directory.
  if (auto stored = store_entry_pdf(library, *fresh, body, AcquiredFrom::doi_download); !stored)
    return tl::unexpected(std::move(stored.error()));
  // Only the verdict is taken over from the copy; other changes the check made to it are dropped.
  fresh->pdf.identity = judged.pdf.identity;
  fresh->updated_at = ctx.clock->now();
  // The PDF is stored before the entry that carries its verdict is written. If this write fails,
  // the error is returned with the PDF already in place.
  if (auto w = write_entry(library, *fresh); !w) return tl::unexpected(std::move(w.error()));
  return std::optional<OpenAccessPdf>(OpenAccessPdf{K::attached, "open-access PDF attached"});
}

CiteResult<AuditOnlyOutcome> audit_identifier(LibraryHandle& handle, std::string_view identifier,
                                              IdentifierKind kind, const audit::MetadataSource& source) {
  const std::filesystem::path& library = handle.root();
  AuditOnlyOutcome out;
  auto normalized = normalize_identifier(identifier, kind);
  if (!normalized) {
    out.message = fmt::format("invalid ISBN: {}", identifier);
    return out;
  }
  if (normalized->empty()) {
    out.message = fmt::format("empty identifier after normalisation: {}", identifier);
    return out;
  }
  out.identifier = *normalized;
  // Unlike an add, a hit does not end the call here: the registry is still asked, because the
  // comparison needs its record.
  auto existing = find_entry_by_identifier(handle, *normalized, kind);
  if (!existing) return tl::unexpected(std::move(existing.error()));

  if (source.supports(kind)) {
    LookupOutcome answer = source.lookup(kind, *normalized);
    if (answer.kind == LookupOutcome::Kind::Unreachable) {
      // The source's own error is preferred as the more precise one; the general failure naming
      // source and identifier is used when it gave none.
      if (answer.error) return tl::unexpected(std::move(*answer.error));
      return cite_fail(cite_error::AuditFailed{std::string(name_of(source.source())), *normalized});
    }
    // Comes before the library hit is reported, so a record of another work gives Unresolved even
    // when an entry holds the identifier.
    if (auto other = record_of_another_work(answer, kind, *normalized)) {
      out.message = *other;
      return out;
    }
    if (answer.kind == LookupOutcome::Kind::Found) {
      Metadata record = std::move(answer.metadata);
      // The record gets the identifier asked for, just as a new entry would, so the comparison
      // sees the draft an add would have filed.
      apply_identifier_to_draft(record, kind, *normalized);
      out.record = std::move(record);
      out.source = answer.source;
    }
  }
  if (*existing) {
    out.kind = AuditOnlyOutcome::Kind::Existing;
    out.key = **existing;
    // Without a record the answer is still Existing with its key, and only the comparison stays
    // empty.
    if (out.record) {
      auto entry = load_entry(library, out.key);
      if (!entry) return tl::unexpected(std::move(entry.error()));
      out.comparison = audit::compare_with_record(entry->metadata, *out.record);
    }
    return out;
  }
  // A web address has no registry: it is new, with nothing to compare.
  if (!out.record && kind != IdentifierKind::url) {
    out.message = fmt::format("fetcher returned no record for {}", *normalized);
    return out;
  }
  out.kind = AuditOnlyOutcome::Kind::New;
  return out;
}

CiteResult<AddOutcome> add_entry_by_identifier(LibraryHandle& handle, std::string_view identifier,
                                               IdentifierKind kind, const audit::MetadataSource& source,
                                               const UnpaywallClient* unpaywall,
                                               const std::optional<std::filesystem::path>& local_pdf,
                                               const AddContext& ctx) {
  const std::filesystem::path& library = handle.root();
  auto normalized = normalize_identifier(identifier, kind);
  if (!normalized) return AddOutcome::unresolved(fmt::format("invalid ISBN: {}", identifier));
  if (normalized->empty())
    return AddOutcome::unresolved(fmt::format("empty identifier after normalisation: {}", identifier));

  auto existing = find_entry_by_identifier(handle, *normalized, kind);
  if (!existing) return tl::unexpected(std::move(existing.error()));
  // A work already held is answered before the source is asked, and no PDF step runs for it.
  if (*existing) return AddOutcome::existing(**existing);

  // Stays empty when the source does not support the kind. It is then passed on as a null pointer,
  // which makes a stub for a web address and Unresolved for the rest.
  std::optional<LookupOutcome> answer;
  if (source.supports(kind)) {
    answer = source.lookup(kind, *normalized);
    // Must be handled here, since create_from_lookup would take an unreachable source for one that
    // has no record.
    if (answer->kind == LookupOutcome::Kind::Unreachable) {
      if (answer->error) return tl::unexpected(std::move(*answer->error));
      return cite_fail(cite_error::AuditFailed{std::string(name_of(source.source())), *normalized});
    }
  }
  auto created = create_entry_from_lookup(handle, kind, *normalized, answer ? &*answer : nullptr, source.source(),
                                          *ctx.clock);
  // Existing can still come back after the search above: an arXiv record may carry a DOI that
  // another entry holds. That entry is not given a PDF.
  if (!created || created->kind != AddOutcome::Kind::Added) return created;

  // A local file takes precedence, and Unpaywall is then not asked even when a client was passed.
  if (local_pdf) {
    if (!ctx.pdf.attach_local)
      return cite_fail(cite_error::NotImplementedYet{"attaching a local PDF without the library's PDF step"});
    if (auto a = handle.writing({created->key}, [&] { return ctx.pdf.attach_local(library, created->key, *local_pdf); });
        !a)
      return tl::unexpected(std::move(a.error()));
  } else if (unpaywall != nullptr) {
    auto a = handle.writing({created->key}, [&] { return attach_open_access_pdf(library, created->key, *unpaywall, ctx); });
    if (!a) return tl::unexpected(std::move(a.error()));
    created->open_access = std::move(*a);
  }
  return created;
}

}  // namespace tamrow::cite::ingest
