// A \novel{key} whose file has gone unchanged for longer than the maximum
// age, and whose key no \reaffirm{key} anywhere in the manuscript renews.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace tamrow::style {

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

constexpr std::string_view kNovelReaffirmName = "novel_reaffirm";

// The text between the braces right after the first occurrence of `marker`
// (white space allowed before the brace, no nesting).
std::optional<std::string_view> marker_argument(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text::trim_start(line.substr(at + marker.size()));
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  auto close = rest.find('}', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(1, close - 1);
}

class NovelReaffirm final : public StyleCheck {
 public:
  NovelReaffirm(std::uint64_t max_age, UnixClock clock)
      : max_age_(max_age), clock_(std::move(clock)) {}

  std::string_view name() const override { return kNovelReaffirmName; }

  CheckScope scope() const override { return CheckScope::Manuscript; }

  // Of each file: its \novel keys in first-seen order with their lines, and
  // the keys it reaffirms.
  struct Notes final : FileNotes {
    Path file;
    std::vector<std::pair<std::string, std::uint32_t>> novel;
    std::vector<std::string> reaffirmed;
  };

  // The notes of a source read in turn, a run of its lines at a time.
  struct Noting {
    std::unique_ptr<Notes> notes = std::make_unique<Notes>();
    std::unordered_set<std::string> seen;  // the \novel keys noted
    // Lines [0, lines.size()) of `source`, which are the file's lines from
    // `first` on.
    void read(const SourceText& source, std::size_t first) {
      auto note = [&](std::size_t i) {
        auto line = source.lines[i];
        if (is_comment_line(line)) return;
        if (auto key = marker_argument(line, "\\novel"); key && seen.emplace(*key).second)
          notes->novel.emplace_back(std::string(*key), line_number(first + i));
        if (auto key = marker_argument(line, "\\reaffirm")) notes->reaffirmed.emplace_back(*key);
      };
      if (source.table != nullptr) {
        // The lines that hold either marker, in order.
        auto& marks = detail::line_marks(source.lines.size());
        source.table->mark("\\novel", false, 1, marks);
        source.table->mark("\\reaffirm", false, 1, marks);
        for (std::size_t i = 0; i < marks.size(); ++i)
          if (marks[i] != 0) note(i);
      } else {
        for (std::size_t i = 0; i < source.lines.size(); ++i) {
          auto line = source.lines[i];
          if (contains(line, "\\novel") || contains(line, "\\reaffirm")) note(i);
        }
      }
    }
    FileNotesPtr take() {
      if (notes->novel.empty() && notes->reaffirmed.empty()) return nullptr;
      return std::move(notes);
    }
  };

  FileNotesPtr note_file(const Path&, const SourceText& source) const override {
    Noting noting;
    noting.notes->file = source.file;
    noting.read(source, 0);
    return noting.take();
  }

  class Stream final : public SourceStream {
   public:
    explicit Stream(const Path& file) { noting_.notes->file = file; }
    void piece(const SourceText& piece, std::size_t first, FindingSink&) override { noting_.read(piece, first); }
    FileNotesPtr take_notes() override { return noting_.take(); }

   private:
    Noting noting_;
  };
  SourceStreamPtr stream_source(const Path&, const Path& file) const override {
    return std::make_unique<Stream>(file);
  }

  std::vector<StyleFinding> judge_notes(const Path&, const Path&,
                                        std::vector<FileNotesPtr> all) const override {
    struct FirstSeen {
      Path file;
      std::uint32_t line;
    };
    std::unordered_map<std::string, FirstSeen> novel;
    std::vector<std::string> order;  // first-seen order, for a stable report
    std::unordered_set<std::string> reaffirmed;
    for (auto& n : all) {
      auto* notes = static_cast<Notes*>(n.get());
      if (notes == nullptr) continue;
      for (auto& [key, line] : notes->novel) {
        auto [it, fresh] = novel.try_emplace(key, FirstSeen{notes->file, line});
        if (fresh) order.push_back(it->first);
      }
      for (auto& key : notes->reaffirmed) reaffirmed.insert(std::move(key));
    }

    std::vector<StyleFinding> out;
    if (order.empty()) return out;
    const std::int64_t now = std::max<std::int64_t>(clock_(), 0);
    for (const auto& key : order) {
      if (reaffirmed.contains(key)) continue;
      const auto& seen = novel.at(key);
      struct stat st {};
      if (::stat(seen.file.c_str(), &st) != 0) continue;
      const std::int64_t mtime = std::max<std::int64_t>(st.st_mtim.tv_sec, 0);
      const std::uint64_t age = now > mtime ? static_cast<std::uint64_t>(now - mtime) : 0;
      if (age < max_age_) continue;
      out.push_back(detail::finding(
          kNovelReaffirmName, seen.file, seen.line,
          fmt::format("\\novel{{{}}} is older than {} days and has no \\reaffirm marker", key,
                      max_age_ / 86400),
          StyleSeverity::Warn));
    }
    return out;
  }

 private:
  std::uint64_t max_age_;
  UnixClock clock_;
};

}  // namespace

StyleCheckPtr make_novel_reaffirm(std::uint64_t max_age_seconds, UnixClock clock) {
  return std::make_shared<NovelReaffirm>(max_age_seconds, std::move(clock));
}

}  // namespace tamrow::style
