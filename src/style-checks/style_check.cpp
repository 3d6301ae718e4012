#include "style-checks/style_check.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace tamrow::style {

std::string_view severity_word(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "error";
    case StyleSeverity::Warn: return "warn";
    case StyleSeverity::Info: return "info";
  }
  return "error";
}

std::string_view severity_label(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "ERROR";
    case StyleSeverity::Warn: return "WARN";
    case StyleSeverity::Info: return "INFO";
  }
  return "ERROR";
}

namespace {

// Links below the root are listed but never entered, so a link that points
// back up the tree cannot make the walk run away. An entry that cannot be
// read (a directory owned by another user, say) is passed over, so that one
// bad corner does not hide the rest of the tree.
fs::WalkOptions walk_options(std::vector<std::string>* skipped) {
  fs::WalkOptions o{.follow_symlinks = false, .include_directories = true};
  o.skip_unreadable = true;
  if (skipped != nullptr) o.on_skip = [skipped](const Error& e) { skipped->push_back(e.message()); };
  return o;
}

}  // namespace

std::vector<Path> walk_entries(const Path& root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(root)) return out;
  out.push_back(root);
  auto entries = fs::walk(root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  out.reserve(entries->size() + 1);
  for (auto& e : *entries) out.push_back(std::move(e.path));
  return out;
}

std::vector<Path> tex_source_paths(const Path& latex_root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(latex_root)) return out;
  auto entries = fs::walk(latex_root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  for (auto& e : *entries) {
    if (latex_bridge::file_extension(e.path.filename().native()) == "tex")
      out.push_back(std::move(e.path));
  }
  return out;
}

