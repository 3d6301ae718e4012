/*
 * Turns the tokens of one LaTeX file into records of display math, figures, references and
 * problems, giving equations their numbers on the way. The Recognizer constructor tokenizes the
 * text and pairs the environments; run() then walks the tokens by index, and the handler for a
 * token returns the index to go on from. Once a math object or figure is recorded, the walk
 * resumes after its end, so a \ref or a nested environment inside it gets no record of its own.
 * Counters and known macros stay in the caller's RecognizerState, so files must be passed in
 * document order.
 */
#include "latex-bridge/latex_extract/recognizer.hpp"

#include "latex-bridge/latex_extract/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <array>
#include <span>

namespace tamrow::latex_bridge {
namespace {

using Tokens = std::span<const LatexToken>;
using K = LatexTokenKind;

constexpr std::array<std::string_view, 10> kMathEnvironments = {
    "align", "align*", "gather", "gather*", "equation", "equation*",
    "multline", "multline*", "eqnarray", "eqnarray*"};

// Kinds that take no number from the counter. The two display kinds are names given by step(), not
// environments. A \tag read from a starred environment still wins, since next_equation_number
// looks at the tag before this list.
constexpr std::array<std::string_view, 7> kUnnumberedKinds = {
    "align*", "gather*", "equation*", "multline*", "eqnarray*", "display-dollar", "display-bracket"};

bool is_math_env(std::string_view n) {
  return std::find(kMathEnvironments.begin(), kMathEnvironments.end(), n) != kMathEnvironments.end();
}
bool is_figure_env(std::string_view n) { return n == "figure" || n == "figure*"; }
bool is_unnumbered(std::string_view k) {
  return std::find(kUnnumberedKinds.begin(), kUnnumberedKinds.end(), k) != kUnnumberedKinds.end();
}

bool is_command(const LatexToken& t, std::string_view name) {
  return t.kind == K::Command && t.text && *t.text == name;
}

// The content of the Group right after the first `\<name>` of the body, when
// that group lies inside the body too.
std::optional<std::string> first_command_argument(Tokens body, std::string_view name) {
  // Writing the bound as i + 1 keeps an empty body from wrapping the unsigned size. A match
  // without a group directly behind it is passed over and the search goes on; even a blank between
  // the two counts, as it is a Text token.
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (is_command(body[i], name) && body[i + 1].kind == K::Group) return *body[i + 1].text;
  }
  return std::nullopt;
}

std::optional<std::string> find_label_argument(Tokens body) {
  return first_command_argument(body, "label");
}

// Compares command names without their backslash, the form in which command() stores them. Macros
// used inside a brace group are not seen here, because the group is a single token.
bool find_user_macro_use(Tokens body, const RecognizerState& state) {
  return std::any_of(body.begin(), body.end(), [&](const LatexToken& t) {
    return t.kind == K::Command && t.text && state.user_macros.count(*t.text) != 0;
  });
}

// Leaves what it finds in the state, so a call must be followed by object_identifier, which uses
// it up. With several \tag commands the last one wins.
void scan_tag_commands(RecognizerState& state, Tokens body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (is_command(body[i], "tag") && i + 1 < body.size() && body[i + 1].kind == K::Group) {
      state.pending_tag = *body[i + 1].text;
      ++i;
    } else if (is_command(body[i], "notag")) {
      state.suppress_number = true;
    }
  }
}

// The order of the checks matters: \notag beats \tag, and \tag beats the counter. Both return
// before the counter moves, so the next plain equation continues the sequence. In section 2 with
// the counter at 0, a plain equation gives "2.1" in per-section mode and "1" otherwise.
std::optional<std::string> next_equation_number(RecognizerState& state, std::string_view kind) {
  if (state.suppress_number) {
    state.suppress_number = false;
    // A body may hold both \notag and \tag; without this the unused tag would name the next
    // object.
    state.pending_tag.reset();
    return std::nullopt;
  }
  if (state.pending_tag) {
    auto tag = std::move(state.pending_tag);
    // A moved-from optional still holds a value, so without the reset the next object would take
    // it as its tag.
    state.pending_tag.reset();
    return tag;
  }
  if (is_unnumbered(kind)) return std::nullopt;
  ++state.equation_counter;
  if (state.per_section) return fmt::format("{}.{}", state.section_counter, state.equation_counter);
  return fmt::format("{}", state.equation_counter);
}

// A body that uses one of the document's own macros cannot be numbered
// reliably (the macro may hide a \tag or a \notag), so such objects get a
// positional identifier instead; the counters still advance as usual.
std::optional<std::string> object_identifier(RecognizerState& state, std::string_view kind,
                                             bool macro_found) {
  if (!macro_found) return next_equation_number(state, kind);
  // Built before the call below, which may advance the counter. With four equations counted the
  // result is "pos.5" in both cases.
  std::string positional =
      state.per_section
          ? fmt::format("\u00a7{}.pos.{}", state.section_counter, state.equation_counter + 1)
          : fmt::format("pos.{}", state.equation_counter + 1);
  (void)next_equation_number(state, kind);
  // An unnumbered kind gets no identifier here even if its body showed a \tag; the call above has
  // already used that tag up.
  if (is_unnumbered(kind)) return std::nullopt;
  return positional;
}

