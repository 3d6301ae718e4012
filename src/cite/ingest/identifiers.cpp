/*
 * Recognises, normalises and compares the four kinds of identifier, and searches the library for
 * the entry that holds one. Text is first classified, then normalised, and only the normalised
 * form goes to the search and into a draft, because the comparisons rely on it. The record_names_
 * functions and record_is_entrys_work judge the other direction: whether a registry's answer
 * belongs to the work it was asked about.
 */
#include "cite/ingest/identifiers.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "cite/audit/arxiv_ident.hpp"
#include "cite/audit/books.hpp"
#include "cite/audit/matching.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/index.hpp"

#include <array>

namespace tamrow::cite::ingest {

namespace {

// Plain ASCII and independent of the locale, unlike std::isdigit, and defined for negative char
// values as well.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tried in this order; at most one is removed. Only the resolver's own hosts
// count: a link to another host is not a DOI and stays as typed.
constexpr std::array<std::string_view, 5> kDoiPrefixes = {
    "https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/", "doi:",
};

std::string normalize_doi(std::string_view text) {
  std::string s = text::ascii_lower(text::trim(text));
  for (std::string_view prefix : kDoiPrefixes) {
    if (s.starts_with(prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  return s;
}

bool same_arxiv_work(std::string_view searched, std::string_view stored) {
  auto a = audit::parse_arxiv_id(searched);
  auto b = audit::parse_arxiv_id(stored);
  // Versions are ignored, so "2303.12345v2" finds an entry stored as "2303.12345". If either side
  // does not parse, the texts are compared whole, without regard to ASCII case.
  if (a && b) return a->id == b->id;
  return text::ascii_iequals(stored, searched);
}

// Expects text as normalize_identifier returns it. The stored ISBN is reduced to digits first, so
// "978-0-306-40615-7" matches "9780306406157"; a web address gets no such leniency.
bool entry_carries(const Metadata& m, std::string_view text, IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::doi:
      return m.doi && text::ascii_iequals(*m.doi, text);
    case IdentifierKind::arxiv:
      return m.arxiv_id && same_arxiv_work(text, *m.arxiv_id);
    case IdentifierKind::isbn:
      return m.isbn && isbn_digits(*m.isbn) == text;
    case IdentifierKind::url:
      return m.url && *m.url == text;
  }
  return false;
}

}  // namespace

std::string_view kind_name(IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::doi:
      return "doi";
    case IdentifierKind::arxiv:
      return "arxiv";
    case IdentifierKind::isbn:
      return "isbn";
    case IdentifierKind::url:
      return "url";
  }
  return "url";
}

IdentifierKind classify_identifier(std::string_view text) {
  const std::string_view s = text::trim(text);
  const std::string lower = text::ascii_lower(s);
  for (std::string_view prefix : kDoiPrefixes)
    if (lower.starts_with(prefix)) return IdentifierKind::doi;
  // A bare DOI is known by its directory prefix, and this is tested before the other number forms.
  if (s.starts_with("10.")) return IdentifierKind::doi;
  // arXiv numbers come before ISBNs: "2303.12345v2" holds ten digits, and
  // an ISBN is only taken with a valid check digit.
  if (lower.starts_with("arxiv:") || audit::parse_arxiv_id(s)) return IdentifierKind::arxiv;
  if (audit::normalize_isbn13(s)) return IdentifierKind::isbn;
  // The fallback takes whatever is left, ordinary words and empty text included. is_web_address is
  // the test for whether it really looks like an address.
  return IdentifierKind::url;
}

bool is_web_address(std::string_view text) {
  const std::string lower = text::ascii_lower(text::trim(text));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  const auto h = url::host(lower);
  return h && h->find_first_of(" \t") == std::string::npos;
}

std::string isbn_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_digit(c)) out.push_back(c);
  return out;
}

// An empty optional means the text is no valid ISBN, while a DOI that is only a prefix gives an
// empty string; callers test both. A web address is not even trimmed, since it is matched byte for
// byte.
std::optional<std::string> normalize_identifier(std::string_view text, IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::doi:
      return normalize_doi(text);
    case IdentifierKind::arxiv:
      return audit::normalize_arxiv_id_text(text);
    case IdentifierKind::isbn:
      return audit::normalize_isbn13(text);
    case IdentifierKind::url:
      return std::string(text);
  }
  return std::string(text);
}

