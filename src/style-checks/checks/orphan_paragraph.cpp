// Paragraphs of body prose that consist of a single sentence.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"
#include "style-checks/includes.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <set>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "orphan_paragraph";

// Environments whose contents never belong to a paragraph of prose: displays,
// lists, theorem-like blocks, floats, tables, pictures, code and pseudo-code.
constexpr std::array<std::string_view, 72> kSkipEnvs = {
    "abstract",  "equation",     "equation*",  "align",      "align*",     "gather",
    "gather*",   "multline",     "multline*",  "eqnarray",   "eqnarray*",  "displaymath",
    "math",      "split",        "itemize",    "enumerate",  "description", "theorem",
    "lemma",     "proposition",  "corollary",  "conjecture", "definition", "example",
    "assumption", "remark",      "notation",   "proof",      "researchtarget", "figure",
    "figure*",   "table",        "table*",     "subfigure",  "tikzpicture", "tikzcd",
    "verbatim",  "lstlisting",   "tabular",    "tabular*",   "tabularx",   "array",
    "flalign",   "flalign*",     "alignat",    "alignat*",   "subequations", "dmath",
    "dmath*",    "algorithm",    "algorithm*", "algorithmic", "minted",    "Verbatim",
    "BVerbatim", "alltt",        "comment",    "longtable",  "longtable*", "sidewaystable",
    "sidewaysfigure", "wrapfigure", "wraptable", "subtable",  "thebibliography", "pgfpicture",
    "axis",      "forest",       "tcolorbox",  "tabulary",   "tblr",       "cases"};

// The environments above whose contents are not text of the paragraph at
// all: floats, tables, pictures, code. Sentences may end inside the others
// (displays, lists, statements), and then the paragraph that holds one is
// not a single sentence.
constexpr std::array<std::string_view, 36> kNonProseEnvs = {
    "figure",   "figure*",   "table",     "table*",      "subfigure",     "tikzpicture",
    "tikzcd",   "verbatim",  "lstlisting", "tabular",    "tabular*",      "tabularx",
    "array",    "algorithm", "algorithm*", "algorithmic", "minted",       "Verbatim",
    "BVerbatim", "alltt",    "comment",   "longtable",   "longtable*",    "sidewaystable",
    "sidewaysfigure", "wrapfigure", "wraptable", "subtable", "thebibliography", "pgfpicture",
    "axis",     "forest",    "tcolorbox", "tabulary",    "tblr",          "abstract"};

// Theorem-like environments that papers commonly define for themselves;
// those a project declares with \newtheorem are added per run.
constexpr std::array<std::string_view, 14> kCommonStatements = {
    "claim", "fact", "observation", "problem", "question", "hypothesis", "invariant",
    "property", "exercise", "solution", "conclusion", "criterion", "axiom", "case"};

