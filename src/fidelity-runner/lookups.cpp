// The legal and article roads: a registry lookup for a legal identifier,
// the DOI registry's article search for anything else with a title. A found
// source is registered and the citation recorded; a registry that could not
// answer, or could only build an address without asking, gives an unknown
// verdict, never a verified one.
#include "fidelity-runner/run.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::fidelity_runner {

namespace legal = public_apis::legal;
using fidelity::LegalLookupOutcome;
using O = LegalLookupOutcome::Kind;

namespace {

// Used only to write a found article's address; nothing here sends a request to it.
constexpr std::string_view kDoiResolver = "https://doi.org";
constexpr std::string_view kNotInBibliography = "not in the bibliography";

// A digest of fewer than 16 characters comes back whole, as `substr` stops at the end.
std::string short16(std::string_view digest) { return std::string(digest.substr(0, 16)); }

// The found source into the graph and the citation recorded against it.
std::optional<PendingJudgment> register_found(FidelityRun& run, const Occurrence& occ, const FoundSource& r) {
  // Expects the address, body and fetch time to be filled in already. The legal road builds its
  // `FoundSource` before the lookup, so it has to copy these from the outcome first.
  graph::NewGraphEvidence ev{"source", "pending", r.url, graph::graph_timestamp(r.fetched_at), r.body, r.note};
  auto src = register_source(run, r.kind, {r.scheme, r.identifier}, ev);
  if (!src) {
    run.graph_failed(fmt::format("register {} {}: {}", r.scheme, r.identifier, src.error().message()));
    // A citation can only be recorded against a registered source, so the caller gets no pending
    // judgment, while its score is unaffected.
    return std::nullopt;
  }
  auto rec = record_citation(*run.graph, occ, run.citing_doc_blake3, *src, r.kind_text, {r.scheme, r.identifier},
                             run.contexts, run.clock(), &run.findings);
  for (auto& f : rec.failures) run.graph_failed(std::move(f));
  return std::move(rec.pending);
}

// A later citation of a key whose registry answered already: scored as
// the first was, recorded in the graph on its own.
RoadResult answered_before(FidelityRun& run, const Occurrence& occ, const KeyAnswer& a) {
  // Asks no registry. The kept score is fitted to this citation, then either a skip is counted or
  // the kept source is registered again so that this citation gets its own record.
  RoadResult out;
  take_answer(out, occ, a);
  if (a.given_up != nullptr) {
    a.given_up->skip();
    out.not_checked = true;
  }
  if (a.found) out.pending = register_found(run, occ, *a.found);
  return out;
}

// Keeps what the registry answered about the citation's key, or that it
// was given up on.
void keep_answer(FidelityRun& run, const Occurrence& occ, const RoadResult& road, std::optional<FoundSource> found,
                 retry::GiveUpGate* given_up = nullptr) {
  // Filed under the citation key alone, so one answer serves every file that cites it. The score
  // is copied as it stands, so this must come after scoring, and `emplace` would leave an answer
  // already there untouched.
  run.answers.emplace(occ.key, KeyAnswer{road.score, std::move(found), road.unreached, road.unreached_reason, given_up});
}

// A lookup ends in one of three ways: an error, an answer with no hit, or a hit. The caller passes
// its registry's kind for each, and `record_of` runs only on a hit.
template <class Hit>
LegalLookupOutcome outcome_of(const public_apis::Lookup<Hit>& got, O found, O not_found, O failed,
                              auto&& record_of) {
  LegalLookupOutcome o;
  if (!got) {
    o.kind = failed;
    o.reason = got.error().message();
  } else if (!*got) {
    o.kind = not_found;
  } else {
    o.kind = found;
    o.record = record_of(**got);
  }
  return o;
}

// Feeds a lookup's outcome to its registry's gate; whether the registry
// answered (a failure that never reached it did not).
template <class Hit>
bool note_lookup(retry::GiveUpGate& gate, const public_apis::Lookup<Hit>& got) {
  // Other kinds of error count as an answer: the registry was reached, so the result may be kept
  // for the key, while a transport failure leaves the next citation free to ask again.
  const bool transport = !got && got.error().kind == public_apis::LookupError::Kind::Transport;
  gate.record(transport, transport ? got.error().message() : std::string());
  return !transport;
}

}  // namespace

// The verdict is shared by the citations of a key, but the key, file, command and line are
// overwritten with this citation's own, so that a report points at the right place.
void take_answer(RoadResult& out, const Occurrence& occ, const KeyAnswer& a) {
  out.score = a.score;
  out.score.citekey = occ.key;
  out.score.source_file = occ.file;
  out.score.macro_name = occ.command;
  out.score.line = occ.line;
  out.unreached = a.unreached;
  out.unreached_reason = a.unreached_reason;
}

