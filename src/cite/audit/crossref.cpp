/*
 * Asks Crossref about a DOI in two ways that share the wire records, the URL builder and the
 * author and year helpers. The lookup parses a reply into an Envelope, turns its Message into a
 * draft Metadata and reports failures inside a LookupOutcome, with each request run as one attempt
 * under a retry policy. The audit sends a single request and sorts field names into matched and
 * changed instead of building a draft. Both check the status before parsing the body, so an error
 * page is not mistaken for a malformed record.
 */
#include "cite/audit/crossref.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cite/audit/matching.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace tamrow::cite::audit {

namespace crossref_wire {

struct Author {
  std::string family;
  std::string given;
};
// Crossref nests a date as a list of [year, month, day] lists and writes an unknown one as
// [[null]], so the innermost number has to be optional.
struct Issued {
  std::vector<std::vector<std::optional<std::int32_t>>> date_parts;
};
struct Message {
  std::string doi;
  std::vector<std::string> title;
  std::vector<Author> author;
  Issued issued;
  std::vector<std::string> isbn;
  std::vector<std::string> container_title;
  std::string type;
  std::string publisher;
  std::vector<std::string> issn;
  std::string volume;
  std::string issue;
  std::string page;
};
struct Envelope {
  Message message;
};

// Argument-dependent lookup reaches this overload through the template argument of Tag, so it has
// to stay in the namespace of Author. The static table is built on the first call, and the
// returned reference stays valid after it.
const json::Record<Author>& json_record(json::Tag<Author>) {
  static const auto r = json::Record<Author>("CrossrefAuthor")
                            .field("family", &Author::family, json::MayBeAbsent)
                            .field("given", &Author::given, json::MayBeAbsent);
  return r;
}
const json::Record<Issued>& json_record(json::Tag<Issued>) {
  static const auto r =
      json::Record<Issued>("CrossrefIssued").field("date-parts", &Issued::date_parts, json::MayBeAbsent);
  return r;
}
// Each key is marked MayBeAbsent, so code that uses a Message must expect empty strings and
// vectors and test before calling front().
const json::Record<Message>& json_record(json::Tag<Message>) {
  static const auto r = json::Record<Message>("CrossrefMessage")
                            .field("DOI", &Message::doi, json::MayBeAbsent)
                            .field("title", &Message::title, json::MayBeAbsent)
                            .field("author", &Message::author, json::MayBeAbsent)
                            .field("issued", &Message::issued, json::MayBeAbsent)
                            .field("ISBN", &Message::isbn, json::MayBeAbsent)
                            .field("container-title", &Message::container_title, json::MayBeAbsent)
                            .field("type", &Message::type, json::MayBeAbsent)
                            .field("publisher", &Message::publisher, json::MayBeAbsent)
                            .field("ISSN", &Message::issn, json::MayBeAbsent)
                            .field("volume", &Message::volume, json::MayBeAbsent)
                            .field("issue", &Message::issue, json::MayBeAbsent)
                            .field("page", &Message::page, json::MayBeAbsent);
  return r;
}
const json::Record<Envelope>& json_record(json::Tag<Envelope>) {
  static const auto r = json::Record<Envelope>("CrossrefEnvelope").field("message", &Envelope::message);
  return r;
}

}  // namespace crossref_wire