constexpr std::array<std::string_view, 10> kBoundaryCommands = {
    "\\chapter", "\\section",     "\\subsection", "\\subsubsection", "\\part",
    "\\appendix", "\\frontmatter", "\\mainmatter", "\\backmatter",    "\\bibliography"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The environments whose contents never belong to a paragraph: the fixed
// list, common statement names and the project's own theorem-like ones.
struct SkipSet {
  std::set<std::string, std::less<>> declared;
  bool contains(std::string_view env) const {
    if (one_of(kSkipEnvs, env) || one_of(kCommonStatements, env)) return true;
    if (!env.empty() && env.back() == '*') env.remove_suffix(1);
    return one_of(kCommonStatements, env) || declared.contains(env);
  }
};

// Names declared with \newtheorem{name}, \newtheorem*{name} or
// \declaretheorem{name} (or [..]{name}) anywhere in the sources.
void collect_declared_statements(std::string_view text, const Lines& lines, SkipSet& skip) {
  static const regex::Regex kDecl = compile_fixed(
      "\\\\(?:newtheorem\\*?|declaretheorem(?:\\[[^\\]]*\\])?|newmdtheoremenv(?:\\[[^\\]]*\\])?)"
      "\\s*\\{([a-zA-Z*]+)\\}");
  if (!style::contains(text, "theorem")) return;
  for (auto line : lines) {
    auto code = strip_tex_comment(line);
    if (!style::contains(code, "theorem")) continue;
    for (const auto& m : all_matches(kDecl, code)) skip.declared.emplace(group_text(m, 1));
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An empty line or a sectioning command ends a paragraph. A line holding
// only a comment does not: TeX reads past it as if it were not there.
bool is_boundary(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.front() != '\\') return false;  // every boundary command begins with one
  for (auto cmd : kBoundaryCommands) {
    if (trimmed.substr(0, cmd.size()) != cmd) continue;
    if (trimmed.size() == cmd.size() || !is_ascii_letter(trimmed[cmd.size()])) return true;
  }
  return false;
}

bool file_left_out(const Path& file) {
  auto name = detail::file_name_of(file);
  if (!text::is_valid_utf8(name)) return false;
  return name == "version.tex" || name == "preface.tex" || name == "preamble.tex" ||
         name.rfind("main", 0) == 0;
}

// `\[` or `\]` at `at` (pointing at the backslash before the bracket) is a
// display delimiter only when that backslash is not itself escaped: `\\[2pt]`
// is a line break with extra space.
bool unescaped_at(std::string_view s, std::size_t at) {
  std::size_t run = 0;
  for (std::size_t k = at + 1; k > 0 && s[k - 1] == '\\'; --k) ++run;
  return run % 2 == 1;
}

// Whether the contents of a display, list or statement end with a
// sentence's full stop (or ! or ?), after labels, tags, spacing, alignment
// marks and the markers of inner environments.
bool display_ends_sentence(std::string_view math) {
  static const regex::Regex kNoise = compile_fixed(
      "\\\\(?:begin|end)\\{[^{}]*\\}|\\\\(?:label|tag|tag\\*|eqref|ref)\\{[^{}]*\\}|\\\\(?:nonumber|notag|qedhere|quad|qquad|"
      "hfill|displaystyle|right|big|Big|bigg|Bigg)\\b|\\\\[,;:! ]|\\\\\\\\(?:\\[[^\\]]*\\])?|[&{}~]");
  std::string r = replace_all(kNoise, math, " ");
  auto t = text::trim(r);
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

struct Paragraph {
  std::string text;
  std::uint32_t first_line = 0;
  // A sentence of the paragraph ends inside a display: the prose around
  // the display is not a paragraph of its own.
  bool sentence_in_display = false;
};

// Cuts a file into paragraphs of prose, each handed to `emit` as soon as it
// ends. Each line is read token by token so that the prose before a display
// or an environment on its line stays in the paragraph, and the mathematics
// inside it does not.
template <class Emit>
void cut_paragraphs(const Lines& lines, const SkipSet& skip, Emit&& emit) {
  static const regex::Regex kEnv = compile_fixed("\\\\(begin|end)\\{([a-zA-Z*]+)\\}");
  std::int32_t depth = 0;          // open skipped environments
  bool outer_is_math = false;      // sentences may end in the outermost open environment
  enum class Display { None, Bracket, Dollars } display = Display::None;
  std::string math;                // the mathematics of the open display
  bool open = false;
  // The prose lines of the open paragraph, joined by line feeds as they come.
  std::string joined;
  bool joined_any = false;
  std::string prose;  // the prose of the current line, its buffer kept from line to line
  std::uint32_t open_first = 0;
  bool sentence_in_display = false;
  bool pending_display_sentence = false;  // a display ended a sentence before any prose

  auto close = [&] {
    if (!open) return;
    auto t = text::trim(joined);
    if (!t.empty()) {
      // Trimmed in place: the paragraph keeps the joined text's buffer.
      const auto at = static_cast<std::size_t>(t.data() - joined.data());
      const auto size = t.size();
      joined.erase(at + size);
      joined.erase(0, at);
      emit(Paragraph{std::move(joined), open_first, sentence_in_display});
    }
    joined.clear();
    joined_any = false;
    open = false;
    sentence_in_display = false;
  };
  auto display_closed = [&] {
    if (display_ends_sentence(math)) {
      if (open) sentence_in_display = true;
      else pending_display_sentence = true;
    }
    math.clear();
  };

  // In a main document only the body between \begin{document} and
  // \end{document} is prose; the preamble holds definitions.
  std::size_t first = 0, last = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto code = strip_tex_comment(lines[i]);
    if (contains(code, "\\begin{document}")) first = i + 1;
    if (contains(code, "\\end{document}")) {
      last = i;
      break;
    }
  }
  if (first > last) first = last;

  for (std::size_t i = first; i < last; ++i) {
    const std::string_view raw = lines[i];
    const auto trimmed = text::trim(raw);
    if (!trimmed.empty() && trimmed.front() == '%') continue;  // a comment line joins nothing
    const std::string_view code = strip_tex_comment(raw);

    // Split the line into prose (outside every block) and mathematics.
    prose.clear();
    bool closed_here = false;
    std::size_t pos = 0;
    while (pos < code.size()) {
      if (display != Display::None) {
        std::size_t end = std::string_view::npos, len = 2;
        if (display == Display::Bracket) {
          for (auto at = code.find("\\]", pos); at != std::string_view::npos;
               at = code.find("\\]", at + 1))
            if (unescaped_at(code, at)) {
              end = at;
              break;
            }
        } else {
          end = code.find("$$", pos);
        }
        if (end == std::string_view::npos) {
          math.append(code.substr(pos));
          math.push_back('\n');
          pos = code.size();
          break;
        }
        math.append(code.substr(pos, end - pos));
        display = Display::None;
        display_closed();
        closed_here = true;
        prose.append(code.substr(end, len));
        pos = end + len;
        continue;
      }
      if (depth > 0) {
        auto rest = code.substr(pos);
        auto m = contains(rest, "\\begin{") || contains(rest, "\\end{")
                     ? first_match(kEnv, rest)
                     : std::nullopt;
        if (!m) {
          if (outer_is_math) math.append(rest).push_back('\n');
          pos = code.size();
          break;
        }
        const auto span = m->span();
        const bool begins = group_text(*m, 1) == "begin";
        const auto env = group_text(*m, 2);
        if (outer_is_math) math.append(rest.substr(0, span.begin));
        if (skip.contains(env)) {
          if (begins) {
            ++depth;
          } else if (--depth == 0) {
            if (outer_is_math) display_closed();
            closed_here = true;
            prose.append(rest.substr(span.begin, span.end - span.begin));
          }
        }
        pos += span.end;
        continue;
      }
      // Outside every block: find the next opener.
      auto rest = code.substr(pos);
      std::size_t next = rest.size();
      enum class Opener { None, Env, Bracket, Dollars } kind = Opener::None;
      std::optional<regex::Match> env_match;
      std::string_view env_name;
      if (contains(rest, "\\begin{") || contains(rest, "\\end{")) {
        for (const auto& m : all_matches(kEnv, rest)) {
          if (group_text(m, 1) != "begin" || !skip.contains(group_text(m, 2))) continue;
          env_match = m;
          env_name = group_text(m, 2);
          next = m.span().begin;
          kind = Opener::Env;
          break;
        }
      }
      for (auto at = rest.find("\\["); at != std::string_view::npos && at < next;
           at = rest.find("\\[", at + 1)) {
        if (!unescaped_at(rest, at)) continue;
        next = at;
        kind = Opener::Bracket;
        break;
      }
      if (auto at = rest.find("$$"); at != std::string_view::npos && at < next) {
        next = at;
        kind = Opener::Dollars;
      }
      prose.append(rest.substr(0, next));
      if (kind == Opener::None) {
        pos = code.size();
        break;
      }
      math.clear();
      if (kind == Opener::Env) {
        depth = 1;
        outer_is_math = !one_of(kNonProseEnvs, env_name);
        pos += env_match->span().end;
      } else {
        display = kind == Opener::Bracket ? Display::Bracket : Display::Dollars;
        pos += next + 2;
      }
    }

    // A blank line inside a list, a statement or a display (between two
    // items, say) does not end the paragraph that holds the block.
    if (trimmed.empty() && (depth > 0 || display != Display::None)) continue;
    if (is_boundary(trimmed)) {
      close();
      pending_display_sentence = false;
      continue;
    }
    if (text::trim(prose).empty() && !closed_here) continue;
    if (!open) {
      open = true;
      open_first = line_number(i);
      sentence_in_display = pending_display_sentence;
      pending_display_sentence = false;
    }
    if (joined_any) joined.push_back('\n');
    joined.append(prose);
    joined_any = true;
  }
  close();
}

bool exempt_opening(std::string_view paragraph) {
  static const regex::Regex kExempt = compile_fixed(
      "^\\s*(\\\\claim\\b|\\\\tamrowthm\\b|\\\\novel\\b|\\\\numverify\\b|"
      "\\\\noindent\\\\textit\\{[^{}]*[Ss]keleton|\\\\noindent\\\\textit\\{[^{}]*[Pp]laceholder|"
      "\\\\addcontentsline\\b|\\\\frontmatter\\b|\\\\mainmatter\\b|\\\\backmatter\\b|\\\\end\\{|"
      "\\\\bibitem\\b)");
  return first_match(kExempt, paragraph).has_value();
}

std::size_t sentence_count(std::string_view paragraph, std::string* reduced_out = nullptr) {
  static const regex::Regex kHeading = compile_fixed("^\\\\paragraph\\{[^{}]*\\}\\s*");
  static const regex::Regex kInlineMath = compile_fixed("\\\\\\(.*?\\\\\\)|\\$[^$]*\\$");
  static const regex::Regex kCommandWithArg =
      compile_fixed("\\\\[a-zA-Z@]+\\*?(?:\\[[^\\]]*\\])?\\{[^{}]*\\}");
  static const regex::Regex kCommandName = compile_fixed("\\\\[a-zA-Z@]+\\*?");
  static const regex::Regex kAbbreviation = compile_fixed(
      "((?:^|[\\s,;:\\(])(?:e\\.g|i\\.e|cf|vs|etc|Mr|Ms|Dr|al|viz|resp|approx|eq|ch|sec|Fig|Eq|"
      "Sec|Ch|Prof|St|Jr|Sr|Tab|App|Vol|No))\\.");

  // Each pattern runs only when the text holds the byte that every match
  // of it must hold.
  std::string r(paragraph);
  if (r.starts_with("\\paragraph{"))
    if (auto m = first_match(kHeading, r)) r.erase(m->span().begin, m->span().end - m->span().begin);
  if (r.find('$') != std::string::npos || contains(r, "\\(")) r = replace_all(kInlineMath, r, "X");
  if (r.find('\\') != std::string::npos) {
    r = replace_all(kCommandWithArg, r, "X");
    r = replace_all(kCommandName, r, "");
  }
  std::erase_if(r, [](char c) { return c == '{' || c == '}'; });
  if (r.find('.') != std::string::npos) r = replace_all(kAbbreviation, r, "${1}_");
  if (reduced_out != nullptr) *reduced_out = r;
  return static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [](char c) { return c == '.' || c == '!' || c == '?'; }));
}

