// `cite` command lines that parse, and the records they fill: defaults,
// lists in command-line order, values kept exactly as typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/parser.hpp"
#include "grammar_test_util.hpp"

// Expected records name only the fields a case sets; every other field is
// meant to hold its default, which is exactly what the warning flags.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tamrow::cli {
namespace {

namespace c = args::cite;
using testing::as;
using testing::parsed;
using Strings = std::vector<std::string>;
using testing::other_values;
using testing::words_for;

// The record of `tamrow cite <words>`.
CiteArgs cite_args(Strings words) {
  // `words` was taken by value, so the caller's list stays as it is.
  words.insert(words.begin(), "cite");
  // Keeps the whole family record, the library included; `cite` below narrows it to the
  // subcommand.
  return as<CiteArgs>(parsed(words).command);
}
// Drops the family's own options. A row may therefore carry `--library L` and still equal a record
// that knows nothing of it.
CiteCommand cite(Strings words) { return cite_args(std::move(words)).command; }

// A command line and the complete record it must produce. The expected side is a full value, so a
// field the row does not mention is checked too, against its default.
struct CiteCase {
  Strings words;
  CiteCommand expected;
};

// Stateless; each table below covers one group of subcommands and adds its own prefix to the test
// names.
class CiteRecords : public ::testing::TestWithParam<CiteCase> {};

// Parses the row's words and compares the result with the expected record as a whole, so an option
// that also disturbs a second field fails here.
TEST_P(CiteRecords, FillTheChosenVariant) {
  const CiteCase& k = GetParam();
  Strings words = k.words;
  // This copy serves the failure message alone, since `cite` adds the family name to its own copy.
  words.insert(words.begin(), "cite");
  EXPECT_EQ(cite(k.words), k.expected) << testing::joined(words);
}

// Most records are written by position, so their values must follow the field order of the struct;
// swapping two fields of the same type would change the meaning of a row without a compile error.
// The largest accepted numbers are here, 4294967295 for `--qps` and 18446744073709551615 for
// `--concurrency`, each one below the value the exit tests see refused. A leading plus is allowed,
// so `+7` reads as 7. `Quill, Ada` stays one author: repeating the option separates authors, a
// comma does not.
INSTANTIATE_TEST_SUITE_P(
    CreationAndIngest, CiteRecords,
    ::testing::Values(
        CiteCase{{"init"}, c::Init{}},
        CiteCase{{"init", "--scan", "--from-zotero"}, c::Init{true, std::nullopt, true}},
        CiteCase{{"init", "--from", "old/refs"}, c::Init{false, Path("old/refs"), false}},
        CiteCase{{"add"}, c::Add{}},
        CiteCase{{"add", "10.1000/xyz", "2101.00001", "--pdf", "f.pdf"},
                 c::Add{.identifiers = {"10.1000/xyz", "2101.00001"}, .pdf = Path("f.pdf")}},
        CiteCase{{"add", "2101.00001", "--version", "v2"},
                 c::Add{{"2101.00001"}, false, std::nullopt, false, 8, 5, false, false, false, 180, "v2"}},
        CiteCase{{"add", "A", "--concurrency", "0", "--qps", "0", "--eprint-timeout", "+7", "--stdin",
                  "--audit-only", "--no-eprint", "--eprint-all-versions", "--no-eprint-build"},
                 c::Add{{"A"}, true, std::nullopt, true, 0, 0, true, true, true, 7, std::nullopt}},
        CiteCase{{"add", "--qps", "4294967295", "--concurrency", "18446744073709551615"},
                 c::Add{.concurrency = std::numeric_limits<std::uint64_t>::max(), .qps = 4294967295u}},
        CiteCase{{"add-local", "notes.pdf", "--authors", "Quill, Ada"},
                 c::AddLocal{"notes.pdf", std::nullopt, {"Quill, Ada"}, std::nullopt, "misc", false}},
        CiteCase{{"add-local", "n.pdf", "--authors", "A", "--authors", "B", "--type", "Article", "--year",
                  "1887", "--title", "", "--deep-scan"},
                 c::AddLocal{"n.pdf", "", {"A", "B"}, 1887u, "Article", true}},
        CiteCase{{"sync-zotero"}, c::SyncZotero{}},
        CiteCase{{"sync-zotero", "--both", "--push"}, c::SyncZotero{true, false, true}},
        CiteCase{{"ingest", "--from", "refs.bib", "--only-missing"},
                 c::Ingest{"refs.bib", std::nullopt, true}},
        CiteCase{{"ingest", "--pdf-dir", "pdfs", "--from", "refs.bib"},
                 c::Ingest{"refs.bib", Path("pdfs"), false}}));

// `--limit 0` must arrive as a stored 0, distinct from no limit given, which stays empty.
// Positionals keep their typed order even with options between them: `b`, two options, then `a`
// gives `{"b", "a"}`. `--list nonsense` parses because the grammar does not check that name.
INSTANTIATE_TEST_SUITE_P(
    RenderStatusVerify, CiteRecords,
    ::testing::Values(
        CiteCase{{"render"}, c::Render{}},
        CiteCase{{"render", "--project", "../paper"}, c::Render{Path("../paper")}},
        CiteCase{{"status", "--list", "nonsense", "--library-only"}, c::Status{std::nullopt, true, "nonsense"}},
        CiteCase{{"list"}, c::List{}},
        CiteCase{{"list", "--limit", "0"}, c::List{{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0u}},
        CiteCase{{"list", "b", "--title", "Graph", "--author", "Lab", "a", "--collection", "author:x"},
                 c::List{{"b", "a"}, std::nullopt, "author:x", "Graph", "Lab", std::nullopt}},
        CiteCase{{"collections"}, c::Collections{}},
        CiteCase{{"collections", "author:x", "--prune"}, c::Collections{"author:x", true}},
        CiteCase{{"show", "knuth1984"}, c::Show{"knuth1984"}},
        CiteCase{{"verify"}, c::Verify{false, {}, "auto"}},
        CiteCase{{"verify", "--remote", "off", "k1"}, c::Verify{false, {"k1"}, "off"}},
        CiteCase{{"backfill"}, c::Backfill{}},
        CiteCase{{"backfill", "--all", "k1", "k2"}, c::Backfill{true, {"k1", "k2"}, false}}));

// List values are taken whole: `--collection a,b` followed by `--collection c` gives two entries,
// `a,b` and `c`. The words of an author name likewise stay separate entries and are not joined
// here. The long `ingest-author` row sets every option but `--orcid`, with 0 for three of the
// numbers, so a stored zero cannot be mistaken for a default.
INSTANTIATE_TEST_SUITE_P(
    AcquireAndAuthors, CiteRecords,
    ::testing::Values(
        CiteCase{{"acquire"}, c::Acquire{}},
        CiteCase{{"acquire", "--collection", "a,b", "k1", "--collection", "c", "k2", "--commit"},
                 c::Acquire{{"a,b", "c"}, false, {"k1", "k2"}, true}},
        CiteCase{{"ingest-author"}, c::IngestAuthor{}},
        CiteCase{{"ingest-author", "Ada", "Quill"}, c::IngestAuthor{.name = {"Ada", "Quill"}}},
        CiteCase{{"ingest-author", "--orcid", "0000-0002-1825-0097"},
                 c::IngestAuthor{.orcid = "0000-0002-1825-0097"}},
        CiteCase{{"ingest-author", "--since", "4294967295", "--assets", "pdf", "--top", "0", "--concurrency",
                  "0", "--qps", "0", "--yes", "--verify", "--fresh", "--dry-run", "--collection", "c",
                  "--openalex-id", "A1", "--affiliation", "Lab"},
                 c::IngestAuthor{{}, std::nullopt, "A1", "Lab", 0, 4294967295u, c::AuthorAssets::Pdf, 0, 0,
                                 true, true, "c", true, true}}));

// `reindex --library L -q` equals a default record because neither option belongs to the
// subcommand. Paths are stored as typed, so `~/src` keeps its tilde. The two `doctor` rows satisfy
// the rule that `--mark-mismatch` needs `--artefacts`, in either order; without it the line would
// end as a usage error before any record existed.
INSTANTIATE_TEST_SUITE_P(
    Maintenance, CiteRecords,
    ::testing::Values(
        CiteCase{{"migrate"}, c::Migrate{}},
        CiteCase{{"migrate", "--yes", "--root", "~/src"}, c::Migrate{true, Path("~/src")}},
        CiteCase{{"reindex"}, c::Reindex{}},
        CiteCase{{"reindex", "--library", "L", "-q"}, c::Reindex{}},
        CiteCase{{"prune-stubs"}, c::PruneStubs{}},
        CiteCase{{"mark-no-doi"}, c::MarkNoDoi{}},
        CiteCase{{"mark-no-doi", "--dry-run", "a", "b", "c"}, c::MarkNoDoi{{"a", "b", "c"}, true}},
        CiteCase{{"doctor", "--artefacts", "--mark-mismatch"}, c::Doctor{false, std::nullopt, false, true, true}},
        CiteCase{{"doctor", "--mark-mismatch", "--fix", "--artefacts", "--root", "r", "--allow-dirty"},
                 c::Doctor{true, Path("r"), true, true, true}},
        CiteCase{{"drift", "--all"}, c::Drift{std::nullopt, true}},
        CiteCase{{"drift", "--root", "d", "--fix", "--allow-dirty"}, c::Drift{Path("d"), false, true, true}},
        CiteCase{{"migrate-pdf-digest", "--commit"}, c::MigratePdfDigest{true}},
        CiteCase{{"migrate-arxiv-version"}, c::MigrateArxivVersion{}},
        CiteCase{{"migrate-arxiv-version", "--limit", "0", "--from-arxiv"}, c::MigrateArxivVersion{true, 0u}}));

// An id is not taken apart: `2503.10880v3` keeps its suffix and leaves the version empty, while
// `--version v3` fills the version and leaves the id alone. `--from` and `--to` land by name, so
// `--to 4 --from 1` gives 1 and 4 in that order, and the parser accepts both ends of the range, 0
// and 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Arxiv, CiteRecords,
    ::testing::Values(
        CiteCase{{"arxiv-fetch", "2503.10880v3"}, c::ArxivFetch{"2503.10880v3", std::nullopt}},
        CiteCase{{"arxiv-fetch", "arXiv:2503.10880", "--version", "v3"}, c::ArxivFetch{"arXiv:2503.10880", "v3"}},
        CiteCase{{"arxiv-fetch", "--all"}, c::ArxivFetch{std::nullopt, std::nullopt, true}},
        CiteCase{{"arxiv-build"}, c::ArxivBuild{}},
        CiteCase{{"arxiv-build", "k", "2503.1", "--engine", "tectonic", "--timeout", "0", "--force",
                  "--dry-run", "--keep-build", "--collection", "author:A5"},
                 c::ArxivBuild{{"k", "2503.1"}, "author:A5", true, true, "tectonic", 0, true}},
        CiteCase{{"arxiv-diff", "2503.10880v3"}, c::ArxivDiff{.id = "2503.10880v3"}},
        CiteCase{{"arxiv-diff", "x", "--from", "0", "--to", "4294967295"}, c::ArxivDiff{"x", 0u, 4294967295u}},
        CiteCase{{"arxiv-version-diff", "2503.10880"}, c::ArxivVersionDiff{.id = "2503.10880"}},
        CiteCase{{"arxiv-version-diff", "2503.10880v3", "--to", "4", "--from", "1"},
                 c::ArxivVersionDiff{"2503.10880v3", 1u, 4u}}));

// The first positional of `attach-supplement` is the key and all later ones are files.
// `--api-key-env` stores the name of the variable, not its content. `zotero` has a level of its
// own, so its record wraps the record of the chosen inner command, and `--library` given there
// still goes to the `cite` record.
INSTANTIATE_TEST_SUITE_P(
    LinkAndZotero, CiteRecords,
    ::testing::Values(
        CiteCase{{"link", "K", "--pdf", "p.pdf"}, c::Link{"K", "p.pdf", false}},
        CiteCase{{"link", "--force", "--pdf", "../p.pdf", "K"}, c::Link{"K", "../p.pdf", true}},
        CiteCase{{"attach-supplement", "K", "a.pdf", "b.csv", "--label", "SI"},
                 c::AttachSupplement{"K", {"a.pdf", "b.csv"}, "SI", false}},
        CiteCase{{"attach-supplement", "K", "a.pdf", "--force"}, c::AttachSupplement{"K", {"a.pdf"}, "", true}},
        CiteCase{{"promote-url"}, c::PromoteUrl{}},
        CiteCase{{"promote-url", "--all", "k1", "k2"}, c::PromoteUrl{{"k1", "k2"}, true}},
        CiteCase{{"zotero", "login"}, c::Zotero{c::zotero::Login{}}},
        CiteCase{{"zotero", "login", "--api-key", "", "--user-id", "42"},
                 c::Zotero{c::zotero::Login{"", "42", false, std::nullopt}}},
        CiteCase{{"zotero", "login", "--api-key-stdin"}, c::Zotero{c::zotero::Login{std::nullopt, std::nullopt, true}}},
        CiteCase{{"zotero", "login", "--api-key-env", "ZOTERO_API_KEY"},
                 c::Zotero{c::zotero::Login{std::nullopt, std::nullopt, false, "ZOTERO_API_KEY"}}},
        CiteCase{{"zotero", "logout"}, c::Zotero{c::zotero::Logout{}}},
        CiteCase{{"zotero", "status", "--library", "L"}, c::Zotero{c::zotero::Status{}}}));

// A query of several words must be one quoted argument; a second bare word is refused in the exit
// tests. `--k 8` equals `Search{"q"}`, so the record cannot tell a default that was typed from one
// that was left out.
INSTANTIATE_TEST_SUITE_P(
    EmbedSearchOcrFidelity, CiteRecords,
    ::testing::Values(
        CiteCase{{"embed"}, c::Embed{}},
        CiteCase{{"embed", "--all", "k1", "--project", "p"}, c::Embed{true, {"k1"}, Path("p")}},
        CiteCase{{"search", "heat kernel bounds"}, c::Search{"heat kernel bounds", 8, false, false}},
        CiteCase{{"search", "q", "--k", "0", "--json", "--with-snippet"}, c::Search{"q", 0, true, true}},
        CiteCase{{"search", "q", "--k", "8"}, c::Search{"q"}},
        CiteCase{{"ocr", "--embed-math", "k1", "k2"}, c::Ocr{false, {"k1", "k2"}, true}},
        CiteCase{{"check-fidelity", "paper/"}, c::CheckFidelity{"paper/"}},
        CiteCase{{"check-fidelity", "main.tex", "--json", "r.json", "--bib", "refs.bib", "--llm-judge-queue", "q.json"},
                 c::CheckFidelity{"main.tex", Path("refs.bib"), Path("r.json"), Path("q.json")}}));

// The parser checks the form of a confidence, not its range, so 2 and -0.5 both pass. The negative
// one needs the equals sign, because as a separate word its dash would make it look like an
// option. The function name is free text at this stage: `praise` is stored like `supporting`.
INSTANTIATE_TEST_SUITE_P(
    JudgeSourceProject, CiteRecords,
    ::testing::Values(
        CiteCase{{"llm-judge", "status", "--batch", "q.json"}, c::LlmJudge{c::llm_judge::Status{"q.json"}}},
        CiteCase{{"llm-judge", "next", "--batch", "q.json"},
                 c::LlmJudge{c::llm_judge::Next{"q.json", c::LlmJudgeFormat::Md}}},
        CiteCase{{"llm-judge", "next", "--format", "json", "--batch", "q.json"},
                 c::LlmJudge{c::llm_judge::Next{"q.json", c::LlmJudgeFormat::Json}}},
        CiteCase{{"llm-judge", "answer", "--batch", "q.json", "--request-id", "r1", "--function", "praise",
                  "--confidence", "2"},
                 c::LlmJudge{c::llm_judge::Answer{"q.json", "r1", "praise", 2.0f, std::nullopt}}},
        CiteCase{{"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function", "supporting",
                  "--confidence=-0.5", "--rationale", "states it"},
                 c::LlmJudge{c::llm_judge::Answer{"b", "r", "supporting", -0.5f, "states it"}}},
        CiteCase{{"llm-judge", "commit", "--batch", "q.json"}, c::LlmJudge{c::llm_judge::Commit{"q.json"}}},
        CiteCase{{"source-view", "10.1000/xyz123", "--json"}, c::SourceView{"10.1000/xyz123", true}},
        CiteCase{{"source-view", "5 U.S.C. 552"}, c::SourceView{"5 U.S.C. 552", false}},
        CiteCase{{"check-project"}, c::CheckProject{}},
        CiteCase{{"check-project", "../paper", "--json"}, c::CheckProject{Path("../paper"), true}}));

// The same value must be found at each depth: before the subcommand, after it, and on or below an
// inner family. The first check compares whole records, which shows that the position of the
// option leaves the command untouched as well.
TEST(CiteFrame, LibraryIsGlobalWithinTheFamily) {
  EXPECT_EQ(cite_args({"--library", "L", "list"}), cite_args({"list", "--library", "L"}));
  EXPECT_EQ(cite_args({"list", "--library", "./lib"}).library, Path("./lib"));
  EXPECT_EQ(cite_args({"zotero", "status", "--library", "L"}).library, Path("L"));
  EXPECT_EQ(cite_args({"llm-judge", "--library", "L", "commit", "--batch", "b"}).library, Path("L"));
  EXPECT_EQ(cite_args({"list"}).library, std::nullopt);
}

// Only the subcommand that the first word naming one names is built for a
// parse; a value that happens to be another subcommand's name must still
// read as the value, with the subcommand after it chosen.
TEST(CiteFrame, AValueThatNamesASubcommandStaysAValue) {
  // `init` is the first word that names a subcommand, yet it is the value of `--library`; the
  // command is the `list` after it.
  const CiteArgs before = cite_args({"--library", "init", "list"});
  EXPECT_EQ(before.library, Path("init"));
  EXPECT_EQ(before.command, CiteCommand(c::List{}));
  const CiteArgs shown = cite_args({"--library", "list", "show", "k"});
  EXPECT_EQ(shown.library, Path("list"));
  EXPECT_EQ(shown.command, CiteCommand(c::Show{"k"}));
  // Once `list` is chosen, later words are its keys, even when they spell other subcommands.
  EXPECT_EQ(cite({"list", "init", "show"}), CiteCommand(c::List{{"init", "show"}}));
}

TEST(CiteFrame, ConfidenceReadsAsAFloat) {
  // Unwraps two levels, the `llm-judge` record and then its `answer`. The value travels as a
  // separate word, so this helper cannot be used with a negative number.
  auto confidence = [](const std::string& v) {
    auto j = as<c::LlmJudge>(cite({"llm-judge", "answer", "--batch", "b", "--request-id", "r", "--function",
                                   "f", "--confidence", v}));
    return as<c::llm_judge::Answer>(j.command).confidence;
  };
  // 0.1 has no exact binary form, hence the comparison with a tolerance of a few units in the last
  // place.
  EXPECT_FLOAT_EQ(confidence("1e-1"), 0.1f);
  EXPECT_FLOAT_EQ(confidence("+.25"), 0.25f);
  EXPECT_FLOAT_EQ(confidence("1.5"), 1.5f);  // no range check here
}

// The root's --format and the request format of `llm-judge next` never
// reach each other's record.
TEST(CiteFrame, NextFormatIsKeptApartFromTheRootFormat) {
  // `root` is optional because the root option stays empty unless typed, while `next` always holds
  // a format, `Md` by default.
  struct Case {
    Strings words;
    std::optional<std::string> root;
    c::LlmJudgeFormat next;
  };
  const Case cases[] = {
      {{"cite", "llm-judge", "next", "--batch", "q.json"}, std::nullopt, c::LlmJudgeFormat::Md},
      {{"--format", "json", "cite", "llm-judge", "next", "--batch", "q.json"}, "json", c::LlmJudgeFormat::Md},
      {{"cite", "llm-judge", "next", "--batch", "q.json", "--format", "json"}, std::nullopt, c::LlmJudgeFormat::Json},
      {{"cite", "--format", "human", "llm-judge", "next", "--batch", "q", "--format", "json"}, "human",
       c::LlmJudgeFormat::Json},
      {{"cite", "llm-judge", "--format", "ndjson", "next", "--batch", "q"}, "ndjson", c::LlmJudgeFormat::Md},
  };
  for (const Case& k : cases) {
    // These words start at the root, without the helpers that add `cite`, because a `--format` can
    // also stand ahead of the family name.
    Cli cli = parsed(k.words);
    // Position decides the owner: up to and including `llm-judge --format ndjson` the option is
    // the root's, and after the word `next` it belongs to `next`. The fourth row gives both on one
    // line, `human` for the root and `json` for the request.
    EXPECT_EQ(cli.format, k.root) << testing::joined(k.words);
    auto j = as<c::LlmJudge>(as<CiteArgs>(cli.command).command);
    EXPECT_EQ(as<c::llm_judge::Next>(j.command).format, k.next) << testing::joined(k.words);
  }
}

// The readers' own guards, for a level that the parser would never hand
// over: a table and a reader that disagree must say what is missing.
TEST(CiteReaders, ReportWhatALevelLacks) {
  // `cite_cmd` and `judge` below are references into this tree, so it has to stay alive for the
  // whole test.
  const grammar::Command root = build_root_command();
  const grammar::Command& cite_cmd = *root.find_sub("cite");
  const grammar::Command& judge = *cite_cmd.find_sub("llm-judge");

  // A level on which no subcommand was started, which is how a line ending at `cite` would look to
  // the reader.
  grammar::Matches bare(cite_cmd);
  EXPECT_EQ(grammar::parse_cite_args(bare).error(), "a subcommand is required but one was not provided");
  grammar::Matches bare_judge(judge);
  EXPECT_EQ(grammar::parse_llm_judge_args(bare_judge).error(), "a subcommand is required but one was not provided");

  // Built outside the table, so no reader has a branch for it. One stranger serves both readers,
  // and each must quote its name in the error.
  grammar::Command stranger = grammar::command("skip", "not in the table");
  grammar::Matches odd(judge);
  odd.start_sub(stranger);
  EXPECT_EQ(grammar::parse_llm_judge_args(odd).error(), "the subcommand 'skip' wasn't recognized");
  grammar::Matches odd_cite(cite_cmd);
  odd_cite.start_sub(stranger);
  EXPECT_EQ(grammar::parse_cite_args(odd_cite).error(), "the subcommand 'skip' wasn't recognized");

  // Fills a slot by hand with a single value and marks it as given, standing in for what a parse
  // would leave there.
  auto set = [](grammar::Matches& m, const std::string& id, const std::string& v) {
    grammar::Slot& s = m.slot(id);
    s.values = {v};
    s.given = true;
  };
  grammar::Matches level(judge);
  // `start_sub` returns a reference to the inner level, so values set through `answer` are seen
  // when `level` is read.
  grammar::Matches& answer = level.start_sub(*judge.find_sub("answer"));
  set(answer, "batch", "b");
  set(answer, "request_id", "r");
  set(answer, "function", "supporting");
  EXPECT_EQ(grammar::parse_llm_judge_args(level).error(),
            "the following required argument was not provided: confidence");
  set(answer, "confidence", "1.25");
  // The same level is read again after the missing slot is filled, which also shows that the
  // failed read left the other three values in place.
  auto filled = grammar::parse_llm_judge_args(level);
  ASSERT_TRUE(filled.has_value()) << filled.error();
  // 1.25 is exact in binary, so comparing the records with plain equality works despite the float.
  EXPECT_EQ(as<c::llm_judge::Answer>(*filled), (c::llm_judge::Answer{"b", "r", "supporting", 1.25f, std::nullopt}));

  // A defaulted value counts as required when the record is filled.
  grammar::Matches next_level(judge);
  set(next_level.start_sub(*judge.find_sub("next")), "batch", "b");
  // A level built by hand does not receive the defaults of the table. A real parse would have put
  // `md` into this slot.
  EXPECT_EQ(grammar::parse_llm_judge_args(next_level).error(),
            "the following required argument was not provided: format");

  // `assets` is left unset here too, but the reader reports one missing argument, not a list, and
  // `top` is the one it names.
  grammar::Matches ingest_level(cite_cmd);
  grammar::Matches& ingest = ingest_level.start_sub(*cite_cmd.find_sub("ingest-author"));
  set(ingest, "concurrency", "6");
  set(ingest, "qps", "5");
  EXPECT_EQ(grammar::parse_cite_args(ingest_level).error(),
            "the following required argument was not provided: top");
}

// ---- every argument of the table lands in its own field --------------------

// The `cite` record of a line, read without the relations between options
// (they refuse some lines this walk builds, such as --mark-mismatch alone).
std::optional<CiteArgs> read_line(const grammar::Command& root, const Strings& line) {
  // Goes through `parse_matches` and the reader separately, the two steps between which the
  // relation check is left out. Each failure is recorded with the line that caused it, and the
  // empty result tells the caller to stop; a fatal ASSERT cannot be used in a function that
  // returns a value.
  grammar::MatchResult r = grammar::parse_matches(root, line);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << testing::joined(line) << " did not parse:\n" << exit->text;
    return std::nullopt;
  }
  // `r` holds matches for certain after the check above. The pointer refers into `r`, which
  // therefore must live until the record has been read.
  const grammar::Matches* cite_level = std::get<grammar::Matches>(r).subcommand();
  if (!cite_level) {
    ADD_FAILURE() << testing::joined(line) << " reached no cite level";
    return std::nullopt;
  }
  auto args = grammar::parse_cite_args(*cite_level);
  if (!args) {
    ADD_FAILURE() << testing::joined(line) << ": " << args.error();
    return std::nullopt;
  }
  return std::move(*args);
}


