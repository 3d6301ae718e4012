/*
 * Judges, for each work attributed to an author, whether it is really theirs, from ORCID claims,
 * the printed name, affiliations and co-authors. The works are first read as a whole to find the
 * author's usual name and recurring affiliation words; then each work is measured against these
 * and gets a verdict. A last pass over the verdicts may flag doubtful works that share no
 * co-author with the confirmed ones. Crossref is asked only about unclaimed works that carry no
 * institutions. Failed requests never stop the run; they only leave less evidence.
 */
#include "cite/authors/author_corroborate.hpp"

#include "base/json_read.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/library/cite_http.hpp"
#include "cite/store/match_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace tamrow::cite::authors {

namespace {

// The four Orcid structs mirror the nesting of the works reply: group[], external-ids,
// external-id[], then a type and value pair.
struct OrcidExtId {
  std::string type;
  std::string value;
};
struct OrcidExtIds {
  std::vector<OrcidExtId> ids;
};
struct OrcidGroup {
  OrcidExtIds external_ids;
};
struct OrcidWorks {
  std::vector<OrcidGroup> group;
};

const json::Record<OrcidExtId>& json_record(json::Tag<OrcidExtId>) {
  static const auto r = json::Record<OrcidExtId>("OrcidExtId")
                            .field("external-id-type", &OrcidExtId::type, json::MayBeAbsent)
                            .field("external-id-value", &OrcidExtId::value, json::MayBeAbsent);
  return r;
}
const json::Record<OrcidExtIds>& json_record(json::Tag<OrcidExtIds>) {
  static const auto r = json::Record<OrcidExtIds>("OrcidExtIds").field("external-id", &OrcidExtIds::ids, json::MayBeAbsent);
  return r;
}
const json::Record<OrcidGroup>& json_record(json::Tag<OrcidGroup>) {
  static const auto r =
      json::Record<OrcidGroup>("OrcidGroup").field("external-ids", &OrcidGroup::external_ids, json::MayBeAbsent);
  return r;
}
const json::Record<OrcidWorks>& json_record(json::Tag<OrcidWorks>) {
  static const auto r = json::Record<OrcidWorks>("OrcidWorks").field("group", &OrcidWorks::group, json::MayBeAbsent);
  return r;
}

// These mirror the part of a Crossref work that is read here: message, author[], affiliation[],
// name.
struct CrossrefAffilName {
  std::string name;
};
struct CrossrefAffilAuthor {
  std::string family;
  std::vector<CrossrefAffilName> affiliation;
};
struct CrossrefAffilMessage {
  std::vector<CrossrefAffilAuthor> author;
};
struct CrossrefAffilEnvelope {
  CrossrefAffilMessage message;
};

const json::Record<CrossrefAffilName>& json_record(json::Tag<CrossrefAffilName>) {
  static const auto r =
      json::Record<CrossrefAffilName>("CrossrefAffilName").field("name", &CrossrefAffilName::name, json::MayBeAbsent);
  return r;
}
const json::Record<CrossrefAffilAuthor>& json_record(json::Tag<CrossrefAffilAuthor>) {
  static const auto r = json::Record<CrossrefAffilAuthor>("CrossrefAffilAuthor")
                            .field("family", &CrossrefAffilAuthor::family, json::MayBeAbsent)
                            .field("affiliation", &CrossrefAffilAuthor::affiliation, json::MayBeAbsent);
  return r;
}
const json::Record<CrossrefAffilMessage>& json_record(json::Tag<CrossrefAffilMessage>) {
  static const auto r = json::Record<CrossrefAffilMessage>("CrossrefAffilMessage")
                            .field("author", &CrossrefAffilMessage::author, json::MayBeAbsent);
  return r;
}
// `message` is the one field in these records not marked MayBeAbsent.
const json::Record<CrossrefAffilEnvelope>& json_record(json::Tag<CrossrefAffilEnvelope>) {
  static const auto r =
      json::Record<CrossrefAffilEnvelope>("CrossrefAffilEnvelope").field("message", &CrossrefAffilEnvelope::message);
  return r;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// "Doe, Jane" gives "Doe" by the comma; "Jane van Doe" also gives "Doe", as only the last word
// counts when there is no comma.
std::string surname_of(std::string_view display_name) {
  if (auto comma = display_name.find(','); comma != std::string_view::npos)
    return std::string(text::trim(display_name.substr(0, comma)));
  // The last run of characters between Unicode white space.
  std::string_view rest = text::trim_end(display_name);
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < rest.size();) {
    auto d = text::decode_next(rest, pos);
    pos += d.length;
    // Bytes that do not decode are stepped over as part of the word, not taken as separators.
    if (d.valid && text::is_white_space(d.cp)) start = pos;
  }
  return std::string(rest.substr(start));
}

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& t) { return b.count(t) > 0; });
}

}  // namespace

