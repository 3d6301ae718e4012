#include "base/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tamrow::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// ICU only fails on the calls below when its data is missing or memory runs
// out; the program cannot do text work without it.
void check_icu(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "fatal: ICU %s failed: %s\n", what, u_errorName(status));
    std::abort();
  }
}

icu::UnicodeString to_icu(std::string_view s) {
  if (is_valid_utf8(s)) return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  // Our own replacement keeps every ill-formed sequence mapped exactly as
  // from_utf8_lossy() maps it, whatever ICU's converter would choose.
  std::string clean = from_utf8_lossy(s);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), clean.size()));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What a costly conversion gave for the texts it saw last, per thread:
// names and venues recur across a bibliography's records, and each would
// otherwise go through ICU's rules again. Cleared whole when full, so it
// stays small whatever the input.
class Memo {
 public:
  template <typename Make>
  const std::string& get(std::string_view s, Make make) {
    if (auto it = seen_.find(s); it != seen_.end()) return it->second;
    if (seen_.size() >= kMost) seen_.clear();
    return seen_.emplace(std::string(s), make()).first->second;
  }

 private:
  static constexpr std::size_t kMost = 4096;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> seen_;
};

std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  // Every ASCII text is in every normal form.
  if (all_ascii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  check_icu(status, "normalizer");
  icu::UnicodeString out = n->normalize(to_icu(s), status);
  check_icu(status, "normalize");
  return from_icu(out);
}

enum class BreakKind { Sentence, Word };

// Building a break iterator loads and compiles rules; each thread keeps one
// of each kind and only points it at new text.
icu::BreakIterator& break_iterator(BreakKind kind) {
  thread_local std::unique_ptr<icu::BreakIterator> sentence, word;
  auto& slot = kind == BreakKind::Sentence ? sentence : word;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(kind == BreakKind::Sentence
                   ? icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)
                   : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    check_icu(status, "break iterator");
  }
  return *slot;
}

// Walks the boundaries of `s`; `keep(rule_status)` selects segments. The
// iterator reads the UTF-8 bytes in place, so its boundaries are byte
// offsets into `s`.
template <class Keep>
std::vector<Range> segment(std::string_view s, BreakKind kind, Keep keep) {
  std::vector<Range> out;
  if (s.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
  check_icu(status, "utext_openUTF8");
  icu::BreakIterator& bi = break_iterator(kind);
  bi.setText(&ut, status);
  check_icu(status, "setText");
  int32_t start = bi.first();
  for (int32_t end = bi.next(); end != icu::BreakIterator::DONE; start = end, end = bi.next()) {
    if (keep(bi.getRuleStatus()))
      out.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
  }
  // The iterator holds a shallow clone of `ut`; detach it before the bytes
  // it points at go away.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  bi.setText(&empty, status);
  utext_close(&empty);
  utext_close(&ut);
  return out;
}

}  // namespace

// ---- normalisation and case --------------------------------------------------

std::string nfc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFDInstance); }
std::string nfkc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFKDInstance); }

std::string to_lower(std::string_view s) {
  if (all_ascii(s)) return ascii_lower(s);
  return from_icu(to_icu(s).toLower(icu::Locale::getRoot()));
}
std::string to_upper(std::string_view s) {
  return from_icu(to_icu(s).toUpper(icu::Locale::getRoot()));
}
std::string case_fold(std::string_view s) {
  if (all_ascii(s)) return ascii_lower(s);
  return from_icu(to_icu(s).foldCase(U_FOLD_CASE_DEFAULT));
}

std::string latin_ascii(std::string_view s) {
  // ASCII is Latin already and spelt in ASCII: no rules are compiled for it.
  if (all_ascii(s)) return std::string(s);
  // Building a transliterator compiles its rules; each thread keeps one.
  thread_local std::unique_ptr<icu::Transliterator> to_ascii;
  if (!to_ascii) {
    UErrorCode status = U_ZERO_ERROR;
    to_ascii.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    check_icu(status, "transliterator");
  }
  thread_local Memo memo;
  return memo.get(s, [&] {
    icu::UnicodeString u = to_icu(s);
    to_ascii->transliterate(u);
    return from_icu(u);
  });
}

namespace {

// Blanks made one, none at either end; `s` is ASCII-lowered on the way when
// `lower` is set.
std::string squeeze_blanks(std::string_view s, bool lower) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
    if (is_ascii_white_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(lower ? ascii_lower(c) : c);
  }
  return out;
}

// Decomposed, marks dropped, recomposed, then Latin spelt in ASCII: one
// transliterator per thread, made on first use (it takes milliseconds).
icu::Transliterator& accent_folder() {
  thread_local std::unique_ptr<icu::Transliterator> folder;
  if (!folder) {
    UErrorCode status = U_ZERO_ERROR;
    folder.reset(icu::Transliterator::createInstance("NFD; [:Nonspacing Mark:] Remove; NFC; Latin-ASCII",
                                                     UTRANS_FORWARD, status));
    check_icu(status, "accent folding transliterator");
  }
  return *folder;
}

}  // namespace

