/*
 * Turns transcripts into JSON Lines files and back. Writing checks the header against the
 * document, builds the full text in memory and replaces the file in one step. Reading goes through
 * LineReader: the first line becomes the header, each further line that is not blank becomes a
 * page, and the page total is held against the header before the document's descriptive members
 * are filled from it. The header passes through HeaderWire in both directions, so one field table
 * serves parsing and writing.
 */
#include "cite/ocr/transcript.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamrow::cite {

namespace {

// The header's time stamp as it travels in JSON: RFC 3339 text.
struct Stamp {
  time::UtcTime t;
};

// The header in the shape the JSON record describes. It differs from OcrHeader in its time, held
// as a Stamp so that the text form can be attached to it. header_json and parse_ocr_header fill
// the structs by position, so a member added or moved in one must be matched in the other and in
// both functions.
struct HeaderWire {
  std::uint32_t schema_version = 0;
  std::string backend;
  std::string model_name;
  std::optional<std::string> device;
  std::uint32_t page_count = 0;
  std::string source_sha256;
  Stamp generated_at;
};

}  // namespace
}  // namespace tamrow::cite

namespace tamrow::json {
// Specialisations of Decode and Encode must be declared in their own namespace, which is why
// `cite` is closed and reopened around them. They also have to come before the first code that
// makes use of them for a Stamp.
template <>
struct Decode<cite::Stamp> {
  static JStatus read(Source& s, cite::Stamp& out) {
    std::string text;
    if (auto r = read_string(s, text); !r) return r;
    auto t = time::parse_rfc3339(text);
    // Text that is a proper JSON string but no valid time becomes a JSON error too, so
    // parse_ocr_header reports it like any other malformed header.
    if (!t) return jfail(custom_error(std::string(time::to_string(t.error()))));
    out.t = *t;
    return {};
  }
};
template <>
struct Encode<cite::Stamp> {
  static void write(Writer& w, const cite::Stamp& v) { w.string(time::format_rfc3339(v.t)); }
};
}  // namespace tamrow::json

namespace tamrow::cite {

namespace {

// The table is built on the first call and shared after that. The quoted names are the keys in
// stored transcripts, so changing one changes the file format.
const json::Record<HeaderWire>& json_record(json::Tag<HeaderWire>) {
  static const auto r = json::Record<HeaderWire>("OcrHeader")
                            .field("schema_version", &HeaderWire::schema_version)
                            .field("backend", &HeaderWire::backend)
                            .field("model_name", &HeaderWire::model_name)
                            .field("device", &HeaderWire::device, json::SkipIfNone)
                            .field("page_count", &HeaderWire::page_count)
                            .field("source_sha256", &HeaderWire::source_sha256)
                            .field("generated_at", &HeaderWire::generated_at);
  return r;
}

CiteError invalid(std::string reason) {
  return CiteError{cite_error::InvalidCitekey{std::move(reason)}};
}

CiteError json_error(json::JsonError e) { return CiteError{cite_error::Json{std::move(e)}}; }

// Formats the accepted backends for the refusal message, as in ["mineru", "nougat", "text_layer",
// "web"].
std::string backends_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kTranscribingBackends.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += kTranscribingBackends[i];
    out += '"';
  }
  return out + "]";
}

using fs::display;

// Reads a file line by line through a fixed buffer, so a large transcript is
// never held whole.
class LineReader {
 public:
  // The descriptor is borrowed, not closed here; it must stay open for as long as lines are read.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing at the end of the file.
  // The error is an errno.
  Result<std::optional<std::string>, int> next() {
    std::string line;
    for (;;) {
      // Equal positions mean the buffer is used up, which is also the starting state, so the first
      // call goes straight to a read.
      if (pos_ == len_) {
        if (eof_) {
          // `partial_` marks text taken since the last line feed, so a final line without one is
          // still returned. "a\nb" gives "a", "b", then nothing; "a\n" gives "a", then nothing,
          // with no extra empty line.
          if (line.empty() && !partial_) return std::optional<std::string>{};
          partial_ = false;
          return std::optional<std::string>{std::move(line)};
        }
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return tl::unexpected(errno);
        }
        if (n == 0) {
          eof_ = true;
          continue;
        }
        total_ += static_cast<std::size_t>(n);
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl != nullptr) {
        line.append(start, nl);
        pos_ = static_cast<std::size_t>(nl - buf_) + 1;
        partial_ = false;
        return std::optional<std::string>{std::move(line)};
      }
      // No line feed in the rest of the buffer: keep this piece and refill. A line longer than the
      // buffer is put together over several rounds.
      line.append(start, len_ - pos_);
      partial_ = true;
      pos_ = len_;
    }
  }

  // Counts what was taken from the descriptor, including buffered bytes not yet handed out as
  // lines.
  std::size_t bytes_read() const { return total_; }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t total_ = 0;
  bool eof_ = false;
  bool partial_ = false;
};

