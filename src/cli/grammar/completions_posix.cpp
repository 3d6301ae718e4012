// Completion scripts for bash and zsh. Both walk the words typed so far to
// find the command level (skipping option values), then offer that level's
// subcommands, options or values from case tables generated here.
#include <map>

#include "cli/grammar/completion_model.hpp"
#include "cli/grammar/completions.hpp"

namespace tamrow::cli::grammar {

// These three are defined in completions_other.cpp with external linkage and have no header, so a
// change to a name or parameter there must be repeated here or linking fails.
std::string fish_script(const Command& root);
std::string powershell_script(const Command& root);
std::string elvish_script(const Command& root);

namespace {

// A single-quoted word for bash and zsh.
std::string sq(const std::string& s) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Adds no quoting of its own: the bash code passes the result through sq, while the zsh compadd
// lines insert it directly as separate arguments.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::vector<std::string> option_words(const CompletionNode& n) {
  std::vector<std::string> words;
  for (const auto& o : n.options) {
    if (o.short_name) words.push_back(std::string("-") + o.short_name);
    if (!o.long_name.empty()) words.push_back("--" + o.long_name);
  }
  return words;
}

std::vector<std::string> sub_names(const CompletionNode& n) {
  std::vector<std::string> names;
  for (const auto& [name, about] : n.subcommands) names.push_back(name);
  return names;
}

// Emits the lookup functions first, then the main function that calls them, then its registration
// with complete -F. The helpers share the prefix fn, and the node key is their first argument or
// the first half of it.
std::string bash_script(const Command& root) {
  const auto nodes = completion_nodes(root);
  const std::string fn = "_" + root.name;
  std::string s = "# bash completion for " + root.name + "; generated from its command table\n\n";

  // Appends a function that echoes the words of a node on one line. Nodes without words get no
  // arm, so the function prints nothing and the caller sees an empty string.
  auto table = [&](const std::string& name, auto words_of) {
    s += fn + "_" + name + "() {\n    case \"$1\" in\n";
    for (const auto& n : nodes) {
      auto words = words_of(n);
      if (!words.empty()) s += "        " + n.key + ") echo " + sq(joined(words)) + " ;;\n";
    }
    s += "    esac\n}\n\n";
  };
  table("subcommands", sub_names);
  table("options", option_words);
  table("value_options", value_option_words);

  // Matches node and option together, because the same option name may have other values at
  // another level.
  s += fn + "_value() {\n    case \"$1:$2\" in\n";
  for (const auto& n : nodes) {
    for (const auto& o : n.options) {
      // A free-form value has nothing to offer; without an arm, COMPREPLY stays the empty array
      // the main function set.
      if (!o.takes_value || (!o.path_value && o.choices.empty())) continue;
      // An option out with short letter o under app__add gives 'app__add:--out'|'app__add:-o', so
      // both spellings reach the same arm.
      std::string pat = sq(n.key + ":--" + o.long_name);
      if (o.short_name) pat += "|" + sq(n.key + ":-" + std::string(1, o.short_name));
      if (o.path_value)
        s += "        " + pat + ") COMPREPLY=( $(compgen -f -- \"$3\") ) ;;\n";
      else
        s += "        " + pat + ") COMPREPLY=( $(compgen -W " + sq(joined(o.choices)) + " -- \"$3\") ) ;;\n";
    }
  }
  s += "    esac\n}\n\n";

  s += fn + "_positional() {\n    case \"$1\" in\n";
  for (const auto& n : nodes) {
    // Fixed choices win over file names when the level's positionals supply both.
    if (!n.positional_choices.empty())
      s += "        " + n.key + ") COMPREPLY=( $(compgen -W " + sq(joined(n.positional_choices)) +
           " -- \"$2\") ) ;;\n";
    else if (n.positional_path)
      s += "        " + n.key + ") COMPREPLY=( $(compgen -f -- \"$2\") ) ;;\n";
  }
  s += "    esac\n}\n\n";

  // The loop stops before COMP_CWORD, so the word under the cursor never changes the node. Padding
  // both the list and the word with spaces makes the match cover whole words: --out does not match
  // inside --output. If skip is still 1 after the loop, the previous word is an option waiting for
  // its value, so values are tried before anything else. Positionals are reached only when the
  // node has no subcommands.
  s += fn + "() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" node=" + root.name + " word i skip=0\n"
        "    COMPREPLY=()\n"
        "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        "        word=\"${COMP_WORDS[i]}\"\n"
        "        if (( skip )); then skip=0; continue; fi\n"
        "        case \"$word\" in\n"
        "            -*) if [[ \"$word\" != *=* && \" $(" + fn + "_value_options \"$node\") \" == *\" $word \"* ]]; then skip=1; fi ;;\n"
        "            *) if [[ \" $(" + fn + "_subcommands \"$node\") \" == *\" $word \"* ]]; then node=\"${node}__${word}\"; fi ;;\n"
        "        esac\n"
        "    done\n"
        "    if (( skip )); then\n"
        "        " + fn + "_value \"$node\" \"${COMP_WORDS[COMP_CWORD-1]}\" \"$cur\"\n"
        "        return 0\n"
        "    fi\n"
        "    if [[ \"$cur\" == -* ]]; then\n"
        "        COMPREPLY=( $(compgen -W \"$(" + fn + "_options \"$node\")\" -- \"$cur\") )\n"
        "        return 0\n"
        "    fi\n"
        "    local subs\n"
        "    subs=\"$(" + fn + "_subcommands \"$node\")\"\n"
        "    if [[ -n \"$subs\" ]]; then\n"
        "        COMPREPLY=( $(compgen -W \"$subs\" -- \"$cur\") )\n"
        "        return 0\n"
        "    fi\n"
        "    " + fn + "_positional \"$node\" \"$cur\"\n"
        "    return 0\n"
        "}\n\n"
        "complete -F " + fn + " " + root.name + "\n";
  return s;
}

// Follows the same walk as the bash script, but the table functions hand over arrays through the
// variable reply instead of printing text, which lets descriptions with spaces stay whole.
std::string zsh_script(const Command& root) {
  const auto nodes = completion_nodes(root);
  const std::string fn = "_" + root.name;
  std::string s = "#compdef " + root.name + "\n# zsh completion for " + root.name +
                  "; generated from its command table\n\n";

  // Each arm assigns reply, which the main function declares local; zsh scoping is dynamic, so the
  // helpers write to that local. The final arm empties it, otherwise an unlisted node would see
  // the words of an earlier call.
  auto table = [&](const std::string& name, auto items_of) {
    s += fn + "_" + name + "() {\n    case $1 in\n";
    for (const auto& n : nodes) {
      std::vector<std::string> items = items_of(n);
      if (items.empty()) continue;
      s += "        (" + n.key + ") reply=(";
      for (const auto& i : items) s += " " + sq(i);
      s += " ) ;;\n";
    }
    s += "        (*) reply=() ;;\n    esac\n}\n\n";
  };
  // _describe expects "name:description" items, so add with the text "Add a file" becomes 'add:Add
  // a file'.
  table("subcommands", [](const CompletionNode& n) {
    std::vector<std::string> items;
    for (const auto& [name, about] : n.subcommands) items.push_back(name + ":" + about);
    return items;
  });
  // Short and long spellings are separate items with the same help, so either can be completed.
  table("options", [](const CompletionNode& n) {
    std::vector<std::string> items;
    for (const auto& o : n.options) {
      if (o.short_name) items.push_back(std::string("-") + o.short_name + ":" + o.help);
      if (!o.long_name.empty()) items.push_back("--" + o.long_name + ":" + o.help);
    }
    return items;
  });
  table("value_options", value_option_words);

  s += fn + "_value() {\n    case \"$1:$2\" in\n";
  for (const auto& n : nodes) {
    for (const auto& o : n.options) {
      // An option with neither a path nor choices adds no arm below and reaches the (*) arm, where
      // _message shows a hint and adds no match.
      if (!o.takes_value) continue;
      std::string pat = sq(n.key + ":--" + o.long_name);
      if (o.short_name) pat += "|" + sq(n.key + ":-" + std::string(1, o.short_name));
      if (o.path_value)
        s += "        (" + pat + ") _files ;;\n";
      else if (!o.choices.empty())
        s += "        (" + pat + ") compadd -- " + joined(o.choices) + " ;;\n";
    }
  }
  s += "        (*) _message 'value' ;;\n    esac\n}\n\n";

  // As in bash, fixed choices take precedence over files; a node with neither adds no arm and
  // completes nothing.
  s += fn + "_positional() {\n    case $1 in\n";
  for (const auto& n : nodes) {
    if (!n.positional_choices.empty())
      s += "        (" + n.key + ") compadd -- " + joined(n.positional_choices) + " ;;\n";
    else if (n.positional_path)
      s += "        (" + n.key + ") _files ;;\n";
  }
  s += "    esac\n}\n\n";

  // zsh counts words from 1, so index 2 is the first argument, and the loop ends before the word
  // at CURRENT. The (Ie) subscript looks for an exact element and gives 0 if there is none, which
  // makes the arithmetic test false. Subcommand items carry descriptions, so ${reply%%:*} first
  // reduces add:Add a file to add. The last block serves two ways of loading: autoloaded as the
  // completion function, the file must call the function it has just defined; sourced, it
  // registers that function with compdef.
  s += fn + "() {\n"
        "    local node=" + root.name + " word i skip=0\n"
        "    local -a reply names\n"
        "    for (( i = 2; i < CURRENT; i++ )); do\n"
        "        word=${words[i]}\n"
        "        if (( skip )); then skip=0; continue; fi\n"
        "        if [[ $word == -* ]]; then\n"
        "            " + fn + "_value_options $node\n"
        "            if [[ $word != *=* ]] && (( ${reply[(Ie)$word]} )); then skip=1; fi\n"
        "        else\n"
        "            " + fn + "_subcommands $node\n"
        "            names=( ${reply%%:*} )\n"
        "            if (( ${names[(Ie)$word]} )); then node=${node}__${word}; fi\n"
        "        fi\n"
        "    done\n"
        "    if (( skip )); then " + fn + "_value $node ${words[CURRENT-1]}; return; fi\n"
        "    if [[ ${words[CURRENT]} == -* ]]; then\n"
        "        " + fn + "_options $node\n"
        "        _describe -t options 'option' reply\n"
        "        return\n"
        "    fi\n"
        "    " + fn + "_subcommands $node\n"
        "    if (( ${#reply} )); then _describe -t commands 'command' reply; return; fi\n"
        "    " + fn + "_positional $node\n"
        "}\n\n"
        "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n"
        "    " + fn + " \"$@\"\n"
        "else\n"
        "    compdef " + fn + " " + root.name + "\n"
        "fi\n";
  return s;
}

}  // namespace

std::string completion_script(const Command& root, CompletionShell shell) {
  switch (shell) {
    case CompletionShell::Bash:
      return bash_script(root);
    case CompletionShell::Zsh:
      return zsh_script(root);
    case CompletionShell::Fish:
      return fish_script(root);
    case CompletionShell::Powershell:
      return powershell_script(root);
    case CompletionShell::Elvish:
      return elvish_script(root);
  }
  // Reached only by a value outside the cases above; it keeps the function from ending without a
  // return value.
  return bash_script(root);
}

}  // namespace tamrow::cli::grammar
