// Completion scripts for fish, PowerShell and elvish, built like the POSIX
// ones: find the command level from the words typed so far, then offer what
// the table lists there.
#include "cli/grammar/completion_model.hpp"
#include "cli/grammar/completions.hpp"

namespace tamrow::cli::grammar {
namespace {

// Inside fish single quotes only the backslash and the quote are special, so just these two get a
// backslash: it's becomes 'it\'s'.
std::string fish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted text for PowerShell and elvish: a quote is doubled.
std::string doubled_quote(const std::string& s) {
  std::string out = "'";
  // With the quote doubled, it's becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Puts the separator before each word once the result has text, so no words give an empty string.
// With doubled_quote and ", " the words x and y give 'x', 'y', the form a PowerShell array literal
// needs; fish and elvish lists use the plain space.
std::string words_list(const std::vector<std::string>& words, std::string (*quote)(const std::string&),
                       const char* separator = " ") {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : separator) + quote(w);
  return s;
}

}  // namespace

// The script holds two lookup functions, a _node function that prints the key of the current
// command level, an _at function that compares it with a given key, and then one complete rule per
// candidate. Each rule is guarded by _at, so the keys written here must equal those that _node
// assembles.
std::string fish_script(const Command& root) {
  const auto nodes = completion_nodes(root);
  const std::string p = "__fish_" + root.name;
  std::string s = "# fish completion for " + root.name + "; generated from its command table\n\n";

  // Appends a fish function that prints the words for the key in $argv[1], one per line because
  // fish splits command substitution on newlines. A node without words gets no case; the function
  // then prints nothing and contains finds no match.
  auto table = [&](const std::string& name, auto words_of) {
    s += "function " + p + "_" + name + "\n    switch $argv[1]\n";
    for (const auto& n : nodes) {
      std::vector<std::string> words = words_of(n);
      if (words.empty()) continue;
      s += "        case " + n.key + "\n            printf '%s\\n' " + words_list(words, fish_quote) + "\n";
    }
    s += "    end\nend\n\n";
  };
  table("subcommands", [](const CompletionNode& n) {
    std::vector<std::string> names;
    for (const auto& [name, about] : n.subcommands) names.push_back(name);
    return names;
  });
  table("value_options", value_option_words);

  // commandline -opc yields the tokens before the cursor without the one being typed, and [2..-1]
  // drops the command name. With a value option --out and a subcommand add, "app --out add add"
  // skips the first add as a value and moves to app__add on the second. The quotes around '__'
  // stop fish from reading the underscores as part of the variable name. The closing complete -f
  // turns file names off for the command, so the rules below ask for them with -F where a path
  // fits.
  s += "function " + p + "_node\n"
       "    set -l node " + root.name + "\n"
       "    set -l skip 0\n"
       "    for word in (commandline -opc)[2..-1]\n"
       "        if test $skip -eq 1\n"
       "            set skip 0\n"
       "            continue\n"
       "        end\n"
       "        if string match -q -- '-*' $word\n"
       "            if not string match -q -- '*=*' $word; and contains -- $word (" + p + "_value_options $node)\n"
       "                set skip 1\n"
       "            end\n"
       "        else if contains -- $word (" + p + "_subcommands $node)\n"
       "            set node $node'__'$word\n"
       "        end\n"
       "    end\n"
       "    echo $node\n"
       "end\n\n"
       "function " + p + "_at\n"
       "    test (" + p + "_node) = $argv[1]\n"
       "end\n\n"
       "complete -c " + root.name + " -f\n";

  for (const auto& n : nodes) {
    // The condition is a command with an argument, so it is quoted as one word, such as
    // '__fish_app_at app__add'.
    const std::string head = "complete -c " + root.name + " -n " + fish_quote(p + "_at " + n.key);
    for (const auto& o : n.options) {
      std::string line = head;
      if (o.short_name) line += " -s " + std::string(1, o.short_name);
      if (!o.long_name.empty()) line += " -l " + o.long_name;
      if (o.takes_value) {
        // A path wins over fixed choices. -r demands a value and -F brings file names back; -x
        // demands a value and keeps files off. The choices are joined unquoted and then quoted as
        // a whole, because fish splits the -a text into candidates itself.
        if (o.path_value)
          line += " -r -F";
        else if (!o.choices.empty())
          line += " -x -a " + fish_quote(words_list(o.choices, [](const std::string& w) { return w; }));
        else
          line += " -x";
      }
      if (!o.help.empty()) line += " -d " + fish_quote(o.help);
      s += line + "\n";
    }
    for (const auto& [name, about] : n.subcommands)
      s += head + " -a " + fish_quote(name) + " -d " + fish_quote(about) + "\n";
    for (const auto& c : n.positional_choices) s += head + " -a " + fish_quote(c) + "\n";
    // Without -F the general -f rule would keep file names from being offered for a path
    // positional.
    if (n.positional_path) s += head + " -F\n";
  }
  return s;
}

// Writes the tables as hashtables inside the registered script block, followed by the word walk
// and a switch with one arm per node. The hashtable keys, the switch labels and the $node built
// during the walk must all use the same key form.
std::string powershell_script(const Command& root) {
  const auto nodes = completion_nodes(root);
  std::string s =
      "# PowerShell completion for " + root.name + "; generated from its command table\n\n"
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n\n"
      "Register-ArgumentCompleter -Native -CommandName '" + root.name + "' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      "    $subcommands = @{\n";
  // A node without subcommands still gets an entry, the empty array @(), which contains no word
  // and so leaves $node unchanged.
  for (const auto& n : nodes) {
    std::vector<std::string> names;
    for (const auto& [name, about] : n.subcommands) names.push_back(name);
    s += "        " + doubled_quote(n.key) + " = @(" + words_list(names, doubled_quote, ", ") + ")\n";
  }
  s += "    }\n    $valueOptions = @{\n";
  for (const auto& n : nodes)
    s += "        " + doubled_quote(n.key) + " = @(" + words_list(value_option_words(n), doubled_quote, ", ") + ")\n";
  // The walk starts at 1 to pass over the command name and has two stops: an element at or after
  // the cursor, and the element being completed. In "app add" with the cursor at offset 7, add
  // spans 4 to 7 and equals $wordToComplete, so the node stays app and add is still offered.
  // -ccontains compares with case, which keeps -v and -V apart. An option that contains '='
  // carries its own value, so the next word is not skipped. The @( ) around the switch keeps the
  // result an array even for one or no completion.
  s += "    }\n\n"
       "    $node = '" + root.name + "'\n"
       "    $skip = $false\n"
       "    $elements = $commandAst.CommandElements\n"
       "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
       "        $element = $elements[$i]\n"
       "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n"
       "        if ($element.Extent.EndOffset -ge $cursorPosition -and $element.Extent.Text -eq $wordToComplete) { break }\n"
       "        $word = $element.Extent.Text\n"
       "        if ($skip) { $skip = $false; continue }\n"
       "        if ($word.StartsWith('-')) {\n"
       "            if (-not $word.Contains('=') -and $valueOptions[$node] -ccontains $word) { $skip = $true }\n"
       "        } elseif ($subcommands[$node] -ccontains $word) {\n"
       "            $node = $node + '__' + $word\n"
       "        }\n"
       "    }\n\n"
       "    $completions = @(switch ($node) {\n";
  for (const auto& n : nodes) {
    s += "        " + doubled_quote(n.key) + " {\n";
    for (const auto& o : n.options) {
      // CompletionResult rejects an empty tooltip, so an option without help falls back to its
      // long name, then to its short letter: a lone v without help gets the tooltip 'v'.
      const std::string help = doubled_quote(o.help.empty() ? (o.long_name.empty() ? std::string(1, o.short_name) : o.long_name) : o.help);
      if (o.short_name) {
        std::string w = doubled_quote(std::string("-") + o.short_name);
        s += "            [CompletionResult]::new(" + w + ", " + w + ", [CompletionResultType]::ParameterName, " + help + ")\n";
      }
      if (!o.long_name.empty()) {
        std::string w = doubled_quote("--" + o.long_name);
        s += "            [CompletionResult]::new(" + w + ", " + w + ", [CompletionResultType]::ParameterName, " + help + ")\n";
      }
    }
    for (const auto& [name, about] : n.subcommands) {
      std::string w = doubled_quote(name);
      // The name stands in for an empty description, for the same tooltip rule.
      s += "            [CompletionResult]::new(" + w + ", " + w + ", [CompletionResultType]::ParameterValue, " +
           doubled_quote(about.empty() ? name : about) + ")\n";
    }
    for (const auto& c : n.positional_choices) {
      std::string w = doubled_quote(c);
      s += "            [CompletionResult]::new(" + w + ", " + w + ", [CompletionResultType]::ParameterValue, " + w + ")\n";
    }
    s += "            break\n        }\n";
  }
  // The arms emit all candidates of the level, so the typed prefix is applied here; -like ignores
  // case. Sorting by list text replaces the table order and mixes options with subcommands.
  s += "    })\n\n"
       "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
       "        Sort-Object -Property ListItemText\n"
       "}\n";
  return s;
}

// Writes lookup maps keyed by node, then a closure that walks the words and reads them, and last
// the line that registers it. The maps come first because Elvish resolves variables when it
// compiles the closure.
std::string elvish_script(const Command& root) {
  const auto nodes = completion_nodes(root);
  const std::string v = root.name;
  std::string s = "# elvish completion for " + root.name + "; generated from its command table\n\n"
                  "use str\n\n";
  // Each node gets an entry, even an empty list, because the closure indexes these maps with $node
  // and Elvish raises an error for an absent key.
  auto map = [&](const std::string& name, auto words_of) {
    s += "var " + v + "-" + name + " = [\n";
    for (const auto& n : nodes)
      s += "  &" + doubled_quote(n.key) + "=[" + words_list(words_of(n), doubled_quote) + "]\n";
    s += "]\n\n";
  };
  map("subcommands", [](const CompletionNode& n) {
    std::vector<std::string> names;
    for (const auto& [name, about] : n.subcommands) names.push_back(name);
    return names;
  });
  map("options", [](const CompletionNode& n) {
    std::vector<std::string> words;
    for (const auto& o : n.options) {
      if (o.short_name) words.push_back(std::string("-") + o.short_name);
      if (!o.long_name.empty()) words.push_back("--" + o.long_name);
    }
    return words;
  });
  map("value-options", value_option_words);
  map("positional", [](const CompletionNode& n) { return n.positional_choices; });
  // The key joins node and long spelling, as in 'app__add --format'. Options without choices have
  // no entry, which is why the closure tests has-key before it indexes.
  s += "var " + v + "-choices = [\n";
  for (const auto& n : nodes)
    for (const auto& o : n.options)
      if (!o.choices.empty() && !o.long_name.empty())
        s += "  &" + doubled_quote(n.key + " --" + o.long_name) + "=[" + words_list(o.choices, doubled_quote) + "]\n";
  s += "]\n\n";

  // $words starts with the command name and ends with the word being typed, so the slice leaves
  // out both. For app, --format and an empty last word, n is 3 and the slice 1..2 holds just
  // --format. If that takes a value, skip is still true after the loop: the word being typed is
  // the value, and $words[-2] is the option to look up. There is no prefix test because Elvish
  // filters the candidates itself.
  s += "var " + v + "-complete = {|@words|\n"
       "  var node = '" + root.name + "'\n"
       "  var skip = $false\n"
       "  var n = (count $words)\n"
       "  for word $words[1..(- $n 1)] {\n"
       "    if $skip {\n"
       "      set skip = $false\n"
       "      continue\n"
       "    }\n"
       "    if (str:has-prefix $word '-') {\n"
       "      if (and (not (str:contains $word '=')) (has-value $" + v + "-value-options[$node] $word)) {\n"
       "        set skip = $true\n"
       "      }\n"
       "    } elif (has-value $" + v + "-subcommands[$node] $word) {\n"
       "      set node = $node'__'$word\n"
       "    }\n"
       "  }\n"
       "  if $skip {\n"
       "    var key = $node' '$words[-2]\n"
       "    if (has-key $" + v + "-choices $key) {\n"
       "      all $" + v + "-choices[$key]\n"
       "    }\n"
       "  } elif (str:has-prefix $words[-1] '-') {\n"
       "    all $" + v + "-options[$node]\n"
       "  } else {\n"
       "    all $" + v + "-subcommands[$node]\n"
       "    all $" + v + "-positional[$node]\n"
       "  }\n"
       "}\n\n"
       "set edit:completion:arg-completer[" + root.name + "] = $" + v + "-complete\n";
  return s;
}

}  // namespace tamrow::cli::grammar
