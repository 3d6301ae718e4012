// `cite` command lines that end before a command runs (help and usage
// errors), the argument relations the parser leaves to the family, and the
// family's place in help, completions and the schema document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/json.hpp"
#include "base/process.hpp"
#include "cli/grammar/cite_relations.hpp"
#include "cli/grammar/completion_model.hpp"
#include "cli/grammar/completions.hpp"
#include "cli/grammar/help.hpp"
#include "cli/grammar/schema.hpp"
#include "grammar_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tamrow::cli {
namespace {

using testing::exited;
using Strings = std::vector<std::string>;

// One table row: the words typed after `tamrow cite`, the status the parse must end with, and a
// fragment of the message. The fragment may sit anywhere in the printed text, so a row pins just
// the wording it is about and the rest of a help page can change without touching it.
struct ExitCase {
  Strings words;  // after "tamrow cite"
  int status;
  std::string contains;
};

// Holds no state of its own. The three tables below, for the frame, the values and the nested
// families, all feed the one test that follows.
class CiteExits : public ::testing::TestWithParam<ExitCase> {};

// Puts `cite` in front of the row's words, lets `exited` run the line, and then compares status,
// output stream and text. The three checks are EXPECTs, so one run of a broken row shows every
// mismatch at once.
TEST_P(CiteExits, EndWithStatusAndMessage) {
  const ExitCase& k = GetParam();
  Strings words = k.words;
  // The parameter is const, hence the copy. `exited` takes the words without a program name,
  // unlike the relation tests further down, which pass a full argv.
  words.insert(words.begin(), "cite");
  ParseExit e = exited(words);
  EXPECT_EQ(e.status, k.status) << testing::joined(words) << "\n" << e.text;
  // The stream follows from the status: help that was asked for (0) goes to stdout, a usage error
  // (2) to stderr. Bare `cite` prints its help page with status 2, so that page is expected on
  // stderr.
  EXPECT_EQ(e.to_stderr, k.status != 0) << testing::joined(words);
  // A substring search: `npos` means the fragment occurs nowhere in the text.
  EXPECT_NE(e.text.find(k.contains), std::string::npos)
      << testing::joined(words) << "\nexpected to contain: " << k.contains << "\ngot:\n" << e.text;
}

// Rules of the `cite` level itself. No words at all gives the usage page, while an option without
// a subcommand gives an error line. A second `--library` is refused whether the pair stands before
// or after the subcommand. Names match exactly, so `List` and `ls` are both unknown.
const ExitCase kFrame[] = {
    {{}, 2, "Usage: tamrow cite [OPTIONS] <COMMAND>"},
    {{"--library", "L"}, 2, "error: 'tamrow cite' requires a subcommand but one was not provided"},
    {{"--library", "L", "--library", "M", "list"}, 2, "cannot be used multiple times"},
    {{"list", "--library", "L", "--library", "M"}, 2, "cannot be used multiple times"},
    {{"--library", "", "list"}, 2, "a value is required for '--library <LIBRARY>'"},
    {{"List"}, 2, "error: unrecognized subcommand 'List'"},
    {{"ls"}, 2, "error: unrecognized subcommand 'ls'"},
    {{"help", "llm-judge", "next"}, 0, "Usage: tamrow cite llm-judge next [OPTIONS] --batch <BATCH>"},
    {{"search", "--help"}, 0, "Two corpora, picked by which library is resolved."},
    {{"ocr", "-h"}, 0, "Run math-aware OCR transcription on entries' PDFs\n"},
};
// The prefix becomes part of the test name, as in `Frame/CiteExits`. Rows are numbered by
// position, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Frame, CiteExits, ::testing::ValuesIn(kFrame));

// Numbers are probed one step past their type: 4294967296 is 2^32 and 18446744073709551616 is
// 2^64. A negative number fails differently by spelling. In `--year -5` the dash makes the second
// word look like an option, so the value counts as missing, whereas `--since=-1` delivers the
// value and has it refused.
const ExitCase kValues[] = {
    {{"add", "--qps", "4294967296"}, 2, "invalid value '4294967296' for '--qps <QPS>'"},
    {{"add", "--concurrency", "18446744073709551616"}, 2, "for '--concurrency <CONCURRENCY>'"},
    {{"add", "--version"}, 2, "a value is required for '--version <N|vN>'"},
    {{"add", "--pdf", "a.pdf", "--pdf", "b.pdf"}, 2, "cannot be used multiple times"},
    {{"add", "--stdin", "--stdin"}, 2, "the argument '--stdin' cannot be used multiple times"},
    {{"add", "--pdf", ""}, 2, "a value is required for '--pdf <PDF>'"},
    {{"add-local"}, 2, "the following required arguments were not provided:\n  <PDF>"},
    {{"add-local", ""}, 2, "a value is required for '<PDF>'"},
    {{"add-local", "n.pdf", "--year", "-5"}, 2, "a value is required for '--year <YEAR>'"},
    {{"add-local", "n.pdf", "--year", "2024.0"}, 2, "invalid value '2024.0' for '--year <YEAR>'"},
    {{"ingest", "refs.bib"}, 2, "unexpected argument 'refs.bib' found"},
    {{"ingest"}, 2, "  --from <PATH>"},
    {{"show"}, 2, "  <KEY>"},
    {{"show", "a", "b"}, 2, "unexpected argument 'b' found"},
    {{"collections", "a", "b"}, 2, "unexpected argument 'b' found"},
    {{"list", "--limit", "-1"}, 2, "a value is required for '--limit <N>'"},
    {{"list", "--limit=18446744073709551616"}, 2, "invalid value '18446744073709551616' for '--limit <N>'"},
    {{"status", "--list", "a", "--list", "b"}, 2, "cannot be used multiple times"},
    {{"verify", "--all", "--all"}, 2, "cannot be used multiple times"},
    {{"ingest-author", "--since", "4294967296"}, 2, "for '--since <SINCE>'"},
    {{"ingest-author", "--since=-1"}, 2, "for '--since <SINCE>'"},
    {{"ingest-author", "--assets", "PDF"}, 2, "[possible values: metadata, pdf, tex, all]"},
    {{"ingest-author", "Ada", "-x"}, 2, "unexpected argument '-x' found"},
    {{"reindex", "extra"}, 2, "unexpected argument 'extra' found"},
    {{"prune-stubs", "--fix"}, 2, "unexpected argument '--fix' found"},
    {{"migrate-arxiv-version", "--limit", "ten"}, 2, "for '--limit <LIMIT>'"},
    {{"arxiv-fetch"}, 2, "  <ID>"},
    {{"arxiv-diff", "x", "y"}, 2, "unexpected argument 'y' found"},
    {{"arxiv-diff", "x", "--to", "v2"}, 2, "invalid value 'v2' for '--to <TO>'"},
    {{"arxiv-diff", "x", "--to", "4294967296"}, 2, "for '--to <TO>'"},
    {{"arxiv-build", "--timeout=-1"}, 2, "for '--timeout <TIMEOUT>'"},
    {{"arxiv-version-diff", "x", "--from", "v2"}, 2, "for '--from <FROM>'"},
    {{"link", "K", "p.pdf"}, 2, "unexpected argument 'p.pdf' found"},
    {{"link", "K"}, 2, "  --pdf <PDF>"},
    {{"attach-supplement", "K"}, 2, "the following required arguments were not provided:\n  <FILES>"},
    {{"search", "heat", "kernel"}, 2, "unexpected argument 'kernel' found"},
    {{"search", "q", "-k", "3"}, 2, "unexpected argument '-k' found"},
    {{"search", "q", "--k", "1.5"}, 2, "for '--k <K>'"},
    {{"check-fidelity"}, 2, "  <BUNDLE>"},
    {{"check-fidelity", "paper/", "--json"}, 2, "a value is required for '--json <JSON>'"},
    {{"source-view"}, 2, "  <ID>"},
    {{"check-project", "a", "b"}, 2, "unexpected argument 'b' found"},
};
// A relation between two options does not belong in this table; those rows go to CiteRelations,
// which also compares the full parse with the separate relation check.
INSTANTIATE_TEST_SUITE_P(Values, CiteExits, ::testing::ValuesIn(kValues));

// The frame rules again, one level down: a bare `zotero` or `llm-judge` prints its page, and
// `--quiet` alone turns that into the missing subcommand error. Choices are matched by case and in
// full, so neither `JSON` nor `markdown` stands for a listed value. `--confidence -0.5` fails as a
// missing value because of the leading dash; the form with an equals sign is accepted, as the
// records test shows.
const ExitCase kNested[] = {
    {{"zotero"}, 2, "Usage: tamrow cite zotero [OPTIONS] <COMMAND>"},
    {{"zotero", "--quiet"}, 2, "error: 'tamrow cite zotero' requires a subcommand but one was not provided"},
    {{"zotero", "sync"}, 2, "error: unrecognized subcommand 'sync'"},
    {{"zotero", "logout", "--force"}, 2, "unexpected argument '--force' found"},
    {{"llm-judge"}, 2, "Commands:\n  status  "},
    {{"llm-judge", "--quiet"}, 2, "error: 'tamrow cite llm-judge' requires a subcommand but one was not provided"},
    {{"llm-judge", "skip"}, 2, "error: unrecognized subcommand 'skip'"},
    {{"llm-judge", "status"}, 2, "  --batch <BATCH>"},
    {{"llm-judge", "next", "--batch", "q", "--format", "JSON"}, 2, "[possible values: md, json]"},
    {{"llm-judge", "next", "--batch", "q", "--format", "markdown"}, 2, "[possible values: md, json]"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f"}, 2, "  --confidence <CONFIDENCE>"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence"}, 2,
     "a value is required for '--confidence <CONFIDENCE>'"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence", "-0.5"}, 2,
     "a value is required for '--confidence <CONFIDENCE>'"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence", "high"}, 2,
     "invalid value 'high' for '--confidence <CONFIDENCE>'"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence", "0,9"}, 2,
     "invalid value '0,9'"},
    // The batch file is JSON, which has no NaN or infinity to store.
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence", "nan"}, 2,
     "invalid value 'nan'"},
    {{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "f", "--confidence", "inf"}, 2,
     "invalid value 'inf'"},
};
INSTANTIATE_TEST_SUITE_P(Nested, CiteExits, ::testing::ValuesIn(kNested));

