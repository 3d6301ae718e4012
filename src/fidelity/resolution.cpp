/*
 * Decides what a cited key names by trying the fields of its bibliography entry in a fixed order
 * and stopping at the first that settles it. arXiv fields come first, then arXiv references in the
 * url and note fields, and only then the legal cascade, so a result never holds both an arXiv id
 * and a legal identifier. The legal parsers return either a citation or a message saying which
 * part failed; the cascade drops the message and leaves the identifier absent. The functions share
 * no state, and their results own copies of the text they keep.
 */
#include "fidelity/resolution.hpp"

#include "base/text.hpp"
#include "legal-source/forms.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tamrow::fidelity {

namespace {

constexpr std::string_view kArxivHost = "arxiv.org";

using Fields = std::map<std::string, std::string>;

// The field whose name equals `name` ignoring ASCII case.
const std::string* field_ci(const Fields& fields, std::string_view name) {
  // The map is sorted by name, so if two names differ only in case the one that sorts first wins:
  // "EPRINT" before "eprint".
  for (const auto& [k, v] : fields)
    if (text::ascii_iequals(k, name)) return &v;
  return nullptr;
}

// Case matters here, unlike in field_ci; the legal cascade looks up its fields this way.
const std::string* field_exact(const Fields& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? nullptr : &it->second;
}

// Accepts digits alone: no sign, space or trailing text. Leading zeros are allowed ("0679" gives
// 679).
std::optional<std::uint32_t> parse_u32_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With the digits already checked, what can still fail is the range: "4294967296" does not fit
  // 32 bits and yields no value rather than a wrapped one.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the version from a field of its own, forgiving a leading "v" and trailing words: "v2
// (revised)" gives 2. Zero and anything not numeric count as no version.
std::optional<std::uint32_t> version_field(const Fields& fields) {
  const std::string* f = field_ci(fields, "version");
  if (f == nullptr) return std::nullopt;
  std::string_view v = text::trim(*f);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  while (!v.empty() && v.front() == 'V') v.remove_prefix(1);
  const auto words = text::split_white_space(v);
  const std::string_view first = words.empty() ? std::string_view{} : words.front();
  auto n = parse_u32_digits(first);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Tries the legal forms from most to least explicit. An ecli, celex or fedreg field that is
// present but does not parse ends the search with nothing, so a broken identifier is not replaced
// by a guess from weaker fields. The case, fr_volume and usc_title steps can instead fall through
// to the next.
std::optional<LegalIdentifier> legal_cascade(const latex_bridge::BibEntry& e) {
  const Fields& f = e.fields;
  if (const auto* v = field_exact(f, "ecli")) {
    auto r = parse_ecli(text::trim(*v));
    if (auto* c = std::get_if<cite::EcliCitation>(&r)) return LegalIdentifier{*c};
    return std::nullopt;
  }
  if (const auto* v = field_exact(f, "celex")) {
    std::string_view t = text::trim(*v);
    // Cuts from the last opening parenthesis, since parse_celex accepts only digits after the type
    // letters: "32016R0679 (GDPR)" becomes "32016R0679".
    if (auto open = t.rfind('('); open != std::string_view::npos) t = text::trim_end(t.substr(0, open));
    if (t.empty()) return std::nullopt;
    auto r = parse_celex(t);
    if (auto* c = std::get_if<cite::CelexCode>(&r)) return LegalIdentifier{*c};
    return std::nullopt;
  }
  if (e.entry_type == "case") {
    const auto *reporter = field_exact(f, "reporter"), *volume = field_exact(f, "volume"),
               *pages = field_exact(f, "pages"), *title = field_exact(f, "title"), *year = field_exact(f, "year");
    // The structured fields are used only when all five are there and the three numbers parse. A
    // page range that is not a plain number, for example, sends the entry on to the attempts
    // below.
    if (reporter && volume && pages && title && year) {
      auto vol = legal_source::parse_u32_decimal(*volume);
      auto page = legal_source::parse_u32_decimal(*pages);
      auto yr = legal_source::parse_u32_decimal(*year);
      if (vol && page && yr) return LegalIdentifier{cite::BluebookCitation{*title, *vol, *reporter, *page, *yr}};
    }
    legal_source::BibFields bf(f.begin(), f.end());
    auto h = legal_source::hudoc_from_bib(bf);
    if (auto* c = std::get_if<cite::HudocCitation>(&h)) return LegalIdentifier{*c};
    // A malformed application stops the cascade, while an entry that is no such application goes
    // on to have its title read.
    if (std::holds_alternative<legal_source::MalformedHudoc>(h)) return std::nullopt;
    if (title && (title->find(" v. ") != std::string::npos || title->find(" v ") != std::string::npos)) {
      auto b = legal_source::parse_bluebook_citation(*title);
      if (auto* c = std::get_if<cite::BluebookCitation>(&b)) return LegalIdentifier{*c};
    }
  }
  if (const auto* v = field_exact(f, "fedreg")) {
    std::string t(text::trim(*v));
    for (std::string_view from : {"Fed. Reg.", "Fed Reg"})
      for (auto p = t.find(from); p != std::string::npos; p = t.find(from, p + 2)) t.replace(p, from.size(), "FR");
    auto r = parse_federal_register(text::trim(t));
    if (auto* c = std::get_if<cite::FederalRegisterCite>(&r)) return LegalIdentifier{*c};
    return std::nullopt;
  }
  if (const auto *vol = field_exact(f, "fr_volume"), *page = field_exact(f, "fr_page"); vol && page) {
    auto v = parse_u32_digits(*vol), p = parse_u32_digits(*page);
    if (v && p) {
      std::optional<std::uint32_t> year;
      // The year is optional here: one that is not all digits is left out and the citation still
      // stands.
      if (const auto* y = field_exact(f, "year")) year = parse_u32_digits(*y);
      return LegalIdentifier{cite::FederalRegisterCite{*v, *p, year}};
    }
  }
  if (const auto *t = field_exact(f, "usc_title"), *s = field_exact(f, "usc_section"); t && s) {
    // Only the title must be a number; the section stays text, so one like "1983a" survives.
    if (auto n = parse_u32_digits(*t)) return LegalIdentifier{cite::USCodeCite{*n, *s}};
  }
  return std::nullopt;
}

bool all_ascii(std::string_view s, bool (*pred)(char)) {
  // Empty text fails, and the ECLI and CELEX parsers rely on this to refuse an empty court or
  // number.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

ArxivRef split_arxiv_version(std::string_view text) {
  // The last "v" is taken, so an earlier one stays in the id. Text after it that is not a positive
  // 32-bit number leaves everything in the id.
  const auto v = text.rfind('v');
  if (v == std::string_view::npos || v + 1 == text.size()) return {std::string(text), std::nullopt};
  auto n = parse_u32_digits(text.substr(v + 1));
  if (!n || *n == 0) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, v)), n};
}

