#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tamrow::regex {

struct Regex::Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;  // never JIT-compiled: safe to read from any thread
  // A JIT-compiled copy of `code`, published once it exists. A copy rather
  // than `code` itself, because compiling in place would write to what other
  // threads are matching with.
  mutable std::atomic<pcre2_code*> jit{nullptr};
  mutable std::once_flag jit_once;
  // Read-only during matching, so one context serves every thread.
  pcre2_match_context* mctx = nullptr;
  std::size_t captures = 0;
  std::shared_ptr<const NameTable> names;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(mctx);
    pcre2_code_free(jit.load());
    pcre2_code_free(code);
  }
};

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Match data kept for every search on this thread. Creating it (and, for
// the interpreter, its frame heap) anew for each search costs more than
// searching a short line; no search here runs inside another, so one block
// per thread, grown to the most capturing pattern seen, serves them all.
pcre2_match_data* thread_match_data(std::size_t captures) {
  struct Cached {
    MatchData md;
    std::size_t pairs = 0;
  };
  thread_local Cached cached;
  const std::size_t need = std::max<std::size_t>(captures + 1, 16);
  if (!cached.md || cached.pairs < need) {
    MatchData fresh(pcre2_match_data_create(static_cast<uint32_t>(need), nullptr));
    if (!fresh) return nullptr;
    cached.md = std::move(fresh);
    cached.pairs = need;
  }
  return cached.md.get();
}

PCRE2_SPTR subject_ptr(std::string_view s) {
  // An empty view may carry a null pointer, which the library refuses.
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : "");
}

// Byte offset of the character after the one at `pos`.
std::size_t next_char(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// The JIT-compiled copy, made at the first search. Machine-code compilation
// costs more than many searches, and a run builds patterns it never searches
// with; those are never compiled. Searches are not left to the interpreter
// to save the compilation: measured on real papers, a few kilobytes of text
// already cost more there than compiling does. Null when JIT is unavailable.
const pcre2_code* jit_code(const Regex::Compiled& c) {
  if (const pcre2_code* j = c.jit.load(std::memory_order_acquire)) return j;
  std::call_once(c.jit_once, [&c] {
    pcre2_code* copy = pcre2_code_copy(c.code);
    if (!copy) return;
    // Without JIT support the interpreter gives the same results, only slower.
    if (pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) != 0) {
      pcre2_code_free(copy);
      return;
    }
    c.jit.store(copy, std::memory_order_release);
  });
  return c.jit.load(std::memory_order_acquire);
}

// One match attempt from `start`. Returns > 0 on a match, PCRE2_ERROR_NOMATCH
// or another negative code.
int run(const Regex::Compiled& c, std::string_view s, std::size_t start, pcre2_match_data* md) {
  const pcre2_code* j = jit_code(c);
  if (!j) return pcre2_match(c.code, subject_ptr(s), s.size(), start, 0, md, c.mctx);
  int rc = pcre2_match(j, subject_ptr(s), s.size(), start, 0, md, c.mctx);
  // The JIT runs on a small fixed stack; deep but legitimate patterns are
  // retried with the interpreter, which uses the heap and obeys the same
  // match limit.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(j, subject_ptr(s), s.size(), start, PCRE2_NO_JIT, md, c.mctx);
  return rc;
}

tl::unexpected<MatchError> match_error(int rc) {
  return tl::unexpected(MatchError{is_limit(rc), error_text(rc)});
}

Match make_match(std::string_view s, int rc, pcre2_match_data* md, const Regex::Compiled& c) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::vector<std::optional<Span>> groups(c.captures + 1);
  // Groups numbered rc and above did not take part.
  const auto set = std::min<std::size_t>(static_cast<std::size_t>(rc), groups.size());
  for (std::size_t i = 0; i < set; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) groups[i] = Span{ov[2 * i], ov[2 * i + 1]};
  }
  return Match(s, std::move(groups), c.names);
}

std::shared_ptr<const NameTable> read_names(const pcre2_code* code) {
  auto names = std::make_shared<NameTable>();
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR e = table + i * entry_size;
    // Each entry: the group number in two big-endian bytes, then the name.
    std::size_t number = static_cast<std::size_t>(e[0]) << 8 | e[1];
    names->emplace_back(reinterpret_cast<const char*>(e + 2), number);
  }
  return names;
}

// A replacement template parsed once: literal text and group references.
struct Piece {
  std::string literal;
  std::optional<std::size_t> number;
  std::string name;
};

bool is_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

Piece reference(std::string_view ref) {
  if (std::all_of(ref.begin(), ref.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    std::size_t n = 0;
    for (char ch : ref) {
      // A number too large for any group refers to none.
      n = n > 100000 ? n : n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return Piece{{}, n, {}};
  }
  return Piece{{}, std::nullopt, std::string(ref)};
}

std::vector<Piece> parse_replacement(std::string_view r) {
  std::vector<Piece> out;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) out.push_back(Piece{std::move(lit), std::nullopt, {}});
    lit.clear();
  };
  for (std::size_t i = 0; i < r.size();) {
    if (r[i] != '$' || i + 1 == r.size()) {
      lit.push_back(r[i++]);
      continue;
    }
    const char next = r[i + 1];
    if (next == '$') {
      lit.push_back('$');
      i += 2;
    } else if (next == '{') {
      const std::size_t close = r.find('}', i + 2);
      std::string_view ref =
          close == std::string_view::npos ? std::string_view{} : r.substr(i + 2, close - i - 2);
      if (!ref.empty() && std::all_of(ref.begin(), ref.end(), is_name_char)) {
        flush();
        out.push_back(reference(ref));
        i = close + 1;
      } else {
        lit.push_back(r[i++]);
      }
    } else if (is_name_char(next)) {
      std::size_t end = i + 1;
      while (end < r.size() && is_name_char(r[end])) ++end;
      flush();
      out.push_back(reference(r.substr(i + 1, end - i - 1)));
      i = end;
    } else {
      lit.push_back(r[i++]);
    }
  }
  flush();
  return out;
}

}  // namespace

