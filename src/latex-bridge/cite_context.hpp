#pragma once
// The two citation scanners: contexts (sentence, paragraph, section path and
// byte span) over the text with commands in comments passed over, and keys
// with line numbers over the text with comments removed and macro
// definitions skipped. Both take LaTeX's comment rule (strip_tex_comment):
// what follows an unescaped `%` on its line cites nothing.

#include <cstddef>
#include <cstdint>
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

// One citation command with its context, however many keys it lists: what
// every key of it shares is held once.
struct CitationSite {
  std::vector<std::string> keys;  // in the order written, a key written twice listed twice
  Context context;
  std::string command;  // without backslash
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const CitationSite&, const CitationSite&) = default;
};

// The citation commands of `text` that cite a key, in text order. The cost
// is linear in the text: paragraphs, headings and commands are each found in
// one forward pass, a paragraph's sentences are cut once, and what a
// sentence is (letters in it, its trimmed form) is judged once however many
// citations it holds.
std::vector<CitationSite> extract_citation_sites(std::string_view text);

// The same contexts, one per cited key, labelled with `file`.
std::vector<CiteContext> extract_cite_contexts(std::string_view text, std::string_view file);
std::vector<CiteKeyUse> scan_cite_keys(std::string_view text, std::string_view file);

// The line up to its first unescaped `%` (one preceded by an even number of
// backslashes).
std::string_view strip_tex_comment(std::string_view line);

}  // namespace tamrow::latex_bridge
