// The two forms of a citation check report.

#include "base/json.hpp"
#include "base/text.hpp"
#include "check/citation_check.hpp"

#include <fmt/format.h>

#include <set>

namespace tamrow::check {

namespace lb = latex_bridge;

namespace {

// Writes the key in every case and null for a missing value, so a reader of the JSON finds the
// same members in each object.
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

// Gathers one citation from three lookups in its main: the place gives file and line, the
// occurrence gives the sentence and byte range, and the finding gives the evidence. Verdict,
// reason and score sit on the citation itself. The calls to the writer fix the order of the
// members in the output.
void write_citation(json::Writer& w, const MainReport& m, const CheckedCitation& c) {
  const CitationPlace& place = m.place_of(c);
  const lb::CiteOccurrence occurrence = m.occurrence_of(place);
  const CitationFinding& f = m.finding_of(c);
  w.begin_object();
  w.key("cite_key").string(m.cite_key(c));
  w.key("file").string(m.files[place.file]);
  w.key("line").unsigned_integer(place.line);
  w.key("sentence").string(occurrence.sentence);
  w.key("section_path").begin_array();
  for (const auto s : occurrence.section_path) w.string(s);
  w.end_array();
  w.key("macro_name").string(occurrence.macro_name);
  w.key("byte_start").unsigned_integer(occurrence.byte_start);
  w.key("byte_end").unsigned_integer(occurrence.byte_end);
  w.key("verdict").string(lb::support_verdict_text(c.verdict));
  w.key("reason");
  // The key is already written, so both branches must write exactly one value.
  if (c.reason) w.string(lb::unresolvable_reason_text(*c.reason));
  else w.null();
  w.key("score").number_f32(c.score);
  optional_string(w, "resolved_entry_key", f.resolved_entry_key);
  w.key("best_passage");
  // Absent for a citation that was never scored, for example one whose source has no text. The
  // null keeps the member present.
  if (f.best_passage) {
    const auto& p = *f.best_passage;
    w.begin_object();
    w.key("text").string(p.text);
    w.key("ord").unsigned_integer(p.ord);
    w.key("entailment").number_f32(p.entailment);
    w.key("neutral").number_f32(p.neutral);
    w.key("contradiction").number_f32(p.contradiction);
    w.end_object();
  } else {
    w.null();
  }
  optional_string(w, "suggestion", f.suggestion);
  optional_string(w, "detail", f.detail);
  w.end_object();
}

// Writes counts the caller has already worked out. The reasons behind unresolvable are separate
// members beside the total, so a consumer can tell a missing source from a model that did not
// load.
void write_counts(json::Writer& w, const VerdictCounts& c) {
  w.begin_object();
  w.key("total").unsigned_integer(c.total);
  w.key("backed").unsigned_integer(c.backed);
  w.key("contested").unsigned_integer(c.contested);
  w.key("unsupported").unsigned_integer(c.unsupported);
  w.key("unresolvable").unsigned_integer(c.unresolvable);
  w.key("not_in_library").unsigned_integer(c.not_in_library);
  w.key("no_fulltext").unsigned_integer(c.no_fulltext);
  w.key("could_not_check").unsigned_integer(c.could_not_check);
  w.key("not_checked").unsigned_integer(c.not_checked);
  w.end_object();
}

// Long passages are cut for the terminal, on a character boundary.
std::string clip(std::string_view s, std::size_t max_bytes) {
  // The limit does not include the ellipsis: a text of exactly max_bytes comes back whole, while a
  // longer one is cut to at most max_bytes and then gains the mark, three more bytes in UTF-8.
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(text::truncate_bytes(s, max_bytes)) + "…";
}

// Collects keys in a set, so a work cited many times is named once and the list is sorted:
// citations of b, a and b give "a, b". No match gives an empty string.
std::string distinct_keys(const MainReport& m, lb::UnresolvableReason reason) {
  std::set<std::string> keys;
  for (const auto& c : m.citations) {
    // The reason is optional, and an empty one compares unequal to any value, so citations without
    // a reason drop out here.
    if (c.reason == reason) keys.insert(m.cite_key(c));
  }
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

// Writes one complete object into a writer owned by the caller, which lets the report stand alone
// or sit as a value inside a larger document. Begin and end calls must stay paired on every path.
void write_check_report(json::Writer& w, const CheckReport& report) {
  w.begin_object();
  w.key("mains").begin_array();
  for (const auto& m : report.mains) {
    w.begin_object();
    w.key("main").string(m.main);
    optional_string(w, "bib", m.bib);
    optional_string(w, "error", m.error);
    w.key("counts");
    // The counts are taken from the same citations that are listed below, so the two agree. A main
    // with an error still gets both members, unlike in the text form.
    write_counts(w, count_verdicts(m));
    w.key("verdicts").begin_array();
    for (const auto& c : m.citations) write_citation(w, m, c);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("divergences").begin_array();
  for (const auto& d : report.divergences) {
    w.begin_object();
    w.key("cite_key").string(d.cite_key);
    // "presence" means that at least one main does not cite the key; "verdict" means that all cite
    // it but the outcome differs.
    w.key("kind").string(d.cited_in_every_main ? "verdict" : "presence");
    w.key("per_main").begin_array();
    for (const auto& e : d.per_main) {
      w.begin_object();
      w.key("main").string(e.main);
      w.key("verdict");
      // Null stands for a main with no verdict on this key, which the text form prints as
      // "absent".
      if (e.verdict) w.string(lb::support_verdict_text(*e.verdict));
      else w.null();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("unreadable_library_entries").begin_array();
  for (const auto& u : report.unreadable_entries) {
    w.begin_object();
    w.key("key").string(u.key);
    w.key("message").string(u.message);
    w.end_object();
  }
  w.end_array();
  w.key("not_read").begin_array();
  for (const auto& line : report.not_read) w.string(line);
  w.end_array();
  optional_string(w, "models_unavailable", report.models_unavailable);
  w.key("has_problems").boolean(check_project_has_problems(report));
  w.end_object();
}

// The writer appends to the string it was given, so the string is declared first and outlives it.
std::string check_report_json(const CheckReport& report) {
  std::string out;
  json::Writer w(out);
  write_check_report(w, report);
  return out;
}

// Builds one block for each main and then the sections that concern the whole project. The early
// continues leave only the current main's block, so the closing sections are still printed when a
// main failed or cites nothing.
std::string check_report_human(const CheckReport& report) {
  std::string out;
  if (report.mains.empty()) out += "no main .tex file (with \\documentclass) found\n";
  for (const auto& m : report.mains) {
    // Every block ends with a newline, so one more here makes a blank line between blocks. The
    // very first block has nothing before it and gets none.
    if (!out.empty()) out += '\n';
    out += m.main;
    if (m.bib) out += fmt::format("  (bibliography: {})", *m.bib);
    out += '\n';
    if (m.error) {
      out += fmt::format("  error: {}\n", *m.error);
      continue;
    }
    const VerdictCounts c = count_verdicts(m);
    if (c.total == 0) {
      out += "  no citations\n";
      continue;
    }
    // The singular is used only for a count of 1. Contested is added afterwards, and only when it
    // is not zero.
    out += fmt::format("  {} citation{}: {} backed, {} unsupported, {} unresolvable", c.total, c.total == 1 ? "" : "s",
                       c.backed, c.unsupported, c.unresolvable);
    if (c.contested > 0) out += fmt::format(", {} contested", c.contested);
    out += '\n';
    if (c.unresolvable > 0) {
      out += fmt::format("  unresolvable: {} not in library, {} without full text, {} could not be checked",
                         c.not_in_library, c.no_fulltext, c.could_not_check);
      if (c.not_checked > 0) out += fmt::format(", {} not checked (model unavailable)", c.not_checked);
      out += '\n';
    }
    if (c.not_in_library > 0) {
      out += fmt::format("    not in library: {}\n", distinct_keys(m, lb::UnresolvableReason::source_unresolved));
    }
    if (c.no_fulltext > 0) {
      out += fmt::format("    no full text: {}\n", distinct_keys(m, lb::UnresolvableReason::source_text_unavailable));
    }
    if (c.not_checked > 0) {
      out += fmt::format("    not checked (model unavailable): {}\n",
                         distinct_keys(m, lb::UnresolvableReason::model_unavailable));
    }
    // The reasons skipped here were already reported above as lists of keys. What remains, such as
    // a scorer failure, differs from citation to citation and gets its own line with place and
    // detail. The test for a missing reason must come before the dereferences.
    for (const auto& cc : m.citations) {
      if (cc.verdict != lb::SupportVerdict::unresolvable || !cc.reason ||
          *cc.reason == lb::UnresolvableReason::source_unresolved ||
          *cc.reason == lb::UnresolvableReason::source_text_unavailable ||
          *cc.reason == lb::UnresolvableReason::model_unavailable)
        continue;
      out += fmt::format("    could not check {}:{} [{}]: {}\n", m.file_of(cc), m.place_of(cc).line, m.cite_key(cc),
                         m.finding_of(cc).detail.value_or(""));
    }
    // Unsupported citations come last in the block, each with its sentence and evidence, because
    // these are the ones a writer has to judge by reading.
    for (const auto& cc : m.citations) {
      if (cc.verdict != lb::SupportVerdict::unsupported) continue;
      const CitationFinding& f = m.finding_of(cc);
      out += fmt::format("\n  unsupported  {}:{}  [{}]  score {:.2f}\n", m.file_of(cc), m.place_of(cc).line,
                         m.cite_key(cc), cc.score);
      out += fmt::format("    sentence: {}\n", clip(m.occurrence_of(cc).sentence, 400));
      // An unsupported verdict can lack a passage: the scoring code leaves it empty when the
      // entailment model returns no scores.
      if (f.best_passage) {
        // Entailment is a fraction, shown as a whole percentage: 0.437 prints as 44%.
        out += fmt::format("    best passage (chunk {}, entailment {:.0f}%): {}\n", f.best_passage->ord,
                           f.best_passage->entailment * 100.0F, clip(f.best_passage->text, 400));
      }
      if (f.suggestion) out += fmt::format("    {}\n", *f.suggestion);
    }
  }
  if (report.models_unavailable) out += fmt::format("\nsupport not checked: model unavailable ({})\n", *report.models_unavailable);
  if (!report.not_read.empty()) {
    out += "\nfiles not read (what they hold was not checked):\n";
    for (const auto& line : report.not_read) out += fmt::format("  {}\n", line);
  }
  if (!report.unreadable_entries.empty()) {
    out += "\nlibrary entries that could not be read (they matched nothing):\n";
    for (const auto& u : report.unreadable_entries) out += fmt::format("  {}: {}\n", u.key, u.message);
  }
  if (!report.divergences.empty()) {
    out += "\nthe mains disagree on:\n";
    for (const auto& d : report.divergences) {
      out += fmt::format("  {} ({}):", d.cite_key, d.cited_in_every_main ? "verdict" : "presence");
      bool first = true;
      for (const auto& e : d.per_main) {
        // The separator goes before each item but the first, giving "key (presence): a.tex backed,
        // b.tex absent".
        out += fmt::format("{} {} {}", first ? "" : ",", e.main,
                           e.verdict ? lb::support_verdict_text(*e.verdict) : std::string_view("absent"));
        first = false;
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace tamrow::check
