/*
 * Turns what a lookup or diff found into one score for one citation occurrence. The three score
 * functions, for arXiv, legal and article citations, each begin from the same copy of the
 * occurrence's place, add evidence as they go and then fill in a verdict; which verdict fields are
 * set depends on its kind. Nothing is fetched here: callers pass in the objects, diff or lookup
 * outcome, and the clock that stamps the bibliography evidence. Failed lookups become unknown
 * verdicts carrying a reason.
 */
#include "fidelity/scoring.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "graph/citation_graph.hpp"

#include <fmt/format.h>

#include <limits>

namespace tamrow::fidelity {

std::string_view display_name(LegalSourceKind k) {
  switch (k) {
    case LegalSourceKind::UsCaseLaw: return "UsCaseLaw";
    case LegalSourceKind::EuRegulation: return "EuRegulation";
    case LegalSourceKind::EuCaseLaw: return "EuCaseLaw";
    case LegalSourceKind::UsStatute: return "UsStatute";
    case LegalSourceKind::FederalRegister: return "FederalRegister";
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  return "UsCaseLaw";
}

// The snake_case counterpart of display_name; a new kind needs an entry in both and in
// legal_kind_of.
std::string_view report_name(LegalSourceKind k) {
  switch (k) {
    case LegalSourceKind::UsCaseLaw: return "us_case_law";
    case LegalSourceKind::EuRegulation: return "eu_regulation";
    case LegalSourceKind::EuCaseLaw: return "eu_case_law";
    case LegalSourceKind::UsStatute: return "us_statute";
    case LegalSourceKind::FederalRegister: return "federal_register";
  }
  return "us_case_law";
}

LegalSourceKind legal_kind_of(const LegalIdentifier& id) {
  // The numbers are positions in the LegalIdent variant. Reordering its alternatives would change
  // the kinds returned here without any compile error.
  switch (id.index()) {
    case 0: return LegalSourceKind::UsCaseLaw;
    case 1: return LegalSourceKind::EuCaseLaw;
    case 2: return LegalSourceKind::EuRegulation;
    case 3: return LegalSourceKind::FederalRegister;
    case 4: return LegalSourceKind::UsStatute;
    default: return LegalSourceKind::EuCaseLaw;  // the human-rights court
  }
}

std::string_view verdict_name(Verdict::Kind k) {
  using K = Verdict::Kind;
  switch (k) {
    case K::Stable: return "stable";
    case K::Drifted: return "drifted";
    case K::Resolvable: return "resolvable";
    case K::Unknown: return "unknown";
    case K::LegalVerified: return "legal_verified";
    case K::LegalNotFound: return "legal_not_found";
    case K::LegalMalformed: return "legal_malformed";
    case K::LegalUnknown: return "legal_unknown";
    case K::PreciseDrift: return "precise_drift";
    case K::ArticleVerified: return "article_verified";
    case K::ArticleNotFound: return "article_not_found";
    case K::ArticleUnknown: return "article_unknown";
  }
  return "unknown";
}

// Uses the graph's own shortening, so digests in evidence have the same form as the graph's.
std::string short_blake3_hex(std::string_view text) { return graph::short_blake3(text); }

namespace {

// Copies the occurrence's place into a new score. The verdict is left at its default for the
// caller to fill.
FidelityScore start(const Occurrence& occ) {
  FidelityScore s;
  s.citekey = occ.key;
  s.source_file = occ.file;
  s.macro_name = occ.command;
  s.line = occ.line;
  return s;
}

Evidence bib_evidence(std::string label, std::string_view citekey, const time::Clock& clock) {
  // The digest is taken from the cite key, not from the label, and the time is the moment of
  // scoring rather than of any lookup.
  return {std::move(label), short_blake3_hex(citekey), clock.now()};
}

std::uint32_t capped(std::size_t n) {
  // Clamps to the 32-bit maximum, where a plain cast would wrap a larger count round to a small
  // one.
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Labels of equations come before those of figures, in document order as the lists hold them.
// Items without a label add to the counts only, so there can be fewer labels than items.
ScopeCounts scope_of(const eprint_diff::LatexObjects& o) {
  ScopeCounts s;
  for (const auto& e : o.equations)
    if (e.label) s.labels.push_back(*e.label);
  for (const auto& f : o.figures)
    if (f.label) s.labels.push_back(*f.label);
  s.equation_count = capped(o.equations.size());
  s.figure_count = capped(o.figures.size());
  return s;
}

Verdict unknown(std::string reason) {
  Verdict v;
  v.kind = Verdict::Kind::Unknown;
  v.reason = std::move(reason);
  return v;
}

Verdict resolvable(ScopeCounts scope, std::string reason) {
  Verdict v;
  v.kind = Verdict::Kind::Resolvable;
  v.scope = std::move(scope);
  v.reason = std::move(reason);
  return v;
}

// Shared by the two places in score_arxiv that give up for lack of the latest version's objects.
constexpr std::string_view kNoLatest = "could not fetch latest version's extraction";

}  // namespace

DriftCounts count_drift(const eprint_diff::EprintDiff& diff) {
  using K = eprint_diff::ItemStatus::Kind;
  DriftCounts d;
  auto bump = [](std::uint32_t& c) {
    // Stops at the maximum instead of wrapping to zero, which would make heavy drift look like
    // none.
    if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
  };
  for (const auto& c : diff.equations) {
    switch (c.status.kind) {
      case K::Modified: bump(d.equations_modified); break;
      case K::Removed: bump(d.equations_removed); break;
      case K::Added: bump(d.equations_added); break;
      case K::Renumbered: bump(d.equations_renumbered); break;
      case K::Moved: bump(d.equations_moved); break;
      // Equations and figures of unknown status share one counter, so the total does not say which
      // they were.
      case K::Unknown: bump(d.unknown_items); break;
      case K::Unchanged: break;
    }
  }
  for (const auto& c : diff.figures) {
    switch (c.status.kind) {
      case K::Modified: bump(d.figures_modified); break;
      case K::Removed: bump(d.figures_removed); break;
      case K::Added: bump(d.figures_added); break;
      case K::Moved: bump(d.figures_moved); break;
      case K::Unknown: bump(d.unknown_items); break;
      case K::Unchanged:
      // There is no counter for renumbered figures, so they leave no trace in the counts.
      case K::Renumbered: break;
    }
  }
  return d;
}

// Decides from four inputs: the cited version, the latest version, the latest objects and the
// diff. Equal versions are stable without a diff, different ones are judged by the diff, and any
// other combination with objects present is resolvable with the reason. A null latest_objects or
// diff means that it could not be had.
FidelityScore score_arxiv(const Occurrence& occ, const Resolution& resolution,
                          const eprint_diff::LatexObjects* latest_objects, std::optional<std::uint32_t> latest_version,
                          const eprint_diff::EprintDiff* diff, const time::Clock& clock) {
  FidelityScore s = start(occ);
  if (!resolution.arxiv_id) {
    s.verdict = unknown("bib entry has no arxiv identifier (v0.1 is arxiv-only)");
    return s;
  }
  s.evidence.push_back(bib_evidence("bib:eprint=" + *resolution.arxiv_id, occ.key, clock));
  const auto cited = resolution.arxiv_version;
  // True only when both versions are known; an unpinned citation never counts as differing.
  const bool both_differ = cited && latest_version && *cited != *latest_version;

  std::optional<ScopeCounts> scope;
  if (latest_objects == nullptr) {
    // Without the latest objects, only a diff between two known, different versions can still give
    // a verdict, because drift is reported from counts and needs no scope.
    if (!(both_differ && diff != nullptr)) {
      s.verdict = unknown(std::string(kNoLatest));
      return s;
    }
  } else {
    // From here the scope is set; it stays empty only on the path that has a diff but no objects.
    scope = scope_of(*latest_objects);
    if (cited && latest_version && *cited == *latest_version) {
      s.verdict.kind = Verdict::Kind::Stable;
      s.verdict.scope = std::move(*scope);
      s.verdict.cited_version = s.verdict.latest_version = *cited;
      return s;
    }
    if (both_differ && diff == nullptr) {
      s.verdict = resolvable(std::move(*scope), fmt::format("cited v{} vs latest v{}: diff not run", *cited, *latest_version));
      return s;
    }
    if (cited && !latest_version) {
      s.verdict = resolvable(std::move(*scope), fmt::format("cited v{} but latest version unknown", *cited));
      return s;
    }
    if (!cited && latest_version) {
      s.verdict = resolvable(std::move(*scope), fmt::format("no version pin in bib (latest is v{})", *latest_version));
      return s;
    }
    // With this case gone, the code below may dereference cited, latest_version and diff: both
    // versions are known, they differ, and the diff is not null.
    if (!cited && !latest_version) {
      s.verdict = resolvable(std::move(*scope), "no version pin in bib; latest unknown");
      return s;
    }
  }

  // Both versions known and different, with a diff.
  s.evidence.push_back({fmt::format("diff:from={},to={}", diff->from_version, diff->to_version),
                        short_blake3_hex(diff->to_source_digest), diff->computed_at});
  const DriftCounts d = count_drift(*diff);
  // The first term is widened to 64 bits so that six 32-bit counts cannot overflow the sum. Two
  // modified equations and one removed figure give 3, hence drift; five renumbered equations alone
  // give 0.
  const std::uint64_t counted = std::uint64_t{d.equations_modified} + d.equations_removed + d.equations_added +
                                d.figures_modified + d.figures_removed + d.figures_added;
  if (counted == 0) {
    // Renumbered, moved and unknown items alone are no drift. Without the
    // latest version's objects there is no scope to report, and a stable
    // verdict without one would claim more than was seen.
    if (!scope) {
      s.verdict = unknown(std::string(kNoLatest));
      return s;
    }
    s.verdict.kind = Verdict::Kind::Stable;
    s.verdict.scope = std::move(*scope);
  } else {
    s.verdict.kind = Verdict::Kind::Drifted;
    // The full counts are stored, including the moved, renumbered and unknown items that did not
    // weigh in the decision.
    s.verdict.drift = d;
  }
  // A stable verdict reached through a diff keeps two different versions, such as 1 and 3, unlike
  // the one for equal versions.
  s.verdict.cited_version = *cited;
  s.verdict.latest_version = *latest_version;
  return s;
}

// The outcome is taken by value because its reason is moved into the verdict. Its kind names both
// the registry asked and how the lookup ended, and each group of endings has one lambda below.
FidelityScore score_legal(const Occurrence& occ, const Resolution& resolution, LegalLookupOutcome outcome,
                          const time::Clock& clock) {
  FidelityScore s = start(occ);
  if (resolution.legal)
    s.evidence.push_back(
        bib_evidence(fmt::format("bib:legal={}", display_name(legal_kind_of(*resolution.legal))), occ.key, clock));
  // One registry answers for both EU decisions and EU acts, so the identifier decides the kind: an
  // ECLI is case law, and anything else, including no identifier, a regulation.
  const LegalSourceKind eurlex_kind = resolution.legal && std::holds_alternative<cite::EcliCitation>(*resolution.legal)
                                          ? LegalSourceKind::EuCaseLaw
                                          : LegalSourceKind::EuRegulation;
  const std::string identifier = resolution.legal ? legal_identifier_text(*resolution.legal) : "(unknown)";
  using O = LegalLookupOutcome::Kind;
  Verdict& v = s.verdict;
  // The evidence and the verdict both take their time from the record, so verified_at is when the
  // record was fetched, not when it was scored.
  auto verified = [&](LegalSourceKind kind, std::string label) {
    s.evidence.push_back({std::move(label), outcome.record.content_blake3, outcome.record.fetched_at});
    v.kind = Verdict::Kind::LegalVerified;
    v.source_kind = kind;
    v.canonical_url = outcome.record.url;
    v.canonical_name = outcome.record.name;
    v.verified_at = outcome.record.fetched_at;
  };
  auto not_found = [&](LegalSourceKind kind) {
    v.kind = Verdict::Kind::LegalNotFound;
    v.source_kind = kind;
    v.identifier = identifier;
  };
  auto failed = [&](LegalSourceKind kind) {
    v.kind = Verdict::Kind::LegalUnknown;
    v.source_kind = kind;
    v.reason = std::move(outcome.reason);
  };
  switch (outcome.kind) {
    case O::CourtFound: verified(LegalSourceKind::UsCaseLaw, "courtlistener:" + outcome.record.url); break;
    case O::EurlexFound: verified(eurlex_kind, "eurlex:" + outcome.record.url); break;
    case O::FedregFound: verified(LegalSourceKind::FederalRegister, "federalregister:" + outcome.record.url); break;
    case O::HudocFound:
      verified(LegalSourceKind::EuCaseLaw, fmt::format("hudoc:{} ({})", outcome.record.url, outcome.record.note));
      // Must follow verified(), which sets canonical_name to the bare record name; this replaces
      // it with the "App. no." form.
      v.canonical_name = "App. no. " + outcome.record.name;
      break;
    case O::CourtNotFound: not_found(LegalSourceKind::UsCaseLaw); break;
    case O::EurlexNotFound: not_found(eurlex_kind); break;
    case O::FedregNotFound: not_found(LegalSourceKind::FederalRegister); break;
    case O::HudocNotFound: not_found(LegalSourceKind::EuCaseLaw); break;
    case O::CourtFailed: failed(LegalSourceKind::UsCaseLaw); break;
    case O::EurlexFailed: failed(eurlex_kind); break;
    case O::FedregFailed: failed(LegalSourceKind::FederalRegister); break;
    case O::HudocFailed: failed(LegalSourceKind::EuCaseLaw); break;
    // The outcome itself names the kind here, since no registry was matched to the identifier.
    case O::Unsupported: failed(outcome.unsupported_kind); break;
    case O::Malformed:
      // A malformed citation gets a reason but no source kind, which stays at its default.
      v.kind = Verdict::Kind::LegalMalformed;
      v.reason = std::move(outcome.reason);
      break;
  }
  return s;
}

FidelityScore score_article(const Occurrence& occ, std::string_view citekey, std::string_view title,
                            ArticleLookupOutcome outcome, const time::Clock& clock) {
  FidelityScore s = start(occ);
  // The title is cut to at most 64 bytes for the label only; an ArticleNotFound verdict keeps it
  // whole.
  s.evidence.push_back(bib_evidence(fmt::format("bib:title={}", text::truncate_bytes(title, 64)), citekey, clock));
  Verdict& v = s.verdict;
  switch (outcome.kind) {
    case ArticleLookupOutcome::Kind::Found:
      // The label has to be built before the DOI is moved into the verdict below, or it would lose
      // the DOI.
      s.evidence.push_back({"crossref:doi:" + outcome.doi, outcome.content_blake3, outcome.fetched_at});
      v.kind = Verdict::Kind::ArticleVerified;
      v.doi = std::move(outcome.doi);
      v.title = std::move(outcome.title);
      v.container = std::move(outcome.container);
      v.verified_at = outcome.fetched_at;
      break;
    case ArticleLookupOutcome::Kind::NotFound:
      v.kind = Verdict::Kind::ArticleNotFound;
      // Records the title that was searched for, whereas a found article carries the title the
      // registry returned.
      v.title = std::string(title);
      break;
    case ArticleLookupOutcome::Kind::Failed:
      v.kind = Verdict::Kind::ArticleUnknown;
      v.reason = std::move(outcome.reason);
      break;
  }
  return s;
}

// Writes one fixed form for each type, for example "CELEX:32016R0679" or "81 FR 1234". A Federal
// Register year and a case title are left out, so citations that differ only there give the same
// text.
std::string legal_identifier_text(const LegalIdentifier& id) {
  return std::visit(
      overloaded{
          [](const cite::BluebookCitation& b) {
            return fmt::format("{} {} {} ({})", b.volume, b.reporter, b.first_page, b.year);
          },
          [](const cite::EcliCitation& e) {
            return fmt::format("ECLI:{}:{}:{}:{}", e.country, e.court, e.year, e.ordinal);
          },
          [](const cite::CelexCode& c) {
            return fmt::format("CELEX:{}{}{}{}", c.sector, c.year, c.document_type, c.natural_number);
          },
          [](const cite::FederalRegisterCite& f) { return fmt::format("{} FR {}", f.volume, f.page); },
          [](const cite::USCodeCite& u) { return fmt::format("{} U.S.C. \u00a7 {}", u.title, u.section); },
          [](const cite::HudocCitation& h) {
            // The year is added only when known, so the text ends right after the application
            // number otherwise.
            return fmt::format("App. no. {}{}", h.application_number, h.year ? fmt::format(" ({})", *h.year) : "");
          },
      },
      id);
}

}  // namespace tamrow::fidelity
