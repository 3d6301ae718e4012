/*
 * Pulls a user's Zotero items over HTTP and projects each reply element into a ZoteroItem.
 * pull_zotero_items requests the pages one after another; each body goes through
 * decode_zotero_items, which reads RawItem records and hands them to project_zotero_item.
 * Strictness comes in two layers: a malformed envelope fails the whole pull, while odd content
 * inside `data` only leaves fields empty or drops creators. The first reply supplies the library
 * version and, when sent, the total that ends the loop.
 */
#include "cite/zotero/zotero_pull.hpp"

#include "base/json_value.hpp"

#include <fmt/format.h>

namespace tamrow::cite::zotero {

namespace {

// One element of the reply array as it arrives.
struct RawItem {
  std::string key;
  std::uint64_t version = 0;
  json::ordered_json data;
  std::optional<std::string> bibtex;
};

// `data` may be left out of an element; project_zotero_item reads fields from it only when it is
// an object.
const json::Record<RawItem>& json_record(json::Tag<RawItem>) {
  static const auto r = json::Record<RawItem>("RawItem")
                            .field("key", &RawItem::key)
                            .field("version", &RawItem::version)
                            .field("data", &RawItem::data, json::MayBeAbsent)
                            .field("bibtex", &RawItem::bibtex);
  return r;
}

// A member of the wrong type reads like a missing one, so a null or numeric date does not fail the
// item.
std::optional<std::string> string_member(const json::ordered_json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CiteError http_error(const char* operation, http::HttpError e) {
  return CiteError{cite_error::Http{operation, std::move(e)}};
}

bool is_body_failure(const http::HttpError& e) {
  return e.kind == http::HttpErrorKind::BodyRead || e.kind == http::HttpErrorKind::BodyTooLarge;
}

}  // namespace

std::optional<ZoteroCreator> read_zotero_creator(const json::ordered_json& value) {
  ZoteroCreator c;
  if (value.is_object()) {
    bool has_type = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string* target = nullptr;
      if (it.key() == "creatorType") {
        target = &c.creator_type;
        has_type = true;
      } else if (it.key() == "firstName") {
        target = &c.first_name;
      } else if (it.key() == "lastName") {
        target = &c.last_name;
      } else {
        continue;
      }
      // One known member that is not a string rejects the whole creator, even if the others were
      // readable; unknown members are passed over whatever their type.
      if (!it.value().is_string()) return std::nullopt;
      *target = it.value().get<std::string>();
    }
    if (!has_type) return std::nullopt;
    return c;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 3) return std::nullopt;
    // The order here is the order on the wire. A shorter array leaves the later names empty: two
    // elements set the type and first name only.
    std::string* targets[] = {&c.creator_type, &c.first_name, &c.last_name};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) return std::nullopt;
      *targets[i] = value[i].get<std::string>();
    }
    return c;
  }
  return std::nullopt;
}

ZoteroItem project_zotero_item(std::string key, std::uint64_t version, json::ordered_json data,
                               std::optional<std::string> bibtex) {
  ZoteroItem item;
  if (data.is_object()) {
    if (auto it = data.find("creators"); it != data.end() && it->is_array())
      for (const auto& element : *it)
        if (auto c = read_zotero_creator(element)) item.creators.push_back(std::move(*c));
    // A missing title becomes empty text, which zotero_item_metadata later turns away as nothing
    // to cite.
    item.item_type = string_member(data, "itemType").value_or("");
    item.title = string_member(data, "title").value_or("");
    item.date = string_member(data, "date");
    item.doi = string_member(data, "DOI");
    item.isbn = string_member(data, "ISBN");
    item.url = string_member(data, "url");
    item.publication_title = string_member(data, "publicationTitle");
  }
  item.key = std::move(key);
  item.version = version;
  // Moved only now, because the fields above are read out of `data`.
  item.data = std::move(data);
  item.bibtex = std::move(bibtex);
  return item;
}

json::JResult<std::vector<ZoteroItem>> decode_zotero_items(std::string_view body) {
  auto raw = json::from_text<std::vector<RawItem>>(body);
  if (!raw) return json::jfail(std::move(raw.error()));
  std::vector<ZoteroItem> items;
  items.reserve(raw->size());
  for (auto& r : *raw)
    items.push_back(project_zotero_item(std::move(r.key), r.version, std::move(r.data), std::move(r.bibtex)));
  return items;
}

CiteResult<ZoteroPull> pull_zotero_items(const ZoteroClient& client, std::optional<std::uint64_t> since) {
  // `%2C` is an encoded comma: the request asks for both `data` and `bibtex`, which RawItem reads
  // beside key and version.
  const std::string base = fmt::format("{}/users/{}/items?format=json&include=data%2Cbibtex&limit={}",
                                       client.base_url, client.user_id, kZoteroPageSize);
  ZoteroPull out;
  std::optional<std::uint64_t> total;
  bool first = true;
  // The Web API serves at most one page per request; keep asking from the
  // next offset until the library has been read whole, so a large library
  // is never reported as pulled after its first hundred items.
  while (true) {
    std::string url = base;
    if (since) url += fmt::format("&since={}", *since);
    // The offset is the count of items already held, not a page number times the page size, so a
    // page shorter than asked for leaves no gap.
    if (!first) url += fmt::format("&start={}", out.items.size());
    auto sent = client.send(client.request(http::Method::Get, url));
    if (!sent) {
      // The kind has to be read before the error is moved into http_error.
      const char* op = is_body_failure(sent.error()) ? "zotero pull body" : "zotero pull";
      return cite_fail(http_error(op, std::move(sent.error())));
    }
    auto reply = check_zotero_status(std::move(*sent));
    if (!reply) return cite_fail(std::move(reply.error()));
    if (first) {
      // A library edited while the pages are read may move on; the version
      // of the first page is the one every item read is at least as new as.
      out.library_version = read_zotero_library_version(*reply).value_or(since.value_or(0));
      if (auto t = reply->headers.get("Total-Results")) total = parse_zotero_header_number(*t);
    }
    auto page = decode_zotero_items(reply->text());
    if (!page) return cite_fail(cite_error::Json{std::move(page.error())});
    const std::size_t got = page->size();
    for (auto& item : *page) out.items.push_back(std::move(item));
    first = false;
    // An empty page ends the loop even below the total: the offset would not move, and the same
    // request would repeat without end.
    if (got == 0) break;
    // With a total of 250 the loop stops after the third page (100, 200, 250). Without a total, a
    // page under 100 items marks the end, so a library of exactly 200 costs one more, empty
    // request.
    if (total ? out.items.size() >= *total : got < kZoteroPageSize) break;
  }
  return out;
}

}  // namespace tamrow::cite::zotero