// Walks the help page once from top to bottom, so the list here must be in the order of the
// command table. A new subcommand needs its name at the right place here and a new count in the
// completions and schema tests.
TEST(CiteHelp, ListsTheSubcommandsInOrderThenHelp) {
  const std::string text = exited({"cite"}).text;
  const Strings names = {"init", "add", "add-local", "sync-zotero", "ingest", "render", "status", "list",
                         "collections", "show", "verify", "backfill", "acquire", "ingest-author", "migrate",
                         "reindex", "prune-stubs", "mark-no-doi", "doctor", "drift", "migrate-pdf-digest",
                         "migrate-arxiv-version", "arxiv-fetch", "arxiv-build", "arxiv-diff",
                         "arxiv-version-diff", "link", "attach-supplement", "promote-url", "zotero", "embed",
                         "search", "ocr", "check-fidelity", "llm-judge", "source-view", "check-project", "help"};
  // Starting at the heading keeps a name in the usage line or description above it from counting
  // as a match.
  std::size_t at = text.find("Commands:\n");
  ASSERT_NE(at, std::string::npos) << text;
  for (const auto& n : names) {
    // The line break, the indent and the trailing space together match a whole name: `add` cannot
    // match the line of `add-local`, which has a dash where the space is expected.
    std::size_t next = text.find("\n  " + n + " ", at);
    ASSERT_NE(next, std::string::npos) << n << " missing or out of order in:\n" << text;
    // Moves past the line break just matched, so the next name has to come later in the text. This
    // is what turns a presence check into an order check.
    at = next + 1;
  }
}