OrcidClient new_orcid_client(std::string_view base_url) {
  return OrcidClient{audit::trim_base_url(base_url), kOrcidTimeout, std::make_shared<http::Client>()};
}

CrossrefAffilClient new_crossref_affil_client(std::string_view mailto, std::string_view base_url) {
  return CrossrefAffilClient{audit::trim_base_url(base_url), std::string(mailto), kCrossrefAffilTimeout,
                             std::make_shared<http::Client>()};
}

// Only a failed request is an error. A reply that cannot be read as a works list gives an empty
// set, which the caller treats like an author who claims nothing.
CiteResult<std::set<std::string>> fetch_orcid_work_dois(const OrcidClient& client, std::string_view orcid) {
  http::Request req;
  req.url = fmt::format("{}/v3.0/{}/works", client.base_url, http::percent_encode(orcid));
  req.user_agent = std::string(kCiteUserAgentProduct);
  req.timeout = client.timeout;
  req.headers.add("accept", "application/json");
  auto sent = client.client->send(req);
  if (!sent) {
    const char* op = audit::is_body_failure(sent.error()) ? "orcid read body" : "orcid request";
    return cite_fail(cite_error::Http{op, std::move(sent.error())});
  }
  std::set<std::string> dois;
  auto works = json::from_text<OrcidWorks>(sent->text());
  if (!works) return dois;
  // DOIs are kept in lower case because the caller looks them up with its own DOIs lower-cased;
  // other identifier types are skipped.
  for (const auto& g : works->group)
    for (const auto& id : g.external_ids.ids)
      if (text::ascii_iequals(id.type, "doi")) dois.insert(text::to_lower(text::trim(id.value)));
  return dois;
}

// Returns an empty list on any failure, so the caller cannot tell "no affiliation given" from "no
// answer" and treats both as missing evidence.
std::vector<std::string> fetch_crossref_affiliations(const CrossrefAffilClient& client, std::string_view doi,
                                                     std::string_view surname) {
  http::Request req;
  // The DOI comes from OpenAlex and the address from the configuration:
  // escaped, so neither can leave its path segment or query value.
  req.url = fmt::format("{}/works/{}?mailto={}", client.base_url, http::percent_encode(doi, "/"),
                        http::percent_encode(client.mailto, "@+"));
  // A contact address that cannot travel in a header fails this request
  // alone (the client refuses the header), which only removes evidence.
  req.user_agent = cite_user_agent(client.mailto);
  req.timeout = client.timeout;
  auto sent = client.client->send(req);
  if (!sent) return {};
  auto envelope = json::from_text<CrossrefAffilEnvelope>(sent->text());
  if (!envelope) return {};
  // The family name has to contain the surname, not equal it: "garcia" finds "Garcia Lopez", but
  // "garcia lopez" does not find "Garcia". If several authors fit, the affiliations of all of them
  // are merged.
  const std::string needle = text::to_lower(surname);
  std::vector<std::string> names;
  for (const auto& a : envelope->message.author)
    if (text::to_lower(a.family).find(needle) != std::string::npos)
      for (const auto& aff : a.affiliation)
        if (!aff.name.empty()) names.push_back(aff.name);
  return names;
}