// Serves one run() only, as that moves the results out. Each handler returns an index greater than
// the one it was given, which is what makes the walk end.
class Recognizer {
 public:
  Recognizer(RecognizerState& state, std::string_view file, std::string_view text)
      : state_(state), file_(file), text_(text), tokens_(tokenize_latex(text)) {
    match_environments();
  }

  FileExtraction run() {
    std::size_t i = 0;
    while (i < tokens_.size()) i = step(i);
    return std::move(out_);
  }

 private:
  // The tokens strictly between the delimiters: open 3 and close 7 give tokens 4 to 6. close must
  // be greater than open, or the count wraps.
  Tokens body(std::size_t open, std::size_t close) const {
    return Tokens(tokens_).subspan(open + 1, close - open - 1);
  }

  void issue(const LatexToken& t, std::string message) {
    out_.issues.push_back({std::string(file_), std::move(message), t.start, t.end});
  }

  // scan_tags is false for \[ and $$, whose \tag and \notag commands are left unread. The kind is
  // moved into the record last, because the numbering still needs it.
  void emit_math(std::size_t open, std::size_t close, std::string kind, bool scan_tags) {
    auto b = body(open, close);
    auto label = find_label_argument(b);
    if (scan_tags) scan_tag_commands(state_, b);
    auto id = object_identifier(state_, kind, find_user_macro_use(b, state_));
    out_.math_objects.push_back({std::move(id), std::string(file_), std::move(kind), std::move(label),
                                 tokens_[open].start, tokens_[close].end});
  }

  // The closing delimiters a search looks for after an opening one.
  enum class Closer { bracket, dollars, eeq, eea };

  // The first token at or after `from` that closes as `which` does. The
  // tokens are walked forward, so the answer of the last search stands for
  // every later one that starts at or before it (or after a search that
  // found none): each kind of delimiter costs one pass over the tokens.
  std::optional<std::size_t> find_next(std::size_t from, Closer which, auto&& pred) {
    Search& last = searches_[static_cast<std::size_t>(which)];
    // If a search from token 5 hit token 40, one from 12 reuses 40 and one from 41 scans afresh.
    // This needs the same predicate on every call with the same Closer, as the predicate is not
    // part of what is remembered.
    if (last.done && last.from <= from && (!last.hit || from <= *last.hit)) return last.hit;
    last = {true, from, std::nullopt};
    for (std::size_t j = from; j < tokens_.size(); ++j) {
      if (pred(tokens_[j])) {
        last.hit = j;
        break;
      }
    }
    return last.hit;
  }

  // The `\end` of every numbered-math or figure environment, matched once
  // per name with a stack, which is the depth count of each `\begin` done
  // for all of them in one pass.
  void match_environments() {
    env_close_.assign(tokens_.size(), std::nullopt);
    // A stack per name lets an align inside a figure pair independently of it. The keys are views
    // into tokens_, which must not change meanwhile.
    std::map<std::string_view, std::vector<std::size_t>> open;
    for (std::size_t j = 0; j < tokens_.size(); ++j) {
      const auto& t = tokens_[j];
      if (!t.text || (t.kind != K::BeginEnvironment && t.kind != K::EndEnvironment)) continue;
      if (!is_math_env(*t.text) && !is_figure_env(*t.text)) continue;
      auto& stack = open[*t.text];
      if (t.kind == K::BeginEnvironment) {
        stack.push_back(j);
      } else if (!stack.empty()) {
        // The innermost open \begin takes the \end: begins at 2 and 5 with ends at 8 and 11 pair
        // as 5-8 and 2-11. If the second end is absent, 2 stays unmatched and environment()
        // reports it.
        env_close_[stack.back()] = j;
        stack.pop_back();
      }
    }
  }

  std::size_t environment(std::size_t i) {
    const std::string& name = *tokens_[i].text;
    const bool math = is_math_env(name);
    // Stepping just one token on enters the body of other environments, so an equation inside a
    // theorem is still found.
    if (!math && !is_figure_env(name)) return i + 1;
    const std::optional<std::size_t> close = env_close_[i];
    if (!close) {
      issue(tokens_[i], fmt::format("unmatched \\begin{{{}}}", name));
      return i + 1;
    }
    if (math) {
      emit_math(i, *close, name, true);
    } else {
      auto b = body(i, *close);
      out_.figures.push_back({std::string(file_), find_label_argument(b),
                              first_command_argument(b, "caption"), tokens_[i].start,
                              tokens_[*close].end});
    }
    return *close + 1;
  }

