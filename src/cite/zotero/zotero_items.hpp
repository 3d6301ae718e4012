#pragma once
// Pulled Zotero items read as library entry metadata.

#include "cite/library/entry.hpp"
#include "cite/zotero/zotero_pull.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrow::cite::zotero {

// The entry type of a Zotero item type: articles of any periodical,
// books, conference papers, preprints, web pages and blog posts, theses
// and reports have their own; everything else is misc.
EntryType zotero_entry_type(std::string_view item_type);

// The first run of exactly four digits in a Zotero date, which the user
// types freely ("2020-05-01", "May 2020", "ca. 1998").
std::optional<std::uint32_t> zotero_year(const std::optional<std::string>& date);

// Authors are the `author` creators, as "Last, First"; a work with none (an
// edited volume) is credited to its other creators rather than to nobody.
std::vector<std::string> zotero_authors(const std::vector<ZoteroCreator>& creators);

// The item's metadata, text fields trimmed and blank ones dropped, the
// publication title as booktitle for a conference paper and as journal
// otherwise. Notes, attachments, annotations and untitled items have
// nothing to cite: none.
std::optional<Metadata> zotero_item_metadata(const ZoteroItem& item);

}  // namespace tamrow::cite::zotero
