#pragma once
// The declarative command table: every command level and every argument of
// `tamrow` is one value of these types. The parser, both help texts, the
// usage errors, the completion generators and `schema` all read the same
// tree, so a name, default or help text is written down exactly once.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::cli::grammar {

// What an occurrence of an argument does to its slot.
enum class ArgAction {
  Set,      // stores one value; at most once per command level
  Append,   // every occurrence adds its value(s) to a list
  SetTrue,  // a flag: no value, at most once per command level
  Count,    // a counter: no value, may repeat, saturates at 255
  Help,     // prints help (generated for every command)
  Version,  // prints the version (generated for the root)
};

// How a value is checked before it is stored.
enum class ValueKind {
  None,    // flags and counters take no value
  Text,    // valid UTF-8, may be empty
  Path,    // any bytes, must not be empty
  U64,     // decimal digits with one optional leading '+', fits 64 bits
  U32,     // the same, at most 4294967295
  F32,     // plain or exponent notation, read to the nearest 32-bit float
  Choice,  // exactly one of `choices` (or a hidden alias of one)
};

// How an argument depends on another of its command beyond what the
// generic parser checks; the cite family's check reads these after the
// parse (cite_relations.hpp).
enum class Relation {
  Requires,        // the other must be given with this one
  ConflictsWith,   // never both
  RequiredUnless,  // this one must be given when the other is not
};

struct Arg {
  std::string id;          // field name in the parsed record
  char short_name = 0;     // 0: none
  std::string long_name;   // empty with no short name: positional
  std::string value_name;  // shown as <VALUE_NAME>
  ArgAction action = ArgAction::Set;
  ValueKind kind = ValueKind::Text;
  std::vector<std::string> choices;                          // listed in help
  std::vector<std::pair<std::string, std::string>> aliases;  // unlisted value -> choice
  bool required = false;
  std::optional<std::string> default_value;
  std::optional<std::string> help;
  std::optional<std::string> long_help;  // replaces `help` under --help
  bool global = false;         // accepted on every command below the declaring one
  bool hidden = false;         // accepted but left out of help and completions
  char delimiter = 0;          // Append: each value is split here
  bool shares_global = false;  // see Arg::shares_global_value()
  std::vector<std::pair<Relation, std::string>> relations;  // to other arguments' ids

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const {
    return action == ArgAction::Set || action == ArgAction::Append;
  }
  bool is_flag_like() const { return !takes_value(); }

  // Modifiers, so a table row reads as one expression.
  Arg&& path() && { kind = ValueKind::Path; return std::move(*this); }
  Arg&& u64() && { kind = ValueKind::U64; return std::move(*this); }
  Arg&& u32() && { kind = ValueKind::U32; return std::move(*this); }
  Arg&& f32() && { kind = ValueKind::F32; return std::move(*this); }
  Arg&& one_of(std::vector<std::string> values) && {
    kind = ValueKind::Choice;
    choices = std::move(values);
    return std::move(*this);
  }
  Arg&& value_alias(std::string alias, std::string target) && {
    aliases.emplace_back(std::move(alias), std::move(target));
    return std::move(*this);
  }
  Arg&& req() && { required = true; return std::move(*this); }
  Arg&& def(std::string v) && { default_value = std::move(v); return std::move(*this); }
  Arg&& about(std::string h) && { help = std::move(h); return std::move(*this); }
  Arg&& long_about(std::string h) && { long_help = std::move(h); return std::move(*this); }
  Arg&& glob() && { global = true; return std::move(*this); }
  Arg&& hide() && { hidden = true; return std::move(*this); }
  Arg&& many() && { action = ArgAction::Append; return std::move(*this); }
  Arg&& split_at(char d) && { delimiter = d; return std::move(*this); }
  Arg&& named(std::string v) && { value_name = std::move(v); return std::move(*this); }
  Arg&& letter(char c) && { short_name = c; return std::move(*this); }
  // A subcommand option under the name of an inherited global option whose
  // value it shares: given here it also sets the global one, and absent here
  // it takes the global one's value before falling back to its own default.
  Arg&& share_global() && { shares_global = true; return std::move(*this); }
};

// `--id-with-hyphens <ID>`: a single-valued text option.
Arg option(std::string id);
// `--id-with-hyphens`: a boolean flag.
Arg flag(std::string id);
// `--id-with-hyphens...`: a counter.
Arg counter(std::string id);
// `<ID>`: a positional text value, filled in declaration order.
Arg positional(std::string id);

struct Command {
  std::string name;
  std::string about;
  std::optional<std::string> long_about;
  std::optional<std::string> version;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_on_empty = false;  // nothing after the name: own help, status 2
  bool is_help = false;        // the generated `help` subcommand
  // Everything from the first non-option word on is kept unparsed, for a
  // family whose table is registered separately and not yet present.
  bool raw_tail = false;

  Command&& arg(Arg a) && { args.push_back(std::move(a)); return std::move(*this); }
  Command&& sub(Command c) && { subcommands.push_back(std::move(c)); return std::move(*this); }
  Command&& long_text(std::string t) && { long_about = std::move(t); return std::move(*this); }
  // A subcommand is required; given nothing at all, the command shows help.
  Command&& needs_subcommand() && {
    subcommand_required = true;
    help_on_empty = true;
    return std::move(*this);
  }

  const Arg* find_arg(std::string_view id) const;
  const Command* find_sub(std::string_view name) const;
  bool has_subcommands() const { return !subcommands.empty(); }
  // Whether `--help` renders differently from `-h`.
  bool has_long_help() const;
};

Command command(std::string name, std::string about);

// Adds what every command gets without declaring it: -h/--help everywhere,
// -V/--version where a version is set, and a `help` subcommand on every
// command that has subcommands. Idempotent.
void add_generated(Command& cmd);

// Text of the generated `help` subcommand.
inline constexpr const char* kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace tamrow::cli::grammar
