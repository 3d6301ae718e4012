/*
 * Checks the argument relations of a `cite` line once the parser has accepted it, and lists those
 * relations for tests. The check walks the matches from the root to the deepest subcommand,
 * building the command chain for the usage line on the way. It then tests that last level's
 * arguments in table order and returns at the first broken relation. The list comes from a
 * separate walk over the command tree, so it needs no parsed line.
 */
#include "cli/grammar/cite_relations.hpp"

#include "cli/grammar/grammar.hpp"
#include "cli/grammar/help.hpp"

namespace tamrow::cli::grammar {

namespace {

// Strips the directory, so "/usr/bin/tamrow" gives "tamrow"; an empty argv0, or one ending in a
// slash, gives the root's own name.
std::string program_name(const std::string& argv0, const Command& root) {
  std::string prog = argv0;
  if (auto slash = prog.find_last_of('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  return prog.empty() ? root.name : prog;
}

void gather_relations(const Command& cmd, const std::vector<std::string>& path, std::vector<ArgRelation>& out) {
  for (const Arg& a : cmd.args)
    for (const auto& [kind, other] : a.relations) out.push_back(ArgRelation{path, a.id, kind, other});
  for (const Command& sub : cmd.subcommands) {
    // Each subcommand extends its own copy, so siblings never see each other's names.
    std::vector<std::string> next = path;
    next.push_back(sub.name);
    gather_relations(sub, next, out);
  }
}

}  // namespace

const std::vector<ArgRelation>& cite_arg_relations() {
  static const std::vector<ArgRelation> relations = [] {
    std::vector<ArgRelation> out;
    gather_relations(cite_command(), {}, out);
    return out;
  }();
  return relations;
}

std::optional<ParseExit> cite_relation_error(const Matches& root, const std::string& argv0) {
  CommandChain chain;
  chain.commands.push_back(&root.command());
  chain.names.push_back(program_name(argv0, root.command()));
  const Matches* m = root.subcommand();
  if (!m || m->command().name != "cite") return std::nullopt;
  chain.commands.push_back(&m->command());
  chain.names.push_back("cite");
  for (const Matches* s = m->subcommand(); s; s = s->subcommand()) {
    chain.commands.push_back(&s->command());
    chain.names.push_back(s->command().name);
    m = s;
  }
  const Matches& leaf = *m;
  for (const Arg& arg : leaf.command().args) {
    for (const auto& [kind, other_id] : arg.relations) {
      // RequiredUnless is broken only when neither argument is given; the other kinds matter only
      // once `arg` itself is given.
      if (kind == Relation::RequiredUnless ? leaf.given(arg.id) || leaf.given(other_id) : !leaf.given(arg.id))
        continue;
      // Dereferenced unchecked: a relation must name an argument that the same command declares.
      const Arg& other = *leaf.command().find_arg(other_id);
      std::string message;
      if (kind == Relation::RequiredUnless) {
        message = "the following required arguments were not provided:\n  " + arg_display(arg);
      } else if (kind == Relation::Requires && !leaf.given(other_id)) {
        message = "the following required arguments were not provided:\n  " + arg_display(other);
      } else if (kind == Relation::ConflictsWith && leaf.given(other_id)) {
        message = "the argument '" + arg_display(arg) + "' cannot be used with '" + arg_display(other) + "'";
      } else {
        continue;
      }
      return ParseExit{2, true,
                       "error: " + message + "\n\nUsage: " + usage_line(chain) +
                           "\n\nFor more information, try '--help'.\n"};
    }
  }
  return std::nullopt;
}

std::optional<ParseExit> cite_relation_error(const std::vector<std::string>& argv) {
  const Command root = build_root_command();
  MatchResult result = parse_matches(root, argv);
  if (std::holds_alternative<ParseExit>(result)) return std::nullopt;
  return cite_relation_error(std::get<Matches>(result), argv.empty() ? root.name : argv[0]);
}

}  // namespace tamrow::cli::grammar
