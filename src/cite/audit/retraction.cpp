/*
 * Asks Crossref for the record of an entry's DOI and turns the update notices listed there into a
 * status. The reply is walked as a plain JSON value through small helpers that yield nothing for a
 * missing or wrongly typed member, so one odd notice does not spoil the others. Each problem on
 * the way ends the check early with Unknown and a reason. Notices can then be written as one-line
 * texts.
 */
#include "cite/audit/retraction.hpp"

#include "base/json_value.hpp"

#include <fmt/format.h>

namespace tamrow::cite::audit {

namespace {

RetractionStatus unknown(std::string reason) {
  RetractionStatus s;
  s.kind = RetractionStatus::Kind::Unknown;
  s.reason = std::move(reason);
  return s;
}

// The pointer refers into `obj` and is good only while that document lives. Null also stands for
// "not an object", so calls can be chained on values of any JSON type.
const json::ordered_json* member(const json::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::ordered_json& obj, const char* key) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

RetractionNotice notice_of(const json::ordered_json& el) {
  RetractionNotice n;
  n.doi = string_member(el, "DOI").value_or("");
  n.source = string_member(el, "source").value_or("");
  n.record_id = string_member(el, "record-id");
  // Without a type text the kind keeps its default, Other with "unknown".
  if (const auto type = string_member(el, "type")) n.kind = notice_kind_of(*type);
  // A missing or unreadable date leaves `updated` unset; the notice itself is kept.
  if (const auto* updated = member(el, "updated"))
    if (const auto dt = string_member(*updated, "date-time"))
      if (auto t = time::parse_rfc3339(*dt)) n.updated = *t;
  return n;
}

}  // namespace

CrossrefRetractionApi new_crossref_retraction_api(std::optional<std::string_view> contact,
                                                  std::string_view base_url) {
  return CrossrefRetractionApi{trim_base_url(base_url), new_registry_http(contact, std::chrono::milliseconds(15000))};
}

NoticeKind notice_kind_of(std::string_view type) {
  using T = NoticeKind::Tag;
  static const std::pair<std::string_view, T> known[] = {
      {"retraction", T::Retraction},
      {"removal", T::Removal},
      {"withdrawal", T::Withdrawal},
      {"expression_of_concern", T::ExpressionOfConcern},
      {"partial_retraction", T::PartialRetraction},
      {"correction", T::Correction},
      {"erratum", T::Erratum},
  };
  // The empty braces clear the default "unknown" in `other`. Equality compares that field too, so
  // a known kind built by hand needs it empty to equal this one.
  for (const auto& [text, tag] : known)
    if (type == text) return NoticeKind{tag, {}};
  return NoticeKind{T::Other, std::string(type)};
}

RetractionStatus check_crossref_retraction(const CrossrefRetractionApi& api, const Entry& entry) {
  if (!entry.metadata.doi) return unknown("entry has no DOI");
  auto res = api.client.get(fmt::format("{}/works/{}", api.base_url, http::percent_encode(*entry.metadata.doi, "/")));
  if (!res) {
    if (is_body_failure(res.error())) return unknown(fmt::format("Crossref body read error: {}", res.error().message()));
    return unknown(fmt::format("Crossref transport error: {}", res.error().message()));
  }
  // A 404 ends here as well: a DOI that Crossref does not know is Unknown, never Clear.
  if (res->status < 200 || res->status > 299)
    return unknown(fmt::format("Crossref returned status {}", http::status_text(res->status)));
  auto doc = json::parse(res->text());
  if (!doc) return unknown(fmt::format("malformed Crossref JSON: {}", doc.error().message()));

  RetractionStatus status;
  // Clear is the answer unless a non-empty `updated-by` array turns up below.
  status.kind = RetractionStatus::Kind::Clear;
  const auto* message = member(*doc, "message");
  const auto* updated_by = message == nullptr ? nullptr : member(*message, "updated-by");
  if (updated_by == nullptr || !updated_by->is_array() || updated_by->empty()) return status;
  status.kind = RetractionStatus::Kind::Notices;
  // Corrections and errata are listed beside retractions, so a caller must look at each kind
  // before judging the work.
  for (const auto& el : *updated_by) status.notices.push_back(notice_of(el));
  return status;
}

std::string notice_kind_debug(const NoticeKind& kind) {
  switch (kind.tag) {
    case NoticeKind::Tag::Retraction: return "Retraction";
    case NoticeKind::Tag::Removal: return "Removal";
    case NoticeKind::Tag::Withdrawal: return "Withdrawal";
    case NoticeKind::Tag::ExpressionOfConcern: return "ExpressionOfConcern";
    case NoticeKind::Tag::PartialRetraction: return "PartialRetraction";
    case NoticeKind::Tag::Correction: return "Correction";
    case NoticeKind::Tag::Erratum: return "Erratum";
    case NoticeKind::Tag::Other: break;
  }
  // Only Other gets here. A type "comment" is stored as Other("comment"), which keeps it apart
  // from the bare names above.
  return fmt::format("Other({})", json::quote(kind.other));
}

std::string notice_line(const RetractionNotice& notice) {
  // An erratum with no known time ends in a bare colon, as in "Erratum:10.1/x:publisher:".
  return fmt::format("{}:{}:{}:{}", notice_kind_debug(notice.kind), notice.doi, notice.source,
                     notice.updated ? time::format_rfc3339(*notice.updated) : std::string());
}

}  // namespace tamrow::cite::audit
