/*
 * Matches a list of words against the command table and returns either the nested Matches or a
 * ParseExit with text and status. Parser::run() walks the words once and hands them to
 * long_option(), short_cluster() or word(); these pass values through take() to record(), which
 * stores them at the level that declares the argument. `levels_` is the stack of commands entered
 * so far; it decides which options are usable and whose usage line an error shows. Required
 * arguments and defaults wait for finish(), after the last word, so the Matches readers give
 * complete answers only once it has run.
 */
#include "cli/grammar/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/grammar/help.hpp"
#include "cli/grammar/values.hpp"

namespace tamrow::cli::grammar {

// ---- Matches ----------------------------------------------------------------

const Arg& Matches::declared(std::string_view id) const {
  // single(), given(), count() and texts() call this first, so a wrong id aborts on any read, even
  // when the user never typed the option.
  const Arg* a = cmd_->find_arg(id);
  if (!a) {
    // A fill function asked for a field its table never declared.
    std::fprintf(stderr, "fatal: command '%s' declares no argument '%.*s'\n", cmd_->name.c_str(),
                 static_cast<int>(id.size()), id.data());
    std::abort();
  }
  return *a;
}

const Slot* Matches::find_slot(std::string_view id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

const std::string* Matches::single(std::string_view id) const {
  declared(id);
  const Slot* s = find_slot(id);
  if (!s || s->values.empty()) return nullptr;
  return &s->values.back();
}

bool Matches::given(std::string_view id) const {
  declared(id);
  const Slot* s = find_slot(id);
  // False when finish() filled in a default or the value of a global twin, although the value
  // itself can then be read.
  return s && s->given;
}

bool Matches::flag(std::string_view id) const {
  const std::string* v = single(id);
  return v && *v == "true";
}

std::uint8_t Matches::count(std::string_view id) const {
  declared(id);
  const Slot* s = find_slot(id);
  return s ? static_cast<std::uint8_t>(std::min(s->count, 255u)) : 0;
}

std::optional<std::string> Matches::opt_text(std::string_view id) const {
  const std::string* v = single(id);
  if (!v) return std::nullopt;
  return *v;
}

std::string Matches::text(std::string_view id) const {
  const std::string* v = single(id);
  // finish() has already refused a line that lacks a required argument. An optional argument
  // without a default has no value here and must be read with opt_text() instead.
  if (!v) {
    std::fprintf(stderr, "fatal: required argument '%.*s' of '%s' has no value\n",
                 static_cast<int>(id.size()), id.data(), cmd_->name.c_str());
    std::abort();
  }
  return *v;
}

std::filesystem::path Matches::path(std::string_view id) const { return text(id); }

std::optional<std::filesystem::path> Matches::opt_path(std::string_view id) const {
  auto v = opt_text(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// The number readers dereference the parse result unchecked. Typed text has passed value_problem()
// in take(), but finish() copies a default straight from the table, so a default must parse as
// well.
std::uint64_t Matches::u64(std::string_view id) const { return *parse_u64(text(id)); }

std::optional<std::uint64_t> Matches::opt_u64(std::string_view id) const {
  auto v = opt_text(id);
  if (!v) return std::nullopt;
  return *parse_u64(*v);
}

std::optional<std::uint32_t> Matches::opt_u32(std::string_view id) const {
  auto v = opt_text(id);
  if (!v) return std::nullopt;
  return *parse_u32(*v);
}

std::optional<float> Matches::opt_f32(std::string_view id) const {
  auto v = opt_text(id);
  if (!v) return std::nullopt;
  return *parse_f32(*v);
}

std::vector<std::string> Matches::texts(std::string_view id) const {
  declared(id);
  const Slot* s = find_slot(id);
  return s ? s->values : std::vector<std::string>{};
}

std::vector<std::filesystem::path> Matches::paths(std::string_view id) const {
  std::vector<std::filesystem::path> out;
  for (auto& v : texts(id)) out.emplace_back(v);
  return out;
}

std::string Matches::choice(std::string_view id) const {
  const Arg& a = declared(id);
  std::string v = text(id);
  // An alias is replaced by its target, so callers need to handle the target spellings alone.
  for (const auto& [alias, target] : a.aliases)
    if (alias == v) return target;
  return v;
}

// The child lives on the heap under `sub_`, so the reference that Parser keeps in its levels does
// not depend on where the parent is stored. A second call would destroy the first child.
Matches& Matches::start_sub(const Command& sub) {
  sub_name_ = sub.name;
  sub_ = std::make_unique<Matches>(sub);
  return *sub_;
}

// ---- parsing ----------------------------------------------------------------

namespace {

// The number of single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn `a` into `b` (bytes compared; the
// command words are ASCII).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Three rows of the table: two back for a swap, one back, this one.
  std::vector<std::size_t> back2(m + 1), back1(m + 1), row(m + 1);
  for (std::size_t j = 0; j <= m; ++j) back1[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({back1[j] + 1, row[j - 1] + 1, back1[j - 1] + cost});
      // A swap of neighbours costs one. For `biuld` and `build`, at i = 3 and j = 3 the letters
      // cross, so the cell becomes back2[1] + 1 = 1 where the other edits give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], back2[j - 2] + 1);
    }
    // The finished row becomes back1 and the former back1 becomes back2; `row` gets old storage
    // that the next round overwrites. The answer is therefore in back1, also when `a` is empty.
    std::swap(back2, back1);
    std::swap(back1, row);
  }
  return back1[m];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known) {
  // A slip of a letter or two in a longer word; in a word of three letters
  // or fewer, one. A word the typed one begins (`--form` of `--format`)
  // counts too, but further than any slip.
  const std::size_t allowed = typed.size() <= 3 ? 1 : 2;
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& name : known) {
    std::size_t d = edit_distance(typed, name);
    if (d > allowed) {
      // `ver` allows distance 1 and is 3 away from `verify`, but it begins that name and so is
      // kept with distance 2. A single typed letter is too little for this.
      if (typed.size() < 2 || !name.starts_with(typed)) continue;
      d = allowed + 1;
    }
    // Strictly less, so the first of several equally near names wins.
    if (!best || d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

namespace {

// One entered command and its results. `m` is not owned: for the root it points to the parser's
// `matches_`, below that to the child held by the parent's Matches.
struct Level {
  const Command* cmd;
  Matches* m;
  std::size_t tokens = 0;      // words consumed after this command's name
  std::size_t next_positional = 0;
};

// State of a single parse. word() pushes one entry per subcommand to both `levels_` and `names_`;
// the two must grow and shrink together, because chain() puts them side by side.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv)
      : root_(root), argv_(argv), matches_(root) {
    // Usage lines show the file name alone: `/usr/bin/tool` gives `tool`. An empty argv or a path
    // ending in a slash falls back to the name in the table.
    std::string prog = argv.empty() ? root.name : argv[0];
    auto slash = prog.find_last_of('/');
    if (slash != std::string::npos) prog = prog.substr(slash + 1);
    if (prog.empty()) prog = root.name;
    prog_ = prog;
    levels_.push_back({&root, &matches_});
    names_.push_back(prog_);
  }

  MatchResult run();

 private:
  CommandChain chain() const {
    CommandChain c;
    for (const Level& l : levels_) c.commands.push_back(l.cmd);
    c.names = names_;
    return c;
  }

  ParseExit usage_error(const std::string& message, const std::string& tip = "",
                        const std::string& second_tip = "") const {
    std::string text = "error: " + message + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    if (!second_tip.empty()) text += (tip.empty() ? "\n  tip: " : "  tip: ") + second_tip + "\n";
    text += "\nUsage: " + usage_line(chain()) + "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, true, text};
  }

  // Finds an option usable at the current level: the level's own first,
  // then the global ones of its ancestors, nearest first.
  std::pair<const Arg*, int> find_option(const std::string& long_name, char short_name) const {
    // The returned index is the level that declares the option, and values are stored there: a
    // root global typed after a subcommand still lands in the root's Matches.
    const int cur = static_cast<int>(levels_.size()) - 1;
    for (int j = cur; j >= 0; --j) {
      for (const Arg& a : levels_[j].cmd->args) {
        if (a.positional() || (j != cur && !a.global)) continue;
        if (!long_name.empty() ? a.long_name == long_name : a.short_name == short_name) return {&a, j};
      }
    }
    return {nullptr, -1};
  }

  // The long options usable at the current level, in the order find_option
  // looks at them.
  std::vector<std::string> usable_long_names() const {
    std::vector<std::string> out;
    const int cur = static_cast<int>(levels_.size()) - 1;
    for (int j = cur; j >= 0; --j)
      for (const Arg& a : levels_[j].cmd->args)
        if (!a.positional() && (j == cur || a.global) && !a.long_name.empty()) out.push_back(a.long_name);
    return out;
  }

  std::optional<ParseExit> record(const Arg& a, int owner, std::optional<std::string> value);
  std::optional<ParseExit> take(const Arg& a, int owner, const std::string& value);
  std::optional<ParseExit> long_option(const std::string& tok, std::size_t& i);
  std::optional<ParseExit> short_cluster(const std::string& tok, std::size_t& i);
  std::optional<ParseExit> word(const std::string& tok, std::size_t& i, bool after_dashes);
  ParseExit help_command(std::size_t first);
  ParseExit unknown_subcommand(const Command& parent, const std::string& word) const {
    std::vector<std::string> names;
    for (const Command& s : parent.subcommands) names.push_back(s.name);
    std::string tip;
    if (auto near = nearest_name(word, names)) tip = "a similar subcommand exists: '" + *near + "'";
    return usage_error("unrecognized subcommand '" + word + "'", tip);
  }
  std::optional<ParseExit> finish();

  const Command& root_;
  const std::vector<std::string>& argv_;
  Matches matches_;
  std::string prog_;
  std::vector<Level> levels_;
  std::vector<std::string> names_;
};

ParseExit help_exit(const CommandChain& chain, bool long_form) {
  return ParseExit{0, false, render_help(chain, long_form)};
}

std::optional<ParseExit> Parser::record(const Arg& a, int owner, std::optional<std::string> value) {
  // `at` is the level where the option was typed, `owner` the one that declares it. A
  // single-valued global may be given once per level: `tool --mode a run --mode b` ends with b,
  // while `tool --mode a --mode b` is an error.
  const int at = static_cast<int>(levels_.size()) - 1;
  Slot& s = levels_[owner].m->slot(a.id);
  const bool single = a.action == ArgAction::Set || a.action == ArgAction::SetTrue;
  if (single && std::find(s.levels.begin(), s.levels.end(), at) != s.levels.end())
    return usage_error("the argument '" + arg_display(a) + "' cannot be used multiple times");
  switch (a.action) {
    case ArgAction::Set:
      s.values = {*value};
      break;
    case ArgAction::SetTrue:
      s.values = {"true"};
      break;
    case ArgAction::Append:
      if (a.delimiter) {
        std::size_t start = 0;
        // Empty pieces are kept: with a comma as delimiter, `a,,b` gives three values and a
        // trailing comma adds an empty last one.
        while (true) {
          std::size_t d = value->find(a.delimiter, start);
          s.values.push_back(value->substr(start, d == std::string::npos ? d : d - start));
          if (d == std::string::npos) break;
          start = d + 1;
        }
      } else {
        s.values.push_back(*value);
      }
      break;
    case ArgAction::Count:
      s.count = std::min(s.count + 1, 255u);
      break;
    case ArgAction::Help:
    case ArgAction::Version:
      break;
  }
  s.levels.push_back(at);
  s.given = true;
  // The search stops at the nearest ancestor that has a global of this name.
  if (a.shares_global) {
    // The same value also becomes the inherited global option's value.
    for (int j = owner - 1; j >= 0; --j) {
      for (const Arg& g : levels_[j].cmd->args) {
        if (!g.global || g.long_name != a.long_name) continue;
        Slot& gs = levels_[j].m->slot(g.id);
        gs.values = s.values;
        gs.levels.push_back(at);
        gs.given = true;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<ParseExit> Parser::take(const Arg& a, int owner, const std::string& value) {
  // All checks come before record(), so a refused value is never stored. Paths may hold bytes that
  // are not UTF-8, but they may not be empty.
  if (a.kind == ValueKind::Path && value.empty())
    return usage_error("a value is required for '" + arg_display(a) + "' but none was supplied");
  if (a.kind != ValueKind::Path && !is_valid_utf8(value))
    return usage_error("invalid UTF-8 was detected in one or more arguments");
  if (auto problem = value_problem(a, value)) {
    std::string msg = "invalid value '" + value + "' for '" + arg_display(a) + "'";
    // A problem that starts with a newline brings its own layout; others follow on the same line.
    // It must not be empty, since front() reads its first character.
    msg += problem->front() == '\n' ? *problem : ": " + *problem;
    return usage_error(msg);
  }
  return record(a, owner, value);
}

std::optional<ParseExit> Parser::long_option(const std::string& tok, std::size_t& i) {
  std::string name = tok.substr(2);
  std::optional<std::string> attached;
  // Splits at the first `=`, so `--set=a=b` is `set` with the value `a=b`, and `--set=` carries an
  // empty value, which is not the same as none.
  if (auto eq = name.find('='); eq != std::string::npos) {
    attached = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto [a, owner] = find_option(name, 0);
  if (!a) {
    std::string tip;
    const auto& args = levels_.back().cmd->args;
    if (std::any_of(args.begin(), args.end(), [](const Arg& x) { return x.positional(); }))
      tip = "to pass '" + tok + "' as a value, use '-- " + tok + "'";
    std::string similar;
    if (auto near = nearest_name(name, usable_long_names())) similar = "a similar argument exists: '--" + *near + "'";
    return usage_error("unexpected argument '" + tok + "' found", similar, tip);
  }
  // Ends the parse at once, so help works on a line that still lacks required arguments; those are
  // checked in finish().
  if (a->action == ArgAction::Help) return help_exit(chain(), true);
  // Prints the root's name and version at every level, so the root must have a version if the
  // table offers this option.
  if (a->action == ArgAction::Version) return ParseExit{0, false, root_.name + " " + *root_.version + "\n"};
  if (!a->takes_value()) {
    if (attached)
      return usage_error("unexpected value '" + *attached + "' for '--" + name +
                         "' found; no more were expected");
    return record(*a, owner, std::nullopt);
  }
  if (attached) return take(*a, owner, *attached);
  // A next word that looks like an option is not taken as the value: `--top -5` is refused and has
  // to be written `--top=-5`. A lone `-` is accepted.
  if (i + 1 >= argv_.size() || (argv_[i + 1].size() > 1 && argv_[i + 1][0] == '-')) {
    std::string tip;
    if (i + 1 < argv_.size())
      tip = "to pass '" + argv_[i + 1] + "' as the value, use '--" + name + "=" + argv_[i + 1] + "'";
    return usage_error("a value is required for '" + arg_display(*a) + "' but none was supplied", tip);
  }
  // `i` is the loop index of run(); moving it on keeps the value from being read again as a word
  // of its own.
  ++i;
  ++levels_.back().tokens;
  return take(*a, owner, argv_[i]);
}

std::optional<ParseExit> Parser::short_cluster(const std::string& tok, std::size_t& i) {
  // With a flag `q` and a value option `k`, `-qk5` sets q and gives k the value 5, while `-qk 5`
  // takes the value from the next word.
  for (std::size_t k = 1; k < tok.size(); ++k) {
    auto [a, owner] = find_option("", tok[k]);
    if (!a) {
      std::string shown = std::string("-") + tok[k];
      return usage_error("unexpected argument '" + shown + "' found");
    }
    if (a->action == ArgAction::Help) return help_exit(chain(), false);
    if (a->action == ArgAction::Version) return ParseExit{0, false, root_.name + " " + *root_.version + "\n"};
    if (!a->takes_value()) {
      if (auto e = record(*a, owner, std::nullopt)) return e;
      continue;
    }
    // A value-taking short option ends the cluster: the rest is its value.
    if (k + 1 < tok.size()) return take(*a, owner, tok.substr(k + 1));
    if (i + 1 >= argv_.size() || (argv_[i + 1].size() > 1 && argv_[i + 1][0] == '-'))
      return usage_error("a value is required for '" + arg_display(*a) + "' but none was supplied");
    ++i;
    ++levels_.back().tokens;
    return take(*a, owner, argv_[i]);
  }
  return std::nullopt;
}

std::optional<ParseExit> Parser::word(const std::string& tok, std::size_t& i, bool after_dashes) {
  Level& lvl = levels_.back();
  const Command& cmd = *lvl.cmd;
  if (cmd.raw_tail) {
    // Everything from here on is copied unparsed, options included, and moving `i` to the end
    // stops the loop in run().
    for (std::size_t k = i; k < argv_.size(); ++k) lvl.m->raw().push_back(argv_[k]);
    i = argv_.size();
    return std::nullopt;
  }
  if (cmd.has_subcommands() && !after_dashes) {
    const Command* sub = cmd.find_sub(tok);
    if (!sub) return unknown_subcommand(cmd, tok);
    if (sub->is_help) return help_command(i + 1);
    Matches& m = lvl.m->start_sub(*sub);
    // push_back may move the vector's storage, so `lvl` must not be used after this line.
    levels_.push_back({sub, &m});
    names_.push_back(sub->name);
    return std::nullopt;
  }
  // Positionals are filled in table order. One with Append does not move the index on and so takes
  // all later words, which means it has to be declared last.
  std::vector<const Arg*> positionals;
  for (const Arg& a : cmd.args)
    if (a.positional()) positionals.push_back(&a);
  if (lvl.next_positional >= positionals.size())
    return usage_error("unexpected argument '" + tok + "' found");
  const Arg& a = *positionals[lvl.next_positional];
  if (a.action != ArgAction::Append) ++lvl.next_positional;
  return take(a, static_cast<int>(levels_.size()) - 1, tok);
}

ParseExit Parser::help_command(std::size_t first) {
  CommandChain c = chain();
  // Each further word must name a subcommand of the one before it, and no level is entered: `help
  // rag query` shows the page of `rag query --help`.
  for (std::size_t k = first; k < argv_.size(); ++k) {
    const Command* sub = c.leaf().find_sub(argv_[k]);
    if (!sub) return unknown_subcommand(c.leaf(), argv_[k]);
    c.commands.push_back(sub);
    c.names.push_back(sub->name);
  }
  return help_exit(c, true);
}

std::optional<ParseExit> Parser::finish() {
  const Level& deepest = levels_.back();
  // Only the deepest level can lack a subcommand, since each level above it was left by choosing
  // one.
  if (deepest.cmd->has_subcommands() && !deepest.m->subcommand() && deepest.cmd->subcommand_required) {
    // With nothing typed after the command its short help is shown, still with status 2 on stderr.
    // A single option is enough to get the error with the list of subcommands instead.
    if (deepest.tokens == 0 && deepest.cmd->help_on_empty)
      return ParseExit{2, true, render_help(chain(), false)};
    std::string list;
    for (const Command& s : deepest.cmd->subcommands) list += (list.empty() ? "" : ", ") + s.name;
    return usage_error("'" + chain().display() + "' requires a subcommand but one was not provided\n" +
                       "  [subcommands: " + list + "]");
  }
  if (deepest.cmd->raw_tail && deepest.m->raw().empty() && deepest.cmd->subcommand_required) {
    if (deepest.tokens == 0 && deepest.cmd->help_on_empty)
      return ParseExit{2, true, render_help(chain(), false)};
    return usage_error("'" + chain().display() + "' requires a subcommand but one was not provided");
  }
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    std::string missing;
    for (const Arg& a : levels_[k].cmd->args) {
      const Slot* s = levels_[k].m->find_slot(a.id);
      // A default does not satisfy a required argument: defaults are filled in later and leave
      // `given` false.
      if (a.required && !(s && s->given)) missing += "\n  " + arg_display(a);
    }
    if (!missing.empty()) {
      // Cut back so that usage_error() shows the usage of the level that lacks the argument.
      // `deepest` must not be used after this.
      levels_.resize(k + 1);
      names_.resize(k + 1);
      return usage_error("the following required arguments were not provided:" + missing);
    }
  }
  // Defaults, and the shared options that fall back to their global twin.
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    for (const Arg& a : levels_[k].cmd->args) {
      Slot& s = levels_[k].m->slot(a.id);
      if (s.given) continue;
      if (a.shares_global) {
        bool found = false;
        for (std::size_t j = k; j-- > 0 && !found;) {
          for (const Arg& g : levels_[j].cmd->args) {
            if (!g.global || g.long_name != a.long_name) continue;
            found = true;
            const Slot* gs = levels_[j].m->find_slot(g.id);
            // Levels are filled from the root down, so the global's own default may already stand
            // in its values. Without the `given` test it would displace the default of this
            // option.
            if (gs && gs->given) s.values = gs->values;
            break;
          }
        }
        if (!s.values.empty()) continue;
      }
      if (a.default_value) s.values = {*a.default_value};
    }
  }
  return std::nullopt;
}

MatchResult Parser::run() {
  bool after_dashes = false;
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    const std::string& tok = argv_[i];
    // Counted before the word is handled, so a subcommand's name counts for its parent and the new
    // level starts at 0, as the help_on_empty test in finish() needs.
    ++levels_.back().tokens;
    std::optional<ParseExit> e;
    // Options in front of a raw tail are still parsed as the command's own; the first other word,
    // or any word after `--`, starts the tail.
    if (after_dashes || (levels_.back().cmd->raw_tail && !(tok.size() > 1 && tok[0] == '-'))) {
      e = word(tok, i, after_dashes);
    } else if (tok == "--") {
      after_dashes = true;
    } else if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      e = long_option(tok, i);
    } else if (tok.size() > 1 && tok[0] == '-') {
      e = short_cluster(tok, i);
    } else {
      e = word(tok, i, false);
    }
    if (e) return std::move(*e);
  }
  if (auto e = finish()) return std::move(*e);
  // The result is moved out, so run() can be called just once per Parser.
  return std::move(matches_);
}

}  // namespace

MatchResult parse_matches(const Command& root, const std::vector<std::string>& argv) {
  Parser p(root, argv);
  return p.run();
}

}  // namespace tamrow::cli::grammar
