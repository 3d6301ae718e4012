// `cite verify`: each entry checked against the registries that know it
// (its DOI at Crossref or DataCite, else its arXiv id at arXiv, else its
// ISBN at Open Library or Google Books; its editorial notices; its arXiv
// version), the findings reported as diagnostics and the entry's audit
// state updated. An entry no registry could be asked about is listed as not
// checked, and leaves the verdict unknown: it was never found clean.

#include "base/hash.hpp"
#include "base/retry.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "cite/audit/books.hpp"
#include "cite/audit/compare.hpp"
#include "cite/audit/crossref.hpp"
#include "cite/audit/retraction.hpp"
#include "cite/ingest/identifiers.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/match_text.hpp"
#include "cite/store/identity.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/support/progress.hpp"
#include "cite/clients/registry_clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/support/evidence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace tamrow::cli::cite_cmd {

namespace {

using support::VerifyFinding;
using cite::audit::NoticeKind;


// One finding with the evidence behind it: `detail` is the sentence people
// read, `evidence` the machine-readable trail (kept in JSON only).
struct EntryFinding {
  VerifyFinding finding;
  std::string evidence;
};

// What identifies the evidence of an event: its kind and a digest of what
// it recorded, so two runs that saw the same thing leave the same hash.
std::string audit_hash_of(std::string_view what, const cite::AuditEvent& ev) {
  std::string text = fmt::format("{}\n{}\n", what, cite::name_of(ev.by));
  for (const auto& f : ev.fields_matched) text += "=" + f + "\n";
  for (const auto& f : ev.fields_changed) text += "~" + f + "\n";
  return fmt::format("{}:{}", what, hash::sha256_hex(text).substr(0, 16));
}

bool retracts(NoticeKind::Tag t) {
  return t == NoticeKind::Tag::Retraction || t == NoticeKind::Tag::Removal || t == NoticeKind::Tag::Withdrawal ||
         t == NoticeKind::Tag::PartialRetraction;
}

// After a lookup: a transport failure lengthens the registry's streak,
// anything else (an answer, even "not found") ends it.
void record_lookup(retry::GiveUpGate& gate, const cite::audit::LookupOutcome& r) {
  const bool transport = r.kind == cite::audit::LookupOutcome::Kind::Unreachable && r.error && r.error->is_transport_failure();
  gate.record(transport, transport ? r.error->message() : std::string());
}

// A registry given up on is not asked again in the run: the entries left
// are reported as not checked, in one line.
struct RegistryGates {
  retry::GiveUpGate doi{"Crossref and DataCite"};
  retry::GiveUpGate arxiv{"arXiv"};
  retry::GiveUpGate isbn{"Open Library and Google Books"};
};

// What one entry came to: its findings, whether a registry answered about
// it, and why it was not checked when no registry could be asked.
struct EntryResult {
  std::vector<EntryFinding> findings;
  bool answered = false;
  std::optional<std::string> not_checked;
};

constexpr std::string_view kNoIdentifier = "no DOI, arXiv id or ISBN";

// The findings of one entry, in check order; the entry's audit status and
// history are brought up to date and written back. An entry whose registry
// was given up on is left as it is and counted there; one without an
// identifier a registry knows is left as it is and said to be not checked.
Result<EntryResult, CommandError> verify_entry_upstream(const Path& library, const std::string& key,
                                                                     cite::clients::RegistryClients& clients,
                                                                     const time::Clock& clock, RegistryGates& gates) {
  auto loaded = cite::load_entry(library, key);
  if (!loaded) return tl::unexpected(key_failure(library, key, fmt::format("read {}", key), loaded.error()));
  cite::Entry e = std::move(*loaded);
  EntryResult result;
  std::vector<EntryFinding>& out = result.findings;
  auto add = [&](std::string kind, std::string severity, std::string detail, std::string evidence = {}) {
    out.push_back(EntryFinding{VerifyFinding{key, std::move(detail), std::move(kind), std::move(severity)},
                               std::move(evidence)});
  };
  std::optional<cite::AuditStatus> status;
  std::vector<cite::AuditEvent> events;

  // The metadata itself, from the registries that add and backfill use:
  // a DOI through Crossref then DataCite, else an arXiv id through arXiv,
  // else an ISBN through Open Library then Google Books.
  const bool has_doi = e.metadata.doi && !e.metadata.doi->empty();
  const bool has_arxiv = e.metadata.arxiv_id && !e.metadata.arxiv_id->empty();
  const bool has_isbn = !has_doi && !has_arxiv && e.metadata.isbn && !e.metadata.isbn->empty();
  if (!has_doi && !has_arxiv && !has_isbn) {
    result.not_checked = std::string(kNoIdentifier);
    return result;
  }
  if (has_isbn && !cite::audit::normalize_isbn13(*e.metadata.isbn)) {
    // No catalogue can be asked about a text that is no ISBN.
    result.not_checked = fmt::format("ISBN {} is not a valid ISBN-10 or ISBN-13", *e.metadata.isbn);
    return result;
  }
  retry::GiveUpGate& gate = has_doi ? gates.doi : has_arxiv ? gates.arxiv : gates.isbn;
  if (gate.given_up()) {
    gate.skip();
    return result;
  }
  if (has_isbn) {
    using LK = cite::audit::LookupOutcome::Kind;
    const std::string& isbn = *e.metadata.isbn;
    const auto record = clients.isbn->lookup(cite::audit::IdentifierKind::isbn, isbn);
    record_lookup(gate, record);
    result.answered = record.kind != LK::Unreachable;
    if (record.kind == LK::Unreachable) {
      add("unreachable", "warning", fmt::format("Open Library and Google Books could not be reached about ISBN {}", isbn),
          record.error ? record.error->message() : std::string());
    } else if (record.kind == LK::NotFound) {
      add("not_found", "warning", fmt::format("no record of ISBN {} at Open Library or Google Books", isbn));
    } else {
      const auto compared = cite::audit::compare_book_metadata(e.metadata, record.metadata);
      cite::AuditEvent event{clock.now(), record.source, 1, compared.fields_matched, compared.fields_changed, ""};
      event.audit_hash = audit_hash_of("verify", event);
      e.audits.push_back(std::move(event));
      if (compared.kind == cite::audit::AuditOutcome::Kind::Drift) {
        add("drift", "warning",
            fmt::format("differs from {} in {}", cite::name_of(record.source), fmt::join(compared.fields_changed, ", ")));
        e.audit_status = cite::AuditStatus::drift_detected;
      } else {
        e.audit_status = cite::AuditStatus::verified_non_doi;
      }
      e.updated_at = clock.now();
      if (auto w = cite::write_entry(library, e); !w)
        return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
    }
    return result;
  }
  // Crossref lists editorial notices for its own DOIs only; a DOI that
  // DataCite answered for has none to ask about there.
  bool crossref_doi = has_doi;
  {
    using cite::audit::IdentifierKind;
    using LK = cite::audit::LookupOutcome::Kind;
    const IdentifierKind kind = has_doi ? IdentifierKind::doi : IdentifierKind::arxiv;
    const std::string& id = has_doi ? *e.metadata.doi : *e.metadata.arxiv_id;
    const cite::audit::MetadataSource& source =
        has_doi ? static_cast<const cite::audit::MetadataSource&>(*clients.doi) : *clients.arxiv;
    const char* asked = has_doi ? "Crossref and DataCite" : "arXiv";
    const auto record = source.lookup(kind, id);
    record_lookup(gate, record);
    result.answered = record.kind != LK::Unreachable;
    if (record.kind == LK::Unreachable) {
      add("unreachable", "warning", fmt::format("{} could not be reached about {}", asked, id),
          record.error ? record.error->message() : std::string());
    } else if (record.kind == LK::NotFound) {
      add("not_found", "warning", fmt::format("no record of {} at {}", id, asked));
    } else if (const auto other = has_doi ? cite::ingest::record_names_another_doi(record, id) : std::nullopt) {
      // Another work's record says nothing about this entry: no comparison,
      // no audit event, and no drift in fields the entry never shared.
      add("another_work", "warning", fmt::format("the registry described another work (DOI {})", *other));
    } else {
      if (has_doi && record.source == cite::MetadataSource::datacite) crossref_doi = false;
      const auto compared = cite::audit::compare_with_record(e.metadata, record.metadata);
      cite::AuditEvent event{clock.now(), record.source, 1, compared.fields_matched, compared.fields_changed, ""};
      event.audit_hash = audit_hash_of("verify", event);
      events.push_back(std::move(event));
      if (compared.kind == cite::audit::AuditOutcome::Kind::Drift) {
        add("drift", "warning",
            fmt::format("differs from {} in {}", cite::name_of(record.source), fmt::join(compared.fields_changed, ", ")));
        status = cite::AuditStatus::drift_detected;
      } else {
        status = has_doi ? cite::AuditStatus::verified : cite::AuditStatus::verified_non_doi;
      }
    }
  }

  if (crossref_doi) {
    auto notices = cite::audit::check_crossref_retraction(*clients.retraction, e);
    using RK = cite::audit::RetractionStatus::Kind;
    if (notices.kind == RK::Unknown) {
      add("retraction_unknown", "hint", fmt::format("retraction status unknown: {}", notices.reason));
    } else if (notices.kind == RK::Notices) {
      bool retracted = false, flagged = false, corrected = false;
      std::vector<std::string> dois;
      for (const auto& n : notices.notices) {
        retracted |= retracts(n.kind.tag);
        corrected |= n.kind.tag == NoticeKind::Tag::Correction || n.kind.tag == NoticeKind::Tag::Erratum;
        flagged |= n.kind.tag == NoticeKind::Tag::ExpressionOfConcern || n.kind.tag == NoticeKind::Tag::Other;
        dois.push_back(n.doi);
      }
      const std::string list = fmt::format("{}", fmt::join(dois, ", "));
      // The notices are kept with the entry, one line each, so a later
      // reader sees what the verdict rested on.
      std::vector<std::string> lines;
      for (const auto& n : notices.notices) lines.push_back(cite::audit::notice_line(n));
      cite::AuditEvent event{clock.now(), cite::MetadataSource::crossref, 1, {}, std::move(lines), ""};
      event.audit_hash = audit_hash_of("notices", event);
      events.push_back(std::move(event));
      if (retracted) {
        add("source_retracted", "error", fmt::format("retracted (notice {})", list));
        status = cite::AuditStatus::source_retracted;
      } else if (flagged) {
        add("source_flagged", "warning", fmt::format("editorial notice {}", list));
        status = cite::AuditStatus::source_flagged;
      } else if (corrected) {
        add("source_corrections", "information", fmt::format("corrected (notice {})", list));
      }
    }
  }

  if (e.metadata.arxiv_id && !e.metadata.arxiv_id->empty()) {
    auto drift = cite::audit::check_arxiv_version_drift(*clients.arxiv_versions, e);
    using FK = cite::audit::ArxivVersionFinding::Kind;
    if (!drift) {
      add("arxiv_version_unknown", "hint", fmt::format("arxiv: {}", drift.error().message()));
    } else {
      switch (drift->kind) {
        case FK::Latest:
          if (!status && !e.metadata.doi) status = cite::AuditStatus::verified_non_doi;
          break;
        case FK::Superseded:
          add("arxiv_version_superseded", "warning",
              fmt::format("cites v{}, arXiv's latest is v{}", drift->cited, drift->latest));
          if (!status || *status == cite::AuditStatus::verified || *status == cite::AuditStatus::verified_non_doi)
            status = cite::AuditStatus::superseded;
          break;
        case FK::Withdrawn:
          add("arxiv_version_withdrawn", "error", "withdrawn on arXiv");
          status = cite::AuditStatus::source_retracted;
          break;
        case FK::AmbiguousResolved: {
          // The note records how the unpinned version was settled and the
          // evidence of that answer, so a later reader can redo the check.
          const auto& ev = drift->evidence;
          add("arxiv_version_ambiguous", "information",
              fmt::format("no version was cited; taken as arXiv's latest, v{}", drift->resolved_to),
              fmt::format("ambiguous_resolved:to_v{}:rule_{}:{}:{}", drift->resolved_to, "LatestFallback",
                          ev ? ev->request_url : "", ev ? ev->response_digest : ""));
          break;
        }
        case FK::Unknown:
          add("arxiv_version_unknown", "hint", drift->reason);
          break;
      }
    }
  }

  if (status || !events.empty()) {
    if (status) e.audit_status = *status;
    for (auto& ev : events) e.audits.push_back(std::move(ev));
    e.updated_at = clock.now();
    if (auto w = cite::write_entry(library, e); !w)
      return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
  }
  return result;
}

// Whether the registry's record of an identifier describes `work`: their
// titles agree, or their first authors' surnames do.
bool record_describes(const cite::Metadata& work, const cite::Metadata& record) {
  const cite::WorkSketch w = cite::sketch_of(work);
  const cite::WorkSketch r = cite::sketch_of(record);
  return cite::titles_agree(w.title, r.title) || (!w.surname.empty() && w.surname == r.surname);
}

// Two entries that carry one DOI, arXiv id or ISBN and are two works (the
// doctor lists them): the registry's record of the identifier says which of
// them it belongs to, and the other is said to carry it by mistake.
Result<std::vector<EntryFinding>, CommandError> settle_shared_identifier(const Path& library,
                                                                       const cite::SharedIdentifierPair& pair,
                                                                       cite::clients::RegistryClients& clients,
                                                                       RegistryGates& gates) {
  using cite::audit::IdentifierKind;
  using LK = cite::audit::LookupOutcome::Kind;
  std::vector<EntryFinding> out;
  std::vector<cite::Entry> two;
  for (const auto& key : pair.keys) {
    auto e = cite::load_entry(library, key);
    if (!e) return tl::unexpected(key_failure(library, key, fmt::format("read {}", key), e.error()));
    two.push_back(std::move(*e));
  }
  if (two.size() != 2) return out;
  const cite::Metadata& first = two[0].metadata;
  // The identifier as the first entry writes it, which the registry knows.
  std::optional<std::string> id;
  IdentifierKind kind = IdentifierKind::doi;
  const cite::audit::MetadataSource* source = nullptr;
  retry::GiveUpGate* gate = nullptr;
  std::string_view asked;
  switch (pair.kind) {
    case cite::SharedIdentifier::doi:
      id = first.doi, source = clients.doi.get(), gate = &gates.doi, asked = "Crossref and DataCite";
      break;
    case cite::SharedIdentifier::arxiv:
      id = cite::arxiv_match_key(first), kind = IdentifierKind::arxiv, source = clients.arxiv.get(),
      gate = &gates.arxiv, asked = "arXiv";
      break;
    case cite::SharedIdentifier::isbn:
      id = first.isbn, kind = IdentifierKind::isbn, source = clients.isbn.get(), gate = &gates.isbn,
      asked = "Open Library and Google Books";
      break;
  }
  const std::string name(cite::shared_identifier_name(pair.kind));
  const std::string& a = pair.keys[0];
  const std::string& b = pair.keys[1];
  if (!id || id->empty() || source == nullptr) return out;
  auto add = [&](std::string key, std::string kind_name, std::string severity, std::string detail) {
    out.push_back(EntryFinding{VerifyFinding{std::move(key), std::move(detail), std::move(kind_name), std::move(severity)}, ""});
  };
  if (gate->given_up()) {
    add("", "unreachable", "warning",
        fmt::format("{} {} is on two different works, {} and {}: {} could not be asked which it belongs to", name,
                    *id, a, b, asked));
    return out;
  }
  const auto record = source->lookup(kind, *id);
  record_lookup(*gate, record);
  if (record.kind == LK::Unreachable) {
    add("", "unreachable", "warning",
        fmt::format("{} {} is on two different works, {} and {}: {} could not be reached to say which it belongs to",
                    name, *id, a, b, asked));
    return out;
  }
  if (record.kind == LK::NotFound) {
    add("", "shared_identifier", "error",
        fmt::format("{} {} is on two different works, {} and {}, and {} have no record of it: neither may be right",
                    name, *id, a, b, asked));
    return out;
  }
  const bool fits_a = record_describes(two[0].metadata, record.metadata);
  const bool fits_b = record_describes(two[1].metadata, record.metadata);
  if (fits_a != fits_b) {
    const std::string& owner = fits_a ? a : b;
    const std::string& other = fits_a ? b : a;
    add(other, "identifier_mistaken", "error",
        fmt::format("{} {} belongs to {}; {} carries it by mistake", name, *id, owner, other));
    return out;
  }
  add("", "shared_identifier", "error",
      fmt::format("{} {} is on two different works, {} and {}, and the record of {} (\"{}\") matches {}: at most one "
                  "of them is right",
                  name, *id, a, b, cite::name_of(record.source), record.metadata.title, fits_a ? "both" : "neither"));
  return out;
}

}  // namespace

