/*
 * Reduces the many spellings of an arXiv identifier to one canonical id plus an optional version.
 * The parser peels wrappers from the outside in: link, ".pdf" ending, DOI prefix, label, version
 * suffix. What remains must fit the old or the new scheme exactly, otherwise the caller gets a
 * message naming the part that failed. The query normaliser tries this parser first and falls back
 * to plain label removal, so it yields text for input of any form.
 */
#include "cite/audit/arxiv_ident.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

namespace tamrow::cite::audit {

namespace {

// The arXiv site's own host, as its links spell it.
constexpr std::string_view kArxivHost = "arxiv.org";

// True for empty text as well, so callers must check the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_category_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The prefix must not be empty: every string starts with an empty one, and the loop would never
// end.
void remove_leading_repeats(std::string_view& s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

Result<ArxivId, std::string> parse_arxiv_id(std::string_view input) {
  std::string_view s = text::trim(input);
  if (s.empty()) return tl::unexpected(std::string("empty input"));

  // Links to the abstract or PDF page, on the site's own host or one of
  // its mirrors' names ("www.", "export."), with or without a scheme.
  {
    // Works on a copy of the view: `s` changes only when host and page both match, so text that
    // merely starts like a link is left whole for the later checks.
    std::string_view link = s;
    const std::string lower = text::ascii_lower(link.substr(0, std::min<std::size_t>(link.size(), 8)));
    if (lower.starts_with("https://")) link.remove_prefix(8);
    else if (lower.starts_with("http://")) link.remove_prefix(7);
    for (std::string_view sub : {std::string_view("www."), std::string_view("export.")}) {
      if (link.size() >= sub.size() && text::ascii_lower(link.substr(0, sub.size())) == sub) {
        link.remove_prefix(sub.size());
        break;
      }
    }
    for (std::string_view page : {std::string_view("/abs/"), std::string_view("/pdf/")}) {
      const std::string prefix = fmt::format("{}{}", kArxivHost, page);
      if (link.size() >= prefix.size() && text::ascii_lower(link.substr(0, prefix.size())) == prefix) {
        s = link.substr(prefix.size());
        break;
      }
    }
  }
  // Comes before the version scan, which reads digits from the very end: "2101.00001v2.pdf" would
  // otherwise show no version.
  if (s.size() >= 4 && s.ends_with(".pdf")) s.remove_suffix(4);

  if (!s.empty()) {
    if (s.size() >= 15 && text::ascii_lower(s.substr(0, 15)) == "10.48550/arxiv.") s.remove_prefix(15);
    if (s.size() >= 6) {
      const std::string_view head = s.substr(0, 6);
      if (head == "arXiv:" || head == "arxiv:" || head == "ArXiv:" || head == "ARXIV:") s.remove_prefix(6);
    }
  }
  const std::string_view stripped = s;

  // Version suffix: a run of digits after a lower-case 'v' that is not the
  // first character.
  std::size_t run = stripped.size();
  while (run > 0 && stripped[run - 1] >= '0' && stripped[run - 1] <= '9') --run;
  std::string_view body = stripped;
  std::optional<std::uint32_t> version;
  // `run` is the index of the first trailing digit. Requiring at least 2 leaves one character or
  // more before the 'v'. In "2101.00001" the character before the run is a dot, so those digits
  // stay part of the id.
  if (run < stripped.size() && run >= 2 && stripped[run - 1] == 'v') {
    const std::string_view digits = stripped.substr(run);
    std::uint64_t v = 0;
    for (char c : digits) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit sum cannot overflow however long the run is;
      // 4294967295 is the largest version accepted.
      if (v > std::numeric_limits<std::uint32_t>::max())
        return tl::unexpected(fmt::format("invalid version digits `{}`", digits));
    }
    if (v == 0) return tl::unexpected(fmt::format("arXiv versions are 1-indexed; got v0 in `{}`", stripped));
    version = static_cast<std::uint32_t>(v);
    body = stripped.substr(0, run - 1);
  }
  // Reached when nothing followed the wrappers, as in a bare "arXiv:".
  if (body.empty()) return tl::unexpected(fmt::format("empty body in `{}`", stripped));

  ArxivId out;
  out.version = version;
  // A slash selects the old scheme, so "hep-th/9901001" never reaches the dot rules below.
  if (const auto slash = body.find('/'); slash != std::string_view::npos) {
    const std::string_view category = body.substr(0, slash);
    const std::string_view number = body.substr(slash + 1);
    if (category.empty()) return tl::unexpected(fmt::format("missing category in `{}`", body));
    for (char c : category)
      if (!is_category_char(c)) return tl::unexpected(fmt::format("invalid category chars in `{}`", category));
    if (number.size() != 7 || !all_digits(number))
      return tl::unexpected(fmt::format("old-style suffix must be 7 digits, got `{}`", number));
    out.id = fmt::format("{}/{}", category, number);
    out.new_style = false;
    return out;
  }
  // Splits at the first dot; a second one lands in the suffix and fails its digit check.
  const auto dot = body.find('.');
  if (dot == std::string_view::npos) return tl::unexpected(fmt::format("missing `.` in new-style id `{}`", body));
  const std::string_view yymm = body.substr(0, dot);
  const std::string_view suffix = body.substr(dot + 1);
  if (yymm.size() != 4 || !all_digits(yymm))
    return tl::unexpected(fmt::format("YYMM prefix must be 4 digits, got `{}`", yymm));
  if (suffix.size() < 4 || suffix.size() > 5 || !all_digits(suffix))
    return tl::unexpected(fmt::format("new-style suffix must be 4-5 digits, got `{}`", suffix));
  out.id = fmt::format("{}.{}", yymm, suffix);
  out.new_style = true;
  return out;
}

// A doubled label shows why the fallback exists: "arXiv:arXiv:2101.00001" fails to parse because
// only one label is peeled, and the loops below then reduce it to "2101.00001".
std::string normalize_arxiv_id_text(std::string_view input) {
  if (auto parsed = parse_arxiv_id(input)) {
    if (parsed->version) return fmt::format("{}v{}", parsed->id, *parsed->version);
    return parsed->id;
  }
  std::string_view s = text::trim(input);
  remove_leading_repeats(s, "arXiv:");
  remove_leading_repeats(s, "arxiv:");
  remove_leading_repeats(s, "ArXiv:");
  return std::string(s);
}

}  // namespace tamrow::cite::audit
