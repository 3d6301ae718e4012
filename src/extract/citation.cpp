/*
 * Finds the citation markers in the sentences of a segmented document and tests which of them lead
 * to an entry of a reference list. run_citations first obtains that list, the apparatus, from a
 * bibliography file if one is given and otherwise from the text under a references heading.
 * analyse_citations then passes the markers of find_citation_markers to resolve_citation, which
 * tries the list number, the entry key and a word match in that order. A resolved marker counts as
 * internal, any other as external.
 */
#include "extract/citation.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "extract/files.hpp"
#include "extract/patterns.hpp"
#include "latex-bridge/cite_commands.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tamrow::extract {

namespace {

// Matches `(Alpha and Beta, 2020a)`; group 1 is the text without the parentheses, which is what
// becomes the marker.
const regex::Regex& author_year() {
  static const regex::Regex re =
      compile_fixed(R"(\(([A-Z][\w.'-]+(?:\s+(?:and|&|et al\.?)\s+[A-Z][\w.'-]+)*\s*,?\s+\d{4}[a-z]?)\))");
  return re;
}
// Needs at least two parts after a slash: `A/RES/70/1` matches, while `AND/OR` has one such part
// and does not.
const regex::Regex& document_symbol() {
  static const regex::Regex re = compile_fixed(R"(\b[A-Z]{1,5}(?:/[A-Z0-9][A-Za-z0-9.]*){2,}\b)");
  return re;
}
// One number per pair of brackets: `[12]` matches, `[1, 2]` and `[3-5]` do not.
const regex::Regex& numeric() {
  static const regex::Regex re = compile_fixed(R"(\[\d+\])");
  return re;
}
const regex::Regex& latex_command() {
  static const regex::Regex re = compile_fixed(R"(\\[a-zA-Z]+)");
  return re;
}

std::string_view trim_chars(std::string_view s, char c, bool front, bool back) {
  while (front && !s.empty() && s.front() == c) s.remove_prefix(1);
  while (back && !s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// `## References:` becomes `references`. The `#` is not required, so a line holding just the word
// counts as a heading as well.
std::string heading_key(std::string_view line) {
  std::string_view s = text::trim(line);
  s = text::trim(trim_chars(s, '#', true, false));
  s = text::trim(trim_chars(s, ':', false, true));
  return text::to_lower(s);
}

// The lines are views into `text`, which must outlive them. A final line feed adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// resolve_citation looks for exactly this "key: " beginning when it matches a key, so the two must
// change together.
std::string entry_text(std::string_view key, std::string_view rest) {
  return fmt::format("{}: {}", key, normalise_white_space(rest));
}

// Collects entries such as `@article{k1, title={A}}`: the key is the body up to the first comma,
// here `k1`, and the rest is what follows it. The word after `@` is not examined.
void bibtex_pass(std::string_view text, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    const std::size_t nl = text.find('\n', i);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t brace = text.find('{', i);
    // An `@` without an opening brace on the same line, as in an e-mail address, is passed over as
    // plain text.
    if (brace == std::string_view::npos || brace >= line_end) {
      ++i;
      continue;
    }
    // Starts at 1 for the entry's own brace, so inner groups do not end the entry: over
    // `title={A}}` the depth goes 2, 1, 0.
    int depth = 1;
    std::size_t j = brace + 1;
    std::size_t body_end = std::string_view::npos;
    for (; j < text.size(); ++j) {
      if (text[j] == '{') {
        ++depth;
      } else if (text[j] == '}' && --depth == 0) {
        body_end = j;
        break;
      }
    }
    std::string_view body;
    std::size_t next;
    if (body_end != std::string_view::npos) {
      body = text.substr(brace + 1, body_end - brace - 1);
      next = body_end + 1;
    } else {
      // An entry that never closes takes the rest of the text but its last character.
      body = brace + 1 < text.size() ? text.substr(brace + 1, text.size() - brace - 2) : std::string_view{};
      next = text.size();
    }
    const std::size_t comma = body.find(',');
    const std::string_view key = text::trim(comma == std::string_view::npos ? body : body.substr(0, comma));
    const std::string_view rest = comma == std::string_view::npos ? std::string_view{} : body.substr(comma + 1);
    out.push_back(entry_text(key, rest));
    // Going on behind the entry keeps an `@` inside one of its fields from being read as a new
    // entry.
    i = next;
  }
}

void bibitem_pass(std::string_view text, std::vector<std::string>& out) {
  constexpr std::string_view kItem = "\\bibitem";
  std::size_t pos = text.find(kItem);
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + kItem.size();
    const std::size_t next = text.find(kItem, start);
    std::string_view piece = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Advanced before the checks below, so that each `continue` moves on to the next item instead
    // of repeating this one.
    pos = next;
    piece = text::trim_start(piece);
    if (!piece.empty() && piece.front() == '[') {
      const std::size_t close = piece.find(']');
      if (close == std::string_view::npos) continue;
      piece = text::trim_start(piece.substr(close + 1));
      if (piece.empty()) continue;
    }
    if (piece.empty() || piece.front() != '{') continue;
    const std::size_t close = piece.find('}');
    if (close == std::string_view::npos) continue;
    const std::string_view key = text::trim(piece.substr(1, close - 1));
    std::string_view rest = piece.substr(close + 1);
    // Cuts off the end of the enclosing environment, which would otherwise become part of the last
    // entry.
    const std::size_t end = rest.find("\\end{");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    out.push_back(entry_text(key, rest));
  }
}

std::string trimmed_group(const regex::Match& m, std::size_t g) {
  return std::string(text::trim(m.text(g).value_or(std::string_view{})));
}

}  // namespace