fidelity::Verdict unlisted_verdict() {
  // A fault of the paper, not of a source: nothing to look up.
  fidelity::Verdict v;
  v.kind = fidelity::Verdict::Kind::Unknown;
  v.reason = std::string(kNotInBibliography);
  return v;
}

// The count printed is the fixed threshold for giving up, not a tally taken from the gate; the
// text in brackets is the last error the gate kept.
std::string not_checked_reason(const retry::GiveUpGate& gate) {
  return fmt::format("not checked: {} failed {} times in a row ({})", gate.service(),
                     retry::kTransportFailuresBeforeGivingUp, gate.last_error());
}

// Needs `res.legal` to be set. Each branch that has a registry describes the source in `reg`, asks
// the gate, makes the lookup and turns its result into `outcome`. The code after the visit is
// common to all of them: it charges failures, registers a found source, scores and keeps the
// answer.
RoadResult check_legal_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res) {
  if (auto known = run.answers.find(occ.key); known != run.answers.end()) return answered_before(run, occ, known->second);
  RoadResult out;
  Clients& c = *run.clients;
  LegalLookupOutcome outcome;
  std::optional<FoundSource> reg;
  // Whether the registry was reached (or nothing needed asking), so that
  // what it said stands for every citation of the key.
  bool answered = true;
  // A registry given up on is not asked: the citation is scored as a
  // failed lookup, unasked, and counted for the run's one summary line.
  // The registry asked, for a failure to be charged to it.
  retry::GiveUpGate* asked = nullptr;
  // Set only when the gate had already given up. The kept answer then carries the gate, so later
  // citations of the key are counted as skips too.
  retry::GiveUpGate* skipped = nullptr;
  // True means that the branch must return without a lookup. It also notes the registry in `asked`
  // when the gate is open, so it has to be called before the lookup, or a failure would not be
  // marked unreached.
  auto given_up = [&](retry::GiveUpGate& gate, O failed) {
    asked = &gate;
    if (!gate.given_up()) return false;
    answered = false;
    skipped = &gate;
    gate.skip();
    out.not_checked = true;
    outcome.kind = failed;
    outcome.reason = not_checked_reason(gate);
    return true;
  };
  std::visit(
      overloaded{
          [&](const cite::BluebookCitation& b) {
            // The address, body and time stay empty until a hit is copied in after the visit. The
            // identifier joins name, place and year with bars, as in "A v. B|12 F.3d 34|1994".
            reg = FoundSource{graph::GraphSourceKind::UsCase, "bluebook",
                               fmt::format("{}|{} {} {}|{}", b.case_name, b.volume, b.reporter, b.first_page, b.year),
                               "us_case", "courtlistener lookup", {}, {}, {}};
            if (given_up(run.gates.courts, O::CourtFailed)) return;
            // The year is part of the registered identifier but is not passed to the search.
            auto got = legal::search_courtlistener_opinions(c.courts, {b.case_name, b.volume, b.reporter, b.first_page});
            answered = note_lookup(run.gates.courts, got);
            outcome = outcome_of(got, O::CourtFound, O::CourtNotFound, O::CourtFailed, [](const legal::CourtListenerHit& h) {
              return fidelity::FoundRecord{h.url, h.case_name, short16(h.body_blake3), h.fetched_at, {}};
            });
          },
          [&](const cite::EcliCitation& e) {
            // The colon-joined form, such as "ECLI:EU:C:2014:317", serves as the graph identifier,
            // as part of the page address and as the title when the page has none.
            const std::string text = fmt::format("ECLI:{}:{}:{}:{}", e.country, e.court, e.year, e.ordinal);
            reg = FoundSource{graph::GraphSourceKind::EuCase, "ecli", text, "eu_case", "eurlex ecli lookup", {}, {}, {}};
            if (given_up(run.gates.eurlex, O::EurlexFailed)) return;
            auto got = legal::read_eurlex_page_title(
                c.eurlex, fmt::format("{}/legal-content/EN/TXT/?uri={}", c.eurlex.base, text), text);
            answered = note_lookup(run.gates.eurlex, got);
            outcome = outcome_of(got, O::EurlexFound, O::EurlexNotFound, O::EurlexFailed, [&](const legal::EurLexPage& p) {
              return fidelity::FoundRecord{p.url, p.title.value_or(text), short16(p.body_blake3), p.fetched_at, {}};
            });
          },
          [&](const cite::CelexCode& k) {
            // The parts are joined without separators: sector 3, year 2016, type R and number 0679
            // give "32016R0679".
            const std::string number = fmt::format("{}{}{}{}", k.sector, k.year, k.document_type, k.natural_number);
            reg = FoundSource{graph::GraphSourceKind::EuRegulation, "celex", number, "eu_regulation",
                               "eurlex celex lookup", {}, {}, {}};
            // Shares its gate with the ECLI branch, so transport failures on either kind count
            // towards giving up on both.
            if (given_up(run.gates.eurlex, O::EurlexFailed)) return;
            auto got = legal::read_eurlex_page_title(
                c.eurlex, fmt::format("{}/legal-content/EN/TXT/?uri=CELEX:{}", c.eurlex.base, number), number);
            answered = note_lookup(run.gates.eurlex, got);
            outcome = outcome_of(got, O::EurlexFound, O::EurlexNotFound, O::EurlexFailed, [&](const legal::EurLexPage& p) {
              return fidelity::FoundRecord{p.url, p.title.value_or(number), short16(p.body_blake3), p.fetched_at, {}};
            });
          },
          [&](const cite::FederalRegisterCite& f) {
            reg = FoundSource{graph::GraphSourceKind::FederalRegister, "fedreg", fmt::format("{} FR {}", f.volume, f.page),
                               "federal_register", "federalregister lookup", {}, {}, {}};
            if (given_up(run.gates.fedreg, O::FedregFailed)) return;
            auto got = legal::lookup_federal_register_citation(c.fedreg, {f.volume, f.page});
            answered = note_lookup(run.gates.fedreg, got);
            outcome = outcome_of(got, O::FedregFound, O::FedregNotFound, O::FedregFailed, [](const legal::FedRegHit& h) {
              return fidelity::FoundRecord{h.html_url, h.title, short16(h.body_blake3), h.fetched_at, {}};
            });
          },
          [&](const cite::USCodeCite&) {
            // No registry is asked, so `asked` stays null and the verdict is not marked unreached.
            // `answered` stays true, so it is kept for the key all the same.
            outcome.kind = O::Unsupported;
            outcome.unsupported_kind = fidelity::LegalSourceKind::UsStatute;
            outcome.reason = "v0.2 has no US Code backend yet";
          },
          [&](const cite::HudocCitation& h) {
            // The note is left empty here because it includes the status text, which is known only
            // after the lookup.
            reg = FoundSource{graph::GraphSourceKind::EuCase, "hudoc", h.application_number, "eu_case", {}, {}, {}, {}};
            if (given_up(run.gates.hudoc, O::HudocFailed)) return;
            auto got = legal::lookup_hudoc_application(c.hudoc, h.application_number);
            // The database out of reach answers with an unverified address
            // rather than a transport error.
            const bool unreached = got && *got && !(*got)->verified();
            // Recorded by hand because `note_lookup` looks for a transport error, and here the
            // unreached database shows up as a hit.
            run.gates.hudoc.record(unreached, unreached ? std::string(legal::hudoc_status_text((*got)->status)) : "");
            if (unreached) {
              // Nothing is kept for the key in this case, so its next citation asks the database
              // again unless the gate has given up by then.
              answered = false;
              // An address built without reaching the database proves nothing.
              outcome.kind = O::HudocFailed;
              outcome.reason = fmt::format("{} could not be checked: {}", h.application_number,
                                           legal::hudoc_status_text((*got)->status));
              return;
            }
            outcome = outcome_of(got, O::HudocFound, O::HudocNotFound, O::HudocFailed, [](const legal::HudocHit& hit) {
              return fidelity::FoundRecord{hit.case_url, hit.application_number, hit.body_blake3, hit.fetched_at,
                                           std::string(legal::hudoc_status_text(hit.status))};
            });
            reg->note = "hudoc lookup: " + outcome.record.note;
          },
      },
      *res.legal);
  const bool found = outcome.kind == O::CourtFound || outcome.kind == O::EurlexFound || outcome.kind == O::FedregFound ||
                     outcome.kind == O::HudocFound;
  // A registry that failed to answer leaves the verdict unreached.
  if (asked != nullptr && (outcome.kind == O::CourtFailed || outcome.kind == O::EurlexFailed ||
                           outcome.kind == O::FedregFailed || outcome.kind == O::HudocFailed)) {
    // Covers a registry that was skipped as well as one that failed when asked, since `asked` is
    // set in both cases.
    out.unreached = asked;
    out.unreached_reason = outcome.reason;
  }
  if (found && reg) {
    // These have to be copied before `outcome` is moved into the scorer below.
    reg->url = outcome.record.url;
    reg->body = outcome.record.content_blake3;
    reg->fetched_at = outcome.record.fetched_at;
    out.pending = register_found(run, occ, *reg);
  }
  out.score = fidelity::score_legal(occ, res, std::move(outcome), run.clock());
  // There are three cases: an answer is kept with its source if one was found, a skipped registry
  // is kept with its gate, and a lookup that never reached its registry is not kept, so the next
  // citation tries again.
  if (answered) keep_answer(run, occ, out, found ? std::move(reg) : std::nullopt);
  else if (skipped != nullptr) keep_answer(run, occ, out, std::nullopt, skipped);
  return out;
}

