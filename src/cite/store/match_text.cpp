/*
 * Turns names, free text, ISBNs and arXiv ids into plain keys, so that two records can be compared
 * without regard to ASCII case, punctuation or spacing. Author keys are built on the text
 * normaliser, and arXiv keys on the version stripper. No state is kept between calls.
 */
#include "cite/store/match_text.hpp"

#include "base/text.hpp"

namespace tamrow::cite {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Two empty values do not match, or records that both lack the value would count as equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return !a.empty() && text::ascii_iequals(a, b);
}

}  // namespace

// A run of other characters or invalid bytes only sets `gap`, and the space is written before the
// next kept character, so none leads or trails: " Foo--Bar!" gives "foo bar". Only ASCII letters
// are lowered; other letters keep their bytes and case.
std::string normalise_match_text(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_next(s, pos);
    const bool ascii_alnum = d.cp < 0x80 && is_ascii_alnum(static_cast<unsigned char>(d.cp));
    if (ascii_alnum || (d.valid && d.cp >= 0x80 && text::is_alphanumeric(d.cp))) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      if (ascii_alnum) {
        out.push_back(text::ascii_lower(static_cast<char>(d.cp)));
      } else {
        out.append(s.substr(pos, d.length));
      }
    } else {
      gap = true;
    }
    pos += d.length;
  }
  return out;
}

// Both orders give one key: "Knuth, Donald E." and "Donald E. Knuth" become "knuth d". A single
// word is taken as the family name; none is returned when that part holds no letter or digit.
std::optional<std::string> normalise_author_name(std::string_view name) {
  std::string_view family_part;
  std::string given_part;
  if (auto comma = name.find(','); comma != std::string_view::npos) {
    family_part = text::trim(name.substr(0, comma));
    given_part = std::string(text::trim(name.substr(comma + 1)));
  } else {
    auto words = text::split_white_space(name);
    if (words.size() >= 2) {
      family_part = words.back();
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i > 0) given_part += ' ';
        given_part += words[i];
      }
    } else {
      family_part = name;
    }
  }
  std::string family = normalise_match_text(family_part);
  if (family.empty()) return std::nullopt;
  const std::string given = normalise_match_text(given_part);
  if (given.empty()) return family;
  // The initial is cut by its decoded length, since a non-ASCII letter takes several bytes.
  const auto first = text::decode_next(given, 0);
  return family + ' ' + given.substr(0, first.length);
}

std::vector<std::string> coauthor_name_keys(const std::vector<AuthorshipName>& authorships,
                                            std::string_view exclude_id) {
  std::vector<std::string> keys;
  for (const auto& a : authorships) {
    std::string_view id = a.author_id;
    // Only the part after the last slash is compared, so `exclude_id` must be the bare id.
    if (auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
    if (id == exclude_id) continue;
    const bool raw_usable = a.raw_author_name && !text::trim(*a.raw_author_name).empty();
    const std::string& name = raw_usable ? *a.raw_author_name : a.display_name;
    if (auto key = normalise_author_name(name)) keys.push_back(std::move(*key));
  }
  return keys;
}

// Hyphens and spaces go and a check letter is raised: "0-8044-2957-x" gives "080442957X". Ten- and
// thirteen-digit forms stay different.
std::string isbn_match_key(std::string_view isbn) {
  std::string out;
  for (char c : isbn) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string strip_arxiv_version(std::string_view id) {
  std::string s = text::ascii_lower(text::trim(id));
  auto v = s.rfind('v');
  // Only digits after the last "v" make a version: "2101.00001v2" loses its ending,
  // "solv-int/9701001" stays whole.
  if (v != std::string::npos && v + 1 < s.size()) {
    bool digits = true;
    for (std::size_t i = v + 1; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') digits = false;
    if (digits) s.resize(v);
  }
  return s;
}

// The id field wins over the DOI, which counts only under the arXiv prefix.
std::optional<std::string> arxiv_match_key(const Metadata& metadata) {
  if (metadata.arxiv_id) return strip_arxiv_version(*metadata.arxiv_id);
  if (metadata.doi) {
    constexpr std::string_view kArxivDoiPrefix = "10.48550/arxiv.";
    const std::string doi = text::ascii_lower(text::trim(*metadata.doi));
    if (doi.size() >= kArxivDoiPrefix.size() && doi.starts_with(kArxivDoiPrefix))
      return strip_arxiv_version(std::string_view(doi).substr(kArxivDoiPrefix.size()));
  }
  return std::nullopt;
}

bool doi_equal(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }
bool digest_equal(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

}  // namespace tamrow::cite