Apparatus find_reference_apparatus(std::string_view text) {
  Apparatus a;
  const auto lines = text_lines(text);
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string key = heading_key(lines[i]);
    if (key == "bibliography" || key == "works cited" || key == "references") break;
  }
  if (i == lines.size()) return a;
  // Set by the heading alone, so a heading with nothing under it gives a present but empty
  // apparatus.
  a.present = true;
  // Starts behind the heading and stops at the next line beginning with `#`. Each line that is not
  // blank becomes one entry, and its place in the list is the number `[n]` refers to.
  for (++i; i < lines.size(); ++i) {
    if (!text::trim_start(lines[i]).empty() && text::trim_start(lines[i]).front() == '#') break;
    const std::string_view entry = text::trim(lines[i]);
    if (!entry.empty()) a.entries.emplace_back(entry);
  }
  return a;
}

Apparatus parse_bibliography_source(std::string_view text) {
  Apparatus a;
  bibtex_pass(text, a.entries);
  // The second format is tried only when the first finds nothing, so entries of the two are not
  // mixed and list numbers follow one format.
  if (a.entries.empty()) bibitem_pass(text, a.entries);
  a.present = !a.entries.empty();
  return a;
}

// Markers come out grouped by kind, not by their place in the sentence, and repeated ones are
// kept.
std::vector<std::string> find_citation_markers(std::string_view sentence) {
  std::vector<std::string> out;
  // A command cites each key of its list; `\nocite{*}` (every entry of the
  // bibliography) is no marker in the text.
  for (const auto& cmd : latex_bridge::find_citation_commands(sentence))
    for (auto& key : latex_bridge::citation_keys(sentence, cmd))
      if (key != "*") out.push_back(std::move(key));
  for (const auto& m : all_matches(author_year(), sentence)) out.push_back(trimmed_group(m, 1));
  for (const auto& m : all_matches(document_symbol(), sentence)) out.emplace_back(m.str());
  for (const auto& m : all_matches(numeric(), sentence)) out.emplace_back(m.str());
  return out;
}