Error CompileError::to_error() const {
  return Error(fmt::format("{} at offset {}", message, offset));
}

std::optional<Span> Match::group(std::string_view name) const {
  if (!names_) return std::nullopt;
  // With (?J) several groups may share a name; the first one that took part
  // is the one meant.
  for (const auto& [n, number] : *names_) {
    if (n == name && group(number)) return group(number);
  }
  return std::nullopt;
}

std::optional<std::string_view> Match::text(std::size_t i) const {
  auto g = group(i);
  if (!g) return std::nullopt;
  return subject_.substr(g->begin, g->end - g->begin);
}

std::optional<std::string_view> Match::text(std::string_view name) const {
  auto g = group(name);
  if (!g) return std::nullopt;
  return subject_.substr(g->begin, g->end - g->begin);
}

Result<Regex, CompileError> Regex::compile(std::string_view pattern, Flag flags, Limits limits) {
  // Invalid UTF-8 in a subject then only fails to match, instead of making
  // every call on arbitrary file text an error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (has(flags, Flag::caseless)) options |= PCRE2_CASELESS;
  if (has(flags, Flag::multiline)) options |= PCRE2_MULTILINE;
  if (has(flags, Flag::dotall)) options |= PCRE2_DOTALL;
  if (has(flags, Flag::extended)) options |= PCRE2_EXTENDED;
  if (has(flags, Flag::dollar_endonly)) options |= PCRE2_DOLLAR_ENDONLY;

  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data() ? pattern.data() : ""),
                                 pattern.size(), options, &code, &offset, nullptr);
  if (!re) return tl::unexpected(CompileError{error_text(code), offset});

  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  c->code = re;

  c->mctx = pcre2_match_context_create(nullptr);
  if (!c->mctx) return tl::unexpected(CompileError{"out of memory", 0});
  if (limits.match) pcre2_set_match_limit(c->mctx, limits.match);
  if (limits.depth) pcre2_set_depth_limit(c->mctx, limits.depth);

  uint32_t captures = 0;
  pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &captures);
  c->captures = captures;
  c->names = read_names(re);
  return Regex(std::move(c));
}

const std::string& Regex::pattern() const { return c_->pattern; }
std::size_t Regex::capture_count() const { return c_->captures; }
const NameTable& Regex::group_names() const { return *c_->names; }

MatchResult<bool> Regex::is_match(std::string_view subject) const {
  pcre2_match_data* md = thread_match_data(c_->captures);
  if (!md) return tl::unexpected(MatchError{false, "out of memory"});
  int rc = run(*c_, subject, 0, md);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return match_error(rc);
  return true;
}

MatchResult<std::optional<Match>> Regex::find(std::string_view subject) const {
  pcre2_match_data* md = thread_match_data(c_->captures);
  if (!md) return tl::unexpected(MatchError{false, "out of memory"});
  int rc = run(*c_, subject, 0, md);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
  if (rc < 0) return match_error(rc);
  return std::optional<Match>(make_match(subject, rc, md, *c_));
}

MatchResult<std::vector<Match>> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  auto n = each_match(subject, [&](Match m) { out.push_back(std::move(m)); });
  if (!n) return tl::unexpected(n.error());
  return out;
}

MatchResult<std::size_t> Regex::each_match(std::string_view subject,
                                           const std::function<void(Match)>& fn) const {
  std::size_t count = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= subject.size()) {
    // Taken again for every match: `fn` may run a pattern that needs more
    // room and replaces this thread's match data.
    pcre2_match_data* md = thread_match_data(c_->captures);
    if (!md) return tl::unexpected(MatchError{false, "out of memory"});
    int rc = run(*c_, subject, pos, md);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return match_error(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t begin = ov[0], end = ov[1];
    // \K in a lookahead can report a match that ends before it starts; such
    // a match cannot be a piece of the subject.
    if (end < begin) return tl::unexpected(MatchError{false, "match ends before it starts"});
    if (begin == end && last_end == end) {
      // An empty match right where the previous one ended adds nothing.
      if (pos >= subject.size()) break;
      pos = next_char(subject, pos);
      continue;
    }
    fn(make_match(subject, rc, md, *c_));
    ++count;
    last_end = end;
    if (begin == end) {
      if (end >= subject.size()) break;
      pos = next_char(subject, end);
    } else {
      pos = end;
    }
  }
  return count;
}

MatchResult<std::string> Regex::replace_all(std::string_view subject,
                                            std::string_view replacement) const {
  auto matches = find_all(subject);
  if (!matches) return tl::unexpected(matches.error());
  const std::vector<Piece> pieces = parse_replacement(replacement);
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (const Match& m : *matches) {
    out.append(subject.substr(last, m.span().begin - last));
    for (const Piece& p : pieces) {
      if (p.number) {
        out.append(m.text(*p.number).value_or(std::string_view{}));
      } else if (!p.name.empty()) {
        out.append(m.text(std::string_view(p.name)).value_or(std::string_view{}));
      } else {
        out.append(p.literal);
      }
    }
    last = m.span().end;
  }
  out.append(subject.substr(last));
  return out;
}

MatchResult<std::vector<std::string_view>> Regex::split(std::string_view subject) const {
  auto matches = find_all(subject);
  if (!matches) return tl::unexpected(matches.error());
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const Match& m : *matches) {
    out.push_back(subject.substr(last, m.span().begin - last));
    last = m.span().end;
  }
  out.push_back(subject.substr(last));
  return out;
}

}  // namespace tamrow::regex
