#include "cli/grammar/cite_relations.hpp"

#include "cli/grammar/grammar.hpp"
#include "cli/grammar/help.hpp"

namespace tamrow::cli::grammar {

const std::vector<ArgRelation>& cite_arg_relations() {
  using K = ArgRelation::Kind;
  static const std::vector<ArgRelation> relations = {
      // Marking mismatches only makes sense over the comparison that finds them.
      {{"doctor"}, "mark_mismatch", K::Requires, "artefacts"},
      // A walk of every project and a bounded walk are two different runs.
      {{"drift"}, "all", K::ConflictsWith, "root"},
      // One source for the Zotero API key.
      {{"zotero", "login"}, "api_key", K::ConflictsWith, "api_key_stdin"},
      {{"zotero", "login"}, "api_key", K::ConflictsWith, "api_key_env"},
      {{"zotero", "login"}, "api_key_stdin", K::ConflictsWith, "api_key_env"},
      // One work by its id, or every arXiv work of the library.
      {{"arxiv-fetch"}, "id", K::RequiredUnless, "all"},
      {{"arxiv-fetch"}, "all", K::ConflictsWith, "id"},
      {{"arxiv-fetch"}, "all", K::ConflictsWith, "version"},
  };
  return relations;
}

namespace {

std::string program_name(const std::string& argv0, const Command& root) {
  std::string prog = argv0;
  if (auto slash = prog.find_last_of('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  return prog.empty() ? root.name : prog;
}

}  // namespace

std::optional<ParseExit> cite_relation_error(const Matches& root, const std::string& argv0) {
  CommandChain chain;
  chain.commands.push_back(&root.command());
  chain.names.push_back(program_name(argv0, root.command()));
  const Matches* m = root.subcommand();
  if (!m || m->command().name != "cite") return std::nullopt;
  std::vector<std::string> path;
  chain.commands.push_back(&m->command());
  chain.names.push_back("cite");
  for (const Matches* s = m->subcommand(); s; s = s->subcommand()) {
    path.push_back(s->command().name);
    chain.commands.push_back(&s->command());
    chain.names.push_back(s->command().name);
    m = s;
  }
  const Matches& leaf = *m;
  for (const ArgRelation& r : cite_arg_relations()) {
    if (r.path != path) continue;
    if (r.kind == ArgRelation::Kind::RequiredUnless ? leaf.given(r.arg) || leaf.given(r.other)
                                                    : !leaf.given(r.arg))
      continue;
    const Arg& arg = *leaf.command().find_arg(r.arg);
    const Arg& other = *leaf.command().find_arg(r.other);
    std::string message;
    if (r.kind == ArgRelation::Kind::RequiredUnless) {
      message = "the following required arguments were not provided:\n  " + arg_display(arg);
    } else if (r.kind == ArgRelation::Kind::Requires && !leaf.given(r.other)) {
      message = "the following required arguments were not provided:\n  " + arg_display(other);
    } else if (r.kind == ArgRelation::Kind::ConflictsWith && leaf.given(r.other)) {
      message = "the argument '" + arg_display(arg) + "' cannot be used with '" + arg_display(other) + "'";
    } else {
      continue;
    }
    return ParseExit{2, true,
                     "error: " + message + "\n\nUsage: " + usage_line(chain) +
                         "\n\nFor more information, try '--help'.\n"};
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
