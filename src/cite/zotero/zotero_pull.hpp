#pragma once
// The reading half of the Zotero exchange: the user's items, read page by
// page until the library has been read whole, each projected into a
// pulled-item record the caller turns into a library entry.

#include "base/json.hpp"
#include "cite/error.hpp"
#include "cite/zotero/zotero_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cite::zotero {

// Items asked for per request; the Web API serves at most this many.
inline constexpr std::uint32_t kZoteroPageSize = 100;

struct ZoteroCreator {
  std::string creator_type;
  std::string first_name;
  std::string last_name;
  friend bool operator==(const ZoteroCreator&, const ZoteroCreator&) = default;
};

struct ZoteroItem {
  std::string key;
  std::string item_type;
  std::string title;
  std::vector<ZoteroCreator> creators;
  std::optional<std::string> date;
  std::optional<std::string> doi;
  std::optional<std::string> isbn;
  std::optional<std::string> url;
  std::optional<std::string> publication_title;
  json::ordered_json data;  // the item's `data` as sent, whatever its type
  std::optional<std::string> bibtex;
  std::uint64_t version = 0;
};

struct ZoteroPull {
  std::vector<ZoteroItem> items;
  // The library version the pull saw: the first reply's
  // Last-Modified-Version, else `since`, else 0.
  std::uint64_t library_version = 0;
};

// Reads every item (changed after `since` when given). Fails, with nothing
// partial, on a transport error (Http "zotero pull"), a refused status (see
// check_zotero_status), an unreadable body (Http "zotero pull body") or a
// reply that is not an array of items with `key` and `version` (Json).
CiteResult<ZoteroPull> pull_zotero_items(const ZoteroClient& client, std::optional<std::uint64_t> since);

// One creator: an object by member name or an array by position
// (creatorType, firstName, lastName; one to three elements). None when
// creatorType is missing, a member is not a string or is repeated, or the
// value has another shape.
std::optional<ZoteroCreator> read_zotero_creator(const json::ordered_json& value);

// The pulled-item record of one reply element.
ZoteroItem project_zotero_item(std::string key, std::uint64_t version, json::ordered_json data,
                               std::optional<std::string> bibtex);

// The items of one reply body.
json::JResult<std::vector<ZoteroItem>> decode_zotero_items(std::string_view body);

}  // namespace tamrow::cite::zotero
