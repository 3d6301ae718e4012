/*
 * Judges whether a PDF belongs to an entry by looking for the title's longer words and the
 * authors' surnames in its text. check_pdf_identity drives the work: text is extracted up to a
 * page limit, too little of it gives no verdict, and otherwise the score is stored in the entry.
 */
#include "base/text.hpp"
#include "base/time.hpp"
#include "cite/pdf/pdf.hpp"

#include <unordered_set>
#include <vector>

namespace tamrow::cite {

namespace {

// NFKC first so ligatures and compatibility forms a PDF's text layer is full
// of ("ﬁ", full-width letters) compare equal to the title's plain letters.
std::string normalise(std::string_view s) { return text::to_lower(text::nfkc(s)); }

std::size_t count_alnum(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_next(s, i);
    if (text::is_alphanumeric(d.cp)) ++n;
    i += d.length;
  }
  return n;
}

// Title words of four characters or more, punctuation turned into breaks.
std::vector<std::string> title_tokens(std::string_view title) {
  const std::string norm = normalise(title);
  std::string spaced;
  for (std::size_t i = 0; i < norm.size();) {
    const auto d = text::decode_next(norm, i);
    if (text::is_alphanumeric(d.cp))
      spaced.append(norm, i, d.length);
    else
      spaced.push_back(' ');
    i += d.length;
  }
  std::vector<std::string> out;
  // The length is counted in characters, not bytes. "Deep-Learning for NLP" becomes "deep learning
  // for nlp", of which "deep" and "learning" are kept.
  for (std::string_view piece : text::split_white_space(spaced))
    if (text::count_chars(piece) >= 4) out.emplace_back(piece);
  return out;
}

}  // namespace

PdfIdentity score_pdf_identity(std::string_view text_in, const Entry& entry, float accept_threshold,
                               float partial_threshold) {
  const std::string norm = normalise(text_in);
  std::unordered_set<std::string> words;
  for (std::string_view w : text::split_white_space(norm)) words.emplace(w);

  const auto tokens = title_tokens(entry.metadata.title);
  std::size_t found = 0;
  for (const auto& t : tokens)
    if (words.count(t) != 0) ++found;
  // With three of four title words found the overlap is 0.75; a title without usable words scores
  // 0 instead of dividing by zero.
  const float overlap =
      tokens.empty() ? 0.0f : static_cast<float>(found) / static_cast<float>(tokens.size());

  std::uint64_t total = 0;
  std::uint64_t hits = 0;
  for (const auto& author : entry.metadata.authors) {
    std::string_view surname = author;
    // "Smith, Jane" is searched for as "smith"; a name without a comma is used whole.
    if (auto comma = surname.find(','); comma != std::string_view::npos) surname = surname.substr(0, comma);
    const std::string s = text::to_lower(text::trim(surname));
    // Skipped names stay out of the total as well, so "others" does not count as an author who was
    // not found.
    if (s.empty() || s == "others") continue;
    ++total;
    if (norm.find(s) != std::string::npos) ++hits;
  }

  PdfIdentity id;
  id.title_overlap = overlap;
  id.author_hits = hits;
  id.author_total = total;
  // A strong title match is enough alone; a partial one needs at least one author found.
  id.accepted = overlap >= accept_threshold || (overlap >= partial_threshold && hits >= 1);
  return id;
}

std::optional<PdfIdentity> check_pdf_identity_text(std::string_view pdf_bytes, const Entry& entry) {
  auto text = extract_pdf_text(pdf_bytes, kIdentityPageLimit);
  if (!text) return std::nullopt;
  // Too little text, as from scanned pages without a text layer, gives no verdict rather than a
  // rejection.
  if (count_alnum(*text) < kIdentityMinAlnum) return std::nullopt;
  auto id = score_pdf_identity(*text, entry, kIdentityAcceptThreshold, kIdentityPartialThreshold);
  id.checked_at = time::utc_now();
  return id;
}

void check_pdf_identity(Entry& entry, std::string_view pdf_bytes) {
  entry.pdf.identity = check_pdf_identity_text(pdf_bytes, entry);
  // Only a rejection touches the audit status; an accepted PDF or a missing verdict leaves it
  // alone, though any earlier identity result is replaced.
  if (entry.pdf.identity && !entry.pdf.identity->accepted) entry.audit_status = AuditStatus::artefact_mismatch;
}

}  // namespace tamrow::cite