std::optional<ArxivRef> parse_arxiv_reference(std::string_view text) {
  for (std::string_view path : {"/abs/", "/pdf/"}) {
    const std::string needle = std::string(kArxivHost) + std::string(path);
    const auto p = text.find(needle);
    if (p == std::string_view::npos) continue;
    std::string_view rest = text.substr(p + needle.size());
    // find_first_of gives npos when there is no delimiter, and the minimum turns that into the
    // full length.
    std::size_t cut = std::min(rest.size(), rest.find_first_of("/?# "));
    // An old-style identifier carries its archive before a slash
    // ("hep-th/9901001"); cutting at that slash would name the archive.
    if (cut < rest.size() && rest[cut] == '/') {
      const std::string_view after = rest.substr(cut + 1);
      std::size_t digits = 0;
      while (digits < after.size() && is_digit(after[digits])) ++digits;
      // Exactly seven digits after the slash mark the old style. In "hep-th/9901001v2?x=1" the
      // first cut falls at the slash, then moves to the "?", leaving "hep-th/9901001v2".
      if (digits == 7) cut = cut + 1 + std::min(after.size(), after.find_first_of("/?# "));
    }
    rest = rest.substr(0, cut);
    while (rest.ends_with(".pdf")) rest.remove_suffix(4);
    auto r = split_arxiv_version(rest);
    // The id can be empty even when a version was found ("v3" alone), so it is tested before the
    // result is accepted.
    if (!r.id.empty()) return r;
    break;
  }
  if (text.size() >= 6 && (text.starts_with("arXiv:") || text.starts_with("arxiv:"))) {
    const std::string_view rest = text.substr(6);
    const auto words = text::split_white_space(rest);
    auto r = split_arxiv_version(words.empty() ? rest : words.front());
    if (!r.id.empty()) return r;
  }
  return std::nullopt;
}

Resolution resolve_citation(std::string_view citekey, const std::vector<latex_bridge::BibEntry>& entries) {
  const latex_bridge::BibEntry* entry = nullptr;
  for (const auto& e : entries)
    if (e.key == citekey) {
      entry = &e;
      break;
    }
  return resolve_citation(citekey, entry);
}

