#pragma once
// The two citation scanners: contexts (sentence, paragraph, section path and
// byte span) over the text with commands in comments passed over, and keys
// with line numbers over the text with comments removed and macro
// definitions skipped. Both take LaTeX's comment rule (strip_tex_comment):
// what follows an unescaped `%` on its line cites nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// The sentence and the paragraph are views into the scanned text, which must
// outlive them: a paragraph with thousands of citations is then held once,
// not once per citation.
struct Context {
  std::string_view sentence;   // trimmed
  std::string_view paragraph;  // as in the source
  std::vector<std::string> section_path;
  friend bool operator==(const Context&, const Context&) = default;
};

struct CiteContext {
  std::string key;
  std::string file;
  Context context;
  std::string command;  // without backslash
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CiteContext&, const CiteContext&) = default;
};

struct CiteKeyUse {
  std::string key;
  std::string file;
  std::string command;
  std::uint32_t line = 0;  // 1-based, saturating
  friend bool operator==(const CiteKeyUse&, const CiteKeyUse&) = default;
};

// A forward iterator over a list whose items are made on demand: it holds
// the list and an item's number, and `At` makes the item from the two.
template <class List, class Value, class Index, Value (*At)(const List&, Index)>
class ItemIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using iterator_category = std::forward_iterator_tag;
  ItemIterator() = default;
  ItemIterator(const List* list, Index at) : list_(list), at_(at) {}
  Value operator*() const { return At(*list_, at_); }
  ItemIterator& operator++() {
    ++at_;
    return *this;
  }
  ItemIterator operator++(int) {
    auto was = *this;
    ++at_;
    return was;
  }
  friend bool operator==(const ItemIterator& a, const ItemIterator& b) { return a.at_ == b.at_; }

 private:
  const List* list_ = nullptr;
  Index at_ = 0;
};

class CitationStrings;
// The key numbered `at` of the strings.
std::string_view key_at(const CitationStrings& strings, std::uint32_t at);

// The keys of one citation command, in the order written (a key written
// twice listed twice): views into the CitationStrings that holds them.
class CitationKeys {
 public:
  using const_iterator = ItemIterator<CitationStrings, std::string_view, std::uint32_t, &key_at>;
  using iterator = const_iterator;
  using value_type = std::string_view;

  CitationKeys() = default;
  CitationKeys(const CitationStrings* strings, std::uint32_t first, std::uint32_t count)
      : strings_(strings), first_(first), count_(count) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const;
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[count_ - 1]; }
  const_iterator begin() const { return {strings_, first_}; }
  const_iterator end() const { return {strings_, first_ + count_}; }
  // The keys as strings of their own, made on demand.
  std::vector<std::string> strings() const;
  friend bool operator==(const CitationKeys& a, const CitationKeys& b);
  friend bool operator==(const CitationKeys& a, const std::vector<std::string>& b);

 private:
  const CitationStrings* strings_ = nullptr;
  std::uint32_t first_ = 0, count_ = 0;
};

// The titles of the section, subsection and subsubsection around a
// citation, outermost first: views into the CitationStrings that holds them.
class SectionPath {
 public:
  using const_iterator = const std::string_view*;
  using iterator = const_iterator;
  using value_type = std::string_view;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](std::size_t i) const { return titles_[i]; }
  const_iterator begin() const { return titles_.data(); }
  const_iterator end() const { return titles_.data() + size_; }
  void push_back(std::string_view title) { titles_[size_++] = title; }
  // The titles as strings of their own, made on demand.
  std::vector<std::string> strings() const { return {begin(), end()}; }
  friend bool operator==(const SectionPath& a, const SectionPath& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SectionPath& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<std::string_view, 3> titles_{};
  std::uint8_t size_ = 0;
};

// What the citations of one text share, each held once: the keys, written
// one after another in one string, and the section titles and command
// names, each kept once however many citations stand under it, with the
// section paths made of them. Every part is named by a 32-bit number, so
// that the record of a citation is a few numbers and a text of a quarter
// of a million citations holds no string for each.
class CitationStrings {
 public:
  using Id = std::uint32_t;
  CitationStrings();