// `--format` exists both on the root and on `llm-judge next`. On the page of `next` the inner one
// must hide the outer one, while `--library` is still inherited from `cite`.
TEST(CiteHelp, NextShowsItsOwnFormatOnly) {
  const std::string text = exited({"cite", "llm-judge", "next", "--help"}).text;
  const std::size_t own = text.find("--format <FORMAT>");
  ASSERT_NE(own, std::string::npos) << text;
  // The search resumes one character after the first hit, so any result other than `npos` would be
  // a second `--format <FORMAT>` entry.
  EXPECT_EQ(text.find("--format <FORMAT>", own + 1), std::string::npos) << text;
  EXPECT_NE(text.find("[default: md] [possible values: md, json]"), std::string::npos) << text;
  EXPECT_EQ(text.find("Output format."), std::string::npos) << text;  // the root's option is shadowed
  EXPECT_NE(text.find("--library <LIBRARY>"), std::string::npos) << text;
}

// Value names belong to each command's own declaration: `--root` shows `<DIR>` for `doctor` but
// `<ROOT>` for `migrate`. The `reindex` row looks for `--library`, which is declared on `cite` and
// reaches the page by inheritance.
TEST(CiteHelp, SubcommandPagesShowDefaultsValueNamesAndInheritedLibrary) {
  struct Case {
    Strings words;
    std::string contains;
  };
  const Case cases[] = {
      {{"cite", "add", "-h"}, "--version <N|vN>"},
      {{"cite", "add", "-h"}, "[default: 8]"},
      {{"cite", "doctor", "-h"}, "--root <DIR>"},
      {{"cite", "migrate", "-h"}, "--root <ROOT>"},
      {{"cite", "arxiv-build", "-h"}, "[default: auto]"},
      {{"cite", "ingest-author", "-h"}, "[default: metadata] [possible values: metadata, pdf, tex, all]"},
      {{"cite", "attach-supplement", "-h"}, "Usage: tamrow cite attach-supplement [OPTIONS] <KEY> <FILES>..."},
      {{"cite", "doctor", "-h"}, "(\"Veskar Instructor Solutions, Chapter 8\")"},
      {{"cite", "reindex", "-h"}, "--library <LIBRARY>"},
  };
  for (const Case& k : cases) {
    ParseExit e = exited(k.words);
    // These words already include `cite`, and `-h` is a request for help, so status 0 is expected
    // rather than the 2 of a bare family name.
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.text.find(k.contains), std::string::npos) << testing::joined(k.words) << "\n" << e.text;
  }
}

