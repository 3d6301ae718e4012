// The generated completion scripts, loaded and asked for candidates in the
// real shells; PowerShell, which the build machine lacks, against a
// reviewed snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "cli/grammar/completion_model.hpp"
#include "cli/grammar/completions.hpp"
#include "cli/grammar/grammar.hpp"
#include "support/temp_dir.hpp"

namespace tamrow::cli {
namespace {

// Builds the command tree anew on each call, so the scripts under test follow the current grammar.
std::string script(CompletionShell shell) {
  return grammar::completion_script(build_root_command(), shell);
}

// Runs `argv` with a private HOME; returns stdout, failing the test when
// the shell reports an error.
std::string run_shell(const std::vector<std::string>& argv, const testing::TempDir& dir) {
  proc::RunOptions opts;
  opts.argv = argv;
  // Moves the home, configuration and data directories into the test directory, so the user's own
  // shell setup cannot add output or candidates.
  opts.env_set = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
                  {"XDG_DATA_HOME", (dir / "data").string()}};
  opts.cwd = dir.path();
  // A shell that waits for input fails the test after a minute instead of hanging the run.
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::run(opts);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message();
    return "";
  }
  EXPECT_TRUE(r->success()) << argv[0] << " " << r->describe() << "\n" << r->err;
  // Checked apart from the exit status, since a shell can print an error from a sourced script and
  // still exit with 0.
  EXPECT_EQ(r->err, "") << argv[0];
  return r->out;
}

// Keeps empty lines in the middle but adds none for the final newline: "a\n\nb\n" gives three
// entries. The bash test needs this, as a probe without candidates prints an empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Searching backwards from position 0 can match only at the start of the line, so a prefix found
// further along does not count.
bool has_line_starting(const std::string& text, const std::string& prefix) {
  for (const auto& l : lines(text))
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(Completions, BashOffersSubcommandsOptionsAndValuesPerLevel) {
  testing::TempDir dir;
  // The probes fill COMP_WORDS and COMP_CWORD as bash does on Tab. For "tamrow stale" the index is
  // 1, the word being completed; a final '' stands for a cursor after a space.
  auto file = dir.write("tamrow.bash", script(CompletionShell::Bash));
  // Each probe sets the words typed so far and prints the candidates.
  const std::string probes =
      "source " + file.string() + "\n"
      "probe() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tamrow; echo \"${COMPREPLY[*]}\"; }\n"
      "probe tamrow stale\n"
      "probe tamrow --format json rag q\n"
      "probe tamrow completions ''\n"
      "probe tamrow claim verify --workspace w ''\n"
      "probe tamrow rust find-symbol x --form\n"
      "probe tamrow rag sync --de\n"
      "probe tamrow daemon logs -\n";
  auto out = lines(run_shell({"bash", "--norc", "--noprofile", "-c", probes}, dir));
  // Each of the seven probes echoes one line even with no candidates, so the indexes below match
  // the probe order. ASSERT stops before an index could run past the end.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], "stale-summaries");
  // The json after --format must be skipped as a value, or it would be taken for the subcommand.
  EXPECT_EQ(out[1], "query");
  EXPECT_EQ(out[2], "bash zsh fish powershell elvish");
  EXPECT_EQ(out[3], "one all help");
  EXPECT_EQ(out[4], "--format");
  EXPECT_EQ(out[5], "");  // hidden
  EXPECT_NE(out[6].find("-f --follow"), std::string::npos) << out[6];
}

TEST(Completions, ZshScriptLoadsAndDescribesEachLevel) {
  testing::TempDir dir;
  auto file = dir.write("_tamrow", script(CompletionShell::Zsh));
  // compinit runs first because it defines what a completion script registers with. The helpers
  // leave their result in reply, which is joined with | to make one line per probe.
  const std::string probes =
      "autoload -Uz compinit && compinit -u -D -d " + (dir / "zcompdump").string() + "\n"
      "source " + file.string() + "\n"
      "print -r -- ${_comps[tamrow]}\n"
      "_tamrow_subcommands tamrow__gpu; print -r -- ${(j:|:)reply}\n"
      "_tamrow_value_options tamrow__rag__query; print -r -- ${(j:|:)reply}\n"
      "_tamrow_options tamrow__daemon__logs; print -r -- ${reply[1]}\n";
  auto out = lines(run_shell({"zsh", "-f", "-c", probes}, dir));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "_tamrow");
  EXPECT_EQ(out[1],
            "release:Drop the GPU-resident reranker|resume:Allow GPU loading again after a held "
            "release|status:Report what is resident, where, and for how long it has been idle|"
            "help:Print this message or the help of the given subcommand(s)");
  EXPECT_EQ(out[2], "--k|--corpus|--project|--kind|--collection|--rerank-depth|--min-score|--rag-dir|--library|--socket|--format");
  // zsh arrays start at 1, so this is the first option.
  EXPECT_EQ(out[3], "-f:Stream new log lines as they arrive (like `tail -f`)");
}

