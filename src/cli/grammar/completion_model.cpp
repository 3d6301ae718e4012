/*
 * Walks the command tree depth-first and flattens it into one node per command level, a parent
 * before its children. Each step carries a chain from the root down, because inherited options
 * depend on the ancestors as well as the leaf. The nodes hold copied text, and the shell
 * generators read them without going back to the tree.
 */
#include "cli/grammar/completion_model.hpp"

#include "cli/grammar/help.hpp"

namespace tamrow::cli::grammar {
namespace {

// Cuts at the first newline, so "Save it\nDetails" gives "Save it"; absent text gives an empty
// string.
std::string one_line(const std::optional<std::string>& text) {
  if (!text) return "";
  std::string s = *text;
  auto nl = s.find('\n');
  if (nl != std::string::npos) s = s.substr(0, nl);
  return s;
}

void collect(const CommandChain& chain, std::vector<CompletionNode>& out) {
  const Command& cmd = chain.leaf();
  CompletionNode node;
  node.path = chain.names;
  // For the names app, remote, add this builds "app__remote__add". The generated scripts rebuild
  // the same key while walking the typed words, so the separator must match theirs.
  for (const auto& n : node.path) node.key += (node.key.empty() ? "" : "__") + n;
  node.about = cmd.about;
  for (const Command& s : cmd.subcommands) node.subcommands.emplace_back(s.name, s.about);
  for (const Arg* a : visible_args(chain)) {
    if (a->hidden) continue;
    if (a->positional()) {
      // Choices of all positionals at this level are pooled, with no record of which position they
      // belong to.
      node.positional_choices.insert(node.positional_choices.end(), a->choices.begin(), a->choices.end());
      if (a->kind == ValueKind::Path) node.positional_path = true;
      continue;
    }
    CompletionOption o;
    o.long_name = a->long_name;
    o.short_name = a->short_name;
    o.takes_value = a->takes_value();
    o.path_value = a->kind == ValueKind::Path;
    o.choices = a->choices;
    o.help = one_line(a->help);
    node.options.push_back(std::move(o));
  }
  out.push_back(std::move(node));
  for (const Command& s : cmd.subcommands) {
    // A help command stays listed in its parent's subcommands but gets no node of its own.
    if (s.is_help) continue;
    // Copying the chain keeps one sibling's name out of the next sibling's path.
    CommandChain next = chain;
    next.commands.push_back(&s);
    next.names.push_back(s.name);
    collect(next, out);
  }
}

}  // namespace

std::vector<CompletionNode> completion_nodes(const Command& root) {
  std::vector<CompletionNode> out;
  CommandChain chain;
  chain.commands.push_back(&root);
  chain.names.push_back(root.name);
  collect(chain, out);
  return out;
}

std::vector<std::string> value_option_words(const CompletionNode& node) {
  std::vector<std::string> words;
  for (const auto& o : node.options) {
    if (!o.takes_value) continue;
    if (!o.long_name.empty()) words.push_back("--" + o.long_name);
    if (o.short_name) words.push_back(std::string("-") + o.short_name);
  }
  return words;
}

}  // namespace tamrow::cli::grammar
