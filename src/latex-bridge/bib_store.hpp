#pragma once
// A bibliography's records held compactly, for the scans that read a whole
// .bib only to look up the records their citations name: each record is
// flattened into one run of bytes (its key, type and fields, each with its
// length; types and field names, which records share, as numbers into one
// list) in a few large blocks, and made a BibEntry again only when it is
// read. A bibliography of a quarter of a million records then costs about
// its file's size, where as BibEntry records it costs several times that.

#include "base/position_table.hpp"
#include "base/text_blocks.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamrow::latex_bridge {

class BibStore {
 public:
  // Which record a key names when several have it.
  enum class Pick { First, Last };

  // Adds a record after those already held.
  void add(const BibEntry& record);
  // Adds the records of a .bib text, as parse_bib_entries reads them.
  void add_records(std::string_view text, const BibLimits& limits = {});

  std::size_t size() const { return records_.size(); }
  // The record at `i`, in the order added, made whole.
  BibEntry entry(std::size_t i) const;
  // Its key, a view into the store.
  std::string_view key(std::size_t i) const;
  // The record a key names (keys compare exactly), in the order added:
  // the first or the last added under it. The first look-up after an add
  // indexes the keys, so a store is not looked up from two threads at once.
  std::optional<std::size_t> find(std::string_view key, Pick pick) const;
  // How many different keys the records have.
  std::size_t key_count() const;
  // Whether some record has a type or a field of this name, so that a
  // scan for records of one kind is skipped when none can be.
  bool holds_name(std::string_view name) const { return name_ids_.contains(std::string(name)); }

 private:
  std::uint32_t name_id(const std::string& name);
  void index() const;

  TextBlocks bytes_;
  std::deque<const char*> records_;  // where each record's bytes begin
  std::vector<std::string> names_;   // entry types and field names
  std::unordered_map<std::string, std::uint32_t> name_ids_;
  // The first record of each key by the hash of the key, and the last of
  // each key that has more than one, made by the first look-up after an
  // add.
  mutable PositionTable first_;
  mutable std::unordered_map<std::uint32_t, std::uint32_t> last_;  // first -> last
  mutable std::size_t keys_ = 0;
  mutable bool indexed_ = true;
};

}  // namespace tamrow::latex_bridge
