#include "cite/upkeep/upkeep.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

namespace tamrow::cite {

namespace {

bool filled(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

}  // namespace

std::string_view name_of(PromotionState s) {
  switch (s) {
    case PromotionState::promoted: return "promoted";
    case PromotionState::refused: return "refused";
    case PromotionState::unreachable: return "unreachable";
  }
  return "refused";
}

std::optional<std::string> url_promotion_refusal(const Entry& e) {
  const Metadata& m = e.metadata;
  if (e.audit_status != AuditStatus::pending_doi)
    return "status is " + std::string(name_of(e.audit_status)) + ", not pending_doi";
  if (filled(m.doi)) return std::string("has a DOI");
  if (filled(m.arxiv_id)) return std::string("has an arXiv id");
  if (filled(m.isbn)) return std::string("has an ISBN");
  if (!filled(m.url)) return std::string("has no URL");
  return std::nullopt;
}

CiteResult<PromotionOutcome> promote_url_entry(const std::filesystem::path& library, std::string_view key,
                                               const UrlFetcher& fetch, const time::Clock& clock) {
  auto e = load_entry(library, key);
  if (!e) return cite_fail(std::move(e.error()));
  if (auto why = url_promotion_refusal(*e)) return PromotionOutcome{std::string(key), PromotionState::refused, *why};
  const std::string url(text::trim(*e->metadata.url));
  UrlFetch got = fetch(url);
  if (!got.ok) return PromotionOutcome{std::string(key), PromotionState::unreachable, url + ": " + got.problem};
  const auto now = clock.now();
  e->audit_status = AuditStatus::verified_non_doi;
  e->updated_at = now;
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = e->schema_version;
  ev.fields_matched = {"url"};
  ev.fields_changed = {"audit_status:pending_doi->verified_non_doi"};
  ev.audit_hash = "sha256:" + hash::sha256_hex(got.body);
  e->audits.push_back(std::move(ev));
  if (auto w = write_entry(library, *e); !w) return cite_fail(std::move(w.error()));
  return PromotionOutcome{std::string(key), PromotionState::promoted, url};
}

}  // namespace tamrow::cite