// A line that names `path` below `cite` and gives every required argument
// of the leaf its first other value, except `probed` (an argument of the
// leaf), which gets `probe` in its place, so positionals keep their order.
// `own` are words for the options of `cite` itself.
Strings line_for(const Strings& path, const grammar::Command& leaf, const grammar::Arg* probed,
                 const Strings& probe, const Strings& own = {}) {
  // The order is fixed: program and family, options of `cite`, subcommand path, then the leaf's
  // arguments in table order.
  Strings line = {"tamrow", "cite"};
  line.insert(line.end(), own.begin(), own.end());
  line.insert(line.end(), path.begin(), path.end());
  for (const auto& a : leaf.args) {
    // The probed argument is recognised by address, so `probed` must point into `leaf.args` and
    // not at a copy. With null nothing matches and just the required arguments are filled. An
    // empty `probe` leaves the argument out, which gives the baseline line of an optional one.
    const Strings w = &a == probed ? probe : a.required ? words_for(a, other_values(a).front()) : Strings{};
    line.insert(line.end(), w.begin(), w.end());
  }
  return line;
}

// Every argument of every `cite` command, given a value on an otherwise
// minimal line, changes the field it is declared by and no other field of
// the record; and every argument of the table is declared by a field.
TEST(CiteTable, EveryArgumentLandsInItsOwnField) {
  const grammar::Command root = build_root_command();
  const grammar::Command& cite_cmd = *root.find_sub("cite");
  // Each entry carries the path and id of an argument and a test of whether two records differ in
  // that field alone.
  const auto fields = grammar::cite_fields();

  // `declared` is gathered from the command table and `bound` from the record fields. Both use the
  // pair of path and id, since the same id may occur under several commands.
  std::set<std::pair<Strings, std::string>> declared, bound;
  // A lambda cannot call itself by name unless it is stored in a declared type, hence
  // `std::function` with capture by reference.
  std::function<void(const grammar::Command&, const Strings&)> collect = [&](const grammar::Command& cmd,
                                                                             const Strings& path) {
    // A help option ends the parse instead of filling a field, so it has no counterpart among the
    // bound fields.
    for (const auto& a : cmd.args)
      if (a.action != grammar::ArgAction::Help) declared.insert({path, a.id});
    for (const auto& s : cmd.subcommands) {
      // The generated `help` subcommand has no record either.
      if (s.is_help) continue;
      Strings next = path;
      next.push_back(s.name);
      collect(s, next);
    }
  };
  collect(cite_cmd, {});
  for (const auto& f : fields) bound.insert({f.path, f.id});
  // Without this check an empty field list would let the loop below pass without testing anything.
  ASSERT_FALSE(fields.empty());
  // Equality works in both directions: an argument that no field reads and a field that names no
  // argument both show up as a difference.
  EXPECT_EQ(declared, bound);

  for (const auto& f : fields) {
    // The family's own options are given on `cite` itself, before the first subcommand.
    const bool own = f.path.empty();
    // An option of `cite` alone does not make a complete line, so the first subcommand is borrowed
    // to finish it.
    const Strings path = own ? Strings{cite_cmd.subcommands.front().name} : f.path;
    const grammar::Command* leaf = &cite_cmd;
    for (const auto& name : path) leaf = leaf->find_sub(name);
    ASSERT_NE(leaf, nullptr) << testing::joined(f.path);
    // An option of the family is declared on `cite`, not on the borrowed subcommand, so it is
    // looked up there.
    const grammar::Arg* declared_arg = (own ? cite_cmd : *leaf).find_arg(f.id);
    ASSERT_NE(declared_arg, nullptr) << testing::joined(f.path) << " " << f.id;
    const grammar::Arg& a = *declared_arg;
    const std::string where = testing::joined(path) + " " + f.id;

    const Strings values = other_values(a);
    ASSERT_FALSE(values.empty()) << where;
    // A required argument is never absent: it goes from one value to another.
    const Strings base_words = a.required ? words_for(a, values.front()) : Strings{};
    // Builds the baseline and the probing lines alike, so they differ only in the words of the
    // argument under test. For a family option those words go ahead of the subcommand and no leaf
    // argument is probed.
    auto line = [&](const Strings& words) {
      return own ? line_for(path, *leaf, nullptr, {}, words) : line_for(path, *leaf, &a, words);
    };
    const auto without = read_line(root, line(base_words));
    ASSERT_TRUE(without.has_value()) << where;
    std::vector<CiteArgs> seen;
    // A required argument has already spent value 0 on the baseline, so it starts at 1. An
    // optional one was absent there and starts at 0. With values v0 and v1, the first case
    // compares v0 with v1, the second compares absence with each of them.
    for (std::size_t i = a.required ? 1 : 0; i < values.size(); ++i) {
      const auto with = read_line(root, line(words_for(a, values[i])));
      ASSERT_TRUE(with.has_value()) << where << " = " << values[i];
      // The result is an optional bool, so an empty answer fails the check just as false does.
      EXPECT_EQ(f.changes_only_it(*without, *with), std::optional<bool>(true)) << where << " = " << values[i];
      // Distinct words of a choice stand for distinct values.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), *with), 0) << where << " = " << values[i];
      // Added after the count, or each record would find itself.
      seen.push_back(*with);
      // A flag has no value to vary. A second round would produce the same record and trip the
      // duplicate check above.
      if (!a.takes_value()) break;
    }
  }
}

}  // namespace
}  // namespace tamrow::cli