std::string search_fold(std::string_view s) {
  // Most titles and names are ASCII: they need no more than small letters.
  if (all_ascii(s)) return squeeze_blanks(s, true);
  // Word by word: no step of the fold looks across a blank (each decides a
  // letter by the letter itself, its marks, or at most whether the letter
  // after it is lower case, which the case folding then undoes), so a text
  // folds as its words do. The words of names and titles repeat far more
  // than whole texts do, so the transliterator, which costs microseconds a
  // word, is run once per distinct word of a thread's recent texts.
  thread_local Memo memo;
  std::string joined;
  joined.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_ascii_white_space(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && !is_ascii_white_space(s[end])) ++end;
    const std::string_view word = s.substr(i, end - i);
    if (!joined.empty()) joined.push_back(' ');
    if (all_ascii(word)) {
      for (char c : word) joined.push_back(ascii_lower(c));
    } else {
      joined += memo.get(word, [&] {
        icu::UnicodeString u = to_icu(word);
        accent_folder().transliterate(u);
        u.foldCase(U_FOLD_CASE_DEFAULT);
        // Blanks outside ASCII (a no-break space from a TeX tie) count as
        // blanks.
        for (int32_t k = 0; k < u.length(); ++k)
          if (u_isUWhiteSpace(u.charAt(k))) u.setCharAt(k, u' ');
        return from_icu(u);
      });
    }
    i = end;
  }
  // A word may fold to nothing (a stray mark) or to blanks at its ends.
  return squeeze_blanks(joined, false);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---- code-point properties -----------------------------------------------------

bool is_white_space(char32_t c) {
  // Most text is ASCII: its white space needs no property lookup.
  if (c < 0x80) return is_ascii_white_space(static_cast<char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// ---- trimming ------------------------------------------------------------------

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      if (!is_ascii_white_space(s[pos])) break;
      ++pos;
      continue;
    }
    Decoded d = decode_next(s, pos);
    if (!d.valid || !is_white_space(d.cp)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      if (!is_ascii_white_space(s[end - 1])) break;
      --end;
      continue;
    }
    // Find the start of the last character: at most three continuation
    // bytes back. An ill-formed tail is not white space and stops the trim.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start])))
      --start;
    Decoded d = decode_next(s, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  for_each_word(s, [&](std::string_view w) {
    words.push_back(w);
    return true;
  });
  return words;
}

// ---- UTF-8 ---------------------------------------------------------------------

Decoded decode_next(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // Expected length and the allowed range of the second byte, which is where
  // overlongs, surrogates and values past U+10FFFF are excluded.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) break;
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i < need) return {kReplacement, i, false};
  return {cp, need, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Check check_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_next(s, pos);
    if (!d.valid) return {false, pos};
    pos += d.length;
  }
  return {true, s.size()};
}

std::string from_utf8_lossy(std::string_view s) {
  Utf8Check check = check_utf8(s);
  if (check.valid) return std::string(s);
  std::string out(s.substr(0, check.error_offset));
  out.reserve(s.size() + 8);
  for (std::size_t pos = check.error_offset; pos < s.size();) {
    Decoded d = decode_next(s, pos);
    if (d.valid)
      out.append(s.substr(pos, d.length));
    else
      append_utf8(out, kReplacement);
    pos += d.length;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_next(s, pos).length;
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += std::max<std::size_t>(1, decode_next(text, pos).length);
  }
  return std::string(text.substr(0, pos));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    if (!d.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    const char32_t c = d.cp;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text, i, d.length);
    }
    i += std::max<std::size_t>(1, d.length);
  }
  return out;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Every byte that is not a continuation byte starts a character, so only a
  // sequence that begins at most three bytes before the cut can straddle it.
  if (is_continuation(static_cast<unsigned char>(s[max_bytes]))) {
    for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
      std::size_t start = max_bytes - back;
      if (is_continuation(static_cast<unsigned char>(s[start]))) continue;
      if (start + decode_next(s, start).length > max_bytes) return s.substr(0, start);
      break;
    }
  }
  return s.substr(0, max_bytes);
}

// ---- segmentation ----------------------------------------------------------------

std::vector<Range> sentences(std::string_view s) {
  return segment(s, BreakKind::Sentence, [](int32_t) { return true; });
}

std::vector<Range> word_segments(std::string_view s) {
  return segment(s, BreakKind::Word, [](int32_t) { return true; });
}

std::vector<Range> words(std::string_view s) {
  return segment(s, BreakKind::Word, [](int32_t status) { return status >= UBRK_WORD_NONE_LIMIT; });
}

}  // namespace tamrow::text
