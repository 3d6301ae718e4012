/*
 * Sends the library entries marked for sync to Zotero and stores the item key and version that
 * come back. Both public entry points run push_pass, which loads each entry, builds its item JSON
 * and creates or patches the item depending on whether the entry already holds an item key. The
 * stored version travels as the precondition of the next update, so a push counts as done only
 * once a new version is known and saved. The entry points differ in whether an item's failure ends
 * the pass or becomes an outcome in the report.
 */
#include "cite/zotero/zotero_push.hpp"

#include "base/json_value.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

#include <fmt/format.h>

#include <map>

namespace tamrow::cite::zotero {

namespace {

constexpr std::string_view kLogTarget = "tamrow::cite::zotero";

// One created item as the reply reports it: the key addresses it in later updates and the version
// conditions them.
struct CreateSlot {
  std::string key;
  std::uint64_t version = 0;
};

const json::Record<CreateSlot>& json_record(json::Tag<CreateSlot>) {
  static const auto r =
      json::Record<CreateSlot>("CreateSlot").field("key", &CreateSlot::key).field("version", &CreateSlot::version);
  return r;
}

struct CreateResponse {
  std::map<std::string, CreateSlot> successful;
};

// `successful` may be absent, so a reply in which nothing was created still decodes, and
// create_item reports the empty slot instead of a JSON error.
const json::Record<CreateResponse>& json_record(json::Tag<CreateResponse>) {
  static const auto r =
      json::Record<CreateResponse>("CreateResponse").field("successful", &CreateResponse::successful, json::MayBeAbsent);
  return r;
}

bool push_body_failure(const http::HttpError& e) {
  return e.kind == http::HttpErrorKind::BodyRead || e.kind == http::HttpErrorKind::BodyTooLarge;
}

// Splits at the first comma, which undoes the "Last, First" form that zotero_authors builds: "Doe,
// Jane, Jr." gives last name "Doe" and first name "Jane, Jr.". A name without a comma goes whole
// into lastName, since nothing tells where it would divide.
json::json creator_json(std::string_view author) {
  json::json c = json::json::object();
  c["creatorType"] = "author";
  auto comma = author.find(',');
  if (comma == std::string_view::npos) {
    c["lastName"] = std::string(author);
    c["firstName"] = "";
  } else {
    c["lastName"] = std::string(text::trim(author.substr(0, comma)));
    c["firstName"] = std::string(text::trim(author.substr(comma + 1)));
  }
  return c;
}

struct Pushed {
  std::string item_key;
  std::uint64_t version = 0;
};

// The outcome of one update: pushed, or refused as a conflict.
struct UpdateResult {
  // Empty means Zotero answered 412; other failures travel as the error of the CiteResult.
  std::optional<Pushed> pushed;
};

CiteResult<Pushed> create_item(const ZoteroClient& client, const std::string& item) {
  auto req = client.request(http::Method::Post, fmt::format("{}/users/{}/items", client.base_url, client.user_id));
  req.headers.add("Content-Type", "application/json");
  // The endpoint takes an array even for a single item, which is why the reply is searched for
  // slot "0" below.
  req.body = "[" + item + "]";
  auto sent = client.send(req);
  if (!sent) {
    const char* op = push_body_failure(sent.error()) ? "zotero create body" : "zotero create";
    return cite_fail(CiteError{cite_error::Http{op, std::move(sent.error())}});
  }
  auto reply = check_zotero_status(std::move(*sent));
  if (!reply) return cite_fail(std::move(reply.error()));
  auto decoded = json::from_text<CreateResponse>(reply->text());
  if (!decoded) return cite_fail(cite_error::Json{std::move(decoded.error())});
  // Zotero can accept the request as a whole and still refuse the item in it, so a good status
  // alone does not prove that the item exists.
  auto slot = decoded->successful.find("0");
  if (slot == decoded->successful.end())
    return cite_fail(cite_error::ZoteroMalformed{"create response had no `successful.0` slot"});
  return Pushed{std::move(slot->second.key), slot->second.version};
}

CiteResult<UpdateResult> update_item(const ZoteroClient& client, const std::string& item_key,
                                     std::uint64_t precondition, const std::string& item) {
  auto req = client.request(http::Method::Patch,
                            fmt::format("{}/users/{}/items/{}", client.base_url, client.user_id, item_key));
  req.headers.add("Content-Type", "application/json");
  // Zotero answers 412 instead of writing when the item has moved past this version, which keeps
  // edits made there from being overwritten.
  req.headers.add("If-Unmodified-Since-Version", std::to_string(precondition));
  req.body = item;
  auto sent = client.send(req);
  if (!sent) return cite_fail(CiteError{cite_error::Http{"zotero update", std::move(sent.error())}});
  // Caught ahead of check_zotero_status so that a conflict is an ordinary result: push_pass counts
  // it and goes on under either policy, whereas an error would end a pass that stops on failure.
  if (sent->status == 412) {
    // The version only feeds the logged message; 0 stands in when the reply has no readable
    // version.
    cite_error::ZoteroConflict conflict{read_zotero_library_version(*sent).value_or(0)};
    log::warn(kLogTarget, CiteError{conflict}.message(), {{"item_key", item_key}});
    return UpdateResult{};
  }
  auto reply = check_zotero_status(std::move(*sent));
  if (!reply) return cite_fail(std::move(reply.error()));
  // Without the new version the next update could not be conditioned on
  // it; storing a made-up one would lose the protection against
  // overwriting edits, so the reply is refused instead.
  auto version = read_zotero_library_version(*reply);
  if (!version)
    return cite_fail(cite_error::ZoteroMalformed{
        fmt::format("update of item {} answered without a Last-Modified-Version", item_key)});
  return UpdateResult{Pushed{item_key, *version}};
}

}  // namespace

// Not the inverse of zotero_entry_type, because several entry types share a Zotero type: a
// clinical_trial is sent as "report" and would be read back as techreport, and a lecture, sent as
// "presentation", as misc.
std::string_view zotero_item_type(EntryType type) {
  switch (type) {
    case EntryType::misc: return "document";
    case EntryType::article: return "journalArticle";
    case EntryType::book: return "book";
    case EntryType::inproceedings: return "conferencePaper";
    case EntryType::preprint: return "preprint";
    case EntryType::online: return "webpage";
    case EntryType::thesis: return "thesis";
    case EntryType::techreport:
    case EntryType::clinical_trial:
    case EntryType::drug_label:
    case EntryType::regulatory_submission: return "report";
    case EntryType::course_material: return "document";
    case EntryType::lecture: return "presentation";
  }
  return "document";
}

std::string build_zotero_item_json(const Metadata& m) {
  // nlohmann's sorted `json` keeps object members in byte order of their
  // names, the order the item is sent in.
  json::json item = json::json::object();
  item["itemType"] = std::string(zotero_item_type(m.type));
  item["title"] = m.title;
  json::json creators = json::json::array();
  for (const auto& a : m.authors) creators.push_back(creator_json(a));
  item["creators"] = std::move(creators);
  // Absent values are sent as empty text rather than left out. A PATCH leaves unnamed members
  // alone, so this is what clears a date on Zotero after the year was removed from the entry.
  item["date"] = m.year ? std::to_string(*m.year) : std::string();
  item["DOI"] = m.doi.value_or("");
  item["ISBN"] = m.isbn.value_or("");
  item["url"] = m.url.value_or("");
  item["publicationTitle"] = m.journal.value_or("");
  return json::write(item);
}

namespace {

enum class OnItemFailure { stop, record };

// The pass behind both entry points; with `stop` the first item failure is
// returned as the error.
CiteResult<PushReport> push_pass(const std::filesystem::path& library, const ZoteroClient& client,
                                 const time::Clock& clock, OnItemFailure policy) {
  PushReport report;
  PushStats& stats = report.stats;
  // The keys are listed once, before any entry is rewritten, so the writes below do not disturb
  // the walk.
  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));
  for (const auto& key : *keys) {
    auto entry = load_entry(library, key);
    // Library errors bypass item_failed and end the pass under either policy.
    if (!entry) return cite_fail(std::move(entry.error()));
    if (!entry->zotero.sync_enabled) {
      ++stats.skipped;
      continue;
    }
    const std::string item = build_zotero_item_json(entry->metadata);
    // Decided before the push: item_key is filled in further down and could then no longer tell a
    // creation from an update when the counts are made.
    const bool create = entry->zotero.item_key.empty();
    // Settles what a failed request means for the pass. A returned error must be handed to the
    // caller; nullopt says the failure has been recorded and the loop should continue. A refused
    // key or a rate limit is returned even when the policy is to record.
    auto item_failed = [&](CiteError e) -> std::optional<CiteError> {
      const auto kind = e.kind();
      if (policy == OnItemFailure::stop || kind == CiteErrorKind::ZoteroUnauthorised ||
          kind == CiteErrorKind::ZoteroRateLimited)
        return e;
      ++report.failed;
      report.items.push_back({key, entry->zotero.item_key, PushItemStatus::failed, e.message()});
      return std::nullopt;
    };
    Pushed pushed;
    if (create) {
      auto r = create_item(client, item);
      if (!r) {
        if (auto stop = item_failed(std::move(r.error()))) return cite_fail(std::move(*stop));
        continue;
      }
      pushed = std::move(*r);
    } else {
      // Treated as a conflict and not as a failure, so it does not end the pass even under `stop`.
      if (!entry->zotero.last_pushed_version) {
        log::warn(kLogTarget, "linked entry has no pushed version; not updating without a precondition",
                  {{"key", key}, {"item_key", entry->zotero.item_key}});
        ++stats.conflicts;
        report.items.push_back({key, entry->zotero.item_key, PushItemStatus::conflict,
                                "no pushed version to send as the precondition"});
        continue;
      }
      auto r = update_item(client, entry->zotero.item_key, *entry->zotero.last_pushed_version, item);
      if (!r) {
        if (auto stop = item_failed(std::move(r.error()))) return cite_fail(std::move(*stop));
        continue;
      }
      // The entry is not rewritten, so it keeps the version of its last push and a retry is
      // checked against that same version.
      if (!r->pushed) {
        ++stats.conflicts;
        report.items.push_back({key, entry->zotero.item_key, PushItemStatus::conflict,
                                "changed in Zotero since the last push (412)"});
        continue;
      }
      pushed = std::move(*r->pushed);
    }
    // One reading of the clock serves both stamps, so last_pushed_at and updated_at agree exactly
    // after a push.
    const auto now = clock.now();
    entry->zotero.item_key = std::move(pushed.item_key);
    entry->zotero.last_pushed_version = pushed.version;
    entry->zotero.last_pushed_at = now;
    entry->updated_at = now;
    // Saved before the next entry is handled: an entry whose new item key never reached the disk
    // would be created a second time by the next pass.
    if (auto saved = write_entry(library, *entry); !saved) return cite_fail(std::move(saved.error()));
    // Counted after the save, so both counters cover only entries that were pushed and stored.
    ++(create ? stats.created : stats.updated);
    report.items.push_back({key, entry->zotero.item_key,
                            create ? PushItemStatus::created : PushItemStatus::updated, ""});
  }
  return report;
}

}  // namespace

std::string_view name_of(PushItemStatus s) {
  switch (s) {
    case PushItemStatus::created: return "created";
    case PushItemStatus::updated: return "updated";
    case PushItemStatus::conflict: return "conflict";
    case PushItemStatus::failed: return "failed";
  }
  return "failed";
}

// On an error the counts gathered so far are dropped, though the entries already pushed stay saved
// with their new versions.
CiteResult<PushStats> push_zotero_items(const std::filesystem::path& library, const ZoteroClient& client,
                                        const time::Clock& clock) {
  auto r = push_pass(library, client, clock, OnItemFailure::stop);
  if (!r) return cite_fail(std::move(r.error()));
  return r->stats;
}

// A successful result can still contain failed items, so callers have to look at `failed` and the
// outcomes, not just at whether a report came back.
CiteResult<PushReport> push_zotero_report(const std::filesystem::path& library, const ZoteroClient& client,
                                          const time::Clock& clock) {
  return push_pass(library, client, clock, OnItemFailure::record);
}

}  // namespace tamrow::cite::zotero
