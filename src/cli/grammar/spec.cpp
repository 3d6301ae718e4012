/*
 * Builds the values of the command table and completes the tree before parsing. The constructors
 * derive an argument's spellings from its identifier and pick the action that tells flags,
 * counters and valued arguments apart; the lookups scan in declaration order and return null when
 * nothing matches. add_generated belongs after the declarations, since it looks up what is there
 * before adding help and version entries.
 */
#include "cli/grammar/spec.hpp"

#include <algorithm>

namespace tamrow::cli::grammar {
namespace {

std::string kebab(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Changes ASCII letters only, whatever the locale: `dry_run` and `dry-run` both give `DRY_RUN`.
std::string upper_snake(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return s;
}

}  // namespace

Arg option(std::string id) {
  Arg a;
  a.long_name = kebab(id);
  a.value_name = upper_snake(id);
  // Moved last, because the two derived names above still copy the identifier.
  a.id = std::move(id);
  return a;
}

Arg flag(std::string id) {
  Arg a;
  a.long_name = kebab(id);
  a.action = ArgAction::SetTrue;
  a.kind = ValueKind::None;
  a.id = std::move(id);
  return a;
}

Arg counter(std::string id) {
  Arg a = flag(std::move(id));
  a.action = ArgAction::Count;
  return a;
}

// With long_name and short_name both left unset, Arg::positional() holds.
Arg positional(std::string id) {
  Arg a;
  a.value_name = upper_snake(id);
  a.id = std::move(id);
  return a;
}

Command command(std::string name, std::string about) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// The pointer leads into `args`, so adding an argument may leave it dangling.
const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const Command* Command::find_sub(std::string_view n) const {
  for (const Command& c : subcommands)
    if (c.name == n) return &c;
  return nullptr;
}

bool Command::has_long_help() const {
  if (long_about) return true;
  return std::any_of(args.begin(), args.end(),
                     [](const Arg& a) { return !a.hidden && a.long_help.has_value(); });
}

void add_generated(Command& cmd) {
  for (Command& s : cmd.subcommands) add_generated(s);
  if (!cmd.find_arg("help")) {
    Arg h = flag("help");
    h.short_name = 'h';
    h.action = ArgAction::Help;
    h.help = "Print help";
    cmd.args.push_back(std::move(h));
  }
  if (cmd.version && !cmd.find_arg("version")) {
    Arg v = flag("version");
    v.short_name = 'V';
    v.action = ArgAction::Version;
    v.help = "Print version";
    cmd.args.push_back(std::move(v));
  }
  if (cmd.has_subcommands() && !cmd.find_sub("help")) {
    Command h = command("help", kHelpSubcommandAbout);
    h.is_help = true;
    Arg path = positional("subcommand").many();
    path.value_name = "COMMAND";
    h.args.push_back(std::move(path));
    cmd.subcommands.push_back(std::move(h));
  }
}

}  // namespace tamrow::cli::grammar