  // Adds a key at the end of the keys; its number.
  Id add_key(std::string_view key);
  Id key_count() const { return static_cast<Id>(key_spans_.size()); }
  std::string_view key(Id k) const { return std::string_view(key_text_).substr(key_spans_[k].first, key_spans_[k].second); }
  CitationKeys keys(Id first, Id count) const { return {this, first, count}; }

  // The number of `name` (a section title, a command name), added when new.
  Id intern(std::string_view name);
  std::string_view name(Id id) const { return names_[id]; }

  // The number of the section path of titles `titles` (numbers from
  // intern, at most three, outermost first); 0 is the empty path.
  Id add_path(std::span<const Id> titles);
  SectionPath section_path(Id path) const;

 private:
  static constexpr Id kNone = UINT32_MAX;
  std::string key_text_;
  std::vector<std::pair<Id, Id>> key_spans_;  // (offset into key_text_, size)
  std::vector<std::string> names_;
  std::map<std::string, Id, std::less<>> name_ids_;
  std::vector<std::array<Id, 3>> paths_;  // kNone past the last title
};

// The sentence, paragraph and section path of one citation command: the
// sentence and the paragraph are views into the scanned text, the section
// path into the scan's strings.
struct SiteContext {
  std::string_view sentence;   // trimmed
  std::string_view paragraph;  // as in the source
  SectionPath section_path;
  friend bool operator==(const SiteContext&, const SiteContext&) = default;
};

// One citation command with its context, however many keys it lists: a
// view made on demand from the CitationSites that found it.
struct CitationSite {
  CitationKeys keys;  // in the order written, a key written twice listed twice
  SiteContext context;
  std::string_view command;  // without backslash
  std::size_t start = 0;
  std::size_t end = 0;
};

// The citation commands of one text that cite a key, in text order. Each
// is held as a record of 32-bit offsets into the text (which must outlive
// it) and numbers into its strings; a CitationSite of it is made when
// asked for. Offsets are 32-bit: no file the program reads comes near
// 4 GiB, and in a text that does, no command past that point is read.
class CitationSites {
 public:
  static CitationSite site_at(const CitationSites& sites, std::size_t i) { return sites[i]; }
  using const_iterator = ItemIterator<CitationSites, CitationSite, std::size_t, &CitationSites::site_at>;
  using iterator = const_iterator;
  using value_type = CitationSite;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  CitationSite operator[](std::size_t i) const;
  CitationSite front() const { return (*this)[0]; }
  CitationSite back() const { return (*this)[list_.size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, list_.size()}; }
  // What a site is held as.
  struct Record {
    std::uint32_t start = 0, end = 0;  // the command
    std::uint32_t sentence_begin = 0, sentence_end = 0;
    std::uint32_t paragraph_begin = 0, paragraph_end = 0;
    std::uint32_t first_key = 0, key_count = 0;
    std::uint32_t section = 0;  // a path of strings()
    std::uint32_t command = 0;  // a name of strings()
  };
  std::span<const Record> records() const { return list_; }
  // The keys, titles and names the sites share.
  const CitationStrings& strings() const { return strings_; }
  // The same, taken away: the sites' keys and paths are read from the
  // taker after.
  CitationStrings take_strings() { return std::move(strings_); }

 private:
  friend CitationSites extract_citation_sites(std::string_view text);
  std::string_view text_;
  CitationStrings strings_;
  std::vector<Record> list_;
};

// The citation commands of `text` that cite a key, in text order. The cost
// is linear in the text: paragraphs, headings and commands are each found in
// one forward pass, a paragraph's sentences are cut once, and what a
// sentence is (letters in it, its trimmed form) is judged once however many
// citations it holds.
CitationSites extract_citation_sites(std::string_view text);

// The same contexts, one per cited key, labelled with `file`.
std::vector<CiteContext> extract_cite_contexts(std::string_view text, std::string_view file);
std::vector<CiteKeyUse> scan_cite_keys(std::string_view text, std::string_view file);
// The same uses handed on one at a time as they are found (key, command,
// line), for a caller that keeps them its own way.
using CiteKeySink = std::function<void(std::string_view key, std::string_view command, std::uint32_t line)>;
void for_each_cite_key(std::string_view text, const CiteKeySink& each);

// The line up to its first unescaped `%` (one preceded by an even number of
// backslashes).
std::string_view strip_tex_comment(std::string_view line);

}  // namespace tamrow::latex_bridge
