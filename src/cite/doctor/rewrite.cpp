#include "cite/doctor/rewrite.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tamrow::cite {

namespace {

// git is given this long per file. Only git's own "nothing changed" answer
// makes a file clean: a file outside any repository, a missing git or a
// hung one leave nothing that could restore the old text, so they hold the
// rewrite back until --allow-dirty.
constexpr std::chrono::seconds kGitTimeout{30};

// The character that ends just before byte `pos`.
char32_t char_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto d = text::decode_next(s, start);
  if (start + d.length != pos) return U'\uFFFD';  // not a whole character: treat as no key char
  return d.cp;
}

// Why git says the file may not be rewritten; none when it is committed.
std::optional<HoldReason> git_hold(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) abs = file;
  const std::filesystem::path dir = abs.has_parent_path() ? abs.parent_path() : abs;
  proc::RunOptions opts;
  // "--" keeps a file whose name starts with a dash from being read as an option.
  opts.argv = {"git", "-C", dir.string(), "status", "--porcelain", "--", abs.string()};
  // A status check must not take the repository's index lock from the user.
  // Git's own words, untranslated, tell a folder outside any repository.
  opts.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
  opts.stdout_mode = proc::Output::Capture;
  opts.stderr_mode = proc::Output::Capture;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout);
  auto run = proc::run(opts);
  if (!run || run->timed_out) return HoldReason::git_failed;
  if (!run->exit_code || *run->exit_code != 0)
    return run->err.find("not a git repository") != std::string::npos ? HoldReason::not_in_repository
                                                                       : HoldReason::git_failed;
  if (!run->out.empty()) return HoldReason::dirty_tree;
  return std::nullopt;
}

struct Pending {
  std::filesystem::path path;
  std::string text;
};

// The project's files (its .bib files, then its .tex files) whose text the
// map changes, with their new text, and the first that holds them back.
std::vector<Pending> pending_rewrites(const CitingProject& project, const RenameMap& map, bool allow_dirty,
                                      std::optional<HeldBy>& held_by) {
  std::vector<Pending> pending;
  std::vector<std::filesystem::path> files = project.bib_files;
  files.insert(files.end(), project.tex_files.begin(), project.tex_files.end());
  for (const auto& file : files) {
    auto bytes = fs::read_regular_file(file, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    std::string next = replace_cite_keys(*bytes, map);
    if (next == *bytes) continue;
    if (!allow_dirty && !held_by)
      if (auto why = git_hold(file)) held_by = HeldBy{file, *why};
    pending.push_back(Pending{file, std::move(next)});
  }
  return pending;
}

// A source reached through a symbolic link is rewritten where the link
// points, so the user's link stays a link.
std::filesystem::path write_target(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(p, ec)) return p;
  auto real = std::filesystem::canonical(p, ec);
  return ec ? p : real;
}

}  // namespace

std::string_view hold_reason_text(HoldReason reason) {
  switch (reason) {
    case HoldReason::dirty_tree: return "dirty git tree";
    case HoldReason::not_in_repository: return "not in a git repository";
    case HoldReason::git_failed: return "git status failed";
  }
  return "dirty git tree";
}

bool is_key_char(char32_t c) {
  switch (c) {
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '_':
      return true;
    default:
      return text::is_alphanumeric(c);
  }
}

std::string replace_cite_keys(std::string_view text_in, const RenameMap& map) {
  // Longest first, so of two keys that both fit at one place the whole one wins.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [from, to] : map)
    if (!from.empty()) pairs.emplace_back(from, to);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  if (pairs.empty()) return std::string(text_in);

  std::string out;
  out.reserve(text_in.size());
  std::size_t i = 0;
  while (i < text_in.size()) {
    const bool boundary_before = i == 0 || !is_key_char(char_before(text_in, i));
    bool replaced = false;
    if (boundary_before) {
      for (const auto& [from, to] : pairs) {
        if (text_in.compare(i, from.size(), from) != 0) continue;
        const std::size_t end = i + from.size();
        if (end < text_in.size() && is_key_char(text::decode_next(text_in, end).cp)) continue;
        out.append(to);
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      const auto d = text::decode_next(text_in, i);
      out.append(text_in.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

std::optional<HeldBy> citing_rewrite_held_by(const CitingProject& project, const RenameMap& map, bool allow_dirty) {
  std::optional<HeldBy> held_by;
  (void)pending_rewrites(project, map, allow_dirty, held_by);
  return held_by;
}

CiteResult<RewriteOutcome> rewrite_citing_sources(const CitingProject& project, const RenameMap& map,
                                                  bool allow_dirty) {
  RewriteOutcome out;
  std::vector<Pending> pending = pending_rewrites(project, map, allow_dirty, out.held_by);
  if (out.held_by) {
    for (auto& p : pending) out.files_skipped_dirty.push_back(std::move(p.path));
    return out;
  }
  for (auto& p : pending) {
    fs::AtomicWriteOptions opts;
    opts.mode = 0644;
    opts.keep_existing_mode = true;
    if (auto r = fs::write_file_atomic(write_target(p.path), p.text, opts); !r)
      return cite_fail(CiteError::io(r.error()));
    out.files_changed.push_back(std::move(p.path));
  }
  return out;
}

}  // namespace tamrow::cite