std::optional<std::string> read_text(const Path& path) {
  auto bytes = fs::read_regular_file(path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void walk_tex_sources(const Path& latex_root,
                      const std::function<void(const Path&, std::string_view)>& fn) {
  for (const auto& p : tex_source_paths(latex_root)) {
    auto body = read_text(p);
    if (!body) continue;
    fn(p, *body);
  }
}

std::size_t FindingTable::span_at(std::size_t i) const {
  // The last span that starts at or before i (no span is empty).
  auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

const FindingRow& FindingTable::row(std::size_t i) const {
  const std::size_t s = span_at(i);
  const Span& sp = spans_[s];
  return blocks_[sp.block][sp.begin + (i - starts_[s])];
}

FindingView FindingTable::view(const FindingRow& r) const {
  FindingView v;
  v.check = checks[r.check];
  v.file = &files[r.file];
  v.file_index = r.file;
  if (r.has_line) v.line = r.line;
  v.message = std::string_view(texts[r.text]).substr(r.message_at, r.message_size);
  v.severity = r.severity;
  v.weight = r.weight;
  return v;
}

FindingView FindingTable::operator[](std::size_t i) const { return view(row(i)); }

std::uint32_t FindingTable::add_block(std::vector<FindingRow> rows) {
  blocks_.push_back(std::move(rows));
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

void FindingTable::add_span(std::uint32_t b, std::size_t begin, std::size_t size) {
  if (size == 0) return;
  spans_.push_back(Span{b, begin, size});
  starts_.push_back(size_);
  size_ += size;
}

void FindingTable::keep_if(const std::function<bool(const FindingView&)>& keep) {
  std::vector<Span> spans = std::move(spans_);
  spans_.clear();
  starts_.clear();
  size_ = 0;
  for (auto sp : spans) {
    auto& block = blocks_[sp.block];
    std::size_t kept = sp.begin;
    for (std::size_t at = sp.begin; at < sp.begin + sp.size; ++at)
      if (keep(view(block[at]))) block[kept++] = block[at];
    add_span(sp.block, sp.begin, kept - sp.begin);
  }
}

FindingView view_of(const StyleFinding& f) {
  return FindingView{f.check, &f.file, 0, f.line, f.message, f.severity, f.weight};
}

StyleFinding to_finding(const FindingView& v) {
  return StyleFinding{std::string(v.check), *v.file, v.line, std::string(v.message), v.severity, v.weight};
}

std::vector<StyleFinding> to_findings(const FindingTable& table) {
  std::vector<StyleFinding> out;
  out.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) out.push_back(to_finding(table[i]));
  return out;
}

namespace {

// What the cap counts findings by: a rule, a file and a line.
struct LineKey {
  std::uint32_t check = 0, file = 0, line = 0;
  bool has_line = false;
  static LineKey of(const FindingRow& r) { return {r.check, r.file, r.line, r.has_line}; }
  friend bool operator==(const LineKey&, const LineKey&) = default;
  std::uint64_t hash() const {
    std::uint64_t h = (std::uint64_t{check} << 32) ^ file;
    h = h * 0x9E3779B97F4A7C15ULL ^ (std::uint64_t{line} << 1 | (has_line ? 1 : 0));
    return h * 0xBF58476D1CE4E5B9ULL;
  }
};
struct LineKeyHash {
  std::size_t operator()(const LineKey& k) const { return static_cast<std::size_t>(k.hash()); }
};

}  // namespace

void FindingTable::cap_per_line(std::size_t limit) {
  if (size_ <= limit) return;
  // Rules give a line's findings together and their lines in order, so
  // counting runs of one key is exact and costs nothing per line; a rule
  // that comes back to a line it left is counted by key instead.
  bool in_order = true, over = false;
  {
    std::optional<LineKey> last;
    std::size_t run = 0;
    each_row(0, size_, [&](std::size_t, const FindingRow& r) {
      const auto k = LineKey::of(r);
      if (last && *last == k) {
        over = over || ++run > limit;
        return;
      }
      if (last && last->check == k.check && last->file == k.file &&
          (last->has_line > k.has_line || (last->has_line == k.has_line && last->line > k.line)))
        in_order = false;
      last = k;
      run = 1;
    });
  }
  if (in_order && !over) return;

  // The row past the limit stays in its place as the stand-in; its message
  // and its weight are written once all it stands in for is counted.
  struct StandIn {
    std::uint32_t block = 0;
    std::size_t at = 0;
    std::uint64_t hidden = 0;
    StyleSeverity severity = StyleSeverity::Info;
  };
  struct Seen {
    std::uint64_t count = 0;
    std::size_t stand_in = 0;
  };
  std::vector<StandIn> stand_ins;
  std::unordered_map<LineKey, Seen, LineKeyHash> by_key;  // out of order only
  std::optional<LineKey> run_key;
  Seen run;
  std::vector<Span> spans = std::move(spans_);
  spans_.clear();
  starts_.clear();
  size_ = 0;
  for (const auto sp : spans) {
    auto& block = blocks_[sp.block];
    std::size_t kept = sp.begin;
    for (std::size_t at = sp.begin; at < sp.begin + sp.size; ++at) {
      const FindingRow r = block[at];
      const auto k = LineKey::of(r);
      Seen* seen = &run;
      if (!in_order) {
        seen = &by_key[k];
      } else if (!run_key || !(*run_key == k)) {
        run_key = k;
        run = Seen{};
      }
      const std::uint64_t ordinal = seen->count++;
      if (ordinal < limit) {
        block[kept++] = r;
        continue;
      }
      if (ordinal == limit) {
        seen->stand_in = stand_ins.size();
        stand_ins.push_back(StandIn{sp.block, kept, 0, r.severity});
        block[kept++] = r;
      }
      auto& st = stand_ins[seen->stand_in];
      st.hidden += r.weight;
      st.severity = std::min(st.severity, r.severity);
    }
    add_span(sp.block, sp.begin, kept - sp.begin);
  }

  const auto text = static_cast<std::uint32_t>(texts.size());
  texts.emplace_back();
  std::string& messages = texts.back();
  for (const auto& st : stand_ins) {
    FindingRow& r = blocks_[st.block][st.at];
    r.message_at = messages.size();
    fmt::format_to(std::back_inserter(messages),
                   "{} more findings of this rule on this line are not listed (at most {} are listed per rule and line)",
                   st.hidden, limit);
    r.message_size = static_cast<std::uint32_t>(messages.size() - r.message_at);
    r.text = text;
    r.severity = st.severity;
    r.weight = static_cast<std::uint32_t>(std::min<std::uint64_t>(st.hidden, std::numeric_limits<std::uint32_t>::max()));
  }
}

namespace {

// Interns rule names and paths into a table, and keeps the messages of the
// findings it is given in one text of its own.
class TableBuilder {
 public:
  explicit TableBuilder(FindingTable& t) : t_(t) {}

  std::uint32_t check(std::string_view name) {
    for (std::size_t i = 0; i < t_.checks.size(); ++i)
      if (t_.checks[i] == name) return static_cast<std::uint32_t>(i);
    t_.checks.emplace_back(name);
    return static_cast<std::uint32_t>(t_.checks.size() - 1);
  }

  std::uint32_t file(const Path& p) {
    if (index_.size() < t_.files.size()) {
      for (std::size_t i = index_.size(); i < t_.files.size(); ++i)
        index_.try_emplace(t_.files[i].native(), static_cast<std::uint32_t>(i));
    }
    auto [it, fresh] = index_.try_emplace(p.native(), static_cast<std::uint32_t>(t_.files.size()));
    if (fresh) t_.files.push_back(p);
    return it->second;
  }

  // Keeps a finding, in the table's order after the spans added so far once
  // close_span is called.
  void add(const StyleFinding& f) {
    add(check(f.check), file(f.file), f.line, f.message, f.severity, f.weight);
  }
  // The same for a finding whose rule and file are already in the table.
  void add(std::uint32_t check, std::uint32_t file, std::optional<std::uint32_t> line,
           std::string_view message, StyleSeverity severity, std::uint32_t weight = 1) {
    if (own_text_ < 0) {
      own_text_ = static_cast<std::int64_t>(t_.texts.size());
      t_.texts.emplace_back();
      block_ = t_.add_block({});
    }
    auto& text = t_.texts[static_cast<std::size_t>(own_text_)];
    FindingRow r;
    r.message_at = text.size();
    r.message_size = static_cast<std::uint32_t>(message.size());
    r.text = static_cast<std::uint32_t>(own_text_);
    r.check = check;
    r.file = file;
    r.line = line.value_or(0);
    r.has_line = line.has_value();
    r.severity = severity;
    r.weight = weight;
    text += message;
    t_.block(block_).push_back(r);
  }

  // A batch of findings in one file, its text kept as it is.
  void adopt(std::uint32_t check, std::uint32_t file, NotesSink::Batch&& batch, StyleSeverity severity) {
    if (batch.lines.empty()) return;
    if (own_text_ < 0) {
      own_text_ = static_cast<std::int64_t>(t_.texts.size());
      t_.texts.emplace_back();
      block_ = t_.add_block({});
    }
    const auto text = static_cast<std::uint32_t>(t_.texts.size());
    t_.texts.push_back(std::move(batch.messages));
    auto& rows = t_.block(block_);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < batch.lines.size(); ++k) {
      FindingRow r;
      r.message_at = begin;
      r.message_size = static_cast<std::uint32_t>(batch.ends[k] - begin);
      r.text = text;
      r.check = check;
      r.file = file;
      r.line = batch.lines[k];
      r.has_line = true;
      r.severity = severity;
      rows.push_back(r);
      begin = batch.ends[k];
    }
  }

  // The findings added since the last call go next in the table's order.
  void close_span() {
    if (own_text_ < 0) return;
    const std::size_t size = t_.block(block_).size();
    t_.add_span(block_, closed_, size - closed_);
    closed_ = size;
  }

 private:
  FindingTable& t_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::int64_t own_text_ = -1;
  std::uint32_t block_ = 0;
  std::size_t closed_ = 0;
};

// The findings of one source file: rows in the order the rules gave them
// (rule by rule, in the order the engine runs them) and their messages.
struct FileFindings {
  std::vector<FindingRow> rows;
  std::string text;
};

class FileSink final : public FindingSink {
 public:
  FileSink(FileFindings& out, std::uint32_t file) : out_(out), file_(file) {}
  void set_check(std::uint32_t check) { check_ = check; }

  void add(std::optional<std::uint32_t> line, std::string_view message,
           StyleSeverity severity) override {
    // Most rules give the same message on every line they flag; that text
    // is kept once.
    if (!has_last_ ||
        std::string_view(out_.text).substr(last_at_, last_size_) != message) {
      last_at_ = out_.text.size();
      last_size_ = static_cast<std::uint32_t>(message.size());
      out_.text.append(message);
      has_last_ = true;
    }
    FindingRow r;
    r.message_at = last_at_;
    r.message_size = last_size_;
    r.text = file_;
    r.check = check_;
    r.file = file_;
    r.line = line.value_or(0);
    r.has_line = line.has_value();
    r.severity = severity;
    out_.rows.push_back(r);
  }

 private:
  FileFindings& out_;
  std::uint32_t file_;
  std::uint32_t check_ = 0;
  std::uint64_t last_at_ = 0;
  std::uint32_t last_size_ = 0;
  bool has_last_ = false;
};

// The findings of one rule that judges the manuscript as a whole, into the
// table: a source's by its index, which is its index among the table's files.
class TableNotesSink final : public NotesSink {
 public:
  TableNotesSink(TableBuilder& b, std::uint32_t check, std::size_t sources)
      : b_(b), check_(check), sources_(sources) {}
  void add(std::size_t source, std::optional<std::uint32_t> line, std::string_view message,
           StyleSeverity severity) override {
    if (source >= sources_) return;
    b_.add(check_, static_cast<std::uint32_t>(source), line, message, severity);
  }
  void add(const StyleFinding& finding) override { b_.add(finding); }
  void add(std::size_t source, Batch&& batch, StyleSeverity severity) override {
    if (source >= sources_) return;
    b_.adopt(check_, static_cast<std::uint32_t>(source), std::move(batch), severity);
  }

 private:
  TableBuilder& b_;
  std::uint32_t check_;
  std::size_t sources_;
};

}  // namespace

FindingTable to_table(const std::vector<StyleFinding>& findings) {
  FindingTable t;
  TableBuilder b(t);
  for (const auto& f : findings) b.add(f);
  b.close_span();
  return t;
}

namespace {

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
  bool reserve(std::size_t n, std::size_t keep = 0) {
    if (n <= capacity_) return true;
    constexpr std::size_t kHuge = std::size_t{2} << 20, kSmall = std::size_t{64} << 10;
    const std::size_t unit = n >= kHuge ? kHuge : kSmall;
    const std::size_t cap = (n + unit - 1) / unit * unit;
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (unit == kHuge) (void)::madvise(p, cap, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    // Older kernels refuse; the pages then come as they are touched.
    (void)::madvise(p, cap, MADV_POPULATE_WRITE);
#endif
    if (keep > 0) std::memcpy(p, data_, keep);
    release();
    data_ = static_cast<char*>(p);
    capacity_ = cap;
    return true;
  }

 private:
  void release() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// read_text into the worker's buffer: the file's text when it is a regular
// file (a linked one is followed) that can be read, is no larger than the
// cap and is valid UTF-8. Otherwise nothing, and `why` says what kept a
// file out (it stays empty for a directory, which is no source). A FIFO or
// a device is never waited on.
std::optional<std::string_view> read_text_into(const Path& path, TextBuffer& buf, std::string& why) {
  auto opened = fs::open_regular_file(path, fs::FinalLink::Follow);
  if (!opened) {
    const Error& e = opened.error();
    if (e.sys_errno() != 0) why = fmt::format("cannot be read: {}", std::generic_category().message(e.sys_errno()));
    else if (!fs::is_dir(path)) why = e.cause();
    return std::nullopt;
  }
  const int fd = opened->fd.release();
  const struct stat st = opened->status;
  bool ok = true;
  int read_errno = 0;
  std::size_t size = 0;
  if (st.st_size > 0) {
    ok = static_cast<std::uintmax_t>(st.st_size) <= fs::kMaxWholeFileBytes;
    // One byte more than measured, so that a file that has grown is seen
    // to go on.
    if (ok) ok = buf.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  while (ok) {
    if (size == buf.capacity()) {
      // More than measured (or nothing was): the rest comes in pieces, up
      // to one byte past the cap.
      ok = size <= fs::kMaxWholeFileBytes && buf.reserve(size + 65536, size);
      if (!ok) break;
    }
    const ssize_t n = ::read(fd, buf.data() + size, buf.capacity() - size);
    if (n > 0) size += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) {
      read_errno = errno;
      ok = false;
    }
    if (n == 0) break;
  }
  ::close(fd);
  if (size > fs::kMaxWholeFileBytes ||
      (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > fs::kMaxWholeFileBytes)) {
    why = fmt::format("larger than the {} MiB limit", fs::kMaxWholeFileBytes >> 20);
    return std::nullopt;
  }
  if (!ok) {
    why = read_errno != 0 ? fmt::format("cannot be read: {}", std::generic_category().message(read_errno)) : "cannot be read";
    return std::nullopt;
  }
  const std::string_view text(buf.data(), size);
  if (!text::is_valid_utf8(text)) {
    why = "not valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// The engine; `ends`, when given, hears how many rows the table holds after
// each rule's findings.
FindingTable run_engine(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                        std::size_t workers, std::size_t bytes_per_worker,
                        std::vector<std::size_t>* ends, const SourceVisitor& each_source,
                        std::vector<SkippedSource>* skipped_sources) {
  std::vector<std::size_t> whole, each, noted;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    switch (checks[c]->scope()) {
      case CheckScope::Project: whole.push_back(c); break;
      case CheckScope::EachFile: each.push_back(c); break;
      case CheckScope::Manuscript: noted.push_back(c); break;
    }
  }
  const Path latex_root = latex_bridge::resolve_latex_root(project_root);
  FindingTable table;
  if (!each.empty() || !noted.empty() || each_source) table.files = tex_source_paths(latex_root);
  const std::size_t n_files = table.files.size();
  for (const auto* c : checks) table.checks.emplace_back(c->name());

  // One slot per source file for the findings of the EachFile rules, kept
  // as rows and message text; the notes of the Manuscript rules; the
  // findings of the Project rules.
  std::vector<FileFindings> found(n_files);
  std::vector<std::vector<FileNotesPtr>> notes(noted.size());
  for (auto& n : notes) n.resize(n_files);
  std::vector<std::vector<StyleFinding>> whole_found(whole.size());
  // Why each source that could not be read was passed over (empty for the
  // others), one slot per source so that workers never share one.
  std::vector<std::string> unread(n_files);

  // The rules that look at the project as a whole come first, so that the
  // slowest of them (a walk of the whole tree) starts at once; then one
  // task per source file runs every rule that reads sources.
  const std::size_t tasks = whole.size() + n_files;
  if (bytes_per_worker > 0) {
    std::uintmax_t bytes = 0;
    for (const auto& f : table.files) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(f, ec);
      if (!ec) bytes += size;
    }
    workers = std::min<std::uintmax_t>(workers, bytes / bytes_per_worker + 1);
  }
  const std::size_t threads = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tasks, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    FileFindings scratch;
    LineTable facts;
    TextBuffer buffer;
    Lines lines;
    for (std::size_t t = next++; t < tasks; t = next++) {
      if (t < whole.size()) {
        whole_found[t] = checks[whole[t]]->run(project_root);
        continue;
      }
      const std::size_t f = t - whole.size();
      const Path& path = table.files[f];
      const auto read = read_text_into(path, buffer, unread[f]);
      if (!read) continue;
      const std::string_view text = *read;
      if (each_source) each_source(f, path, text);
      if (each.empty() && noted.empty()) continue;
      cut_lines(text, lines);
      facts.assign(text, lines);
      const SourceText source{path, text, lines, &facts};
      scratch.rows.clear();
      scratch.text.clear();
      // Room for a finding every 64 bytes and messages of half the text:
      // more than prose gives. Room is only address space until it is
      // written, and a buffer that grows by doubling copies itself and
      // faults in fresh pages at every step.
      scratch.rows.reserve(text.size() / 64);
      scratch.text.reserve(text.size() / 2);
      FileSink sink(scratch, static_cast<std::uint32_t>(f));
      for (std::size_t c : each) {
        sink.set_check(static_cast<std::uint32_t>(c));
        checks[c]->judge_file(project_root, source, sink);
      }
      for (std::size_t m = 0; m < noted.size(); ++m)
        notes[m][f] = checks[noted[m]]->note_file(project_root, source);
      // What the file keeps is handed over as it is, not copied: on a large
      // file a copy would double the findings' memory at its peak. Room of
      // the same size is taken for the next file, never touched unless
      // used, so that files of like size grow no buffer piece by piece
      // (each step a fresh copy, and the old block unmapped).
      const std::size_t rows = scratch.rows.size(), bytes = scratch.text.size();
      found[f].rows = std::move(scratch.rows);
      found[f].text = std::move(scratch.text);
      scratch.rows = {};
      scratch.text = {};
      scratch.rows.reserve(rows);
      scratch.text.reserve(bytes);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t w = 1; w < threads; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (skipped_sources != nullptr) {
    for (std::size_t f = 0; f < n_files; ++f)
      if (!unread[f].empty()) skipped_sources->push_back(SkippedSource{table.files[f], std::move(unread[f])});
  }

  // Rule by rule in the order given; an EachFile rule's findings file by
  // file in walk order. Each file's rows are already in rule order, and
  // stay where the worker put them: the table only lists their spans.
  table.texts.resize(n_files);
  for (std::size_t f = 0; f < n_files; ++f) {
    table.texts[f] = std::move(found[f].text);
    (void)table.add_block(std::move(found[f].rows));  // block f
  }
  std::vector<std::size_t> cursor(n_files, 0);
  TableBuilder builder(table);
  std::size_t next_whole = 0, next_noted = 0;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    switch (checks[c]->scope()) {
      case CheckScope::EachFile:
        // A file's rows of one rule stand together.
        for (std::size_t f = 0; f < n_files; ++f) {
          const auto& rows = table.block(static_cast<std::uint32_t>(f));
          const std::size_t first = cursor[f];
          auto& at = cursor[f];
          while (at < rows.size() && rows[at].check == c) ++at;
          table.add_span(static_cast<std::uint32_t>(f), first, at - first);
        }
        break;
      case CheckScope::Project:
        for (const auto& finding : whole_found[next_whole]) builder.add(finding);
        builder.close_span();
        whole_found[next_whole++].clear();
        break;
      case CheckScope::Manuscript: {
        const std::size_t m = next_noted++;
        TableNotesSink sink(builder, static_cast<std::uint32_t>(c), n_files);
        checks[c]->judge_notes_into(project_root, latex_root, std::move(notes[m]), sink);
        builder.close_span();
        break;
      }
    }
  }
  // Capped once every rule's findings are in, so that a line's findings
  // are counted whole, however the sources were shared among the workers.
  table.cap_per_line(kFindingsPerLine);
  if (ends != nullptr) {
    std::vector<std::size_t> per_check(checks.size(), 0);
    table.each_row(0, table.size(), [&](std::size_t, const FindingRow& r) { ++per_check[r.check]; });
    std::size_t total = 0;
    for (const auto n : per_check) ends->push_back(total += n);
  }
  return table;
}

}  // namespace

FindingTable check_style(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                         std::size_t workers, std::size_t bytes_per_worker,
                         const SourceVisitor& each_source, std::vector<SkippedSource>* skipped_sources) {
  return run_engine(checks, project_root, workers, bytes_per_worker, nullptr, each_source, skipped_sources);
}

std::vector<std::vector<StyleFinding>> run_style_checks(const std::vector<const StyleCheck*>& checks,
                                                        const Path& project_root,
                                                        std::size_t workers) {
  std::vector<std::size_t> ends;
  const auto table = run_engine(checks, project_root, workers, 0, &ends, {}, nullptr);
  std::vector<std::vector<StyleFinding>> results(checks.size());
  std::size_t r = 0;
  for (std::size_t c = 0; c < checks.size(); ++c)
    for (; r < ends[c]; ++r) results[c].push_back(to_finding(table[r]));
  return results;
}

std::vector<StyleFinding> StyleCheck::run(const Path& project_root) const {
  // A Project rule that gives no run of its own has nothing to say (and
  // the engine would only call back here).
  if (scope() == CheckScope::Project) return {};
  auto results = run_style_checks({this}, project_root, 1);
  return std::move(results.front());
}

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  cut_lines(text, lines);
  return lines;
}

void cut_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  // Counting first spares the copies of a growing vector, which for a
  // text of short lines cost more than the cutting itself.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  auto cut_at = [&](std::size_t feed) {
    std::size_t end = feed;
    if (end > start && s[end - 1] == '\r') --end;
    lines.emplace_back(s + start, end - start);
    start = feed + 1;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Line feeds sixteen bytes at a time: a search call per line costs more
  // than the line when lines are short.
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), feed)));
    for (; mask != 0; mask &= mask - 1) cut_at(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
#endif
  for (; i < n; ++i)
    if (s[i] == '\n') cut_at(i);
  // A last line without a line feed keeps whatever it ends with.
  if (start < n) lines.emplace_back(s + start, n - start);
}