// Drops one carriage return, so files with CRLF line endings read the same as those with plain
// line feeds.
void strip_line_ending(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Closes the descriptor on every way out of read_ocr_transcript. It must not be copied, since both
// copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_transcribing_backend(std::string_view backend) {
  for (auto b : kTranscribingBackends)
    if (b == backend) return true;
  return false;
}

CiteResult<std::filesystem::path> ocr_transcript_path(const std::filesystem::path& library,
                                                      std::string_view key) {
  return key_file_path(library / "ocr", key, ".jsonl");
}

std::string header_json(const OcrHeader& h) {
  HeaderWire w{h.schema_version, h.backend, h.model_name, h.device, h.page_count, h.source_sha256,
               Stamp{h.generated_at}};
  return json::to_text(w);
}

json::JResult<OcrHeader> parse_ocr_header(std::string_view line) {
  auto w = json::from_text<HeaderWire>(line);
  if (!w) return json::jfail(std::move(w.error()));
  return OcrHeader{w->schema_version, std::move(w->backend), std::move(w->model_name),
                   std::move(w->device), w->page_count, std::move(w->source_sha256),
                   w->generated_at.t};
}

CiteStatus write_ocr_transcript(const std::filesystem::path& path, const OcrHeader& header,
                                const ocr::OcrDocument& doc) {
  // read_ocr_transcript takes these members from the header, so a document that disagreed with it
  // would come back changed.
  if (header.backend != doc.backend || header.model_name != doc.model_name ||
      header.page_count != doc.page_count)
    return tl::unexpected(invalid(fmt::format("ocr header/doc mismatch: backend={}/{} model={}/{} pages={}/{}",
                                              header.backend, doc.backend, header.model_name,
                                              doc.model_name, header.page_count, doc.page_count)));
  if (!is_transcribing_backend(doc.backend))
    return tl::unexpected(invalid(fmt::format(
        "refusing to write ocr transcription from non-transcribing backend `{}`; expected one of {}. "
        "A backend outside this set does not read the source document, so its text is fabricated.",
        doc.backend, backends_list())));

  // A bare file name has no parent, and then there is no directory to create.
  if (path.has_parent_path())
    if (auto r = fs::create_private_dirs(path.parent_path()); !r) return tl::unexpected(CiteError::io(r.error()));

  std::string out = header_json(header);
  out += '\n';
  for (const auto& page : doc.pages) {
    out += ocr::page_json(page);
    out += '\n';
  }
  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto r = fs::write_file_atomic(path, out, opts); !r) return tl::unexpected(CiteError::io(r.error()));
  return {};
}

CiteResult<std::optional<Transcript>> read_ocr_transcript(const std::filesystem::path& path) {
  struct stat st {};
  // A failing stat, whatever its cause, counts as no transcript, while a failing open after it is
  // an Io error. A file that vanishes between the two is therefore reported, not taken as absent.
  if (::stat(path.c_str(), &st) != 0) return std::optional<Transcript>{};

  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return tl::unexpected(CiteError::io_errno(errno));
  LineReader reader(file.fd);

  auto read_line = [&reader]() -> CiteResult<std::optional<std::string>> {
    auto line = reader.next();
    if (!line) return tl::unexpected(CiteError::io_errno(line.error()));
    if (*line) {
      strip_line_ending(**line);
      // Checking line by line is as strict as checking the whole file, because a line feed byte
      // never occurs inside a multi-byte UTF-8 character.
      if (!text::is_valid_utf8(**line))
        return tl::unexpected(CiteError{cite_error::Io{0, "stream did not contain valid UTF-8"}});
    }
    return std::move(*line);
  };

  auto first = read_line();
  if (!first) return tl::unexpected(std::move(first.error()));
  if (!*first && reader.bytes_read() == 0)
    return tl::unexpected(invalid(fmt::format("ocr file {} is empty", display(path))));
  // A blank first line is not skipped as blank page lines are: empty text is no JSON, so it fails
  // as a header.
  auto header = parse_ocr_header(first->value_or(std::string()));
  if (!header) return tl::unexpected(json_error(std::move(header.error())));

  Transcript t;
  for (;;) {
    auto line = read_line();
    if (!line) return tl::unexpected(std::move(line.error()));
    if (!*line) break;
    if (text::trim(**line).empty()) continue;
    auto page = ocr::read_ocr_page_text(**line);
    if (!page) return tl::unexpected(json_error(std::move(page.error())));
    t.document.pages.push_back(std::move(*page));
  }
  // Catches a file that lost or gained pages. With a page_count of 3, two page lines and a blank
  // one, the count is 2 and the read fails.
  if (t.document.pages.size() != header->page_count)
    return tl::unexpected(invalid(fmt::format("ocr file {} header page_count {} != actual pages {}",
                                              display(path), header->page_count, t.document.pages.size())));
  t.document.schema_version = header->schema_version;
  t.document.backend = header->backend;
  t.document.model_name = header->model_name;
  t.document.device = header->device;
  t.document.page_count = header->page_count;
  // Moved last, because the copies above still need the header's strings.
  t.header = std::move(*header);
  return std::optional<Transcript>{std::move(t)};
}

}  // namespace tamrow::cite