// Cuts the normalised names at blanks and keeps the distinct words that can tell institutions
// apart. Words under four bytes and stop words are dropped, so "mit" never counts, while "graz"
// does unless it is a stop word. Empty pieces between two blanks fall to the length test.
std::set<std::string> affiliation_tokens(const std::vector<std::string>& names) {
  std::set<std::string> tokens;
  for (const auto& name : names) {
    const std::string norm = normalise_match_text(name);
    std::size_t pos = 0;
    while (pos < norm.size()) {
      std::size_t end = norm.find(' ', pos);
      if (end == std::string::npos) end = norm.size();
      std::string token = norm.substr(pos, end - pos);
      if (token.size() >= 4 &&
          std::find(AFFILIATION_STOP_WORDS.begin(), AFFILIATION_STOP_WORDS.end(), token) == AFFILIATION_STOP_WORDS.end())
        tokens.insert(std::move(token));
      pos = end + 1;
    }
  }
  return tokens;
}

std::string_view attribution_label(AttributionClass c) {
  switch (c) {
    case AttributionClass::Confirmed: return "confirmed";
    case AttributionClass::Probable: return "probable";
    case AttributionClass::Flagged: return "FLAGGED";
  }
  // Reached only by a value outside the enumeration.
  return "probable";
}

// Returns one verdict per work, in the order given. `orcid` may be null, which skips the claim
// check.
std::vector<WorkVerdict> corroborate_author_identity(std::vector<AuthorWork> works, const AuthorCandidate& author,
                                                     const OrcidClient* orcid,
                                                     const CorroborationSettings& settings) {
  // Stays empty without a client, without an ORCID or when the fetch fails; the claim test below
  // is then never met.
  std::set<std::string> claimed;
  if (orcid != nullptr && author.orcid) {
    if (auto dois = fetch_orcid_work_dois(*orcid, last_path_segment(*author.orcid))) claimed = std::move(*dois);
  }

  // Spellings are counted exactly as printed, so "J. Doe" and "Jane Doe" are separate entries;
  // normalisation comes only after the winner is chosen.
  std::map<std::string, std::size_t> name_counts;
  for (const auto& w : works)
    if (w.author_name_as_printed && !is_blank(*w.author_name_as_printed)) ++name_counts[*w.author_name_as_printed];
  // The display name stands only if no work has a printed name, since any counted name beats a
  // `best` of 0. On equal counts the longer name wins: "J. Doe" twice and "Jane Doe" twice gives
  // "Jane Doe".
  std::string modal = author.display_name;
  std::size_t best = 0;
  // Ascending byte order: on equal counts and lengths the later name wins.
  for (const auto& [name, count] : name_counts)
    if (count > best || (count == best && name.size() >= modal.size())) {
      modal = name;
      best = count;
    }
  const std::string modal_norm = normalise_match_text(modal);

  // affiliation_tokens returns a set, so a work adds at most one to each word, however many of its
  // institutions contain it.
  std::map<std::string, std::size_t> token_counts;
  for (const auto& w : works)
    for (const auto& t : affiliation_tokens(w.author_institutions)) ++token_counts[t];
  // The core is the words found in at least two works. With "graz" in three works and "oslo" in
  // one, only "graz" enters. Names fetched from Crossref later do not feed it.
  std::set<std::string> core;
  for (const auto& [t, n] : token_counts)
    if (n >= 2) core.insert(t);

  const std::string surname = surname_of(author.display_name);
  const CrossrefAffilClient crossref = new_crossref_affil_client(
      settings.contact.value_or(std::string(kPlaceholderContact)), settings.crossref_base_url);

  std::vector<WorkVerdict> verdicts;
  verdicts.reserve(works.size());
  for (auto& w : works) {
    WorkVerdict v;
    // An ORCID claim settles the work at once, before any name test or Crossref request.
    if (!claimed.empty() && claimed.count(text::to_lower(w.doi)) > 0) {
      v.klass = AttributionClass::Confirmed;
      v.reason = "ORCID-claimed";
      v.work = std::move(w);
      verdicts.push_back(std::move(v));
      continue;
    }
    const std::string name = w.author_name_as_printed.value_or("");
    // A work without a printed name does not count as deviating.
    const bool deviates = !is_blank(name) && normalise_match_text(name) != modal_norm;
    // Makes a blocking request for each unclaimed work without institutions, so the running time
    // grows with their number.
    const std::vector<std::string> names =
        w.author_institutions.empty() ? fetch_crossref_affiliations(crossref, w.doi, surname) : w.author_institutions;
    const std::set<std::string> tokens = affiliation_tokens(names);
    // Words are needed on both sides before a mismatch means anything; if either set is empty, the
    // affiliation is unverified, not contradicted.
    const bool evidence = !tokens.empty() && !core.empty();
    const bool shared = evidence && intersects(tokens, core);
    // Flagging here takes two signs together: a different name and a contradicting affiliation.
    // Either one alone leaves the work Probable.
    if (evidence && !shared && deviates) {
      v.klass = AttributionClass::Flagged;
      v.reason = fmt::format("name '{}' deviates from modal '{}' and affiliation does not match", name, modal);
    } else if (shared && !deviates) {
      v.klass = AttributionClass::Confirmed;
      v.reason = "name + affiliation corroborated";
    } else if (shared) {
      v.klass = AttributionClass::Probable;
      v.reason = "affiliation corroborated, name variant";
    } else if (deviates) {
      v.klass = AttributionClass::Probable;
      v.reason = "name variant, affiliation unverified";
    } else {
      // Covers both a lack of evidence and an affiliation that does not match while the name fits.
      v.klass = AttributionClass::Probable;
      v.reason = "name consistent, affiliation unverified";
    }
    // The work is moved out only now, because the tests above still read its fields.
    v.work = std::move(w);
    verdicts.push_back(std::move(v));
  }

  // Both counts are taken before the pass below changes any class, so its own flags cannot shift
  // the threshold.
  const auto confirmed = static_cast<std::size_t>(std::count_if(
      verdicts.begin(), verdicts.end(), [](const WorkVerdict& v) { return v.klass == AttributionClass::Confirmed; }));
  const auto probable = static_cast<std::size_t>(std::count_if(
      verdicts.begin(), verdicts.end(), [](const WorkVerdict& v) { return v.klass == AttributionClass::Probable; }));
  // The co-author test needs a solid confirmed base: 3 confirmed and 3 probable run it, 2
  // confirmed and 3 probable do not.
  if (confirmed >= 2 && confirmed >= probable) {
    // Gathered in full from Confirmed works before any verdict changes, so the result does not
    // depend on the order of the works.
    std::set<std::string> collaborators;
    for (const auto& v : verdicts)
      if (v.klass == AttributionClass::Confirmed)
        collaborators.insert(v.work.coauthor_keys.begin(), v.work.coauthor_keys.end());
    for (auto& v : verdicts) {
      // Confirmed works are never downgraded, and a work without co-author keys offers nothing to
      // compare.
      if (v.klass != AttributionClass::Probable || v.work.coauthor_keys.empty()) continue;
      const bool overlap = std::any_of(v.work.coauthor_keys.begin(), v.work.coauthor_keys.end(),
                                       [&](const std::string& k) { return collaborators.count(k) > 0; });
      if (!overlap) {
        // Replaces the reason from the first pass, so the name and affiliation finding is no
        // longer visible in the verdict.
        v.klass = AttributionClass::Flagged;
        v.reason = "no co-author overlap with the author's confirmed collaborators";
      }
    }
  }
  return verdicts;
}

}  // namespace tamrow::cite::authors