// A missing bibliography entry or title ends the check before the gate is consulted. Neither
// result is kept for the key, as working it out again costs no request.
RoadResult check_article_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res) {
  if (auto known = run.answers.find(occ.key); known != run.answers.end()) return answered_before(run, occ, known->second);
  RoadResult out;
  auto malformed = [&] {
    LegalLookupOutcome o;
    o.kind = O::Malformed;
    o.reason = "bib entry has no arxiv id and no recognised legal identifier";
    out.score = fidelity::score_legal(occ, res, std::move(o), run.clock());
    return out;
  };
  const auto entry = bib_entry(run, occ.key);
  if (!entry) {
    // No scorer runs for an unlisted key, so the citation's own fields are set here.
    out.score.citekey = occ.key;
    out.score.source_file = occ.file;
    out.score.macro_name = occ.command;
    out.score.line = occ.line;
    out.score.verdict = unlisted_verdict();
    return out;
  }
  const std::string* title = nullptr;
  const std::string* author = nullptr;
  for (const auto& [k, v] : entry->fields) {
    // Field names match in any ASCII case, and the first of several equal names wins. The pointers
    // refer into `entry`, which lives until the function returns.
    if (title == nullptr && text::ascii_iequals(k, "title")) title = &v;
    if (author == nullptr && text::ascii_iequals(k, "author")) author = &v;
  }
  if (title == nullptr) return malformed();
  std::optional<std::string> hint;
  if (author != nullptr) {
    const auto words = text::split_white_space(*author);
    // The hint is the last word of the whole field: "A. Smith and B. Jones" gives "Jones". A blank
    // field gives no hint, and the search goes by title alone.
    if (!words.empty()) hint = std::string(words.back());
  }
  fidelity::ArticleLookupOutcome outcome;
  retry::GiveUpGate& gate = run.gates.crossref;
  if (gate.given_up()) {
    gate.skip();
    out.not_checked = true;
    outcome.kind = fidelity::ArticleLookupOutcome::Kind::Failed;
    outcome.reason = not_checked_reason(gate);
    out.unreached = &gate;
    out.unreached_reason = outcome.reason;
    out.score = fidelity::score_article(occ, res.citekey, *title, std::move(outcome), run.clock());
    // Keeping the gate with the answer lets `answered_before` count each later citation of this
    // key as skipped.
    keep_answer(run, occ, out, std::nullopt, &gate);
    return out;
  }
  auto got = public_apis::crossref::search_crossref_articles(run.clients->articles, *title,
                                                             hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  const bool answered = note_lookup(gate, got);
  std::optional<FoundSource> source;
  if (!got) {
    outcome.kind = fidelity::ArticleLookupOutcome::Kind::Failed;
    outcome.reason = got.error().message();
    out.unreached = &gate;
    out.unreached_reason = outcome.reason;
  } else if (!*got || (*got)->doi.empty()) {
    // A hit without a DOI counts as not found, because the DOI is both the graph identifier and
    // the end of the address.
    outcome.kind = fidelity::ArticleLookupOutcome::Kind::NotFound;
  } else {
    const auto& m = **got;
    outcome = {fidelity::ArticleLookupOutcome::Kind::Found, m.doi, m.title, m.content_blake3, m.container, m.as_of, {}};
    source = FoundSource{graph::GraphSourceKind::CrossrefArticle, "doi", m.doi, "crossref_article",
                         "crossref article lookup", fmt::format("{}/{}", kDoiResolver, m.doi), m.content_blake3, m.as_of};
    out.pending = register_found(run, occ, *source);
  }
  out.score = fidelity::score_article(occ, res.citekey, *title, std::move(outcome), run.clock());
  // Kept even when nothing was found, so a key is not searched twice; after a transport failure it
  // is left out and the next citation searches again.
  if (answered) keep_answer(run, occ, out, std::move(source));
  return out;
}

}  // namespace tamrow::fidelity_runner