// The first 14 words of the paragraph, split at runs of Unicode white space.
std::string excerpt_of(std::string_view paragraph) {
  auto words = text::split_white_space(paragraph);
  if (words.size() > 14) words.resize(14);
  return fmt::format("{}", fmt::join(words, " "));
}

// Layout commands and their lengths ("\vskip 0.3in ]") are no prose: a
// paragraph is judged only when some word of it begins with a letter.
bool has_words(std::string_view reduced) {
  for (auto token : text::split_white_space(reduced)) {
    while (!token.empty() && std::string_view("([`'\"").find(token.front()) != std::string_view::npos)
      token.remove_prefix(1);
    if (token.empty()) continue;
    const auto c = static_cast<unsigned char>(token.front());
    if (std::isalpha(c) || c >= 0x80) return true;
  }
  return false;
}

// A finding of one file: its line and its message.
using LineFinding = std::pair<std::uint32_t, std::string>;

void judge(const Lines& lines, const SkipSet& skip, std::vector<LineFinding>& out) {
  cut_paragraphs(lines, skip, [&](Paragraph&& p) {
    if (p.sentence_in_display) return;
    if (exempt_opening(p.text)) return;
    std::string reduced;
    if (sentence_count(p.text, &reduced) != 1) return;
    if (!has_words(reduced)) return;
    out.emplace_back(p.first_line,
                     fmt::format("single-sentence paragraph (orphan): \"{}...\"; elaborate to >= "
                                 "2 sentences or merge with adjacent paragraph",
                                 excerpt_of(p.text)));
  });
}

