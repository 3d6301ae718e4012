/*
 * Lays out the boxed text a person reads before approving a binding. Manuscript and Lean text is
 * passed through an escaping step before it is framed, so it cannot break out of its row or forge
 * another one. The trust label, the spec line and the reason for a missing anchor all rest on the
 * same axiom list supplied by the caller. Nothing is stored or approved here; the result is just a
 * string.
 */
#include "compose/formal/receipt.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace tamrow::compose::formal {

namespace {

// The bar and blanks match the width of a label such as "│ Type:    ", so following lines start in
// the same column as the first.
constexpr std::string_view kContinue = "\n\xE2\x94\x82          ";  // "│" and ten blanks

// Covers the C0 controls, DEL with the C1 controls, the bidirectional embeddings, overrides and
// isolates, and the Unicode line and paragraph separators, which some displays treat as line
// breaks.
bool hidden_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

std::string rule() {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "\xE2\x94\x80";
  return r;
}

// Escapes everything but line feeds, then turns each line feed into a new framed row: "a\nb" shows
// "b" on its own row behind the bar. Going byte by byte is sound because 0x0A never occurs inside
// a multi-byte UTF-8 sequence.
std::string continued(std::string_view s) {
  const std::string shown = visible_text(s, true);
  std::string out;
  for (char c : shown) {
    if (c == '\n') {
      out += kContinue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string axiom_list(const std::vector<std::string>& axioms) {
  std::string out = "[";
  for (std::size_t i = 0; i < axioms.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quoted(axioms[i]);
  }
  return out + "]";
}

// A digest without the prefix is returned unchanged.
std::string_view strip_blake3(std::string_view h) {
  constexpr std::string_view kPrefix = "blake3:";
  if (h.substr(0, kPrefix.size()) == kPrefix) h.remove_prefix(kPrefix.size());
  return h;
}

// The first `n` characters (scalar values) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Moves by whole decoded characters, so the cut never splits one: two characters of "é1x" take
  // three bytes and give "é1".
  for (std::size_t count = 0; pos < s.size() && count < n; ++count) pos += text::decode_next(s, pos).length;
  return s.substr(0, pos);
}

const char* mark(bool ok) { return ok ? "\xE2\x9C\x93" : "\xE2\x9C\x97"; }  // ✓ / ✗

}  // namespace

std::string visible_text(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_next(s, i);
    if (d.valid && hidden_control(d.cp) && !(keep_line_feeds && d.cp == '\n')) {
      switch (d.cp) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
      }
    } else if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, d.length);
    }
    i += d.length;
  }
  return out;
}

// `row`, `facts` and `standard_axioms` are dereferenced without a test and must be set;
// `claimed_unused` may be null and `statement` may be absent.
std::string render_signoff_receipt(const ReceiptInput& in) {
  const BindingRow& row = *in.row;
  const FormalFacts& f = *in.facts;
  const auto& standard = *in.standard_axioms;
  const bool anchored = spec_anchored(f, standard);
  const std::string r = rule();
  std::string out;
  out += fmt::format("\xE2\x94\x8C Sign-off receipt \xE2\x80\x94 {}   (trust: {})\n", visible_text(in.binding_id),
                     anchored ? "kernel-anchored" : "gloss-only");
  out += fmt::format("\xE2\x94\x82 {}\n", r);
  if (in.statement) {
    std::string joined;
    // Runs of white space, line breaks included, collapse to single blanks, so the statement takes
    // one row.
    for (std::string_view word : text::split_white_space(*in.statement)) {
      if (!joined.empty()) joined += ' ';
      joined.append(word);
    }
    // Counted in characters, not bytes: 200 are shown whole, while 201 become the first 200 and an
    // ellipsis. The cut comes before escaping, so no escape is chopped in half.
    if (text::count_chars(joined) > 200) joined = fmt::format("{}\xE2\x80\xA6", first_chars(joined, 200));
    out += fmt::format("\xE2\x94\x82 LaTeX:   {}\n", visible_text(joined));
  }
  out += fmt::format("\xE2\x94\x82 Lean:    {}\n", visible_text(row.lean_decl));
  out += fmt::format("\xE2\x94\x82 Type:    {}\n", continued(f.type_pp));
  out += fmt::format("\xE2\x94\x82 Prose:   {}\n", continued(f.prose));
  if (f.spec_present) {
    out += fmt::format("\xE2\x94\x82 Spec:    {}  [{}]\n", continued(f.spec_prose),
                       anchored ? "\xE2\x9C\x93 proved \xE2\x86\x94 statement" : "NOT anchored");
    if (!anchored) {
      std::string reason;
      // Follows the order of the tests in spec_anchored and names the first that fails. "unknown"
      // can appear only if that function gains a condition that is not listed here.
      if (!f.spec_iff_ok) {
        reason = "the *_spec_iff lemma is missing, uses sorry, or its left side is not the spec";
      } else if (!f.spec_rhs_matches) {
        reason = "the *_spec_iff right side is not defeq the declaration's own type";
      } else if (!axioms_allowed(f.spec_axioms, standard)) {
        reason = "the *_spec_iff lemma uses non-standard axioms " + axiom_list(f.spec_axioms);
      } else {
        reason = "unknown";
      }
      out += fmt::format("\xE2\x94\x82          (spec present but not kernel-anchored: {})\n", reason);
    }
  }
  if (!f.legend.empty()) {
    out += "\xE2\x94\x82 Legend:  (author-controlled domain paraphrase)\n";
    for (const auto& entry : f.legend) out += fmt::format("\xE2\x94\x82            {}\n", visible_text(entry));
  }
  // These axioms are the declaration's own; the spec lemma's are judged separately above, so one
  // can pass while the other fails.
  out += fmt::format("\xE2\x94\x82 Checks:  resolved {}  sorry-free {}  axioms {} {}\n", mark(f.resolved),
                     mark(!f.uses_sorry), mark(axioms_allowed(f.axioms, standard)), axiom_list(f.axioms));
  if (!row.uses.empty()) {
    std::string uses;
    for (const auto& u : row.uses) {
      if (!uses.empty()) uses += ", ";
      // A use is crossed out when the pair of this binding and the used id is in the list. With a
      // null list each use gets a check mark.
      const bool unconfirmed =
          in.claimed_unused != nullptr &&
          std::find(in.claimed_unused->begin(), in.claimed_unused->end(), std::pair{in.binding_id, u}) !=
              in.claimed_unused->end();
      uses += fmt::format("{} {}", visible_text(u), mark(!unconfirmed));
    }
    out += fmt::format("\xE2\x94\x82 Uses:    {}\n", uses);
  }
  out += fmt::format("\xE2\x94\x82 Status:  {}\n", binding_status_name(in.status));
  // Computed from the type text printed above instead of taken from `type_hash`, so the short
  // digest belongs to what the reader sees.
  const std::string type_hash = lean_type_hash(f.type_pp);
  out += fmt::format("\xE2\x94\x82 Hashes:  latex {}  type {}  glosser v{}\n",
                     visible_text(first_chars(strip_blake3(row.latex_statement_hash), 8)),
                     first_chars(strip_blake3(type_hash), 8),
                     f.glosser_version.empty() ? std::string("?") : visible_text(f.glosser_version));
  out += fmt::format("\xE2\x94\x94 {}\n", r);
  return out;
}

}  // namespace tamrow::compose::formal
