/*
 * Compares a stored entry with a fetched record field by field and sorts the field names into
 * matched and changed. Fields the record does not supply are left out of both lists.
 */
#include "cite/audit/compare.hpp"

#include "base/text.hpp"
#include "cite/audit/books.hpp"
#include "cite/audit/matching.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace tamrow::cite::audit {

// Words are compared in pairs, and either may shorten the other: "phys rev lett" matches "physical
// review letters". The word counts must agree, and an empty name matches only another empty one.
bool journals_match(std::string_view a, std::string_view b) {
  const std::string na = normalize_for_matching(a);
  const std::string nb = normalize_for_matching(b);
  if (na.empty() || nb.empty()) return na == nb;
  if (na == nb) return true;
  const auto wa = text::split_white_space(na);
  const auto wb = text::split_white_space(nb);
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i)
    if (!wa[i].starts_with(wb[i]) && !wb[i].starts_with(wa[i])) return false;
  return true;
}

AuditOutcome compare_with_record(const Metadata& stored, const Metadata& fetched) {
  std::vector<std::string> matched, changed;
  auto note = [&](bool same, const char* field) { (same ? matched : changed).push_back(field); };
  if (stored.doi && fetched.doi && !fetched.doi->empty()) note(text::ascii_iequals(*stored.doi, *fetched.doi), "doi");
  if (!fetched.title.empty()) note(titles_match(stored.title, fetched.title), "title");
  if (!fetched.authors.empty()) note(authors_match(stored.authors, fetched.authors), "authors");
  // A missing stored year counts as changed. A difference of one year is accepted, so 2020 matches
  // 2021 but not 2022. The casts to a signed type keep 2020 - 2021 from wrapping around.
  if (fetched.year)
    note(stored.year && std::llabs(static_cast<long long>(*stored.year) - static_cast<long long>(*fetched.year)) <= 1,
         "year");
  if (stored.journal && fetched.journal && !fetched.journal->empty())
    note(journals_match(*stored.journal, *fetched.journal), "journal");
  if (stored.isbn && fetched.isbn) {
    const auto a = normalize_isbn13(*stored.isbn);
    const auto b = normalize_isbn13(*fetched.isbn);
    // ISBN-10 and ISBN-13 forms of one book compare equal; if either text fails to normalise, the
    // raw texts are compared.
    note(a && b ? *a == *b : *stored.isbn == *fetched.isbn, "isbn");
  }
  return AuditOutcome::from_fields(std::move(matched), std::move(changed));
}

}  // namespace tamrow::cite::audit