// ---- relations the parser leaves to the family ------------------------------

struct RelationCase {
  Strings words;  // after "tamrow cite"
  std::string error;  // empty: the line passes
};

// The plain TESTs below reuse this name but not this fixture. The rows run as
// `Cite/CiteRelations`, the plain ones as `CiteRelations`, which matters when filtering.
class CiteRelations : public ::testing::TestWithParam<RelationCase> {};

// Checks each line by two routes, the whole parse and `cite_relation_error` alone, and requires
// them to agree. A line that passes must pass both; a line that is refused must give the same text
// and status from both.
TEST_P(CiteRelations, RefuseBrokenLinesAsUsageErrors) {
  const RelationCase& k = GetParam();
  // argv[0] is a full path on purpose: the usage line expected below still begins with plain
  // `tamrow cite`.
  Strings argv = {"/usr/bin/tamrow", "cite"};
  argv.insert(argv.end(), k.words.begin(), k.words.end());
  CliParse parsed = parse_args(argv);
  auto e = grammar::cite_relation_error(argv);
  if (k.error.empty()) {
    // Also proves that the row is well formed. A typo in a passing row would satisfy the relation
    // check, which stays silent on unknown options, but not the full parse.
    EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << testing::joined(k.words);
    // The streamed operands are evaluated only when the check fails, which is when `e` holds a
    // value, so reading `e->text` here is valid.
    EXPECT_FALSE(e.has_value()) << testing::joined(k.words) << "\n" << e->text;
    // The rest of the test reads the error, which a passing line does not have.
    return;
  }
  // ASSERT rather than EXPECT, since the lines below dereference `e`.
  ASSERT_TRUE(e.has_value()) << testing::joined(k.words);
  // The whole parse refuses the line with the same usage error.
  const auto* exit = std::get_if<ParseExit>(&parsed);
  // `get_if` yields null when the parse succeeded, so this stops before the pointer is used.
  ASSERT_NE(exit, nullptr) << testing::joined(k.words);
  EXPECT_EQ(exit->text, e->text);
  EXPECT_EQ(exit->status, 2);
  EXPECT_EQ(e->status, 2);
  EXPECT_TRUE(e->to_stderr);
  // `rfind` with position 0 can match only at the start, so the result is 0 for a text with this
  // prefix and `npos` otherwise. The prefix covers the whole error paragraph and the blank line
  // before the usage.
  EXPECT_EQ(e->text.rfind("error: " + k.error + "\n\nUsage: tamrow cite ", 0), 0u) << e->text;
  EXPECT_NE(e->text.find("For more information, try '--help'."), std::string::npos) << e->text;
}