Resolution resolve_citation(std::string_view citekey, const latex_bridge::BibEntry* entry) {
  Resolution out{std::string(citekey), std::nullopt, std::nullopt, std::nullopt};
  if (entry == nullptr) return out;
  const Fields& f = entry->fields;

  const std::string* id_field = field_ci(f, "eprint");
  // arxivid is consulted only when there is no eprint field at all.
  if (id_field == nullptr) id_field = field_ci(f, "arxivid");
  if (id_field != nullptr) {
    auto r = split_arxiv_version(text::trim(*id_field));
    if (!r.id.empty()) {
      out.arxiv_id = std::move(r.id);
      // A version in the id itself outranks the version field: "2301.00001v2" with version = 3
      // resolves to 2.
      out.arxiv_version = r.version ? r.version : version_field(f);
      return out;
    }
  }
  for (std::string_view name : {"url", "note"}) {
    const std::string* v = field_ci(f, name);
    if (v == nullptr) continue;
    if (auto r = parse_arxiv_reference(*v)) {
      out.arxiv_id = std::move(r->id);
      // The version comes from the reference alone; the version field is not read on this path.
      out.arxiv_version = r->version;
      return out;
    }
  }
  out.legal = legal_cascade(*entry);
  return out;
}

std::variant<cite::EcliCitation, std::string> parse_ecli(std::string_view text) {
  std::string_view t = text;
  if (t.size() >= 5 && text::ascii_iequals(t.substr(0, 5), "ECLI:")) t.remove_prefix(5);
  std::vector<std::string_view> parts;
  // Empty parts are kept, so "EU::2014:317" still counts four parts and is refused for its court,
  // not for its length.
  for (std::size_t start = 0;;) {
    const auto c = t.find(':', start);
    parts.push_back(text::trim(t.substr(start, c == std::string_view::npos ? t.npos : c - start)));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 4)
    return fmt::format("expected 4 colon-separated parts (country:court:year:ordinal), got {} in {}", parts.size(), text);
  if (parts[0].size() != 2 || !all_ascii(parts[0], is_alpha))
    return fmt::format("country code must be 2 ASCII letters, got {}", parts[0]);
  if (parts[1].size() > 7 || !all_ascii(parts[1], is_alnum))
    return fmt::format("court identifier must be 1\u20137 ASCII alphanumeric chars, got {}", parts[1]);
  if (parts[2].size() != 4 || !all_ascii(parts[2], is_digit))
    return fmt::format("year must be a 4-digit number, got {}", parts[2]);
  if (parts[3].empty()) return std::string("ordinal must be non-empty, got empty string");
  // The dereference cannot fail, because the year was just checked to be four digits.
  return cite::EcliCitation{std::string(parts[0]), std::string(parts[1]), *parse_u32_digits(parts[2]),
                            std::string(parts[3])};
}

std::variant<cite::CelexCode, std::string> parse_celex(std::string_view text) {
  if (text.empty() || !is_digit(text[0]))
    return fmt::format("CELEX code must start with a digit sector character, got: {}", text);
  const std::string_view rest = text.substr(1);
  if (rest.size() < 4 || !all_ascii(rest.substr(0, 4), is_digit))
    return fmt::format("expected 4-digit year after sector, got: {}", text);
  std::string_view tail = rest.substr(4);
  std::size_t n = 0;
  while (n < tail.size() && is_alpha(tail[n])) ++n;
  if (n == 0) return fmt::format("expected document-type letters after year, got: {}", text);
  const std::string_view type = tail.substr(0, n);
  const std::string_view number = tail.substr(n);
  if (!all_ascii(number, is_digit))
    return fmt::format("expected numeric natural number after document type, got: {}", text);
  return cite::CelexCode{std::string(text.substr(0, 1)), *parse_u32_digits(rest.substr(0, 4)), std::string(type),
                         std::string(number)};
}

std::variant<cite::FederalRegisterCite, std::string> parse_federal_register(std::string_view text) {
  const auto w = text::split_white_space(text);
  if (w.size() < 3 || w[1] != "FR")
    return fmt::format("expected '<volume> FR <page>' or '<volume> Fed. Reg. <page>', got: {}", text);
  auto volume = parse_u32_digits(w[0]);
  if (!volume) return fmt::format("volume is not a number: {}", w[0]);
  std::string_view page_text = w[2];
  while (!page_text.empty() && page_text.back() == ',') page_text.remove_suffix(1);
  auto page = parse_u32_digits(page_text);
  if (!page) return fmt::format("page is not a number: {}", w[2]);
  std::optional<std::uint32_t> year;
  if (w.size() > 3) {
    // The last word is read as the year and words between it and the page are passed over. Once
    // there is a fourth word, a year that is not a number fails the whole citation.
    const std::string_view y = legal_source::trim_parentheses(w.back());
    year = parse_u32_digits(y);
    if (!year) return fmt::format("year is not a valid number: {}", w.back());
  }
  return cite::FederalRegisterCite{*volume, *page, year};
}

}  // namespace tamrow::fidelity
