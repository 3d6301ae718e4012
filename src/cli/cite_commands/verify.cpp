// `cite verify`: each entry checked against the registries that know it
// (its DOI at Crossref, its editorial notices, its arXiv version), the
// findings reported as diagnostics and the entry's audit state updated.

#include "cite/audit/arxiv_version.hpp"
#include "cite/audit/crossref.hpp"
#include "cite/audit/retraction.hpp"
#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/clients.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/support/evidence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tamrow::cli::cite_cmd {

namespace {

using support::VerifyFinding;
using cite::audit::NoticeKind;


bool retracts(NoticeKind::Tag t) {
  return t == NoticeKind::Tag::Retraction || t == NoticeKind::Tag::Removal || t == NoticeKind::Tag::Withdrawal ||
         t == NoticeKind::Tag::PartialRetraction;
}

}  // namespace

// The findings of one entry, in check order; the entry's audit status and
// history are brought up to date and written back.
Result<std::vector<VerifyFinding>, CommandError> verify_entry_upstream(const Path& library, const std::string& key,
                                                                      RegistryClients& clients, const time::Clock& clock) {
  auto loaded = cite::load_entry(library, key);
  if (!loaded) return tl::unexpected(plain(fmt::format("read {}: {}", key, loaded.error().message())));
  cite::Entry e = std::move(*loaded);
  std::vector<VerifyFinding> out;
  auto add = [&](std::string kind, std::string severity, std::string detail) {
    out.push_back(VerifyFinding{key, std::move(detail), std::move(kind), std::move(severity)});
  };
  std::optional<cite::AuditStatus> status;
  std::optional<cite::AuditEvent> event;

  if (e.metadata.doi && !e.metadata.doi->empty()) {
    auto audit = cite::audit::audit_doi_crossref(*clients.crossref, e);
    if (!audit) {
      add("unreachable", "warning", fmt::format("crossref: {}", audit.error().message()));
    } else if (audit->kind == cite::audit::AuditOutcome::Kind::Unreachable) {
      add("unreachable", "warning", fmt::format("crossref has no usable record for {}", *e.metadata.doi));
    } else if (audit->kind != cite::audit::AuditOutcome::Kind::MissingIdentifier) {
      event = cite::AuditEvent{clock.now(), cite::MetadataSource::crossref, 1, audit->fields_matched,
                               audit->fields_changed, ""};
      if (audit->kind == cite::audit::AuditOutcome::Kind::Drift) {
        add("drift", "warning", fmt::format("differs from crossref in {}", fmt::join(audit->fields_changed, ", ")));
        status = cite::AuditStatus::drift_detected;
      } else {
        status = cite::AuditStatus::verified;
      }
    }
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

  if (status || event) {
    if (status) e.audit_status = *status;
    if (event) e.audits.push_back(*event);
    e.updated_at = clock.now();
    if (auto w = cite::write_entry(library, e); !w)
      return tl::unexpected(plain(fmt::format("write {}: {}", key, w.error().message())));
  }
  return out;
}

CmdExit run_cite_verify(const Path& library, const args::cite::Verify& a, const CiteIo& io) {
  if (!a.all && a.keys.empty()) return tl::unexpected(plain("no keys supplied; pass --all or list keys positionally"));
  auto clients = build_registry_clients();
  if (!clients) return tl::unexpected(clients.error());
  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());

  std::vector<std::string> keys = a.keys;
  if (a.all) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(plain(fmt::format("list: {}", all.error().message())));
    keys = std::move(*all);
  }
  std::vector<VerifyFinding> findings;
  for (const auto& key : keys) {
    auto f = verify_entry_upstream(library, key, *clients, *io.clock);
    if (!f) return tl::unexpected(f.error());
    findings.insert(findings.end(), f->begin(), f->end());
  }

  std::vector<io::Diagnostic> diags;
  for (const auto& f : findings)
    if (auto d = support::cite_verify_diagnostic(f)) diags.push_back(*d);
  // A finding about the work itself flags the run; one that only says a
  // registry could not answer leaves the verdict unknown.
  bool flagged = false, unknown = false;
  for (const auto& d : diags) {
    const bool about_reach = d.code == errors::code_number(errors::ErrorCode::E5001) ||
                             d.code == errors::code_number(errors::ErrorCode::E7003);
    (about_reach ? unknown : flagged) = true;
  }
  io::Verdict verdict = flagged ? io::Verdict::flagged()
                        : unknown ? io::Verdict::unknown("some registries could not be reached")
                                  : io::Verdict::clean();

  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("checked").unsigned_integer(keys.size()).key("findings").begin_array();
    for (const auto& f : findings)
      w.begin_object().key("detail").string(f.detail).key("key").string(f.key).key("kind").string(f.kind)
          .key("severity").string(f.severity).end_object();
    w.end_array().end_object();
    out = envelope_with_data("cite.verify", data, io.deterministic, verdict, diags, true);
  } else {
    for (const auto& f : findings) out += fmt::format("{}  {}  {}: {}\n", f.severity, f.kind, f.key, f.detail);
    out += fmt::format("verified {} entries: {} findings; verdict {}\n", keys.size(), findings.size(),
                       flagged ? "flagged" : unknown ? "unknown" : "clean");
  }
  if (auto w = io.out(out); !w) return tl::unexpected(CommandError(w.error()));
  using errors::ExitCode;
  return static_cast<std::uint8_t>(flagged ? ExitCode::VerifyFlagged : unknown ? ExitCode::VerifyUnknown : ExitCode::Success);
}

}  // namespace tamrow::cli::cite_cmd
