/*
 * Sends one request to DataCite for a DOI and turns the reply into a draft Metadata. The wire
 * records follow the nesting of the JSON, from Envelope through Data to Attributes, and the lookup
 * copies the fields over from there. A 404 is the only server reply taken to mean an unknown DOI;
 * other failures come back as unreachable with a CiteError that tells what went wrong. Nothing is
 * kept between calls except the static field tables.
 */
#include "cite/audit/datacite.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace tamrow::cite::audit {

namespace datacite_wire {

struct Title {
  std::string title;
};
struct Creator {
  std::string name;
};
// The publisher is held as raw JSON because no single declared type would fit both of its shapes;
// the lookup sorts them out.
struct Attributes {
  std::optional<std::string> doi;
  std::vector<Title> titles;
  std::vector<Creator> creators;
  std::optional<std::int32_t> publication_year;
  // A name, or (in newer replies) an object with a `name`.
  std::optional<json::json> publisher;
};
struct Data {
  std::optional<std::string> id;
  Attributes attributes;
};
struct Envelope {
  Data data;
};

const json::Record<Title>& json_record(json::Tag<Title>) {
  static const auto r = json::Record<Title>("DcTitle").field("title", &Title::title, json::MayBeAbsent);
  return r;
}
const json::Record<Creator>& json_record(json::Tag<Creator>) {
  static const auto r = json::Record<Creator>("DcCreator").field("name", &Creator::name, json::MayBeAbsent);
  return r;
}
const json::Record<Attributes>& json_record(json::Tag<Attributes>) {
  static const auto r = json::Record<Attributes>("DcAttributes")
                            .field("doi", &Attributes::doi, json::MayBeAbsent)
                            .field("titles", &Attributes::titles, json::MayBeAbsent)
                            .field("creators", &Attributes::creators, json::MayBeAbsent)
                            .field("publicationYear", &Attributes::publication_year, json::MayBeAbsent)
                            .field("publisher", &Attributes::publisher, json::MayBeAbsent);
  return r;
}
const json::Record<Data>& json_record(json::Tag<Data>) {
  static const auto r = json::Record<Data>("DcData")
                            .field("id", &Data::id, json::MayBeAbsent)
                            .field("attributes", &Data::attributes, json::MayBeAbsent);
  return r;
}
const json::Record<Envelope>& json_record(json::Tag<Envelope>) {
  // `data` is the only key in these records not marked MayBeAbsent. Everything beneath it can be
  // missing, so the lookup tests a value before using it.
  static const auto r = json::Record<Envelope>("DcEnvelope").field("data", &Envelope::data);
  return r;
}

}  // namespace datacite_wire

namespace {

// The 1 is the attempt count, fixed because the lookup does not retry.
CiteError upstream(std::string_view doi, std::string detail, std::optional<http::HttpError> transport = {},
                   std::optional<long> status = {}) {
  return CiteError{
      cite_error::UpstreamUnavailable{"datacite", std::string(doi), 1, std::move(detail), std::move(transport), status}};
}

}  // namespace

DataciteClient new_datacite_client(std::optional<std::string_view> contact, std::string_view base_url) {
  return DataciteClient{trim_base_url(base_url), new_registry_http(contact, kDataciteTimeout)};
}

LookupOutcome lookup_datacite_doi(const DataciteClient& client, IdentifierKind kind, std::string_view doi) {
  // Other kinds of identifier are answered before a request is made.
  if (kind != IdentifierKind::doi) return LookupOutcome::not_found();
  auto res = client.client.get(fmt::format("{}/dois/{}", client.base_url, http::percent_encode(doi, "/")));
  if (!res) {
    if (is_body_failure(res.error()))
      return LookupOutcome::unreachable(CiteError{cite_error::Http{"datacite read body", res.error()}});
    return LookupOutcome::unreachable(upstream(doi, fmt::format("transport error: {}", res.error().message()), res.error()));
  }
  // Has to come before the range check below, which would otherwise report an unknown DOI as an
  // unreachable service.
  if (res->status == 404) return LookupOutcome::not_found();
  if (res->status < 200 || res->status > 299)
    return LookupOutcome::unreachable(upstream(doi, fmt::format("HTTP {}", res->status), std::nullopt, res->status));
  auto env = json::from_text<datacite_wire::Envelope>(res->text());
  if (!env) return LookupOutcome::unreachable(CiteError{cite_error::MalformedReply{"datacite", std::string(doi)}});

  const datacite_wire::Attributes& a = env->data.attributes;
  Metadata d;
  if (!a.titles.empty()) d.title = a.titles.front().title;
  // Creators without a name are skipped, since an empty string would stand in the list as an
  // author of its own.
  for (const auto& c : a.creators)
    if (!c.name.empty()) d.authors.push_back(c.name);
  // A negative year is left out, because the cast to unsigned would turn it into a huge one.
  if (a.publication_year && *a.publication_year >= 0) d.year = static_cast<std::uint32_t>(*a.publication_year);
  if (a.publisher) {
    const json::json& p = *a.publisher;
    // Points at the value that may hold the name: p itself for "Example Press", its member for
    // {"name": "Example Press"}. A null, a number or an object without a name then fails the
    // is_string test, and publisher stays unset.
    const json::json* name = &p;
    if (p.is_object() && p.contains("name")) name = &p["name"];
    if (name->is_string() && !name->get<std::string>().empty()) d.publisher = name->get<std::string>();
  }
  // No resource type is read from the reply, so a draft from here is misc whatever the work is.
  d.type = EntryType::misc;
  d.doi = std::string(doi);
  auto found = LookupOutcome::found(std::move(d), SourceOfTruth::datacite);
  // The record's own DOI, so that a reply about another work is told apart.
  const std::optional<std::string>* named_dois[] = {&a.doi, &env->data.id};
  for (const auto* named : named_dois) {
    if (*named && !text::trim(**named).empty()) {
      found.record_doi = std::string(text::trim(**named));
      break;
    }
  }
  return found;
}

}  // namespace tamrow::cite::audit