std::uint32_t line_number(std::size_t zero_based_index) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (zero_based_index >= kMax) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(zero_based_index + 1);
}

bool is_comment_line(std::string_view line) {
  // Most lines start with a printable ASCII byte, which is no white space:
  // the line is a comment exactly when that byte is '%'.
  if (!line.empty() && line.front() > ' ' && line.front() < 0x7f) return line.front() == '%';
  const auto t = text::trim_start(line);
  return !t.empty() && t.front() == '%';
}

void LineTable::assign(std::string_view text, const Lines& lines) {
  text_ = text;
  lines_ = &lines;
  environments_.clear();
  const std::size_t n = lines.size();
  flags_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (is_comment_line(lines[i])) flags_[i] = kComment;
  // Lines with a byte outside ASCII, found from the bytes themselves: most
  // texts have few or none.
  for (std::size_t at = next_non_ascii(text, 0), line = 0; at != std::string_view::npos;) {
    line = line_at(at, line);
    flags_[line] |= kNonAscii;
    if (line + 1 >= n) break;
    at = next_non_ascii(text, start(line + 1));
  }

  // Every environment marker, found with two searches of the whole text.
  std::size_t begins = 0;
  for (const bool ends : {false, true}) {
    const std::string_view marker = ends ? "\\end{" : "\\begin{";
    std::size_t line = 0;
    for (std::size_t at = find_from(text, marker, 0); at != std::string_view::npos;
         at = find_from(text, marker, at + marker.size())) {
      line = line_at(at, line);
      const std::size_t from = at + marker.size();
      if (from > end(line)) continue;
      environments_.push_back(Environment{line, ends, text.substr(from, end(line) - from)});
    }
    if (!ends) begins = environments_.size();
  }
  std::inplace_merge(environments_.begin(), environments_.begin() + static_cast<std::ptrdiff_t>(begins),
                     environments_.end(), [](const Environment& a, const Environment& b) {
                       return a.after.data() < b.after.data();
                     });

  mark_blocks({"verbatim"}, kVerbatim, flags_);
}