TEST(Completions, FishCompletesInTheRealShell) {
  testing::TempDir dir;
  auto file = dir.write("tamrow.fish", script(CompletionShell::Fish));
  const std::string probes = "source " + file.string() +
                             "\n"
                             "complete -C'tamrow rag q'\n"
                             "complete -C'tamrow --socket s gpu r'\n"
                             "complete -C'tamrow completions p'\n"
                             "complete -C'tamrow rag query x --min'\n";
  // The four queries share one output stream, so the checks look for line starts and not for
  // positions. fish puts a tab between candidate and description, and a tab in the prefix
  // therefore pins the whole word.
  std::string out = run_shell({"fish", "--no-config", "-c", probes}, dir);
  EXPECT_TRUE(has_line_starting(out, "query\tSearch the unified index")) << out;
  EXPECT_TRUE(has_line_starting(out, "release\tDrop the GPU-resident reranker")) << out;
  EXPECT_TRUE(has_line_starting(out, "resume\t")) << out;
  EXPECT_TRUE(has_line_starting(out, "powershell")) << out;
  // It also begins with the typed p, so it would appear here if it were among the values.
  EXPECT_FALSE(has_line_starting(out, "pwsh")) << out;
  EXPECT_TRUE(has_line_starting(out, "--min-score\t")) << out;
}

TEST(Completions, ElvishCompleterRunsInTheRealShell) {
  testing::TempDir dir;
  std::string text = script(CompletionShell::Elvish);
  // The editor module exists only in an interactive shell, so the last line,
  // which registers the completer with it, is replaced by direct calls.
  const std::string registration = "set edit:completion:arg-completer[tamrow] = $tamrow-complete\n";
  // The size test comes first because the unsigned subtraction would wrap on a shorter text. If
  // the script stops ending in exactly this line, the test ends here and does not cut off
  // something else.
  ASSERT_TRUE(text.size() > registration.size() &&
              text.compare(text.size() - registration.size(), registration.size(), registration) == 0);
  text.resize(text.size() - registration.size());
  // These calls use str:join without importing str: themselves, so they rely on the script doing
  // it.
  text +=
      "echo (str:join ' ' [($tamrow-complete tamrow --format json completions '')])\n"
      "echo (str:join ' ' [($tamrow-complete tamrow claim verify --workspace p '')])\n"
      "echo (str:join ' ' [($tamrow-complete tamrow daemon logs -)])\n";
  auto file = dir.write("tamrow.elv", text);
  auto out = lines(run_shell({"elvish", "-norc", file.string()}, dir));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "bash zsh fish powershell elvish");
  EXPECT_EQ(out[1], "one all help");
  // Compares the whole list, so the order of the options is fixed as well.
  EXPECT_EQ(out[2], "-f --follow --socket --format -q --quiet -v --verbose -h --help");
}

TEST(Completions, PowershellMatchesTheSnapshot) {
  std::ifstream in(std::string(TAMROW_SOURCE_DIR) + "/tests/cli/grammar/golden/completions.ps1");
  ASSERT_TRUE(in.good());
  std::ostringstream golden;
  golden << in.rdbuf();
  // The match is exact, so any change to the grammar that alters the PowerShell script, even one
  // help text, needs the golden file updated with it.
  EXPECT_EQ(script(CompletionShell::Powershell), golden.str());
}

// Every visible option of every level reaches each script.
TEST(Completions, EveryOptionOfTheTableIsOffered) {
  const auto nodes = grammar::completion_nodes(build_root_command());
  for (CompletionShell shell : {CompletionShell::Bash, CompletionShell::Zsh, CompletionShell::Fish,
                                CompletionShell::Powershell, CompletionShell::Elvish}) {
    const std::string text = script(shell);
    for (const auto& node : nodes) {
      for (const auto& o : node.options) {
        // An option with only a short form has no long word to look for.
        if (o.long_name.empty()) continue;
        // fish declares a long option as "-l format", where the other scripts spell out
        // "--format".
        const std::string word = shell == CompletionShell::Fish ? "-l " + o.long_name : "--" + o.long_name;
        // Searches the whole script, so it shows that the word occurs at all; what is offered at
        // which level is left to the shell tests above.
        EXPECT_NE(text.find(word), std::string::npos) << static_cast<int>(shell) << " " << word;
      }
      EXPECT_NE(text.find(node.key), std::string::npos) << static_cast<int>(shell) << " " << node.key;
    }
  }
}

}  // namespace
}  // namespace tamrow::cli