// When several entries carry the identifier, the smallest key wins for the kinds searched here,
// whether it comes from a changed file or from an index row.
CiteResult<std::optional<std::string>> find_entry_by_identifier(LibraryHandle& library, std::string_view text,
                                                                 IdentifierKind kind) {
  auto identities = library.identities();
  if (!identities) return tl::unexpected(std::move(identities.error()));
  IdentityMap& run = **identities;
  // The DOI's form is the DOI in small ASCII letters, the same test.
  if (kind == IdentifierKind::doi)
    return run.find(std::string(text), std::nullopt, std::nullopt);

  // The entries this command wrote are read from their files, the others
  // from their rows.
  std::optional<std::string> best;
  for (const std::string& key : run.changed_keys()) {
    // A key that is not smaller than the best so far cannot win, so its file is not loaded.
    if (best && key >= *best) continue;
    auto entry = load_entry(library.root(), key);
    // An entry that fails to load is passed over, and the search goes on.
    if (entry && entry_carries(entry->metadata, text, kind)) best = key;
  }
  auto index = library.index();
  if (!index) return tl::unexpected(std::move(index.error()));
  const IdentifierColumn column = kind == IdentifierKind::isbn    ? IdentifierColumn::isbn
                                  : kind == IdentifierKind::arxiv ? IdentifierColumn::arxiv_id
                                                                  : IdentifierColumn::url;
  // A web address is the same only byte for byte, which the index compares.
  auto rows = indexed_identifiers(**index, column,
                                  kind == IdentifierKind::url ? std::optional<std::string_view>(text) : std::nullopt);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  for (const auto& [key, value] : *rows) {
    // Stopping here and at the first hit relies on rows arriving in ascending key order. With
    // "b2020" found among the files, a matching row "a2019" still replaces it, while reaching
    // "b2020" ends the loop.
    if (best && key >= *best) break;
    // The row of a changed entry may be out of date, and its file was already considered above.
    if (run.changed_keys().contains(key)) continue;
    // A blank record with one field filled lets rows go through the same comparison as loaded
    // entries.
    Metadata held;
    (kind == IdentifierKind::isbn ? held.isbn : kind == IdentifierKind::arxiv ? held.arxiv_id : held.url) = value;
    if (entry_carries(held, text, kind)) {
      best = key;
      break;
    }
  }
  return best;
}

void apply_identifier_to_draft(Metadata& draft, IdentifierKind kind, std::string_view text) {
  switch (kind) {
    case IdentifierKind::doi:
      draft.doi = std::string(text);
      return;
    case IdentifierKind::arxiv: {
      auto parsed = audit::parse_arxiv_id(text);
      if (!parsed) {
        draft.arxiv_id = std::string(text);
        return;
      }
      // Number and version are stored apart: "2303.12345v2" gives "2303.12345" and 2. Without a
      // version in the text, the one the registry put in the draft stays.
      draft.arxiv_id = parsed->id;
      if (parsed->version) draft.arxiv_version = parsed->version;
      return;
    }
    case IdentifierKind::isbn:
      draft.isbn = std::string(text);
      return;
    case IdentifierKind::url:
      draft.url = std::string(text);
      return;
  }
}

std::optional<std::string> record_names_another_doi(const audit::LookupOutcome& found, std::string_view asked) {
  if (!found.record_doi) return std::nullopt;
  const std::string named = normalize_doi(*found.record_doi);
  // Both sides are normalised, so a resolver link and a bare DOI count as the same. The result
  // keeps the registry's own spelling for use in messages.
  if (named.empty() || named == normalize_doi(asked)) return std::nullopt;
  return std::string(text::trim(*found.record_doi));
}

std::optional<std::uint32_t> record_names_another_version(const audit::LookupOutcome& found, std::string_view asked) {
  const auto parsed = audit::parse_arxiv_id(asked);
  // A conflict needs a version on both sides. Asked for v1 and given v2, the result is 2; asked
  // without a version, whatever the registry describes is accepted.
  if (!parsed || !parsed->version || !found.metadata.arxiv_version) return std::nullopt;
  if (*found.metadata.arxiv_version == *parsed->version) return std::nullopt;
  return found.metadata.arxiv_version;
}

// A matching DOI settles the question. A differing or absent one does not refuse the record: the
// title and the first author's surname then decide, and both must agree.
bool record_is_entrys_work(const Metadata& entry, const audit::LookupOutcome& found) {
  if (found.kind != audit::LookupOutcome::Kind::Found) return false;
  if (entry.doi && !normalize_doi(*entry.doi).empty()) {
    const std::string& asked = *entry.doi;
    if (found.record_doi && !record_names_another_doi(found, asked)) return true;
  }
  const Metadata& r = found.metadata;
  if (entry.title.empty() || r.title.empty() || !audit::titles_match(entry.title, r.title)) return false;
  if (entry.authors.empty() || r.authors.empty()) return false;
  const std::string a = audit::author_match_key(entry.authors.front()).surname;
  // Two surnames that both reduce to nothing would compare equal, so an empty one is ruled out
  // first.
  return !a.empty() && a == audit::author_match_key(r.authors.front()).surname;
}

}  // namespace tamrow::cite::ingest