void LineTable::mark_blocks(std::initializer_list<std::string_view> blocks, std::uint8_t bit,
                            std::vector<std::uint8_t>& marks) const {
  auto mark = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) marks[i] |= bit;
  };
  bool inside = false;
  std::size_t opened = 0;  // the line that opened the block we are inside
  // The markers come in text order; those of one line are judged together.
  for (std::size_t k = 0; k < environments_.size();) {
    const std::size_t line = environments_[k].line;
    bool begins = false, ends = false;
    for (; k < environments_.size() && environments_[k].line == line; ++k) {
      const Environment& e = environments_[k];
      for (auto name : blocks)
        if (is_of(e, name)) (e.ends ? ends : begins) = true;
    }
    if (begins) {
      if (!inside) opened = line;
      inside = true;
    } else if (ends) {
      mark(inside ? opened : line, line);
      inside = false;
    }
  }
  if (inside) mark(opened, marks.size() - 1);
}

std::size_t LineTable::next_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (const int high = _mm_movemask_epi8(block); high != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return std::string_view::npos;
}

std::size_t LineTable::find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  if (n == 0) return from;
  const char* s = hay.data();
  const std::size_t size = hay.size();
#if defined(__SSE2__)
  // Sixteen places at a time: a place is looked at only when two bytes of
  // the needle (its last, and its first unless that is a backslash, which
  // starts every command) stand where they belong. A plain find stops at
  // every byte equal to the needle's first.
  if (n >= 2) {
    const std::size_t p0 = (needle[0] == '\\' && n > 2) ? 1 : 0;
    const std::size_t p1 = n - 1;
    const __m128i first = _mm_set1_epi8(needle[p0]);
    const __m128i last = _mm_set1_epi8(needle[p1]);
    std::size_t i = from;
    for (; i + p1 + 16 <= size; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p0));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(s + at, needle.data(), n) == 0) return at;
        mask &= mask - 1;
      }
    }
    from = i;
  }
