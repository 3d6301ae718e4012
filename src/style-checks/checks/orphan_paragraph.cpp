// Paragraphs of body prose that consist of a single sentence: the rule. A
// source is read as paragraphs in paragraphs/reading, and their sentences
// are counted in paragraphs/counting.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/checks/paragraphs/counting.hpp"
#include "style-checks/checks/paragraphs/reading.hpp"
#include "style-checks/checks/paragraphs/scan.hpp"

#include "base/text.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tamrow::style {
namespace {

constexpr std::string_view kOrphanParagraphName = "orphan_paragraph";

bool paragraph_file_left_out(const Path& file) {
  auto name = detail::file_name_of(file);
  if (!text::is_valid_utf8(name)) return false;
  return name == "version.tex" || name == "preface.tex" || name == "preamble.tex" ||
         name.rfind("main", 0) == 0;
}

bool exempt_opening(std::string_view paragraph) {
  static const regex::Regex kExempt = compile_fixed(
      "^\\s*(\\\\claim\\b|\\\\tamrowthm\\b|\\\\novel\\b|\\\\numverify\\b|"
      "\\\\noindent\\\\textit\\{[^{}]*[Ss]keleton|\\\\noindent\\\\textit\\{[^{}]*[Pp]laceholder|"
      "\\\\addcontentsline\\b|\\\\frontmatter\\b|\\\\mainmatter\\b|\\\\backmatter\\b|\\\\end\\{|"
      "\\\\bibitem\\b|"
      // Set-up, wherever a file of it lies: definitions, packages, styles
      // and the title block.
      "\\\\(?:(?:re)?newcommand|providecommand|DeclareRobustCommand|def|let|(?:re)?newenvironment|"
      "newtheorem|theoremstyle|DeclareMathOperator|usepackage|RequirePackage|usetikzlibrary|"
      "tikzset|tikzstyle|pgfplotsset|definecolor|colorlet|setlength|hypersetup|graphicspath|"
      "author|title|date|affil|address|email|keywords)(?![a-zA-Z]))");
  // The paragraph comes trimmed: unless it begins with a backslash or a byte
  // past ASCII (white space the trim may not know), no opening can match.
  if (paragraph.empty() || (paragraph.front() != '\\' && paragraphs::is_ascii_byte(paragraph.front())))
    return false;
  return first_match(kExempt, paragraph).has_value();
}

// Appends the first 14 words of the paragraph, split at runs of Unicode
// white space and joined by single spaces.
void append_excerpt(std::string_view paragraph, std::string& out) {
  int words = 0;
  text::for_each_word(paragraph, [&](std::string_view w) {
    if (words > 0) out.push_back(' ');
    out.append(w);
    return ++words < 14;
  });
}

// Whether the paragraph is nothing but one command and its arguments
// (`\software{astropy, numpy}` of AASTeX, a lone `\footnote{...}`): an
// argument is no paragraph of prose, whatever it holds.
bool command_arguments_only(std::string_view paragraph) {
  if (paragraph.size() < 2 || paragraph.front() != '\\') return false;
  std::size_t at = paragraphs::command_name_end(paragraph, 1);
  if (at == 1) return false;
  if (at < paragraph.size() && paragraph[at] == '*') ++at;
  bool any_group = false;
  while (true) {
    while (at < paragraph.size() && text::is_ascii_white_space(paragraph[at])) ++at;
    if (at == paragraph.size()) return any_group;
    const char open = paragraph[at];
    if (open != '{' && open != '[') return false;
    const char close = open == '{' ? '}' : ']';
    int depth = 0;
    for (; at < paragraph.size(); ++at) {
      const char c = paragraph[at];
      if (c == '\\') {
        ++at;  // an escaped brace or bracket is text
        continue;
      }
      if (c == open) ++depth;
      else if (c == close && --depth == 0) break;
    }
    if (at >= paragraph.size()) return false;  // the group never closes
    ++at;
    any_group = any_group || open == '{';
  }
}

// The paragraphs of one source judged as they end. The findings are held
// until the source has been read to its end (or to the end of its
// document's body): a \begin{document} further on makes what came before
// it a preamble, whose paragraphs are no prose.
class ParagraphJudge {
 public:
  ParagraphJudge()
      : reader_([this](const paragraphs::Paragraph& p) { judge(p); },
                [this] {
                  messages_.clear();
                  held_.clear();
                }) {}
  void read(const Lines& lines, std::size_t first) { reader_.read(lines, first); }
  void finish(FindingSink& out) {
    reader_.finish();
    std::size_t begin = 0;
    for (const auto& [line, end] : held_) {
      out.add(line, std::string_view(messages_).substr(begin, end - begin));
      begin = end;
    }
    held_.clear();
    messages_.clear();
  }

 private:
  void judge(const paragraphs::Paragraph& p) {
    if (p.sentence_in_display) return;
    if (exempt_opening(p.text)) return;
    if (command_arguments_only(p.text)) return;
    if (counter_.count(p.text) != 1) return;
    if (!counter_.had_words()) return;
    messages_.append("single-sentence paragraph (orphan): \"");
    append_excerpt(p.text, messages_);
    messages_ += "...\"; elaborate to >= 2 sentences or merge with adjacent paragraph";
    held_.emplace_back(p.first_line, messages_.size());
  }

  paragraphs::SentenceCounter counter_;
  std::string messages_;                                    // the held messages end to end
  std::vector<std::pair<std::uint32_t, std::size_t>> held_;  // each one's line and end in messages_
  paragraphs::ParagraphReader reader_;
};

class ParagraphStream final : public SourceStream {
 public:
  explicit ParagraphStream(bool left_out) : left_out_(left_out) {}
  void piece(const SourceText& piece, std::size_t first, FindingSink&) override {
    if (!left_out_) judge_.read(piece.lines, first);
  }
  void finish(FindingSink& out) override {
    if (!left_out_) judge_.finish(out);
  }

 private:
  bool left_out_;
  ParagraphJudge judge_;
};

// Every .tex file below the LaTeX root is judged on its own, as by every
// other rule: a draft the main document does not include is still the
// user's text, and one scope for all rules is what `check` promises.
class OrphanParagraph final : public StyleCheck {
 public:
  std::string_view name() const override { return kOrphanParagraphName; }
  CheckScope scope() const override { return CheckScope::EachFile; }

  void judge_file(const Path&, const SourceText& source, FindingSink& out) const override {
    // Drafts, templates and old versions by their names are not prose of
    // the paper.
    if (paragraph_file_left_out(source.file)) return;
    ParagraphJudge judge;
    judge.read(source.lines, 0);
    judge.finish(out);
  }
  SourceStreamPtr stream_source(const Path&, const Path& file) const override {
    return std::make_unique<ParagraphStream>(paragraph_file_left_out(file));
  }
};

}  // namespace

StyleCheckPtr make_orphan_paragraph() { return std::make_shared<OrphanParagraph>(); }

}  // namespace tamrow::style
