#include "latex-bridge/bundle.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "latex-bridge/cite_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

namespace tamrow::latex_bridge {
namespace {

namespace stdfs = std::filesystem;

bool has_parent_component(std::string_view target) {
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    if (target.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// True when `inner` is `outer` or lies below it, component by component.
bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The bundle-relative name of a chosen target: leading "./" and separators
// and trailing separators dropped, backslashes turned into slashes.
std::string relative_name(std::string_view written) {
  while (true) {
    if (written.starts_with("/")) {
      written.remove_prefix(1);
    } else if (written == "." || written.starts_with("./")) {
      written.remove_prefix(1);
    } else {
      break;
    }
  }
  while (written.ends_with("/")) written.remove_suffix(1);
  std::string out = text::from_utf8_lossy(written);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

IncludeRecord resolve_include(const stdfs::path& root, const stdfs::path& canonical_root,
                              const std::string& from, std::string_view raw) {
  IncludeRecord rec;
  rec.from = from;
  rec.target = std::string(text::trim(raw));
  const std::string& target = rec.target;
  auto skipped = [&](const char* reason) {
    rec.outcome = IncludeOutcome::Skipped;
    rec.reason = reason;
    return rec;
  };
  if (target.starts_with("/")) return skipped("absolute path");
  if (has_parent_component(target)) return skipped("parent-dir traversal");
  std::string written = target;
  stdfs::path chosen = root / written;
  if (!fs::is_file(chosen)) {
    written = target + ".tex";
    chosen = root / written;
    if (!fs::is_file(chosen)) {
      rec.outcome = IncludeOutcome::Missing;
      return rec;
    }
  }
  // A link inside the bundle may still lead outside it; only what really
  // lies below the root may be read.
  std::error_code ec;
  stdfs::path real = stdfs::canonical(chosen, ec);
  if (ec || canonical_root.empty() || !path_within(real, canonical_root)) {
    return skipped("resolution escaped bundle root");
  }
  rec.outcome = IncludeOutcome::Resolved;
  rec.to = relative_name(written);
  rec.target.clear();
  return rec;
}

namespace {

// The first place at or after `from` that holds `a`, `b` or `c`, or
// s.size(): sixteen bytes are compared at a time, since most of a source is
// prose that holds none of them.
std::size_t next_of_three(std::string_view s, std::size_t from, char a, char b, char c) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; from + 16 <= n; from += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (from < n && s[from] != a && s[from] != b && s[from] != c) ++from;
  return from;
}

bool is_letter_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The include targets of `text` as the flat tokenizer would show them (a
// command token "input" or "include" followed at once by a group token),
// also inside each group's content, without building the tokens: one
// forward pass over the bytes with nothing copied but the targets, the
// groups matched once beforehand (a backslash escapes the byte after it,
// `%` means nothing to a group, as in match_brace_group), so that a large
// source, or one of braces that never close, costs one pass and no copy of
// its text. Within a group, a comment ends at its line or at the
// group's end; a `{` that never closes is plain text. Groups deeper than
// `max_depth` are passed over; `visit` is told the depth of each target.
void include_targets_in(std::string_view text, std::uint64_t max_depth,
                        const std::function<void(const std::string&, std::uint64_t)>& visit) {
  const TexGroups groups(text);
  const std::size_t n = text.size();
  std::vector<std::size_t> inside;  // just past the `}` of each group the walk is in, innermost last
  std::size_t p = 0;
  while (true) {
    // The walk reads up to the innermost group's closing brace.
    const std::size_t limit = inside.empty() ? n : inside.back() - 1;
    const std::string_view here(text.data(), limit);  // no search looks past it
    if (p < limit) p = next_of_three(here, p, '%', '\\', '{');
    if (p >= limit) {
      if (inside.empty()) return;
      p = inside.back();
      inside.pop_back();
      continue;
    }
    const char c = text[p];
    if (c == '%') {
      const std::size_t nl = here.find('\n', p);
      p = nl == std::string_view::npos ? limit : nl;
      continue;
    }
    if (c == '{') {
      const std::size_t end = groups.brace_end(p);
      if (end == std::string_view::npos) {
        ++p;  // an unbalanced brace is plain text
      } else if (inside.size() + 1 > max_depth) {
        p = end;
      } else {
        inside.push_back(end);
        ++p;
      }
      continue;
    }
    // A backslash: \[ and \], an environment delimiter with its name, or
    // a command (a run of letters, or one character).
    if (p + 1 < limit && (text[p + 1] == '[' || text[p + 1] == ']')) {
      p += 2;
      continue;
    }
    const std::string_view rest = text.substr(p, limit - p);
    const std::size_t brace = rest.starts_with("\\begin{") ? 6 : rest.starts_with("\\end{") ? 4 : 0;
    if (brace != 0) {
      if (const std::size_t end = groups.brace_end(p + brace); end != std::string_view::npos) {
        p = end;
        continue;
      }
    }
    std::size_t q = p + 1;
    if (q < limit && is_letter_byte(text[q])) {
      while (q < limit && is_letter_byte(text[q])) ++q;
    } else if (q < limit) {
      q = std::min(limit, q + utf8_length(static_cast<unsigned char>(text[q])));
    }
    const std::string_view name = text.substr(p + 1, q - p - 1);
    if ((name == "input" || name == "include") && q < limit && text[q] == '{') {
      if (const std::size_t end = groups.brace_end(q); end != std::string_view::npos) {
        visit(std::string(text.substr(q + 1, end - q - 2)), inside.size());
        p = end;
        continue;
      }
    }
    p = q;
  }
}

}  // namespace

void for_each_include_target(std::string_view text,
                             const std::function<void(const std::string& target, std::uint64_t depth)>& visit) {
  include_targets_in(text, ExtractionLimits{}.max_depth, visit);
}

std::vector<IncludeRecord> judge_includes(const stdfs::path& root, const stdfs::path& canonical_root,
                                          const std::string& from, std::string_view text) {
  std::vector<IncludeRecord> out;
  for_each_include_target(text, [&](const std::string& target, std::uint64_t) {
    out.push_back(resolve_include(root, canonical_root, from, target));
  });
  return out;
}

std::string BundleError::message() const {
  switch (kind) {
    case Kind::EntryNotFound:
      return fmt::format("entry path {} not found within bundle root", fs::display(path));
    case Kind::RootNotDirectory:
      return fmt::format("bundle root {} is not a directory", fs::display(path));
    case Kind::TotalBytesCapExceeded:
      return fmt::format("include expansion exceeded total-bytes cap ({})", cap);
    case Kind::EntryReadFailed:
      return fmt::format("io error on {}: {}", fs::display(path), os_error);
  }
  return {};
}

namespace {

// The walk of a bundle from its entry; with `recognize`, each file's
// objects recognised and its bytes digested too.
Result<LatexBundle, BundleError> walk_bundle(const stdfs::path& root, std::string_view entry,
                                             const ExtractionLimits& limits, bool recognize) {
  using Err = tl::unexpected<BundleError>;
  if (!fs::is_dir(root)) return Err(BundleError{BundleError::Kind::RootNotDirectory, root, 0, {}});
  const stdfs::path entry_path = root / std::string(entry);
  if (!fs::is_file(entry_path)) {
    return Err(BundleError{BundleError::Kind::EntryNotFound, entry_path, 0, {}});
  }
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::canonical(root, ec);

  LatexBundle out;
  out.entry = std::string(entry);
  RecognizerState state;
  hash::Blake3 hasher;
  struct Item {
    std::string path;
    std::uint64_t depth;
  };
  std::deque<Item> queue{{std::string(entry), 0}};
  std::set<std::string> visited;
  std::uint64_t followed = 0;
  std::uint64_t total = 0;
  static constexpr char kZero[1] = {'\0'};

  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(item.path).second) continue;
    if (item.depth > limits.max_depth) continue;
    const stdfs::path file = root / item.path;
    auto bytes = fs::read_regular_file(file, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    if (!bytes) {
      if (item.path == entry) {
        // A refusal of what the file is (a FIFO) has no system error.
        const int err = bytes.error().sys_errno();
        return Err(BundleError{BundleError::Kind::EntryReadFailed, file, 0,
                               err != 0 ? std::strerror(err) : bytes.error().cause()});
      }
      continue;
    }
    const std::uint64_t n = bytes->size();
    total = (std::numeric_limits<std::uint64_t>::max() - total < n)
                ? std::numeric_limits<std::uint64_t>::max()
                : total + n;
    if (total > limits.max_total_bytes) {
      return Err(BundleError{BundleError::Kind::TotalBytesCapExceeded, {}, limits.max_total_bytes, {}});
    }
    const std::string text = text::from_utf8_lossy(*bytes);
    if (recognize) {
      hasher.update(item.path).update(std::string_view(kZero, 1)).update(*bytes).update(std::string_view(kZero, 1));
      auto fx = recognize_latex_objects(state, item.path, text);
      auto append = [](auto& dst, auto& src) {
        dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
      };
      append(out.math_objects, fx.math_objects);
      append(out.figures, fx.figures);
      append(out.issues, fx.issues);
      append(out.references, fx.references);
    }

    // Only the includes outside any brace group are followed.
    include_targets_in(text, 0, [&](const std::string& target, std::uint64_t) {
      IncludeRecord rec = resolve_include(root, canonical_root, item.path, target);
      if (rec.outcome == IncludeOutcome::Resolved) {
        ++followed;
        if (visited.count(rec.to) != 0) {
          rec.outcome = IncludeOutcome::AlreadyVisited;
        } else if (followed <= limits.max_followed_includes) {
          queue.push_back({rec.to, item.depth + 1});
        }
      }
      out.includes.push_back(std::move(rec));
    });
  }
  if (recognize) out.digest = hash::to_hex(hasher.finish());
  return out;
}

}  // namespace

Result<LatexBundle, BundleError> extract_latex_objects(const stdfs::path& root, std::string_view entry,
                                                       const ExtractionLimits& limits) {
  return walk_bundle(root, entry, limits, true);
}

Result<std::vector<IncludeRecord>, BundleError> follow_latex_includes(const stdfs::path& root, std::string_view entry,
                                                                      const ExtractionLimits& limits) {
  auto bundle = walk_bundle(root, entry, limits, false);
  if (!bundle) return tl::unexpected(std::move(bundle.error()));
  return std::move(bundle->includes);
}

}  // namespace tamrow::latex_bridge
