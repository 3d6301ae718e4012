/*
 * Tries the sources one after another for an entry and files the first PDF judged to be the right
 * paper. The sources share one function shape, so the loop treats them alike: a failed or empty
 * lookup moves on to the next, a delivered PDF is scored, and an accepted one goes to
 * store_acquired_pdf, which also writes the entry. Only a failure to load or store reaches the
 * caller as an error; the rest comes back as an AcquireOutcome.
 */
#include "cite/acquire/acquire.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"

#include <fmt/format.h>

namespace tamrow::cite::acquire {

namespace {

constexpr std::string_view kTarget = "tamrow_cite::acquire";

struct Judged {
  PdfIdentity score;
  bool scored = false;  // some text came out of the PDF
};

// When no text can be extracted, an empty string is scored, so the verdict still rests with
// score_pdf_identity. `scored` tells such a result apart from one measured on real text.
Judged judge(std::string_view pdf, const Entry& entry, const AcquireSettings& s) {
  auto text = extract_pdf_text(pdf, 2);
  Judged j;
  j.scored = text.has_value() && !text->empty();
  j.score = score_pdf_identity(text.value_or(""), entry, s.min_title_overlap, s.min_title_overlap_with_author);
  return j;
}

}  // namespace

std::string_view name_of(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::acquired: return "acquired";
    case OutcomeKind::rejected: return "rejected";
    case OutcomeKind::no_source: return "no_source";
    case OutcomeKind::has_pdf: return "has_pdf";
    case OutcomeKind::no_doi: return "no_doi";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new kind is left out above.
  return "no_source";
}

CiteStatus store_acquired_pdf(const std::filesystem::path& library, Entry& entry, std::string_view pdf,
                              MetadataSource source, const PdfIdentity& score, bool scored,
                              const std::optional<std::string>& licence, time::UtcTime now) {
  // Comes first because the audit hash needs the digest, and because a failure here returns before
  // an audit event is added or the entry is written.
  auto digest = store_entry_pdf(library, entry, pdf, AcquiredFrom::doi_download);
  if (!digest) return tl::unexpected(std::move(digest.error()));
  Entry& e = entry;
  if (scored) {
    PdfIdentity id = score;
    id.checked_at = now;
    e.pdf.identity = id;
  } else {
    // Without text there is no score to record, and an identity left from an earlier PDF must not
    // stand beside this one.
    e.pdf.identity.reset();
  }
  AuditEvent ev;
  ev.at = now;
  ev.by = source;
  ev.schema_version = e.schema_version;
  ev.fields_matched.push_back("pdf.title_overlap");
  if (licence) {
    const std::string_view trimmed = text::trim(*licence);
    if (!trimmed.empty()) ev.fields_matched.push_back(fmt::format("pdf.license:{}", trimmed));
  }
  ev.fields_changed = {"pdf.present", "pdf.sha256"};
  // A title overlap of 0.5 with one of three authors found ends the string in
  // ":title=0.50:authors=1/3".
  ev.audit_hash = fmt::format("acquire:{}:title={:.2f}:authors={}/{}", *digest, score.title_overlap, score.author_hits,
                              score.author_total);
  e.audits.push_back(std::move(ev));
  return write_entry(library, e);
}

CiteResult<AcquireOutcome> acquire_open_access_pdf(const std::filesystem::path& library, std::string_view key,
                                                   const AcquireSettings& settings) {
  auto loaded = load_entry(library, key);
  if (!loaded) return cite_fail(std::move(loaded.error()));
  return acquire_open_access_pdf(library, std::move(*loaded), settings);
}

CiteResult<AcquireOutcome> acquire_open_access_pdf(const std::filesystem::path& library, Entry entry,
                                                   const AcquireSettings& settings) {
  const std::string key = entry.key;
  AcquireOutcome out;
  if (entry.pdf.present) {
    out.kind = OutcomeKind::has_pdf;
    return out;
  }
  if (!entry.metadata.doi) {
    out.kind = OutcomeKind::no_doi;
    return out;
  }
  const std::string& doi = *entry.metadata.doi;
  // Holds the latest rejection only: if two sources deliver a PDF that fails, the outcome names
  // the second.
  std::optional<std::pair<MetadataSource, float>> rejected;

  using Step = StepResult (*)(const AcquireSettings&, std::string_view);
  struct Source {
    MetadataSource source;
    Step step;
  };
  std::vector<Source> sources{{MetadataSource::openalex, &lookup_openalex_oa_pdf},
                              {MetadataSource::pmc, &lookup_pmc_oa_pdf}};
  if (is_preprint_server_entry(entry)) sources.push_back({MetadataSource::biorxiv, &lookup_biorxiv_pdf});

  for (const Source& src : sources) {
    auto got = src.step(settings, doi);
    if (!got) {
      log::warn(kTarget, "acquire: source fetch failed, treating as a soft miss and continuing the cascade",
                {{"key", key},
                 {"doi", doi},
                 {"source", std::string(name_of(src.source))},
                 {"error", got.error().message()}});
      continue;
    }
    if (!*got) continue;
    Candidate& c = **got;
    const Judged j = judge(c.pdf, entry, settings);
    if (!j.score.accepted) {
      rejected = {src.source, j.score.title_overlap};
      continue;
    }
    // A failed store ends the run with an error; the remaining sources are not tried.
    if (auto stored =
            store_acquired_pdf(library, entry, c.pdf, src.source, j.score, j.scored, c.licence, settings.clock->now());
        !stored)
      return cite_fail(std::move(stored.error()));
    out.kind = OutcomeKind::acquired;
    out.source = src.source;
    out.title_overlap = j.score.title_overlap;
    out.author_hits = j.score.author_hits;
    out.author_total = j.score.author_total;
    return out;
  }
  // One rejected PDF outweighs any number of misses. The author counts stay at 0 here, since only
  // the overlap was kept.
  if (rejected) {
    out.kind = OutcomeKind::rejected;
    out.source = rejected->first;
    out.title_overlap = rejected->second;
  } else {
    out.kind = OutcomeKind::no_source;
  }
  return out;
}

}  // namespace tamrow::cite::acquire