  std::size_t delimited(std::size_t i, Closer which, auto&& is_close, std::string_view kind,
                        std::string_view unmatched, bool scan_tags) {
    // The search starts after the opener because $$ closes with the same kind of token and would
    // otherwise match itself.
    auto close = find_next(i + 1, which, is_close);
    if (!close) {
      issue(tokens_[i], std::string(unmatched));
      return i + 1;
    }
    emit_math(i, *close, std::string(kind), scan_tags);
    return *close + 1;
  }

  bool group_at(std::size_t j) const { return j < tokens_.size() && tokens_[j].kind == K::Group; }

  std::size_t command(std::size_t i) {
    const std::string& name = *tokens_[i].text;
    if (name == "beq") {
      return delimited(i, Closer::eeq, [](const LatexToken& t) { return is_command(t, "eeq"); }, "equation",
                       "unmatched \\beq", true);
    }
    if (name == "bea") {
      return delimited(i, Closer::eea, [](const LatexToken& t) { return is_command(t, "eea"); }, "eqnarray",
                       "unmatched \\bea", true);
    }
    if (name == "eqlabel") {
      if (!group_at(i + 1) || !group_at(i + 2)) {
        issue(tokens_[i], "\\eqlabel without two group args");
        return i + 1;
      }
      // The second group is one token, so its text is tokenized again to bring any \tag, \notag or
      // macro in it to light. The label is the first group.
      auto inner = tokenize_latex(*tokens_[i + 2].text);
      scan_tag_commands(state_, inner);
      auto id = object_identifier(state_, "equation", find_user_macro_use(inner, state_));
      out_.math_objects.push_back({std::move(id), std::string(file_), "equation",
                                   *tokens_[i + 1].text, tokens_[i].start, tokens_[i + 2].end});
      return i + 3;
    }
    if (name == "ref" || name == "eqref") {
      if (!group_at(i + 1)) {
        issue(tokens_[i], fmt::format("\\{} without group argument", name));
        return i + 1;
      }
      out_.references.push_back({std::string(file_), name, *tokens_[i + 1].text, tokens_[i].start,
                                 tokens_[i + 1].end});
      return i + 2;
    }
    if (name == "section" || name == "chapter") {
      ++state_.section_counter;
      // Equations restart only in per-section mode: after 2.3, a new section begins with 3.1.
      if (state_.per_section) state_.equation_counter = 0;
      return group_at(i + 1) ? i + 2 : i + 1;
    }
    if (name == "numberwithin") {
      if (!group_at(i + 1) || !group_at(i + 2)) {
        issue(tokens_[i], "numberwithin without two group args");
        return i + 1;
      }
      // Other argument pairs are consumed without effect. The switch does not reset the equation
      // counter.
      if (*tokens_[i + 1].text == "equation" && *tokens_[i + 2].text == "section") {
        state_.per_section = true;
      }
      return i + 3;
    }
    if (name == "newcommand" || name == "renewcommand" || name == "providecommand" ||
        name == "DeclareRobustCommand") {
      if (group_at(i + 1)) {
        // The group holds "\foo" while command tokens carry "foo", so the backslash goes. A name
        // written without braces is not recorded.
        std::string_view defined = *tokens_[i + 1].text;
        while (!defined.empty() && defined.front() == '\\') defined.remove_prefix(1);
        if (!defined.empty()) state_.user_macros.emplace(defined);
      }
      // Passes the groups that follow directly. An option such as [2] is text and ends this run,
      // but step() then passes the definition's body as one Group token, so its contents yield no
      // objects.
      std::size_t j = i + 1;
      while (group_at(j)) ++j;
      return j;
    }
    return i + 1;
  }

  // Text, comments, brace groups and stray closing delimiters fall to the default and are passed
  // over without an issue.
  std::size_t step(std::size_t i) {
    const auto& t = tokens_[i];
    switch (t.kind) {
      case K::BeginEnvironment:
        return environment(i);
      case K::BracketMathOpen:
        return delimited(i, Closer::bracket, [](const LatexToken& x) { return x.kind == K::BracketMathClose; },
                         "display-bracket", "unmatched \\[", false);
      case K::DoubleDollar:
        return delimited(i, Closer::dollars, [](const LatexToken& x) { return x.kind == K::DoubleDollar; },
                         "display-dollar", "unmatched $$", false);
      case K::Command:
        return command(i);
      default:
        return i + 1;
    }
  }

  RecognizerState& state_;
  std::string_view file_;
  std::string_view text_;
  std::vector<LatexToken> tokens_;
  std::vector<std::optional<std::size_t>> env_close_;  // by token: its environment's `\end`
  // A remembered result of find_next. done tells a search that found nothing from one that has not
  // been made.
  struct Search {
    bool done = false;
    std::size_t from = 0;
    std::optional<std::size_t> hit;
  };
  // One slot per Closer value; a new enumerator needs a larger array.
  std::array<Search, 4> searches_{};
  FileExtraction out_;
};

}  // namespace

// The records own copies of their strings, so file and text need to live only for this call.
FileExtraction recognize_latex_objects(RecognizerState& state, std::string_view file,
                                       std::string_view text) {
  return Recognizer(state, file, text).run();
}

}  // namespace tamrow::latex_bridge
