#include "latex-bridge/latex_extract/tokens.hpp"

#include "latex-bridge/cite_commands.hpp"

namespace tamrow::latex_bridge {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

class Tokenizer {
 public:
  // The groups are matched once, in one pass, with the rule of
  // match_brace_group (a backslash escapes the byte after it, `%` is no
  // comment), so braces that never close cost one pass, not one each.
  explicit Tokenizer(std::string_view t) : text_(t), groups_(t) {}

  std::vector<LatexToken> run() {
    // A first pass only counts the tokens, so the list is sized once: a
    // line of a quarter of a million commands is never copied as it grows.
    counting_ = true;
    tokenize();
    counting_ = false;
    out_.reserve(count_);
    tokenize();
    return std::move(out_);
  }

 private:
  void tokenize() {
    p_ = 0;
    run_start_.reset();
    while (p_ < text_.size()) step();
    flush();
  }

  void flush() {
    if (run_start_ && *run_start_ < p_) {
      const std::size_t start = *run_start_;
      run_start_.reset();
      emit_at(LatexTokenKind::Text, start, p_, text_.substr(start, p_ - start));
    }
    run_start_.reset();
  }

  // Just past the `}` matching the `{` at `pos`, when it closes.
  std::optional<std::size_t> group_end(std::size_t pos) const {
    const std::size_t end = groups_.brace_end(pos);
    if (end == std::string_view::npos) return std::nullopt;
    return end;
  }
  std::string_view group_content(std::size_t pos, std::size_t end) const { return text_.substr(pos + 1, end - pos - 2); }

  void emit_at(LatexTokenKind kind, std::size_t start, std::size_t end, std::optional<std::string_view> payload) {
    if (counting_) ++count_;
    else out_.push_back({kind, start, end, payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt});
  }

  void emit(LatexTokenKind kind, std::size_t end, std::optional<std::string_view> payload) {
    emit_at(kind, p_, end, payload);
    p_ = end;
  }

  bool environment(std::string_view prefix, LatexTokenKind kind) {
    if (text_.substr(p_, prefix.size()) != prefix) return false;
    const std::size_t open = p_ + prefix.size() - 1;
    auto end = group_end(open);
    if (!end) return false;
    emit(kind, *end, group_content(open, *end));
    return true;
  }

  void step() {
    const char c = text_[p_];
    if (c == '$' && p_ + 1 < text_.size() && text_[p_ + 1] == '$') {
      flush();
      emit(LatexTokenKind::DoubleDollar, p_ + 2, std::nullopt);
      return;
    }
    if (c == '%') {
      flush();
      std::size_t nl = text_.find('\n', p_);
      if (nl == std::string_view::npos) nl = text_.size();
      emit(LatexTokenKind::Comment, nl, text_.substr(p_, nl - p_));
      return;
    }
    if (c == '\\') {
      flush();
      backslash();
      return;
    }
    if (c == '{') {
      if (auto end = group_end(p_)) {
        flush();
        emit(LatexTokenKind::Group, *end, group_content(p_, *end));
        return;
      }
      // An unbalanced brace is plain text of the run it stands in: a
      // million of them make one token, not a million.
    }
    if (!run_start_) run_start_ = p_;
    ++p_;
  }

  void backslash() {
    if (p_ + 1 < text_.size()) {
      if (text_[p_ + 1] == ']') return emit(LatexTokenKind::BracketMathClose, p_ + 2, std::nullopt);
      if (text_[p_ + 1] == '[') return emit(LatexTokenKind::BracketMathOpen, p_ + 2, std::nullopt);
    }
    if (environment("\\begin{", LatexTokenKind::BeginEnvironment)) return;
    if (environment("\\end{", LatexTokenKind::EndEnvironment)) return;
    std::size_t q = p_ + 1;
    if (q < text_.size() && is_ascii_letter(text_[q])) {
      while (q < text_.size() && is_ascii_letter(text_[q])) ++q;
    } else if (q < text_.size()) {
      q = std::min(text_.size(), q + utf8_len(static_cast<unsigned char>(text_[q])));
    }
    emit(LatexTokenKind::Command, q, text_.substr(p_ + 1, q - p_ - 1));
  }

  std::string_view text_;
  TexGroups groups_;
  std::size_t p_ = 0;
  std::optional<std::size_t> run_start_;
  bool counting_ = false;
  std::size_t count_ = 0;
  std::vector<LatexToken> out_;
};

}  // namespace

std::optional<BraceGroup> match_brace_group(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  int depth = 1;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return BraceGroup{std::string(text.substr(pos + 1, i - pos - 1)), i + 1};
    }
    ++i;
  }
  return std::nullopt;
}

std::vector<LatexToken> tokenize_latex(std::string_view text) { return Tokenizer(text).run(); }

}  // namespace tamrow::latex_bridge
