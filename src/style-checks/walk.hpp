#pragma once
// The walk of the sources: the entries below a root, the .tex files below
// the LaTeX root, and reading one of them whole, checked to be a regular
// file and valid UTF-8.

#include "style-checks/finding_table.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

// One .tex source read whole: its path and its text, valid UTF-8.
struct TexSource {
  Path path;
  std::string text;
};

// Every entry below `root` (root itself first), depth first, a directory
// before its contents, links below the root not entered. A missing root
// gives nothing. An entry that cannot be read is left out (a directory
// that cannot be listed is listed without its contents) and the rest is
// walked; when `skipped` is given it hears one message per such entry.
std::vector<Path> walk_entries(const Path& root, std::vector<std::string>* skipped = nullptr);

// The entries below the LaTeX root whose name has the extension "tex",
// whatever their type (a directory called "x.tex" is listed too, so that
// callers can decide how strict to be about it). Unreadable entries are
// passed over as in walk_entries.
std::vector<Path> tex_source_paths(const Path& latex_root,
                                   std::vector<std::string>* skipped = nullptr);

// Calls `fn(path, text)` for each .tex file below the LaTeX root that reads
// as UTF-8; others are skipped without a message.
void walk_tex_sources(const Path& latex_root,
                      const std::function<void(const Path&, std::string_view)>& fn);

// The whole file when it is a regular file (a link to one is followed)
// that can be read and is valid UTF-8.
std::optional<std::string> read_text(const Path& path);

// A worker's memory for the text of one file at a time, kept from file to
// file. A worker that reads every file into fresh memory has the allocator
// map and unmap a large block per file; each unmapping stops every other
// thread of the process to flush its address translations. The memory is
// mapped whole and filled in by the kernel at once (in huge pages where the
// system offers them) rather than zero-filled by the program and then
// faulted in page by page, which on a large file cost as much as reading it.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { release(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Room for at least n bytes, the first `keep` of them kept.
  bool reserve(std::size_t n, std::size_t keep = 0);

 private:
  void release();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// read_text into the worker's buffer: the file's text when it is a regular
// file (a linked one is followed) that can be read, is no larger than the
// cap and is valid UTF-8. Otherwise nothing, and `why` says what kept a
// file out (it stays empty for a directory, which is no source). A FIFO or
// a device is never waited on.
std::optional<std::string_view> read_text_into(const Path& path, TextBuffer& buf, std::string& why);

// A source read in turn, a run of bytes at a time, for a caller that never
// holds it whole. open() checks it first as read_text_into does, reading it
// once through without keeping it: a regular file (a linked one followed),
// readable, no larger than the cap and valid UTF-8, so that a source that
// fails is known to fail before any of it is handed on. Then read_more()
// hands out its bytes from the start.
class SourceReader {
 public:
  SourceReader() = default;
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;
  ~SourceReader();

  // False, with `why` as read_text_into would say it (empty for a
  // directory), when the file is no source to read.
  bool open(const Path& path, std::string& why);
  // Appends up to `n` more bytes to `into`: how many, 0 at the end. A file
  // that can no longer be read, or that has grown past the cap since it
  // was checked, gives nothing and `why`.
  std::optional<std::size_t> read_more(std::string& into, std::size_t n, std::string& why);

 private:
  int fd_ = -1;
  std::size_t read_ = 0;
};

}  // namespace tamrow::style