// A conflict is worded in a fixed order, not the typed one: `drift --all --root d` and `drift
// --root d --all` give the same sentence. A relation also binds just its own command, hence the
// `backfill --all k` row.
INSTANTIATE_TEST_SUITE_P(
    Cite, CiteRelations,
    ::testing::Values(
        RelationCase{{"doctor", "--mark-mismatch"}, "the following required arguments were not provided:\n  --artefacts"},
        RelationCase{{"doctor", "--mark-mismatch", "--fix"}, "the following required arguments were not provided:\n  --artefacts"},
        RelationCase{{"doctor", "--artefacts", "--mark-mismatch"}, ""},
        RelationCase{{"doctor", "--artefacts"}, ""},
        RelationCase{{"doctor", "--fix"}, ""},
        RelationCase{{"drift", "--all", "--root", "d"}, "the argument '--all' cannot be used with '--root <DIR>'"},
        RelationCase{{"drift", "--root", "d", "--all"}, "the argument '--all' cannot be used with '--root <DIR>'"},
        RelationCase{{"drift", "--all"}, ""},
        RelationCase{{"drift", "--root", "d"}, ""},
        // Neighbouring commands with the same names are not bound by them.
        RelationCase{{"backfill", "--all", "k"}, ""},
        RelationCase{{"--library", "L", "zotero", "login", "--api-key", "k", "--api-key-stdin"},
                     "the argument '--api-key <API_KEY>' cannot be used with '--api-key-stdin'"},
        RelationCase{{"zotero", "login", "--api-key-env", "V", "--api-key", "k"},
                     "the argument '--api-key <API_KEY>' cannot be used with '--api-key-env <VAR>'"},
        RelationCase{{"zotero", "login", "--api-key-env", "V", "--api-key-stdin"},
                     "the argument '--api-key-stdin' cannot be used with '--api-key-env <VAR>'"},
        RelationCase{{"zotero", "login", "--api-key-stdin", "--user-id", "1"}, ""},
        // One work by its id, or every arXiv work of the library; never both.
        RelationCase{{"arxiv-fetch"}, "the following required arguments were not provided:\n  <ID>"},
        RelationCase{{"arxiv-fetch", "--all"}, ""},
        RelationCase{{"arxiv-fetch", "2101.00001"}, ""},
        RelationCase{{"arxiv-fetch", "--all", "2101.00001"}, "the argument '--all' cannot be used with '<ID>'"},
        RelationCase{{"arxiv-fetch", "--all", "--version", "2"},
                     "the argument '--all' cannot be used with '--version <N|vN>'"}));

// Lines the relation check has no say in: another family, an unknown option, which the parser
// itself reports, and an argv too short to hold a subcommand.
TEST(CiteRelations, LinesOutsideCitePass) {
  EXPECT_FALSE(grammar::cite_relation_error(Strings{"tamrow", "rag", "sync", "--deep"}).has_value());
  EXPECT_FALSE(grammar::cite_relation_error(Strings{"tamrow", "cite", "doctor", "--bogus"}).has_value());
  EXPECT_FALSE(grammar::cite_relation_error(Strings{"tamrow"}).has_value());
}

// Relations refer to arguments by name, so the compiler cannot notice when an option is renamed in
// the command table. This walk finds a relation whose command or argument no longer exists.
TEST(CiteRelations, NameArgumentsTheTableDeclares) {
  const grammar::Command root = build_root_command();
  const grammar::Command* cite = root.find_sub("cite");
  ASSERT_NE(cite, nullptr);
  for (const auto& r : grammar::cite_arg_relations()) {
    // Relation paths are relative to `cite`; an empty path would mean options of `cite` itself.
    const grammar::Command* cmd = cite;
    for (const auto& name : r.path) {
      // Once a name is not found, null is carried through the rest of the path, so the walk ends
      // at the ASSERT below instead of dereferencing null.
      cmd = cmd ? cmd->find_sub(name) : nullptr;
    }
    ASSERT_NE(cmd, nullptr) << r.arg;
    EXPECT_NE(cmd->find_arg(r.arg), nullptr) << cmd->name << " " << r.arg;
    EXPECT_NE(cmd->find_arg(r.other), nullptr) << cmd->name << " " << r.other;
    EXPECT_NE(r.arg, r.other);
  }
}

// ---- completions and schema --------------------------------------------------