namespace {

using crossref_wire::Envelope;
using crossref_wire::Message;

// Takes the first number of the first date: [[2019, 5, 3]] gives 2019. Both levels are tested
// because front() on an empty vector is undefined; [[null]] passes both tests and still yields no
// year.
std::optional<std::int32_t> work_year(const Message& m) {
  if (m.issued.date_parts.empty() || m.issued.date_parts.front().empty()) return std::nullopt;
  return m.issued.date_parts.front().front();
}

// The metadata year is unsigned, so a negative one becomes absent; the cast alone would turn -44
// into 4294967252.
std::optional<std::uint32_t> as_metadata_year(std::optional<std::int32_t> y) {
  if (!y || *y < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*y);
}

// Blank text becomes an absent field, so a draft does not carry "" for something the record leaves
// unknown.
std::optional<std::string> trimmed_or_absent(std::string_view s) {
  const std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps the record's order, which authors_match depends on when it compares names position by
// position.
std::vector<std::string> author_names(const Message& m) {
  std::vector<std::string> out;
  for (const auto& a : m.author) out.push_back(crossref_author_name(a.family, a.given));
  return out;
}

// The draft carries the DOI that was asked for, not m.doi; the lookup hands the record's own DOI
// on separately.
Metadata draft_from(const Message& m, std::string_view doi) {
  Metadata d;
  d.title = strip_title_markup(m.title.empty() ? std::string_view{} : std::string_view(m.title.front()));
  d.authors = author_names(m);
  d.year = as_metadata_year(work_year(m));
  d.type = map_crossref_type(m.type);
  // Markup goes before the blank test, so a name made up of nothing but tags leaves journal
  // absent.
  if (!m.container_title.empty()) d.journal = trimmed_or_absent(strip_title_markup(m.container_title.front()));
  d.publisher = trimmed_or_absent(m.publisher);
  d.volume = trimmed_or_absent(m.volume);
  d.number = trimmed_or_absent(m.issue);
  d.pages = trimmed_or_absent(m.page);
  if (!m.isbn.empty()) d.isbn = m.isbn.front();
  if (!m.issn.empty()) d.issn = trimmed_or_absent(m.issn.front());
  d.doi = std::string(doi);
  return d;
}

// A request that got no reply passes the transport error, a refused one passes the status; the
// other argument stays empty.
CiteError upstream(std::string_view doi, std::uint32_t attempts, std::string detail,
                   std::optional<http::HttpError> transport = {}, std::optional<long> status = {}) {
  return CiteError{cite_error::UpstreamUnavailable{"crossref", std::string(doi), attempts, std::move(detail),
                                                   std::move(transport), status}};
}

}  // namespace

CrossrefClient new_crossref_audit_client(std::optional<std::string_view> contact, std::string_view base_url) {
  return CrossrefClient{trim_base_url(base_url), std::chrono::milliseconds(200),
                        new_registry_http(contact, kCrossrefTimeout), 2, &real_sleeper()};
}

std::string crossref_work_url(std::string_view base_url, std::string_view doi) {
  // The '/' between a DOI's prefix and suffix stays, other reserved characters are escaped:
  // 10.1000/a#b ends in 10.1000/a%23b, where a bare '#' would start a URL fragment.
  return fmt::format("{}/works/{}", base_url, http::percent_encode(doi, "/"));
}

// The comparison is exact and case-sensitive. Chapters and reference entries count as book, and a
// type not listed, or the empty string of a record without one, becomes misc.
EntryType map_crossref_type(std::string_view t) {
  if (t == "journal-article") return EntryType::article;
  for (std::string_view b : {"book", "book-set", "monograph", "book-part", "edited-book", "book-series",
                             "book-chapter", "book-section", "reference-book", "reference-entry"})
    if (t == b) return EntryType::book;
  if (t == "proceedings-article") return EntryType::inproceedings;
  if (t == "posted-content") return EntryType::preprint;
  if (t == "dissertation") return EntryType::thesis;
  if (t == "report" || t == "report-series" || t == "report-component") return EntryType::techreport;
  return EntryType::misc;
}

// The comma stays even when the given name is empty. author_match_key splits at it, so a family
// name of several words is kept whole as the surname.
std::string crossref_author_name(std::string_view family, std::string_view given) {
  return fmt::format("{}, {}", family, given);
}

LookupOutcome lookup_crossref_work(const CrossrefClient& client, IdentifierKind kind, std::string_view doi) {
  if (kind != IdentifierKind::doi) return LookupOutcome::not_found();
  const std::string url = crossref_work_url(client.base_url, doi);
  const retry::Policy policy{.max_retries = client.max_retries, .backoff_base = client.backoff_base,
                             .cap = kMaxRetryWait, .sleeper = client.sleeper};
  // An outcome wrapped in done is final; one wrapped in again asks for another attempt.
  return retry::with_retries(policy, [&](std::uint32_t attempt) -> retry::Attempt<LookupOutcome> {
    auto res = client.client.get(url);
    if (!res) {
      // A body that could not be read is final, whereas a transport error is worth another
      // attempt.
      if (is_body_failure(res.error()))
        return retry::done(LookupOutcome::unreachable(CiteError{cite_error::Http{"crossref read body", res.error()}}));
      return retry::again(
          LookupOutcome::unreachable(upstream(doi, attempt, fmt::format("transport error: {}", res.error().message()), res.error())));
    }
    const long status = res->status;
    if (status >= 200 && status <= 299) {
      auto env = json::from_text<Envelope>(res->text());
      if (!env)
        return retry::done(LookupOutcome::unreachable(CiteError{cite_error::MalformedReply{"crossref", std::string(doi)}}));
      auto found = LookupOutcome::found(draft_from(env->message, doi), SourceOfTruth::crossref);
      // Stays unset when the record gives no DOI or a blank one. Since the draft repeats the
      // requested DOI, a reply about another work shows only here.
      if (!text::trim(env->message.doi).empty()) found.record_doi = std::string(text::trim(env->message.doi));
      return retry::done(std::move(found));
    }
    if (status == 404) return retry::done(LookupOutcome::not_found());
    // 429 and 5xx can pass with time, so they are tried again with a wait taken from the reply's
    // headers; other statuses, such as 403, end the lookup at once.
    auto failed = LookupOutcome::unreachable(upstream(doi, attempt, fmt::format("HTTP {}", status), std::nullopt, status));
    if (status == 429 || (status >= 500 && status <= 599))
      return retry::again(std::move(failed), retry_after_wait(res->headers));
    return retry::done(std::move(failed));
  });
}

CiteResult<AuditOutcome> audit_doi_crossref(const CrossrefClient& client, const Entry& entry) {
  const Metadata& e = entry.metadata;
  if (!e.doi) return AuditOutcome::missing_identifier();
  auto res = client.client.get(crossref_work_url(client.base_url, *e.doi));
  if (!res) {
    if (is_body_failure(res.error())) return cite_fail(cite_error::Http{"crossref read body", res.error()});
    return AuditOutcome::unreachable();
  }
  // A 404 is not set apart here as it is in the lookup: a status outside 200 to 299 counts as
  // unreachable.
  if (res->status < 200 || res->status > 299) return AuditOutcome::unreachable();
  auto env = json::from_text<Envelope>(res->text());
  if (!env) return cite_fail(cite_error::MalformedReply{"crossref", *e.doi});
  const Message& m = env->message;

  std::vector<std::string> matched, changed;
  // A DOI missing from the record is not counted as changed.
  if (text::ascii_iequals(*e.doi, m.doi))
    matched.push_back("doi");
  else if (!m.doi.empty())
    changed.push_back("doi");

  const std::string fetched_title = m.title.empty() ? std::string() : m.title.front();
  if (titles_match(e.title, fetched_title))
    matched.push_back("title");
  else if (!fetched_title.empty())
    changed.push_back("title");

  // The conditional picks the list that receives the name, as for year and isbn below; a record
  // without authors adds to neither.
  if (!m.author.empty()) (authors_match(e.authors, author_names(m)) ? matched : changed).push_back("authors");

  if (const auto fetched_year = work_year(m)) {
    // Widened before subtracting, because unsigned arithmetic would wrap: 2018 against 2019 must
    // give -1, which is close, while 2020 against 2018 is a change. An entry without a year counts
    // as changed.
    const bool close = e.year && std::llabs(static_cast<long long>(*e.year) - *fetched_year) <= 1;
    (close ? matched : changed).push_back("year");
  }

  if (e.isbn && !m.isbn.empty()) (*e.isbn == m.isbn.front() ? matched : changed).push_back("isbn");
  return AuditOutcome::from_fields(std::move(matched), std::move(changed));
}

}  // namespace tamrow::cite::audit
