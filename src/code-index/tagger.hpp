#pragma once
// The structural records of one source file: the file is parsed with its
// language's grammar and a tags query selects definitions and references;
// each definition becomes a CodeSymbol, and each reference to a name
// defined in the same file a CodeReference to that name's first
// definition. The queries are compiled once per process and shared by
// every thread; a FileTagger keeps its parser and cursor across files.

#include "base/result.hpp"
#include "code-index/graph.hpp"
#include "code-index/language.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct TSParser;
struct TSQueryCursor;

namespace tamrow::code_index {

// The tags query of a language, as source text: one pattern per line, in
// the order that decides which tag a name range keeps.
std::string_view tags_query_source(CodeLanguage language);

struct TagFailure {
  enum class Kind {
    Config,    // the query did not compile for the grammar ("building tags config for {}")
    Parse,     // the parse could not start or the text is too long ("generating tags for {}")
    TimedOut,  // the parse ran past its time limit
  };
  Kind kind = Kind::Parse;
  std::string message;
};

// Checks that every language's query compiles; the first failure.
Result<void, TagFailure> check_tags_queries();

class FileTagger {
 public:
  // `parse_time_limit` zero: no limit.
  explicit FileTagger(std::chrono::microseconds parse_time_limit = std::chrono::microseconds{0});
  ~FileTagger();
  FileTagger(const FileTagger&) = delete;
  FileTagger& operator=(const FileTagger&) = delete;

  // `file` goes into the records unchanged; `content` is the file's UTF-8
  // text. A file with syntax errors is no failure: only the tags whose name
  // node lies in an error are dropped.
  Result<CodeGraph, TagFailure> tag(CodeLanguage language, std::string_view file, std::string_view content);

 private:
  TSParser* parser_;
  TSQueryCursor* cursor_;
  std::chrono::microseconds limit_;
};

// One file with a tagger of its own.
Result<CodeGraph, TagFailure> tag_source_file(CodeLanguage language, std::string_view file, std::string_view content);

}  // namespace tamrow::code_index