#endif
  const void* at = ::memmem(s + from, size - from, needle.data(), n);
  if (at == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(at) - s);
}

std::string_view LineTable::lowered(std::size_t line) const {
  lowered_line_.assign((*lines_)[line]);
  for (char& c : lowered_line_) c = text::ascii_lower(c);
  return lowered_line_;
}

std::size_t LineTable::find_folded_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  if (n == 0) return from;
  const char* s = hay.data();
  const std::size_t size = hay.size();
  auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < n; ++k)
      if (text::ascii_lower(s[at + k]) != needle[k]) return false;
    return true;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // As find_from, on two bytes of the needle; a lower-case letter of the
  // needle stands for itself and its capital, which differ in one bit.
  if (n >= 2) {
    const std::size_t p1 = n - 1;
    auto lane = [](char c) {
      const bool letter = c >= 'a' && c <= 'z';
      return std::pair{_mm_set1_epi8(letter ? char(0x20) : char(0)), _mm_set1_epi8(c)};
    };
    const auto [fold0, first] = lane(needle[0]);
    const auto [fold1, last] = lane(needle[p1]);
    for (; i + p1 + 16 <= size; i += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), fold0);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1)), fold1);
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(at)) return at;
        mask &= mask - 1;
      }
    }
  }
#endif
  for (; i + n <= size; ++i)
    if (matches_at(i)) return i;
  return std::string_view::npos;
}