CmdExit run_cite_verify(const Path& library, const args::cite::Verify& a, const CiteIo& io) {
  if (!a.all && a.keys.empty()) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "no keys supplied; pass --all or list keys positionally"));
  auto clients = cite::clients::build_registry_clients();
  if (!clients) return tl::unexpected(settings_failure(clients.error()));
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  std::vector<std::string> keys = a.keys;
  if (a.all) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(cite_failure("list", all.error()));
    keys = std::move(*all);
  }
  std::vector<EntryFinding> findings;
  // Entries no registry was asked about, with why, in key order.
  std::vector<std::pair<std::string, std::string>> not_checked;
  std::size_t answered = 0;
  RegistryGates gates;
  support::Progress progress("verify", keys.size(), io.progress);
  for (const auto& key : keys) {
    auto f = verify_entry_upstream(library, key, *clients, *io.clock, gates);
    if (!f) return tl::unexpected(f.error());
    findings.insert(findings.end(), f->findings.begin(), f->findings.end());
    if (f->not_checked) not_checked.emplace_back(key, std::move(*f->not_checked));
    answered += f->answered ? 1 : 0;
    progress.step();
  }
  // The entries verified that share an identifier with another work: the
  // registries say whose it is.
  {
    auto report = cite::find_duplicate_entries(library);
    if (!report) return tl::unexpected(cite_failure("compare entries", report.error()));
    const std::set<std::string> asked(keys.begin(), keys.end());
    for (const auto& pair : report->shared_identifiers) {
      if (pair.keys.size() != 2 || (!asked.contains(pair.keys[0]) && !asked.contains(pair.keys[1]))) continue;
      auto settled = settle_shared_identifier(library, pair, *clients, gates);
      if (!settled) return tl::unexpected(settled.error());
      findings.insert(findings.end(), settled->begin(), settled->end());
    }
  }
  // One line per registry given up on, not one per entry it was not asked about.
  for (const retry::GiveUpGate* g : {&gates.doi, &gates.arxiv, &gates.isbn}) {
    if (g->not_checked() == 0) continue;
    findings.push_back(EntryFinding{VerifyFinding{"", g->summary("entries"), "unreachable", "warning"}, ""});
  }
  // Entries asked about whose registry did not answer, or was given up on.
  const std::size_t unanswered = keys.size() - answered - not_checked.size();
  progress.finish(fmt::format("{} entries, {} findings", keys.size(), findings.size()));

  std::vector<output::Diagnostic> diags;
  for (const auto& f : findings)
    if (auto d = support::cite_verify_diagnostic(f.finding)) diags.push_back(*d);
  // A finding about the work itself flags the run; one that only says a
  // registry could not answer leaves the verdict unknown.
  bool flagged = false, unknown = false;
  for (const auto& d : diags) {
    const bool about_reach = d.code == errors::code_number(errors::ErrorCode::E5001) ||
                             d.code == errors::code_number(errors::ErrorCode::E7003);
    (about_reach ? unknown : flagged) = true;
  }
  // An entry that was not checked was not found clean either.
  std::vector<std::string> why;
  if (unknown) why.emplace_back("some registries could not be reached");
  if (!not_checked.empty()) why.push_back(fmt::format("{} entries not checked", not_checked.size()));
  unknown = unknown || !not_checked.empty();
  output::Verdict verdict = flagged ? output::Verdict::flagged()
                        : unknown ? output::Verdict::unknown(fmt::format("{}", fmt::join(why, "; ")))
                                  : output::Verdict::clean();

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("checked").unsigned_integer(answered).key("entries").unsigned_integer(keys.size());
    w.key("findings").begin_array();
    for (const auto& [f, evidence] : findings) {
      w.begin_object().key("detail").string(f.detail);
      if (!evidence.empty()) w.key("evidence").string(evidence);
      w.key("key").string(f.key).key("kind").string(f.kind).key("severity").string(f.severity).end_object();
    }
    w.end_array();
    w.key("not_checked").begin_array();
    for (const auto& [key, reason] : not_checked)
      w.begin_object().key("key").string(key).key("reason").string(fmt::format("not checked ({})", reason)).end_object();
    w.end_array();
    w.key("unanswered").unsigned_integer(unanswered).end_object();
    out = envelope_with_data("cite.verify", data, io.deterministic, verdict, diags, true);
  } else {
    for (const auto& [f, evidence] : findings) {
      if (f.key.empty()) out += fmt::format("{}: {}\n", f.severity, f.detail);
      else out += fmt::format("{} {}: {}\n", f.severity, f.key, f.detail);
    }
    for (const auto& [key, reason] : not_checked) out += fmt::format("{}: not checked ({})\n", key, reason);
    out += fmt::format("verified {} of {} entries ({} not checked, {} without an answer): {} findings; verdict {}\n",
                       answered, keys.size(), not_checked.size(), unanswered, findings.size(),
                       flagged ? "flagged" : unknown ? "unknown" : "clean");
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  using errors::ExitCode;
  return static_cast<std::uint8_t>(flagged ? ExitCode::VerifyFlagged : unknown ? ExitCode::VerifyUnknown : ExitCode::Success);
}

}  // namespace tamrow::cli::cite_cmd
