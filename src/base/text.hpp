#pragma once
// Unicode text helpers on UTF-8 strings: normalisation, full case mapping,
// code-point properties, trimming, UTF-8 checking and lossy decoding,
// code-point iteration, boundary-safe truncation and UAX 29 segmentation.
//
// Every function takes UTF-8 and gives UTF-8. Functions that return new text
// never fail: ill-formed input bytes are first replaced by U+FFFD exactly as
// from_utf8_lossy() does. ICU stays inside text.cpp.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::text {

// ---- normalisation and case --------------------------------------------------

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);

// Full, language-neutral case mapping: one character may become several
// ("ß" upper-cases to "SS", "İ" lower-cases to "i" + U+0307), and a final
// capital sigma lower-cases to "ς".
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Full default case folding, for caseless comparison ("Straße" and
// "STRASSE" fold to the same text).
std::string case_fold(std::string_view s);
// The form two texts are matched in when letter case and accents do not
// count, as a reader searching a library expects: accents dropped, Latin
// letters without an accented form spelt in ASCII ("ø" as "o", "ß" as "ss",
// "ı" as "i"), case folded, and every run of white space one blank, none
// at either end. "Türkmen", "TURKMEN" and "turkmen" give "turkmen".
// Letters of other scripts keep their script.
std::string search_fold(std::string_view s);

// The text in Latin letters, then in ASCII where a Latin letter has an
// ASCII spelling: Cyrillic and Greek by their standard transliteration
// ("Иванов" gives "Ivanov", "Παπαδόπουλος" "Papadopoulos"), "ß" gives "ss",
// "æ" "ae", "ø" "o", "ð" "d", "ı" "i", accents fall away. A character with
// no such form stays as it is.
std::string latin_ascii(std::string_view s);

// ASCII-only case: 'A'..'Z' become 'a'..'z' and every other byte, UTF-8
// included, stays as it is. For protocol tokens, identifiers and keywords,
// whose case rules are ASCII's, not Unicode's.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Same length and the same bytes once both are ascii_lower'ed.
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- code-point properties -----------------------------------------------------

// The Unicode White_Space property (U+00A0 and U+2003 are; U+200B is not).
bool is_white_space(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// is_alphabetic || is_numeric.
bool is_alphanumeric(char32_t c);

// ---- trimming ------------------------------------------------------------------

// Views of `s` without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The runs of `s` between White_Space characters, in order, none empty. An
// ill-formed byte counts as part of a word.
std::vector<std::string_view> split_white_space(std::string_view s);

// ---- UTF-8 ---------------------------------------------------------------------

// One step of decoding. For a well-formed character `valid` is true, `cp` is
// the code point and `length` its byte count. For an ill-formed sequence
// `valid` is false, `cp` is U+FFFD and `length` covers its maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte), which is
// what one replacement character stands for.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character that starts at byte `pos` (pos < s.size()).
Decoded decode_next(std::string_view s, std::size_t pos);

// Unicode's White_Space below 0x80: tab to carriage return, and space.
inline bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls `word(w)` with each run of `s` between White_Space characters, as
// split_white_space cuts them, until it returns false; nothing is
// allocated. ASCII is judged without decoding.
template <class Word>
void for_each_word(std::string_view s, Word&& word) {
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    bool white = false;
    std::size_t length = 1;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      white = is_ascii_white_space(s[pos]);
    } else {
      const auto d = decode_next(s, pos);
      white = d.valid && is_white_space(d.cp);
      length = d.length;
    }
    if (white) {
      if (start != std::string_view::npos && !word(s.substr(start, pos - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) word(s.substr(start));
}

// Appends the UTF-8 form of `cp`; surrogates and values past U+10FFFF are
// written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

struct Utf8Check {
  bool valid = true;
  // The byte offset of the first ill-formed sequence, or s.size() if none.
  std::size_t error_offset = 0;
};
Utf8Check check_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return check_utf8(s).valid; }

// Replaces each maximal ill-formed subsequence with one U+FFFD: "\xF0\x90\x80"
// becomes one replacement character, "\xC0\xAF" two, "\xED\xA0\x80" three.
std::string from_utf8_lossy(std::string_view s);

// The code points of `s`, counting each ill-formed subsequence as one
// (the length of from_utf8_lossy(s) in characters).
std::size_t count_chars(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not split
// a character.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// The first n characters of `text` (all of it when shorter), an ill-formed
// subsequence counting as one, so a cut never splits a character.
std::string truncate_chars(std::string_view text, std::size_t n);

// `text` made safe to print on a terminal: control characters (C0, DEL and
// C1) are written as escapes ("\n", "\r", "\t", else "\u{1b}"), bytes that
// are not UTF-8 as "\x.." escapes; everything else is kept. For text that
// another party chose (a service's reply, a host name), so that it cannot
// move the cursor, rewrite a line or change the terminal's state.
std::string escape_controls(std::string_view text);

// ---- segmentation (UAX 29, root locale) --------------------------------------------

// A half-open byte range [begin, end) of the input.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view of(std::string_view s) const { return s.substr(begin, end - begin); }
  friend bool operator==(const Range&, const Range&) = default;
};

// Sentences, each with its trailing spaces, covering the whole input.
std::vector<Range> sentences(std::string_view s);
// Every word segment, spaces and punctuation included, covering the input.
std::vector<Range> word_segments(std::string_view s);
// Only the word segments that hold letters, digits, kana or ideographs.
std::vector<Range> words(std::string_view s);

}  // namespace tamrow::text