Resolution resolve_citation(std::string_view marker, const Apparatus& apparatus) {
  if (!apparatus.present) return {};
  const std::string_view num = text::trim(trim_chars(trim_chars(text::trim(marker), '[', true, false), ']', false, true));
  if (!num.empty() && num.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // A number too large for 64 bits fails here and goes on to the key and word tests.
    if (ec == std::errc() && p == num.data() + num.size()) {
      // List numbers start at 1, so `[3]` takes entries[2]. Zero or a number past the end is
      // external at once, without a word match.
      if (n >= 1 && n <= apparatus.entries.size()) return {true, apparatus.entries[n - 1]};
      return {};
    }
  }
  // A bibliography file's entries begin with their key: a citation key
  // names its entry exactly, however short it is.
  const std::string_view key = text::trim(marker);
  // The colon and blank after the key keep `k1` from matching the entry of `k10`. The size test
  // comes first so that both of those positions exist.
  for (const auto& e : apparatus.entries)
    if (!key.empty() && e.size() > key.size() + 1 && e.starts_with(key) && e[key.size()] == ':' &&
        e[key.size() + 1] == ' ')
      return {true, e};
  std::string plain(marker);
  if (auto r = latex_command().replace_all(marker, " ")) plain = std::move(*r);
  std::vector<std::string> tokens;
  std::string piece;
  auto flush = [&] {
    // The size is in bytes: a single ASCII letter or digit is dropped, while a single letter of
    // two or more bytes is kept.
    if (piece.size() >= 2) tokens.push_back(text::to_lower(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < plain.size();) {
    const auto d = text::decode_next(plain, i);
    if (d.valid && text::is_alphanumeric(d.cp)) {
      piece.append(plain, i, d.length);
    } else {
      flush();
    }
    i += d.length;
  }
  flush();
  // With no tokens the loop below would accept the first entry for any marker.
  if (tokens.empty() || apparatus.entries.empty()) return {};
  // The first entry containing all tokens wins, in any order and also inside longer words. For
  // `A/RES/70/1` the tokens are `res` and `70`.
  for (const auto& e : apparatus.entries) {
    const std::string lower = text::to_lower(e);
    bool all = true;
    for (const auto& t : tokens)
      if (lower.find(t) == std::string::npos) {
        all = false;
        break;
      }
    if (all) return {true, e};
  }
  return {};
}

CitationReport analyse_citations(const SegmentedDoc& doc, const Apparatus& apparatus) {
  CitationReport r;
  r.apparatus_present = apparatus.present;
  r.entries = apparatus.entries.size();
  for (const auto& s : doc.sentences) {
    for (auto& marker : find_citation_markers(s.text)) {
      // Resolved before the marker is moved into the finding below.
      Resolution res = resolve_citation(marker, apparatus);
      if (res.internal) ++r.internal;
      r.findings.push_back({s.id, std::move(marker), res.internal ? "internal" : "external", std::move(res.entry)});
    }
  }
  r.citations = r.findings.size();
  r.external = r.citations - r.internal;
  return r;
}

Res<CitationReport> run_citations(const fs::Path& segments, const std::optional<fs::Path>& bib) {
  auto doc = read_segmented_doc(segments);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Apparatus apparatus;
  // A bibliography file that was asked for but cannot be read ends the run with an error; the
  // source text below has fallbacks instead.
  if (bib) {
    auto text = read_utf8_file(*bib);
    if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading {}", fs::display(*bib))));
    apparatus = parse_bibliography_source(*text);
  } else {
    std::optional<std::string> source;
    // Tried in turn: the recorded path, a file of the same name beside the segments file, and the
    // sentences themselves. Read errors are dropped because the next choice takes over.
    const fs::Path recorded(doc->source_path);
    if (auto t = read_utf8_file(recorded)) source = std::move(*t);
    if (!source && recorded.has_filename()) {
      if (auto t = read_utf8_file(segments.parent_path() / recorded.filename())) source = std::move(*t);
    }
    if (!source) {
      std::string joined;
      for (const auto& s : doc->sentences) {
        // The second test keeps the line break after an empty first sentence, when `joined` is
        // still empty. One sentence per line lets a heading sentence be found as a line of its
        // own.
        if (!joined.empty() || &s != &doc->sentences.front()) joined.push_back('\n');
        joined += s.text;
      }
      source = std::move(joined);
    }
    apparatus = find_reference_apparatus(*source);
  }
  return analyse_citations(*doc, apparatus);
}

}  // namespace tamrow::extract