void add_findings(const Path& file, std::vector<LineFinding>& found,
                  std::vector<StyleFinding>& out) {
  for (auto& [line, message] : found)
    out.push_back(detail::finding(kName, file, line, std::move(message)));
}

// The environment names a text begins or ends, a trailing '*' dropped:
// those whose handling may depend on another file's \newtheorem.
std::set<std::string, std::less<>> environment_names(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (std::string_view marker : {"\\begin{", "\\end{"}) {
    for (auto at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + marker.size())) {
      auto start = at + marker.size();
      auto end = start;
      while (end < text.size() && (is_ascii_letter(text[end]) || text[end] == '*')) ++end;
      if (end == start || end >= text.size() || text[end] != '}') continue;
      auto name = text.substr(start, end - start);
      if (name.back() == '*') name.remove_suffix(1);
      out.emplace(name);
    }
  }
  return out;
}

class OrphanParagraph final : public StyleCheck {
 public:
  std::string_view name() const override { return kName; }
  CheckScope scope() const override { return CheckScope::Manuscript; }

  // Of each file: what the include graph needs, its own theorem-like
  // declarations, the environments it uses, and its findings judged with
  // its own declarations. Another file's \newtheorem matters only when this
  // file uses that environment; then the file is read again.
  struct Notes final : FileNotes {
    Path file;
    bool left_out = false;
    IncludeNotes includes;
    SkipSet own;
    std::set<std::string, std::less<>> environments;
    std::vector<LineFinding> findings;
  };