std::size_t LineTable::line_at(std::size_t at, std::size_t hint) const {
  const char* p = text_.data() + at;
  const auto& lines = *lines_;
  // Most searches land a few lines past the last one: the steps from the
  // hint double until they pass the place, and only that stretch is halved.
  std::size_t lo = hint, hi = hint + 1;  // line lo starts at or before p
  for (std::size_t step = 1; hi < lines.size() && lines[hi].data() <= p; step *= 2) {
    lo = hi;
    hi = lo + step;
  }
  hi = std::min(hi, lines.size());
  auto it = std::upper_bound(lines.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                             lines.begin() + static_cast<std::ptrdiff_t>(hi), p,
                             [](const char* q, std::string_view l) { return q < l.data(); });
  return static_cast<std::size_t>(it - lines.begin()) - 1;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool contains_folded(std::string_view hay, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  if (hay.size() < lower_needle.size()) return false;
  const char first = lower_needle.front();
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  for (std::size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && text::ascii_lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

BlockSkipper::BlockSkipper(std::initializer_list<std::string_view> begins,
                           std::initializer_list<std::string_view> ends) {
  for (auto b : begins) begins_.push_back(marker(b));
  for (auto e : ends) ends_.push_back(marker(e));
}

BlockSkipper::Marker BlockSkipper::marker(std::string_view text) {
  Marker m;
  m.text = text;
  if (text.empty() || text.size() > 255) return m;
  m.shift.fill(static_cast<std::uint8_t>(text.size()));
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    m.shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(text.size() - 1 - i);
  return m;
}

// Whether `line` holds the marker: compares at the marker's last byte and
// moves on by the table, so most of a line is never looked at.
bool BlockSkipper::found(const Marker& m, std::string_view line) {
  const std::size_t size = m.text.size();
  if (size == 0 || size > 255) return contains(line, m.text);
  if (line.size() < size) return false;
  const char last = m.text.back();
  for (std::size_t at = 0; at + size <= line.size();) {
    const char c = line[at + size - 1];
    if (c == last && std::memcmp(line.data() + at, m.text.data(), size - 1) == 0) return true;
    at += m.shift[static_cast<unsigned char>(c)];
  }
  return false;
}

bool BlockSkipper::skip(std::string_view line) {
  for (const auto& b : begins_) {
    if (found(b, line)) {
      in_block_ = true;
      return true;
    }
  }
  for (const auto& e : ends_) {
    if (found(e, line)) {
      in_block_ = false;
      return true;
    }
  }
  return in_block_;
}

regex::Regex compile_fixed(std::string_view pattern, std::string_view failure_message) {
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    std::string msg = failure_message.empty() ? re.error().to_error().message()
                                              : std::string(failure_message);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  return std::move(*re);
}

std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view subject) {
  auto m = re.find(subject);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view subject) {
  auto m = re.find_all(subject);
  if (!m) return {};
  return std::move(*m);
}

std::string replace_all(const regex::Regex& re, std::string_view subject,
                        std::string_view replacement) {
  auto r = re.replace_all(subject, replacement);
  if (!r) return std::string(subject);
  return std::move(*r);
}

std::string_view group_text(const regex::Match& m, std::size_t i) {
  return m.text(i).value_or(std::string_view{});
}

}  // namespace tamrow::style
