/*
 * Records are packed into byte runs and unpacked on demand. Adding one first turns its type and
 * field names into numbers, then measures the run, then writes it, and marks the key index stale.
 * Reading walks a run in the order it was written, since nothing in the bytes says which part is
 * which. Look-ups by key rebuild the index first if a record was added since the last one.
 */
#include "latex-bridge/bib_store.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tamrow::latex_bridge {

namespace {

// A length as seven bits a byte, low bits first; the high bit says more follow.
std::size_t length_bytes(std::size_t n) {
  // Starts at one because zero still takes a byte.
  std::size_t b = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++b;
  }
  return b;
}

// 300 becomes two bytes: its low seven bits, 44, with the high bit set (172), then 300 >> 7 = 2.
char* put_length(char* at, std::size_t n) {
  while (n >= 0x80) {
    *at++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *at++ = static_cast<char>(n);
  return at;
}

char* put_text(char* at, std::string_view t) {
  at = put_length(at, t.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!t.empty()) std::memcpy(at, t.data(), t.size());
  return at + t.size();
}

// Reads what put_length and put_text wrote, from `at` on.
std::size_t take_length(const char*& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*at++);
    // For the bytes 172 and 2 this gives 44, then 44 + (2 << 7) = 300.
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

std::string_view take_text(const char*& at) {
  const std::size_t n = take_length(at);
  const std::string_view t(at, n);
  at += n;
  return t;
}

}  // namespace

std::uint32_t BibStore::name_id(const std::string& name) {
  // The number offered is the index push_back fills next, so names_[id] stays the name for its id.
  const auto [at, added] = name_ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return at->second;
}

void BibStore::add(const BibEntry& record) {
  // The record's names as numbers, known before its size is.
  std::vector<std::uint32_t> ids;
  ids.reserve(record.fields.size() + 1);
  ids.push_back(name_id(record.entry_type));
  for (const auto& field : record.fields) ids.push_back(name_id(field.first));
  // Must count exactly what is written below, as the put functions check no bounds.
  std::size_t size = length_bytes(record.key.size()) + record.key.size() + length_bytes(ids[0]) +
                     length_bytes(record.fields.size());
  std::size_t i = 1;
  for (const auto& [name, value] : record.fields)
    size += length_bytes(ids[i++]) + length_bytes(value.size()) + value.size();
  char* const start = bytes_.room(size);
  char* at = put_text(start, record.key);
  at = put_length(at, ids[0]);
  at = put_length(at, record.fields.size());
  i = 1;
  for (const auto& [name, value] : record.fields) at = put_text(put_length(at, ids[i++]), value);
  records_.push_back(start);
  indexed_ = false;
}

void BibStore::add_records(std::string_view text, const BibLimits& limits) {
  for_each_bib_entry(text, [this](BibEntry&& e) { add(e); }, limits);
}

// `i` must be below size(); it is not checked.
BibEntry BibStore::entry(std::size_t i) const {
  const char* in = records_[i];
  BibEntry e;
  e.key = take_text(in);
  e.entry_type = names_[take_length(in)];
  const std::size_t fields = take_length(in);
  for (std::size_t f = 0; f < fields; ++f) {
    const std::string& name = names_[take_length(in)];
    const std::string_view value = take_text(in);
    // Written in the map's order, so each goes at the end.
    e.fields.emplace_hint(e.fields.end(), name, value);
  }
  return e;
}

std::string_view BibStore::key(std::size_t i) const {
  const char* in = records_[i];
  return take_text(in);
}

void BibStore::index() const {
  if (indexed_) return;
  first_ = PositionTable();
  last_.clear();
  keys_ = 0;
  const auto hash_of = [this](std::uint32_t at) { return std::hash<std::string_view>{}(key(at)); };
  for (std::uint32_t i = 0; i < records_.size(); ++i) {
    const std::string_view k = key(i);
    // Positions rise, so the table keeps the earliest for a key and last_ ends with the latest:
    // keys a, b, a leave firsts 0 and 1, last_ {0: 2} and keys_ 2.
    const auto [first, added] = first_.find_or_add(
        std::hash<std::string_view>{}(k), [&](std::uint32_t at) { return key(at) == k; }, [i] { return i; },
        hash_of);
    if (added)
      ++keys_;
    else
      last_[first] = i;
  }
  indexed_ = true;
}

std::size_t BibStore::key_count() const {
  index();
  return keys_;
}

std::optional<std::size_t> BibStore::find(std::string_view key, Pick pick) const {
  index();
  const auto first =
      first_.find(std::hash<std::string_view>{}(key), [&](std::uint32_t at) { return this->key(at) == key; });
  if (!first) return std::nullopt;
  // A key held by one record has no entry in last_, so its first is also its last.
  if (pick == Pick::Last)
    if (const auto last = last_.find(*first); last != last_.end()) return last->second;
  return *first;
}

}  // namespace tamrow::latex_bridge
