// Command lines that end before any command runs: help, version, and usage
// errors, with their status, stream and the part of the message that names
// the cause.
#include <gtest/gtest.h>

#include "grammar_test_util.hpp"

namespace tamrow::cli {
namespace {

using testing::exited;

// One command line and how it must end. The words are those after the program name, so an empty
// list is a bare "tamrow".
struct ExitCase {
  std::vector<std::string> words;
  // In these tables 0 goes with requested help or version text and 2 with a usage error or a
  // missing subcommand.
  int status;
  // Requested text goes to standard output, so it can be piped; text that answers a mistake goes
  // to standard error.
  bool to_stderr;
  // A fragment, not the whole message. Where it spans a line break it also fixes what comes
  // directly after the heading, such as the first missing argument.
  std::string contains;
};

// One test body serves the five tables below; each INSTANTIATE line runs it once for every row of
// its table.
class Exits : public ::testing::TestWithParam<ExitCase> {};

// Uses EXPECT throughout, so one run reports a wrong status, stream and message together.
TEST_P(Exits, EndWithStatusStreamAndMessage) {
  const ExitCase& c = GetParam();
  ParseExit e = exited(c.words);
  EXPECT_EQ(e.status, c.status) << testing::joined(c.words) << "\n" << e.text;
  EXPECT_EQ(e.to_stderr, c.to_stderr) << testing::joined(c.words);
  EXPECT_NE(e.text.find(c.contains), std::string::npos)
      << testing::joined(c.words) << "\nexpected to contain: " << c.contains << "\ngot:\n" << e.text;
  // Status 2 alone is not enough to tell a usage error: a bare "tamrow" also ends with 2 but
  // prints the help text, which has no "error: " in front. The prefix test keeps such rows out of
  // the two checks below.
  if (c.status == 2 && e.text.rfind("error: ", 0) == 0) {
    // Every usage error points at the usage line and at --help.
    EXPECT_NE(e.text.find("\nUsage: tamrow"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("For more information, try '--help'."), std::string::npos) << e.text;
  }
}

// Parsing goes from left to right and the first decisive word wins: "status --help --bogus" prints
// help with 0, while "status --bogus --help" fails on --bogus. A bare "tamrow" gets the help text,
// but once a flag such as -q is given the missing subcommand is an error. Names must match
// exactly: no other case, no shortened "chec", no underscore for a hyphen. -qq counts as -q given
// twice, and --version is known only at the root.
const ExitCase kRoot[] = {
    {{}, 2, true, "Tamrow: knowledge-CI for rigor-bearing technical writing\n\nUsage: tamrow [OPTIONS] <COMMAND>"},
    {{"-q"}, 2, true, "error: 'tamrow' requires a subcommand but one was not provided\n  [subcommands: init, check,"},
    {{"--version"}, 0, false, "tamrow 0.3.7\n"},
    {{"-V"}, 0, false, "tamrow 0.3.7\n"},
    {{"init", "--version"}, 2, true, "error: unexpected argument '--version' found"},
    {{"--help"}, 0, false, "Commands:\n  init "},
    {{"-h"}, 0, false, "  -V, --version"},
    {{"help"}, 0, false, "Usage: tamrow [OPTIONS] <COMMAND>"},
    {{"help", "init"}, 0, false, "Usage: tamrow init [OPTIONS] <NAME>"},
    {{"help", "rag", "query"}, 0, false, "Usage: tamrow rag query [OPTIONS] <QUERY>"},
    {{"help", "nope"}, 2, true, "error: unrecognized subcommand 'nope'"},
    {{"Check"}, 2, true, "error: unrecognized subcommand 'Check'"},
    {{"chec"}, 2, true, "error: unrecognized subcommand 'chec'"},
    {{"stale_summaries"}, 2, true, "unrecognized subcommand 'stale_summaries'"},
    {{"--format", "json", "--format", "human", "status"}, 2, true,
     "error: the argument '--format <FORMAT>' cannot be used multiple times"},
    {{"-q", "-q", "status"}, 2, true, "error: the argument '--quiet' cannot be used multiple times"},
    {{"-qq", "status"}, 2, true, "cannot be used multiple times"},
    {{"--bogus"}, 2, true, "error: unexpected argument '--bogus' found"},
    {{"-x", "status"}, 2, true, "error: unexpected argument '-x' found"},
    {{"--quiet=yes", "status"}, 2, true, "error: unexpected value 'yes' for '--quiet' found"},
    {{"--socket"}, 2, true, "error: a value is required for '--socket <SOCKET>' but none was supplied"},
    {{"status", "--help", "--bogus"}, 0, false, "Usage: tamrow status [OPTIONS]"},
    {{"status", "--bogus", "--help"}, 2, true, "unexpected argument '--bogus'"},
};
// The first argument becomes the front of the test names, and rows are numbered from 0, as in
// Root/Exits.EndWithStatusStreamAndMessage/0. A row inserted in the middle therefore renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Root, Exits, ::testing::ValuesIn(kRoot));

// A separate word that starts with a hyphen is not taken as a value, so "--top-k -1" lacks one,
// while "--top-k=-1" reaches the number parser and fails there on the sign. An empty word counts
// as missing for --baseline, but for --top-k it goes to the parser, which has its own message for
// it and gives the same one for a lone "+". Digits are taken strictly, without separators or
// surrounding spaces. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
// holds.
const ExitCase kWorkspace[] = {
    {{"init"}, 2, true, "error: the following required arguments were not provided:\n  <NAME>"},
    {{"init", "a", "b"}, 2, true, "error: unexpected argument 'b' found"},
    {{"verify"}, 2, true, "  <PATH>"},
    {{"verify", ""}, 2, true, "a value is required for '<PATH>' but none was supplied"},
    {{"build", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"build", "--fix"}, 2, true, "unexpected argument '--fix' found"},
    {{"check", "--baseline", ""}, 2, true, "a value is required for '--baseline <BASELINE>'"},
    {{"check", "--write-baseline="}, 2, true, "a value is required for '--write-baseline <WRITE_BASELINE>'"},
    {{"check", "--json", "--json"}, 2, true, "the argument '--json' cannot be used multiple times"},
    {{"check", "--entry", "x"}, 2, true, "unexpected argument '--entry' found"},
    {{"trace"}, 2, true, "  <CLAIM_ID>"},
    {{"coverage", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"compose", "a", "b"}, 2, true, "unexpected argument 'b' found"},
    {{"compose", "q", "--top-k", "-1"}, 2, true, "a value is required for '--top-k <N>' but none was supplied"},
    {{"compose", "q", "--top-k=-1"}, 2, true, "invalid value '-1' for '--top-k <N>': invalid digit found in string"},
    {{"compose", "q", "--top-k", "1.5"}, 2, true, "invalid value '1.5' for '--top-k <N>'"},
    {{"compose", "q", "--top-k", ""}, 2, true, "cannot parse integer from empty string"},
    {{"compose", "q", "--top-k", "+"}, 2, true, "cannot parse integer from empty string"},
    {{"compose", "q", "--top-k", "1_000"}, 2, true, "invalid digit found in string"},
    {{"compose", "q", "--top-k", " 1"}, 2, true, "invalid digit found in string"},
    {{"compose", "q", "--top-k", "18446744073709551616"}, 2, true, "number too large to fit in target type"},
    {{"compose", "q", "--embedder", "a", "--embedder", "b"}, 2, true, "'--embedder <KIND>' cannot be used multiple times"},
};
INSTANTIATE_TEST_SUITE_P(Workspace, Exits, ::testing::ValuesIn(kWorkspace));

// A group named without a subcommand prints its own help, and a root flag before it, as in "-q
// formalize", does not change that. An option after the group name does: "formalize -q" is an
// error that lists the subcommands. Options belong to a level: "claim verify" takes --workspace
// but "claim" does not, and --root is refused before "results". A flag refuses an attached value
// even when it is "true". Where "claim add" lacks only --workspace, the fragment shows it listed
// directly under the heading.
const ExitCase kFormalizeClaimResults[] = {
    {{"formalize"}, 2, true, "Formal CI between hand-written (LaTeX) proofs and Lean declarations\n\nUsage: tamrow formalize [OPTIONS] <COMMAND>\n\nCommands:\n  check "},
    {{"-q", "formalize"}, 2, true, "Usage: tamrow formalize [OPTIONS] <COMMAND>\n\nCommands:"},
    {{"formalize", "-q"}, 2, true, "error: 'tamrow formalize' requires a subcommand but one was not provided\n  [subcommands: check, status, approve, receipt, help]"},
    {{"formalize", "approve"}, 2, true, "  <BINDING_ID>"},
    {{"formalize", "receipt"}, 2, true, "  <BINDING_ID>"},
    {{"formalize", "approve", "a", "b"}, 2, true, "unexpected argument 'b'"},
    {{"formalize", "check", "--fail-on-dag=true"}, 2, true, "unexpected value 'true' for '--fail-on-dag' found"},
    {{"formalize", "--lean-root", "P", "status"}, 2, true, "unexpected argument '--lean-root' found"},
    {{"formalize", "approve", "B", "--by"}, 2, true, "a value is required for '--by <BY>'"},
    {{"claim"}, 2, true, "Commands:\n  add "},
    {{"claim", "verify"}, 2, true, "Commands:\n  one "},
    {{"claim", "verify", "--workspace", "P"}, 2, true, "'tamrow claim verify' requires a subcommand"},
    {{"claim", "add", "--text", "T"}, 2, true, "the following required arguments were not provided:\n  --workspace <WORKSPACE>"},
    {{"claim", "add", "--workspace", "W", "--text", "T", "--verified=false"}, 2, true, "unexpected value 'false' for '--verified'"},
    {{"claim", "add", "--workspace", "W", "--workspace", "X", "--text", "T"}, 2, true, "cannot be used multiple times"},
    {{"claim", "ingest", "--workspace", "W"}, 2, true, "  <FILE>"},
    {{"claim", "verify", "one"}, 2, true, "  <CLAIM_ID>"},
    {{"claim", "verify", "all", "--concurrency", "-4"}, 2, true, "a value is required for '--concurrency <CONCURRENCY>'"},
    {{"claim", "verify", "all", "--continue-on-error=1"}, 2, true, "unexpected value '1'"},
    {{"claim", "--workspace", "P", "verify", "one", "C"}, 2, true, "unexpected argument '--workspace' found"},
    {{"claim", "verify", "bogus"}, 2, true, "unrecognized subcommand 'bogus'"},
    {{"results"}, 2, true, "Commands:\n  sync "},
    {{"results", "--root", "P"}, 2, true, "'tamrow results' requires a subcommand"},
    {{"--root", "P", "results", "sync"}, 2, true, "unexpected argument '--root' found"},
    {{"results", "trace"}, 2, true, "  <ID>"},
    {{"results", "status", "--id", "a", "--id", "b"}, 2, true, "cannot be used multiple times"},
};
INSTANTIATE_TEST_SUITE_P(FormalizeClaimResults, Exits, ::testing::ValuesIn(kFormalizeClaimResults));

// An option of a subcommand is refused in front of it, as in "update --allow-major apply". An
// option known to one subcommand is not lent to its neighbours: "daemon logs" has --follow,
// "daemon restart" refuses it. The two "pdf-ml ingest" rows each leave out one half of what is
// required, first the option and then the file, so each must be named by itself.
const ExitCase kAccountDaemon[] = {
    {{"update", "--allow-major", "apply"}, 2, true, "unexpected argument '--allow-major' found"},
    {{"update", "bogus"}, 2, true, "unrecognized subcommand 'bogus'"},
    {{"logout", "now"}, 2, true, "unexpected argument 'now' found"},
    {{"whoami", "--emit-code"}, 2, true, "unexpected argument '--emit-code' found"},
    {{"claude-plugin-path", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"migrate", "--dry-run=yes"}, 2, true, "unexpected value 'yes' for '--dry-run'"},
    {{"daemon"}, 2, true, "Commands:\n  install "},
    {{"daemon", "restart", "--follow"}, 2, true, "unexpected argument '--follow' found"},
    {{"daemon", "logs", "-f", "-f"}, 2, true, "cannot be used multiple times"},
    {{"gpu"}, 2, true, "Commands:\n  release "},
    {{"gpu", "resume", "--hold"}, 2, true, "unexpected argument '--hold' found"},
    {{"pdf-ml"}, 2, true, "Commands:\n  setup "},
    {{"pdf-ml", "ingest", "F"}, 2, true, "  --workspace <WORKSPACE>"},
    {{"pdf-ml", "ingest", "--workspace", "W"}, 2, true, "  <FILE>"},
    {{"pdf-ml", "setup", "--backend"}, 2, true, "a value is required for '--backend <BACKEND>'"},
};
INSTANTIATE_TEST_SUITE_P(AccountDaemon, Exits, ::testing::ValuesIn(kAccountDaemon));

// The --min-score rows separate malformed numbers from those out of range: "abc", "inf", "nan" and
// the unfinished "1e" are invalid literals, while "1e39" is well formed but above the
// single-precision limit of about 3.4e38. A negative score in a word of its own is refused with a
// tip to attach it with "=". --k is a long option with a one-letter name, so "-k" does not reach
// it. "rag" takes --library before the subcommand, but only once, and with no subcommand after it
// the result is an error instead of the help text.
const ExitCase kRagRust[] = {
    {{"rag"}, 2, true, "Unified RAG over the library, Lean graph, and code: query, sync, status\n\nUsage: tamrow rag [OPTIONS] <COMMAND>"},
    {{"rag", "--library", "L"}, 2, true, "'tamrow rag' requires a subcommand"},
    {{"rag", "query", "x", "--min-score", "-1.5"}, 2, true, "tip: to pass '-1.5' as the value, use '--min-score=-1.5'"},
    {{"rag", "query", "x", "--min-score", "abc"}, 2, true, "invalid value 'abc' for '--min-score <MIN_SCORE>': invalid float literal"},
    {{"rag", "query", "x", "--min-score=inf"}, 2, true, "invalid float literal"},
    {{"rag", "query", "x", "--min-score=nan"}, 2, true, "invalid float literal"},
    {{"rag", "query", "x", "--min-score=1e"}, 2, true, "invalid float literal"},
    {{"rag", "query", "x", "--min-score=1e39"}, 2, true, "number too large"},
    {{"rag", "query", "x", "--k=-1"}, 2, true, "invalid value '-1' for '--k <K>'"},
    {{"rag", "query", "x", "--k", "1.5"}, 2, true, "invalid value '1.5' for '--k <K>'"},
    {{"rag", "query", "x", "-k", "1"}, 2, true, "unexpected argument '-k' found"},
    {{"rag", "query"}, 2, true, "  <QUERY>"},
    {{"rag", "prune"}, 2, true, "  --corpus <CORPUS>"},
    {{"rag", "status", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"rag", "sync", "--force", "--force"}, 2, true, "cannot be used multiple times"},
    {{"rag", "--library", "a", "--library", "b", "status"}, 2, true, "cannot be used multiple times"},
    {{"rust"}, 2, true, "Semantic queries over an indexed Rust workspace\n\nUsage: tamrow rust [OPTIONS] <COMMAND>"},
    {{"rust", "index", "--workspace", "w"}, 2, true, "unexpected argument '--workspace' found"},
    {{"rust", "index", "--force=yes"}, 2, true, "unexpected value 'yes' for '--force'"},
    {{"rust", "find-impls"}, 2, true, "  <TARGET>"},
    {{"rust", "find-symbol"}, 2, true, "  <NAME>"},
    {{"rust", "semantic-search"}, 2, true, "  <QUERY>"},
    {{"rust", "semantic-search", "q", "--k", "three"}, 2, true, "invalid value 'three' for '--k <K>'"},
    {{"rust", "semantic-search", "q", "--k", "-3"}, 2, true, "a value is required for '--k <K>'"},
    {{"rust", "stats", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"rust", "find-symbol", "P", "--format", "a", "--format", "b"}, 2, true, "cannot be used multiple times"},
};
INSTANTIATE_TEST_SUITE_P(RagRust, Exits, ::testing::ValuesIn(kRagRust));

// An option takes one word each time, so in "--gold a b" the b is a stray argument. The --limit
// range is inclusive and 4294967296 is 2^32, one past its end; the message prints both the value
// and the range. "1h" fails because --stale-secs takes a bare number without a unit. Shell names
// are matched with their case, so "Bash" is refused, and the message lists the accepted names in
// the order the completion scripts offer them. An empty word after --out or --library counts as no
// value.
const ExitCase kExtractOnlineAgent[] = {
    {{"extract"}, 2, true, "Commands:\n  segment "},
    {{"extract", "segment", "notes.md"}, 2, true, "not provided:\n  --out <OUT>"},
    {{"extract", "embed-gold", "--out", "f.bin"}, 2, true, "  --gold <GOLD>"},
    {{"extract", "embed-gold", "--gold", "a", "b", "--out", "f.bin"}, 2, true, "unexpected argument 'b' found"},
    {{"extract", "eval", "--gold", "g", "--gold", "h", "--batches", "b"}, 2, true, "'--gold <GOLD>' cannot be used multiple times"},
    {{"extract", "gold-init", "s", "--out", "d", "--force", "--force"}, 2, true, "'--force' cannot be used multiple times"},
    {{"extract", "coherence"}, 2, true, "  <FILE>"},
    {{"extract", "prompt"}, 2, true, "  <BATCH>"},
    {{"extract", "answer-batch", "--responses", "r.json"}, 2, true, "  <BATCH>"},
    {{"extract", "segment", "n.md", "--out", ""}, 2, true, "a value is required for '--out <OUT>'"},
    {{"extract", "import", "d.csv", "--out", "d"}, 2, true, "  --dataset <DATASET>"},
    {{"reception"}, 2, true, "Commands:\n  lookup "},
    {{"reception", "lookup"}, 2, true, "  <CANONICAL_ID>"},
    {{"reception", "refresh", "X", "--json"}, 2, true, "unexpected argument '--json' found"},
    {{"explain", "E3002", "E3003"}, 2, true, "unexpected argument 'E3003' found"},
    {{"feedback", "--kind", "bug", "--title", "T"}, 2, true, "not provided:\n  --body <BODY>"},
    {{"fleet", "--limit", "4294967296"}, 2, true, "invalid value '4294967296' for '--limit <LIMIT>': 4294967296 is not in 0..=4294967295"},
    {{"fleet", "--limit=-1"}, 2, true, "invalid value '-1' for '--limit <LIMIT>'"},
    {{"fleet", "--stale-secs", "1h"}, 2, true, "invalid value '1h' for '--stale-secs <STALE_SECS>'"},
    {{"fleet", "M", "N"}, 2, true, "unexpected argument 'N' found"},
    {{"completions"}, 2, true, "the following required arguments were not provided:\n  <SHELL>"},
    {{"completions", "Bash"}, 2, true, "invalid value 'Bash' for '<SHELL>'\n  [possible values: bash, zsh, fish, powershell, elvish]"},
    {{"completions", "sh"}, 2, true, "[possible values: bash, zsh, fish, powershell, elvish]"},
    {{"completions", "bash", "zsh"}, 2, true, "unexpected argument 'zsh' found"},
    {{"schema", "extra"}, 2, true, "unexpected argument 'extra' found"},
    {{"repl", "--bogus"}, 2, true, "unexpected argument '--bogus' found"},
    {{"cite"}, 2, true, "Canonical citation library: add, render, sync, status, ...\n\nUsage: tamrow cite"},
    {{"cite", "--library", "L"}, 2, true, "'tamrow cite' requires a subcommand"},
    {{"cite", "--library", "L", "--library", "M", "list"}, 2, true, "cannot be used multiple times"},
    {{"cite", "--library", "", "list"}, 2, true, "a value is required for '--library <LIBRARY>'"},
};
INSTANTIATE_TEST_SUITE_P(ExtractOnlineAgent, Exits, ::testing::ValuesIn(kExtractOnlineAgent));

// A misspelt word is answered with the nearest name that fits where it
// stands; a word near to nothing gets no tip.
struct SuggestionCase {
  std::vector<std::string> words;
  // The tip without its "  tip: " lead, which the test adds.
  std::string tip;  // empty: no tip at all
};

// Kept apart from Exits because a row here may require that a text is absent, which a contains
// fragment cannot express.
class Suggestions : public ::testing::TestWithParam<SuggestionCase> {};

TEST_P(Suggestions, NameTheNearestKnownWord) {
  const SuggestionCase& c = GetParam();
  ParseExit e = exited(c.words);
  EXPECT_EQ(e.status, 2) << testing::joined(c.words) << "\n" << e.text;
  // Looks for "similar" and not for "tip", because an unknown option can still bring the other
  // tip, the one about passing the word as a value. In the other branch the line breaks on both
  // sides make the tip match as a complete line, so extra names after it would fail.
  if (c.tip.empty())
    EXPECT_EQ(e.text.find("similar"), std::string::npos) << e.text;
  else
    EXPECT_NE(e.text.find("\n  tip: " + c.tip + "\n"), std::string::npos) << testing::joined(c.words) << "\n" << e.text;
}

// Candidates come from the level where the word stands. "--form" becomes --format at the root and
// under "status", but --from under "cite init". An attached value is left out of the comparison,
// so "--form=json" gets the same answer as "--form". The argument of "help" is matched against
// subcommands too. The last two rows are too far from any name to get a tip.
const SuggestionCase kSuggestions[] = {
    {{"chek"}, "a similar subcommand exists: 'check'"},
    {{"deamon"}, "a similar subcommand exists: 'daemon'"},
    {{"cite", "lsit"}, "a similar subcommand exists: 'list'"},
    {{"daemon", "strat"}, "a similar subcommand exists: 'start'"},
    {{"help", "stauts"}, "a similar subcommand exists: 'status'"},
    {{"--form", "json", "status"}, "a similar argument exists: '--format'"},
    {{"status", "--form=json"}, "a similar argument exists: '--format'"},
    {{"cite", "list", "--limt", "3"}, "a similar argument exists: '--limit'"},
    {{"cite", "init", "--form", "refs.bib"}, "a similar argument exists: '--from'"},
    {{"xyzzy"}, ""},
    {{"cite", "list", "--colour"}, ""},
};
INSTANTIATE_TEST_SUITE_P(Misspelt, Suggestions, ::testing::ValuesIn(kSuggestions));

TEST(ExitsText, SuggestionComesBeforeTheTipToPassAWordAsAValue) {
  ParseExit e = exited({"cite", "show", "--formt"});
  // Both tips stand in one search string, so the test fixes their order and that nothing comes
  // between them.
  EXPECT_NE(e.text.find("  tip: a similar argument exists: '--format'\n  tip: to pass '--formt' as a value, use '-- --formt'\n"),
            std::string::npos)
      << e.text;
}

TEST(ExitsText, InvalidUtf8InATextValueIsAUsageErrorButAPathKeepsItsBytes) {
  // 0xC3 opens a two-byte UTF-8 sequence and the second byte is missing, so the name is not valid
  // text. The escape ends the literal on purpose: a hex digit written directly after it would be
  // read as part of the escape.
  ParseExit e = exited({"init", "caf\xC3"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.text.find("invalid UTF-8"), std::string::npos) << e.text;
  Cli cli = testing::parsed({"verify", "caf\xC3"});
  // The same bytes are accepted as a path and must come back unchanged, since file names on POSIX
  // systems are bytes and need not be valid UTF-8.
  EXPECT_EQ(testing::as<Verify>(cli.command).path, Path("caf\xC3"));
}

TEST(ExitsText, UsageLineUsesTheProgramFileName) {
  // Calls parse_args directly because the program name is the point here: it is the first word,
  // and only the part after the last slash may appear in the usage line. The missing name of
  // "init" is just a way to get a message with that line.
  CliParse r = parse_args({"/usr/local/bin/tamrow-dev", "init"});
  // Must be an ASSERT: std::get throws when the variant holds the other alternative, so the check
  // below may run only after this one passes.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  EXPECT_NE(std::get<ParseExit>(r).text.find("Usage: tamrow-dev init [OPTIONS] <NAME>"), std::string::npos)
      << std::get<ParseExit>(r).text;
}

}  // namespace
}  // namespace tamrow::cli
