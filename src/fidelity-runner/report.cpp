// The fidelity report's JSON form.
#include "fidelity-runner/runner.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tamrow::fidelity_runner {

namespace {

using fidelity::Verdict;

// Every time in the report goes through here, so `verified_at`, `as_of` and `computed_at` share
// one RFC 3339 form in UTC and can't drift apart.
std::string ts(time::UtcTime t) { return time::format_rfc3339(t, time::Fraction::Auto, time::Zone::Z); }

// Writes a key as well as its value, so the caller must have an object open. Labels keep the order
// and any repeats they have in `s`; with none, the array is written empty rather than left out.
void write_scope(json::Writer& w, const fidelity::ScopeCounts& s) {
  w.key("scope").begin_object();
  w.key("equation_count").unsigned_integer(s.equation_count);
  w.key("figure_count").unsigned_integer(s.figure_count);
  w.key("labels").begin_array();
  for (const auto& l : s.labels) w.string(l);
  w.end_array();
  w.end_object();
}

// Also needs an open object. Counts of zero are written too, so a reader finds the same ten
// members whether or not a kind of change occurred.
void write_drift(json::Writer& w, const fidelity::DriftCounts& d) {
  w.key("drift").begin_object();
  w.key("equations_modified").unsigned_integer(d.equations_modified);
  w.key("equations_removed").unsigned_integer(d.equations_removed);
  w.key("equations_added").unsigned_integer(d.equations_added);
  w.key("equations_renumbered").unsigned_integer(d.equations_renumbered);
  w.key("equations_moved").unsigned_integer(d.equations_moved);
  w.key("figures_modified").unsigned_integer(d.figures_modified);
  w.key("figures_removed").unsigned_integer(d.figures_removed);
  w.key("figures_added").unsigned_integer(d.figures_added);
  w.key("figures_moved").unsigned_integer(d.figures_moved);
  w.key("unknown_items").unsigned_integer(d.unknown_items);
  w.end_object();
}

// Unlike the two helpers above, this writes a bare value: the caller puts the key first. Only the
// fields that belong to the verdict's kind are written, so a reader must look at `verdict` before
// expecting any other member. A Drifted verdict from version 1 to 3 gives its name,
// `cited_version` 1, `latest_version` 3 and the `drift` object, but no `scope`.
void write_verdict(json::Writer& w, const Verdict& v) {
  using K = Verdict::Kind;
  w.begin_object();
  w.key("verdict").string(fidelity::verdict_name(v.kind));
  // There is no default case: a kind added to the enum without a case here would come out as an
  // object holding its name alone.
  switch (v.kind) {
    case K::Stable:
      w.key("cited_version").unsigned_integer(v.cited_version);
      w.key("latest_version").unsigned_integer(v.latest_version);
      write_scope(w, v.scope);
      break;
    case K::Drifted:
      w.key("cited_version").unsigned_integer(v.cited_version);
      w.key("latest_version").unsigned_integer(v.latest_version);
      write_drift(w, v.drift);
      break;
    case K::Resolvable:
      write_scope(w, v.scope);
      w.key("reason").string(v.reason);
      break;
    case K::Unknown:
    case K::LegalMalformed:
    case K::ArticleUnknown: w.key("reason").string(v.reason); break;
    case K::LegalVerified:
      w.key("source_kind").string(fidelity::report_name(v.source_kind));
      w.key("canonical_url").string(v.canonical_url);
      w.key("canonical_name").string(v.canonical_name);
      w.key("verified_at").string(ts(v.verified_at));
      break;
    case K::LegalNotFound:
      w.key("source_kind").string(fidelity::report_name(v.source_kind));
      w.key("identifier").string(v.identifier);
      break;
    case K::LegalUnknown:
      w.key("source_kind").string(fidelity::report_name(v.source_kind));
      w.key("reason").string(v.reason);
      break;
    // The members of Drifted plus the coordinate, so code that reads `drift` can treat both kinds
    // alike.
    case K::PreciseDrift:
      w.key("cited_version").unsigned_integer(v.cited_version);
      w.key("latest_version").unsigned_integer(v.latest_version);
      w.key("coord_kind").string(v.coord_kind);
      w.key("coord_identifier").string(v.coord_identifier);
      write_drift(w, v.drift);
      break;
    case K::ArticleVerified:
      w.key("doi").string(v.doi);
      w.key("title").string(v.title);
      // An absent container becomes an explicit null, which keeps the member present for each
      // verified article and distinct from an empty name.
      if (v.container) w.key("container").string(*v.container);
      else w.key("container").null();
      w.key("verified_at").string(ts(v.verified_at));
      break;
    case K::ArticleNotFound: w.key("title").string(v.title); break;
  }
  w.end_object();
}

}  // namespace

// Writes one complete object into the caller's writer, so the report can stand alone or be nested
// as a value in a larger document.
void write_fidelity_report_json(json::Writer& w, const FidelityReport& report) {
  w.begin_object();
  w.key("citing_set_blake3").string(report.citing_set_blake3);
  w.key("citations").begin_array();
  for (const auto& c : report.citations) {
    w.begin_object();
    w.key("citekey").string(report.cite_key(c));
    w.key("source_file").string(report.source_file(c));
    w.key("line").unsigned_integer(c.line);
    w.key("macro_name").string(report.macro_name(c));
    // The key is left waiting for its value, which `write_verdict` supplies; nothing may be
    // written between the two calls.
    w.key("verdict");
    write_verdict(w, report.verdict_of(c));
    w.key("evidence").begin_array();
    // A citation's evidence is reached through the report by position, so `c` must be one of this
    // report's own citations. One without evidence gets an empty array.
    for (std::size_t i = 0; i < report.evidence_count(c); ++i) {
      const EvidenceRecord& e = report.evidence_at(c, i);
      w.begin_object();
      w.key("source").string(e.source());
      w.key("as_of").string(ts(e.as_of));
      w.key("content_blake3").string(e.content_blake3());
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("computed_at").string(ts(report.computed_at));
  w.end_object();
}

std::string fidelity_report_json(const FidelityReport& report) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_fidelity_report_json(w, report);
  return out;
}

}  // namespace tamrow::fidelity_runner
