/*
 * Turns the command table into help pages and usage lines. render_help() joins the about text, the
 * usage_line(), the subcommand rows and the argument rows into one page; the parser also puts
 * usage_line() under its error messages. Both take their arguments from visible_args(), which
 * leaves hidden ones in, so each of them skips those itself. No state is kept between calls, and
 * the Arg pointers handed around point into the commands of the chain, which must outlive them.
 */
#include "cli/grammar/help.hpp"

#include <algorithm>

namespace tamrow::cli::grammar {
namespace {

bool is_generated(const Arg& a) {
  return a.action == ArgAction::Help || a.action == ArgAction::Version;
}

// The left column of an argument's row.
std::string spec_column(const Arg& a) {
  // A positional shows whether it must be given: `<NAME>` when required, `[NAME]` when not, with
  // `...` added when it may repeat.
  if (a.positional()) {
    std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.action == ArgAction::Append) s += "...";
    return s;
  }
  // Four spaces stand in for a missing short letter, so that long names line up: `-k, --top <N>`
  // above `    --top <N>`.
  std::string s = a.short_name ? std::string("-") + a.short_name + (a.long_name.empty() ? "" : ", ")
                               : std::string("    ");
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  if (a.action == ArgAction::Count) s += "...";
  return s;
}

std::string decorations(const Arg& a, bool long_form, bool multiline_help) {
  std::vector<std::string> parts;
  if (a.default_value && a.action != ArgAction::Count) parts.push_back("[default: " + *a.default_value + "]");
  if (a.kind == ValueKind::Choice && !a.choices.empty()) {
    std::string list;
    for (const auto& c : a.choices) list += (list.empty() ? "" : ", ") + c;
    parts.push_back("[possible values: " + list + "]");
  }
  if (parts.empty()) return "";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  // On the long page a help text of several lines gets the brackets as a paragraph of its own;
  // otherwise the caller puts a single space before them.
  if (long_form && multiline_help) return "\n\n" + out;
  return out;
}

std::string help_text(const Arg& a, bool long_form, bool has_long_page) {
  if (a.action == ArgAction::Help && has_long_page)
    return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  if (long_form && a.long_help) return *a.long_help;
  return a.help.value_or("");
}

// Empty lines get no indent, so they carry no trailing blanks. Text that ends in a newline yields
// one more empty line, because the part after the last newline is written too.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out += std::string(indent, ' ') + line;
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Row {
  std::string left;
  std::string right;
};

// The right column starts two spaces after the widest left one: with lefts of 4 and 9 bytes, the
// first is padded with 9 - 4 + 2 = 7 spaces. An empty list writes nothing, not even its heading.
void write_rows(std::string& out, const std::string& heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  out += heading + ":\n";
  for (const Row& r : rows) {
    std::string line = "  " + r.left;
    if (!r.right.empty()) line += std::string(width - r.left.size() + 2, ' ') + r.right;
    out += rstrip(line) + '\n';
  }
}

// Long form: each argument on its own line with its help indented below.
void write_long_rows(std::string& out, const std::string& heading,
                     const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  out += heading + ":\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += "  " + rows[i].first + '\n';
    if (!rows[i].second.empty()) append_indented(out, rows[i].second, 10);
    if (i + 1 < rows.size()) out += '\n';
  }
}

}  // namespace

std::string CommandChain::display() const {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

std::vector<const Arg*> visible_args(const CommandChain& chain) {
  std::vector<const Arg*> out;
  std::vector<std::string> longs;
  const Command& leaf = chain.leaf();
  for (const Arg& a : leaf.args) {
    // The generated options of the leaf are noted here as well, so an ancestor's global with the
    // same long name counts as shadowed.
    if (!a.long_name.empty()) longs.push_back(a.long_name);
    if (!is_generated(a)) out.push_back(&a);
  }
  // Runs from the leaf's parent up to the root. Each name taken joins `longs`, so the nearer of
  // two globals with the same name wins. The chain must hold at least one command, or `size() - 1`
  // wraps around.
  for (std::size_t i = chain.commands.size() - 1; i-- > 0;) {
    for (const Arg& a : chain.commands[i]->args) {
      if (!a.global || is_generated(a)) continue;
      if (std::find(longs.begin(), longs.end(), a.long_name) != longs.end()) continue;
      longs.push_back(a.long_name);
      out.push_back(&a);
    }
  }
  for (const Arg& a : leaf.args)
    if (is_generated(a)) out.push_back(&a);
  return out;
}

// Unlike spec_column(), this shows an optional positional as `<NAME>` too, and names an option by
// its short letter just when it has no long name.
std::string arg_display(const Arg& a) {
  if (a.positional()) return "<" + a.value_name + ">";
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

std::string usage_line(const CommandChain& chain) {
  const Command& cmd = chain.leaf();
  std::string s = chain.display();
  if (cmd.is_help) return s + " [COMMAND]...";
  auto args = visible_args(chain);
  bool optional_options = false;
  std::string required_options;
  // `[OPTIONS]` stands for all optional ones together, while required options are spelled out
  // after it: `tool run [OPTIONS] --out <FILE> <INPUT>`.
  for (const Arg* a : args) {
    if (a->positional() || a->hidden) continue;
    if (a->required) {
      required_options += " " + arg_display(*a);
      if (a->action == ArgAction::Append) required_options += "...";
    } else {
      optional_options = true;
    }
  }
  if (optional_options) s += " [OPTIONS]";
  s += required_options;
  for (const Arg* a : args) {
    if (!a->positional() || a->hidden) continue;
    s += " " + spec_column(*a);
  }
  if (cmd.has_subcommands()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string render_help(const CommandChain& chain, bool long_form) {
  const Command& cmd = chain.leaf();
  const bool has_long_page = cmd.has_long_help();
  // A command without long texts gets the short page for `--help` too, including the two-column
  // layout chosen further down.
  long_form = long_form && has_long_page;
  std::string out;
  const std::string& about = (long_form && cmd.long_about) ? *cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  if (cmd.has_subcommands()) {
    std::vector<Row> rows;
    for (const Command& s : cmd.subcommands) rows.push_back({s.name, s.about});
    out += '\n';
    write_rows(out, "Commands", rows);
  }

  auto args = visible_args(chain);
  std::vector<const Arg*> positionals, options;
  for (const Arg* a : args) {
    if (a->hidden) continue;
    (a->positional() ? positionals : options).push_back(a);
  }
  for (auto [heading, list] : {std::pair{"Arguments", &positionals}, std::pair{"Options", &options}}) {
    if (list->empty()) continue;
    out += '\n';
    if (long_form) {
      std::vector<std::pair<std::string, std::string>> rows;
      for (const Arg* a : *list) {
        std::string h = help_text(*a, true, has_long_page);
        const bool multiline = h.find('\n') != std::string::npos;
        std::string deco = decorations(*a, true, multiline);
        // One space joins help and brackets on a line. A help of several lines needs none, since
        // decorations() then begins with a blank line, and an empty help must not start with a
        // space.
        if (!deco.empty() && !multiline && !h.empty()) h += " ";
        rows.emplace_back(spec_column(*a), h + deco);
      }
      write_long_rows(out, heading, rows);
    } else {
      std::vector<Row> rows;
      for (const Arg* a : *list) {
        std::string h = help_text(*a, false, has_long_page);
        std::string deco = decorations(*a, false, false);
        if (!deco.empty() && !h.empty()) h += " ";
        rows.push_back({spec_column(*a), h + deco});
      }
      write_rows(out, heading, rows);
    }
  }
  return out;
}

}  // namespace tamrow::cli::grammar