  FileNotesPtr note_file(const Path&, const SourceText& source) const override {
    auto notes = std::make_unique<Notes>();
    notes->file = source.file;
    notes->includes = note_includes(source.text, source.lines);
    collect_declared_statements(source.text, source.lines, notes->own);
    // Drafts, templates and old versions by their names are not prose of
    // the paper.
    notes->left_out = file_left_out(source.file);
    if (!notes->left_out) {
      notes->environments = environment_names(source.text);
      judge(source.lines, notes->own, notes->findings);
    }
    return notes;
  }

  std::vector<StyleFinding> judge_notes(const Path&, const Path& latex_root,
                                        std::vector<FileNotesPtr> all) const override {
    std::vector<Notes*> files;
    for (auto& n : all)
      if (n) files.push_back(static_cast<Notes*>(n.get()));
    // Files that no main document includes are not prose of the paper.
    // Without any main document there is no telling, and every file is
    // judged.
    std::vector<std::pair<Path, const IncludeNotes*>> graph;
    graph.reserve(files.size());
    for (auto* f : files) graph.emplace_back(f->file, &f->includes);
    const auto included = included_sources(latex_root, graph);
    SkipSet skip;
    for (auto* f : files) skip.declared.insert(f->own.declared.begin(), f->own.declared.end());

    std::vector<StyleFinding> out;
    for (auto* f : files) {
      if (f->left_out) continue;
      if (included && !included->contains(f->file.lexically_normal())) continue;
      const bool needs_all = std::any_of(
          f->environments.begin(), f->environments.end(), [&](const std::string& env) {
            return skip.declared.contains(env) && !f->own.declared.contains(env);
          });
      if (!needs_all) {
        add_findings(f->file, f->findings, out);
        continue;
      }
      auto text = read_text(f->file);
      if (!text) continue;
      std::vector<LineFinding> found;
      judge(source_lines(*text), skip, found);
      add_findings(f->file, found, out);
    }
    return out;
  }
};

}  // namespace

StyleCheckPtr make_orphan_paragraph() { return std::make_shared<OrphanParagraph>(); }

}  // namespace tamrow::style