TEST(CiteTable, CompletionsOfferTheFamily) {
  // Nodes are keyed by the command names joined with a double underscore. Dashes inside a name
  // stay, as in `tamrow__cite__llm-judge__next`.
  const auto nodes = grammar::completion_nodes(build_root_command());
  // Returns a pointer into `nodes`, valid while that vector lives, or null for an unknown key.
  auto node = [&](const std::string& key) -> const grammar::CompletionNode* {
    for (const auto& n : nodes)
      if (n.key == key) return &n;
    return nullptr;
  };
  const auto* cite = node("tamrow__cite");
  ASSERT_NE(cite, nullptr);
  EXPECT_EQ(cite->subcommands.size(), 38u);  // 37 and help
  const auto* next = node("tamrow__cite__llm-judge__next");
  ASSERT_NE(next, nullptr);
  // Counts instead of stopping at the first hit: the root's `--format` must not be offered next to
  // the one `next` declares.
  int formats = 0;
  for (const auto& o : next->options) {
    if (o.long_name != "format") continue;
    ++formats;
    EXPECT_EQ(o.choices, (Strings{"md", "json"}));
  }
  EXPECT_EQ(formats, 1);
  const auto* assets = node("tamrow__cite__ingest-author");
  ASSERT_NE(assets, nullptr);
  ASSERT_NE(node("tamrow__cite__zotero__login"), nullptr);

}

// The generated bash script, loaded in bash and asked for candidates.
TEST(CiteTable, BashCompletesTheFamily) {
  // Holds the script and also serves as HOME and working directory of the bash process, so it has
  // to outlive the run.
  tamrow::testing::TempDir dir;
  auto file = dir.write("tamrow.bash", grammar::completion_script(build_root_command(), CompletionShell::Bash));
  // `probe` sets up what bash provides when Tab is pressed, calls `_tamrow` and prints the
  // candidates on one line. The last word is the one being completed: `probe tamrow cite
  // migrate-arxiv` passes three words, so COMP_CWORD is 2.
  const std::string probes =
      "source " + file.string() + "\n"
      "probe() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tamrow; echo \"${COMPREPLY[*]}\"; }\n"
      "probe tamrow cite migrate-arxiv\n"
      "probe tamrow cite --library L llm-judge n\n"
      "probe tamrow cite llm-judge next --batch q --format ''\n"
      "probe tamrow --format json cite ingest-author --assets ''\n"
      "probe tamrow cite check-fidelity p --llm\n";
  proc::RunOptions opts;
  // Without these two flags bash could read startup files, whose completions or output would make
  // the result depend on the machine.
  opts.argv = {"bash", "--norc", "--noprofile", "-c", probes};
  opts.env_set = {{"HOME", dir.path().string()}};
  opts.cwd = dir.path();
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::run(opts);
  // Two separate failures: the process could not be run at all, or bash ran and reported an error,
  // in which case its stderr is shown.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->success()) << r->err;
  // Compares the complete output, one line per probe in the same order, so a new probe needs its
  // line here. The second and fourth probes show that an option with a value ahead of the
  // subcommand does not throw off the walk.
  EXPECT_EQ(r->out,
            "migrate-arxiv-version\n"
            "next\n"
            "md json\n"
            "metadata pdf tex all\n"
            "--llm-judge-queue\n");
}

TEST(CiteTable, SchemaDescribesTheFamily) {
  const auto doc = nlohmann::json::parse(
      grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Compact));
  // Positions in the document follow the order of the command table. A root command added before
  // `cite` shifts this index, and the name check right after it then reports the shift.
  const auto& cite = doc["subcommands"][14];
  ASSERT_EQ(cite["name"], "cite");
  ASSERT_EQ(cite["subcommands"].size(), 38u);
  EXPECT_EQ(cite["subcommands"][0]["name"], "init");
  // With 38 entries the last index is 37, which leaves 36 for the last real command, just ahead of
  // `help`.
  EXPECT_EQ(cite["subcommands"][36]["name"], "check-project");
  const auto& judge = cite["subcommands"][34];
  ASSERT_EQ(judge["name"], "llm-judge");
  const auto& next = judge["subcommands"][1];
  ASSERT_EQ(next["name"], "next");
  EXPECT_EQ(next["args"][1]["name"], "format");
  EXPECT_EQ(next["args"][1]["default"], "md");
  const auto& supplement = cite["subcommands"][27];
  ASSERT_EQ(supplement["name"], "attach-supplement");
  // `required` and `multiple` together describe `<FILES>...`: at least one file, and as many more
  // as given.
  EXPECT_EQ(supplement["args"][1]["required"], true);
  EXPECT_EQ(supplement["args"][1]["multiple"], true);
  EXPECT_EQ(supplement["args"][2]["default"], "");
}

}  // namespace
}  // namespace tamrow::cli
