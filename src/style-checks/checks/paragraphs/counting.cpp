#include "style-checks/checks/paragraphs/counting.hpp"

#include "style-checks/checks/paragraphs/scan.hpp"

#include "base/text.hpp"
#include "latex-bridge/sentences.hpp"

#include <string>

namespace tamrow::style::paragraphs {

// What inline mathematics and a command with its argument become in the
// reduced text: something, but no letter, so a paragraph of layout alone
// (`\noindent\rule{\textwidth}{0.4pt}`, `\vspace{1em}`) has no word.
constexpr char kPlaceholder = '\x1A';

// The reduced text of a paragraph, in which its sentences are counted:
// inline mathematics and commands with their argument become a placeholder, other
// command names and braces go, and a full stop after an abbreviation ends
// no sentence. Each step reads the result of the one before, as separate
// passes, because a step may join what the previous one left (`\a\b{x}`
// leaves `\aX`, itself a command name). A step runs only when the text
// holds a byte every change of it needs; until one runs, the reduced text
// is the paragraph itself.
struct SentenceCounter::Reducer {
  std::string_view reduced;
  std::string buffers[2];
  int spare = 0;  // the buffer the next step writes

  std::string& out() {
    auto& b = buffers[spare];
    b.clear();
    return b;
  }
  void done() {
    reduced = buffers[spare];
    spare ^= 1;
  }

  // `$...$` (across lines) or `\(...\)` (within one line) becomes the placeholder.
  void inline_math() {
    const std::string_view s = reduced;
    std::string& next = out();
    for (std::size_t i = 0; i < s.size();) {
      const auto k = next_of_two(s, i, '$', '\\');
      next.append(s.substr(i, k - i));
      if (k == s.size()) break;
      i = k;
      std::size_t end = std::string_view::npos;
      if (s[i] == '\\') {
        if (i + 1 < s.size() && s[i + 1] == '(') {
          const auto close = s.find("\\)", i + 2);
          if (close != std::string_view::npos &&
              s.substr(i + 2, close - (i + 2)).find('\n') == std::string_view::npos)
            end = close + 2;
        }
      } else if (const auto close = s.find('$', i + 1); close != std::string_view::npos) {
        end = close + 1;
      }
      if (end != std::string_view::npos) {
        next.push_back(kPlaceholder);
        i = end;
      } else {
        next.push_back(s[i]);
        ++i;
      }
    }
    done();
  }

  // `\name*[opt]{arg}` (the star and the option optional, the argument
  // without inner braces) becomes the placeholder.
  void commands_with_argument() {
    const std::string_view s = reduced;
    std::string& next = out();
    std::size_t copied = 0;
    for (auto at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at + 1)) {
      auto k = command_name_end(s, at + 1);
      if (k == at + 1) continue;
      if (k < s.size() && s[k] == '*') ++k;
      if (k < s.size() && s[k] == '[') {
        const auto close = s.find(']', k + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '{')
          continue;
        k = close + 1;
      }
      const auto end = flat_group_end(s, k);
      if (end == std::string_view::npos) continue;
      next.append(s.substr(copied, at - copied));
      next.push_back(kPlaceholder);
      copied = end;
      at = end - 1;
    }
    next.append(s.substr(copied));
    done();
  }

  // `\name` and `\name*` go, and so do all braces.
  void command_names_and_braces() {
    const std::string_view s = reduced;
    std::string& next = out();
    for (std::size_t i = 0; i < s.size();) {
      const auto k = next_of_three(s, i, '{', '}', '\\');
      next.append(s.substr(i, k - i));
      if (k == s.size()) break;
      i = k;
      if (s[i] != '\\') {
        ++i;
        continue;
      }
      auto end = command_name_end(s, i + 1);
      if (end == i + 1) {
        next.push_back('\\');
        ++i;
        continue;
      }
      if (end < s.size() && s[end] == '*') ++end;
      i = end;
    }
    done();
  }

  // Whether the full stop at `at` follows a known abbreviation (the one
  // list of the sentence reader) that starts the text or follows white
  // space, ',', ';', ':' or '('. The abbreviation is the run of letters
  // before the stop, with the inner stops of "e.g" or "U.S"; no delimiter
  // is a letter or a stop, so each full stop can be judged on its own.
  static bool after_abbreviation(std::string_view s, std::size_t at) {
    auto start = at;
    while (start > 0 && (paragraph_is_ascii_letter(s[start - 1]) ||
                         (s[start - 1] == '.' && start >= 2 && start < at &&
                          paragraph_is_ascii_letter(s[start - 2]))))
      --start;
    const auto word = s.substr(start, at - start);
    if (word.empty() || !latex_bridge::is_sentence_abbreviation(word)) return false;
    return start == 0 || delimiter_before(s, start);
  }

  static bool delimiter_before(std::string_view s, std::size_t end) {
    static const regex::Regex kSpace = compile_fixed("^\\s");
    const char c = s[end - 1];
    if (is_ascii_byte(c)) return text::is_ascii_white_space(c) || c == ',' || c == ';' || c == ':' || c == '(';
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return unicode_class_at(kSpace, s, start);
  }
};

// Layout commands and their lengths ("\vskip 0.3in ]") are no prose: a
// paragraph is judged only when some word of it begins with a letter.
bool has_words(std::string_view reduced) {
  bool found = false;
  text::for_each_word(reduced, [&](std::string_view token) {
    while (!token.empty() && std::string_view("([`'\"").find(token.front()) != std::string_view::npos)
      token.remove_prefix(1);
    if (token.empty()) return true;
    const auto c = static_cast<unsigned char>(token.front());
    found = std::isalpha(c) || c >= 0x80;
    return !found;
  });
  return found;
}

std::size_t sentence_count(std::string_view paragraph, SentenceCounter::Reducer& r) {
  static const regex::Regex kHeading = compile_fixed("^\\\\paragraph\\{[^{}]*\\}\\s*");
  r.reduced = paragraph;
  if (paragraph.starts_with("\\paragraph{"))
    if (auto m = first_match(kHeading, paragraph)) {
      std::string& next = r.out();
      next.append(paragraph.substr(0, m->span().begin)).append(paragraph.substr(m->span().end));
      r.done();
    }
  const bool has_backslash = r.reduced.find('\\') != std::string_view::npos;
  if (has_backslash || r.reduced.find('$') != std::string_view::npos) {
    if (r.reduced.find('$') != std::string_view::npos || contains(r.reduced, "\\(")) r.inline_math();
    if (r.reduced.find('\\') != std::string_view::npos) r.commands_with_argument();
  }
  if (next_of_three(r.reduced, 0, '{', '}', '\\') < r.reduced.size()) r.command_names_and_braces();
  const std::string_view s = r.reduced;
  std::size_t count = 0, last = 0;
  for (auto at = next_of_three(s, 0, '.', '!', '?'); at < s.size();
       at = next_of_three(s, at + 1, '.', '!', '?'))
    if (s[at] != '.' || !SentenceCounter::Reducer::after_abbreviation(s, at)) {
      ++count;
      last = at;
    }
  if (count > 0 && has_words(s.substr(last + 1))) ++count;
  return count;
}

SentenceCounter::SentenceCounter() : reducer_(std::make_unique<Reducer>()) {}
SentenceCounter::~SentenceCounter() = default;

std::size_t SentenceCounter::count(std::string_view paragraph) { return sentence_count(paragraph, *reducer_); }

bool SentenceCounter::had_words() const { return has_words(reducer_->reduced); }

}  // namespace tamrow::style::paragraphs
