// Command lines that parse, and the records they fill.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "grammar_test_util.hpp"

namespace tamrow::cli {
namespace {

using testing::as;
using testing::parsed;

// A command line and the root options expected from it. `format` is optional because an omitted
// --format must stay distinguishable from a given one.
struct GlobalCase {
  std::vector<std::string> words;
  std::string socket;
  std::optional<std::string> format;
  bool quiet;
  unsigned verbose;
};

class Globals : public ::testing::TestWithParam<GlobalCase> {};

// Only the root fields are compared; which command was chosen plays no part here.
TEST_P(Globals, LandInTheRootRecordFromAnyDepth) {
  const GlobalCase& c = GetParam();
  Cli cli = parsed(c.words);
  EXPECT_EQ(cli.socket, c.socket);
  EXPECT_EQ(cli.format, c.format);
  EXPECT_EQ(cli.quiet, c.quiet);
  EXPECT_EQ(cli.verbose, c.verbose);
}

// Counted flags add up however they are spread: `-vvv` gives 3, and `-v status --verbose` gives 2,
// one from each level. Short flags may be clustered, so `-qv` sets quiet and counts one verbose.
// The format is stored as typed, with no check against known names, which is why `XML` and `check`
// pass through.
INSTANTIATE_TEST_SUITE_P(
    Root, Globals,
    ::testing::Values(
        GlobalCase{{"status"}, "daemon.sock", std::nullopt, false, 0},
        GlobalCase{{"--socket", "/run/x.sock", "status"}, "/run/x.sock", std::nullopt, false, 0},
        GlobalCase{{"status", "--socket=rel/s.sock"}, "rel/s.sock", std::nullopt, false, 0},
        GlobalCase{{"--format", "json", "check"}, "daemon.sock", "json", false, 0},
        GlobalCase{{"check", "--format", "json"}, "daemon.sock", "json", false, 0},
        GlobalCase{{"--format", "", "check"}, "daemon.sock", "", false, 0},
        GlobalCase{{"--format", "XML", "doctor"}, "daemon.sock", "XML", false, 0},
        GlobalCase{{"-q", "status"}, "daemon.sock", std::nullopt, true, 0},
        GlobalCase{{"status", "-q"}, "daemon.sock", std::nullopt, true, 0},
        GlobalCase{{"-vvv", "status"}, "daemon.sock", std::nullopt, false, 3},
        GlobalCase{{"-v", "-v", "status"}, "daemon.sock", std::nullopt, false, 2},
        GlobalCase{{"-v", "status", "--verbose"}, "daemon.sock", std::nullopt, false, 2},
        GlobalCase{{"-qv", "status"}, "daemon.sock", std::nullopt, true, 1},
        // A global given on two levels is no repetition: the later one counts.
        GlobalCase{{"--format", "json", "rag", "status", "--format", "human"}, "daemon.sock", "human", false, 0},
        GlobalCase{{"-q", "claim", "verify", "all", "--quiet"}, "daemon.sock", std::nullopt, true, 0},
        GlobalCase{{"formalize", "status", "--socket", "s"}, "s", std::nullopt, false, 0},
        // A global's value that is also a command's name is no command.
        GlobalCase{{"--format", "check", "status"}, "daemon.sock", "check", false, 0},
        GlobalCase{{"--socket", "cite", "cite", "list"}, "cite", std::nullopt, false, 0},
        GlobalCase{{"--socket=status", "status"}, "status", std::nullopt, false, 0}));

TEST(Globals, VerboseSaturatesAt255) {
  std::vector<std::string> words{"status"};
  // 300 flags in one cluster overshoot the limit by 45. A counter that wrapped at eight bits would
  // end at 44 instead of 255.
  words.push_back("-" + std::string(300, 'v'));
  EXPECT_EQ(parsed(words).verbose, 255);
}

TEST(Workspace, Records) {
  EXPECT_EQ(as<Init>(parsed({"init", "pmp"}).command).name, "pmp");
  EXPECT_EQ(as<Init>(parsed({"init", ""}).command).name, "");
  // The `--` ends option parsing, so `-x` is taken as the name and not looked up as a flag.
  EXPECT_EQ(as<Init>(parsed({"init", "--", "-x"}).command).name, "-x");

  EXPECT_EQ(as<Check>(parsed({"check"}).command), Check{});
  // Each repeated --check appends one entry, in the order given.
  EXPECT_EQ(as<Check>(parsed({"check", "--check", "em_dashes", "--check", "quote_style"}).command).check,
            (std::vector<std::string>{"em_dashes", "quote_style"}));
  // A comma does not split the value here: one --check makes one entry. This differs from
  // --evidence of `claim add`, which does split.
  EXPECT_EQ(as<Check>(parsed({"check", "--check", "em_dashes,quote_style"}).command).check,
            (std::vector<std::string>{"em_dashes,quote_style"}));
  // Both baseline options may name the same file; the parser stores them independently. The
  // parentheses around the expected record keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(as<Check>(parsed({"check", "--baseline", "b.txt", "--write-baseline", "b.txt", "--fix", "--json"}).command),
            (Check{{}, true, Path("b.txt"), Path("b.txt"), true}));

  // An option may stand before or after the positional argument. Comparing the two commands as
  // whole variants covers the alternative held and its fields at once.
  EXPECT_EQ(parsed({"verify", "proofs/Main.lean", "--entry", "main"}).command,
            parsed({"verify", "--entry", "main", "proofs/Main.lean"}).command);
  EXPECT_EQ(as<Verify>(parsed({"verify", "p.smt2"}).command), (Verify{"p.smt2", std::nullopt}));

  // These lines check only which alternative is held. The global options on some of them go to the
  // root record and must not disturb the choice of command.
  EXPECT_TRUE(std::holds_alternative<Build>(parsed({"build"}).command));
  EXPECT_TRUE(std::holds_alternative<Doctor>(parsed({"doctor", "--format", "json"}).command));
  EXPECT_TRUE(std::holds_alternative<StaleSummaries>(parsed({"stale-summaries"}).command));
  EXPECT_TRUE(std::holds_alternative<ClaudePluginPath>(parsed({"--format", "json", "claude-plugin-path"}).command));
  EXPECT_TRUE(std::holds_alternative<Numerics>(parsed({"numerics", "--quiet"}).command));
  // Surrounding blanks belong to the value; nothing is trimmed.
  EXPECT_EQ(as<Trace>(parsed({"trace", " C x "}).command).claim_id, " C x ");
}

TEST(Compose, DefaultsAndIntegers) {
  // Only the embedder has a default of its own. The other options stay unset, so later code can
  // tell an omitted option from a given one.
  EXPECT_EQ(as<ComposeArgs>(parsed({"compose", "what is x"}).command),
            (ComposeArgs{"what is x", std::nullopt, std::nullopt, "bge"}));
  // Zero is an ordinary value and must not be confused with an omitted --top-k.
  EXPECT_EQ(as<ComposeArgs>(parsed({"compose", "q", "--top-k", "0"}).command).top_k, 0u);
  // A leading plus sign is accepted and leaves no trace in the number.
  EXPECT_EQ(as<ComposeArgs>(parsed({"compose", "q", "--top-k", "+7"}).command).top_k, 7u);
  // This is 2^64 - 1, the largest value the field can hold, so it has to parse without overflow or
  // a detour through a narrower type.
  EXPECT_EQ(as<ComposeArgs>(parsed({"compose", "q", "--top-k", "18446744073709551615"}).command).top_k,
            std::numeric_limits<std::uint64_t>::max());
  // The embedder keeps its spelling: `BGE` is neither lowered to the default `bge` nor rejected.
  EXPECT_EQ(as<ComposeArgs>(parsed({"compose", "q", "--embedder", "BGE", "--workspace", "w"}).command),
            (ComposeArgs{"q", std::nullopt, Path("w"), "BGE"}));
}

TEST(Formalize, Records) {
  namespace f = args::formalize;
  // The command variant holds a second variant for the group, so `as` is applied twice: first to
  // get the group, then its subcommand. The namespace alias matters, because `Check` also names
  // the record of the top-level command.
  EXPECT_EQ(as<f::Check>(as<FormalizeCommand>(parsed({"formalize", "check"}).command)), f::Check{});
  EXPECT_EQ(as<f::Approve>(as<FormalizeCommand>(parsed({"formalize", "approve", "B"}).command)),
            (f::Approve{"B", "", false, std::nullopt}));
  EXPECT_EQ(as<f::Approve>(as<FormalizeCommand>(parsed({"formalize", "approve", "B", "--by", "R", "--yes"}).command)),
            (f::Approve{"B", "R", true, std::nullopt}));
  EXPECT_EQ(parsed({"formalize", "approve", "B", "--by", ""}).command,
            parsed({"formalize", "approve", "B"}).command);
  // The path is kept relative, just as typed.
  EXPECT_EQ(as<f::Status>(as<FormalizeCommand>(parsed({"formalize", "status", "--lean-root", "rel/P"}).command)).lean_root,
            Path("rel/P"));
  EXPECT_EQ(as<f::Receipt>(as<FormalizeCommand>(parsed({"formalize", "receipt", "B"}).command)).binding_id, "B");
}

TEST(Claim, Records) {
  namespace c = args::claim;
  // Only the two options given here carry caller values; the rest of the record shows the
  // defaults, among them `manual` and an empty evidence list.
  auto add = as<c::Add>(as<ClaimCommand>(parsed({"claim", "add", "--workspace", "W", "--text", "T"}).command));
  EXPECT_EQ(add, (c::Add{"W", "T", {}, "manual", false, std::nullopt, std::nullopt}))
      << "nothing verified a claim unless the switch says so";
  EXPECT_TRUE(as<c::Add>(as<ClaimCommand>(
                             parsed({"claim", "add", "--workspace", "W", "--text", "T", "--verified"}).command))
                  .verified);
  add = as<c::Add>(as<ClaimCommand>(
      parsed({"claim", "add", "--workspace", "W", "--text", "T", "--evidence", "a,b", "--evidence", "c"}).command));
  // Evidence is split at commas and also collected over repetitions: `a,b` gives two entries, the
  // second option adds `c`, and the order of the command line is kept.
  EXPECT_EQ(add.evidence, (std::vector<std::string>{"a", "b", "c"}));

  auto ingest = as<c::Ingest>(as<ClaimCommand>(parsed({"claim", "ingest", "--workspace", "W", "F"}).command));
  EXPECT_EQ(ingest, (c::Ingest{"W", "F"}));

  auto verify = as<c::ClaimVerifyArgs>(as<ClaimCommand>(parsed({"claim", "verify", "all"}).command));
  // `claim verify` has its own record, which holds the nested subcommand next to the workspace.
  // With nothing given, the concurrency is 64 and the workspace stays unset.
  EXPECT_EQ(verify, (c::ClaimVerifyArgs{c::All{false, 64}, std::nullopt}));
  verify = as<c::ClaimVerifyArgs>(as<ClaimCommand>(parsed({"claim", "verify", "all", "--concurrency", "0"}).command));
  // The parser lets zero through unchanged; it is not replaced by the default of 64.
  EXPECT_EQ(as<c::All>(verify.command).concurrency, 0u);
  // The workspace option belongs to `verify` but is accepted on either side of the nested
  // subcommand.
  EXPECT_EQ(parsed({"claim", "verify", "one", "C", "--workspace", "P"}).command,
            parsed({"claim", "verify", "--workspace", "P", "one", "C"}).command);
  verify = as<c::ClaimVerifyArgs>(as<ClaimCommand>(parsed({"claim", "verify", "--workspace", "P", "one", "C"}).command));
  // The workspace lands in the outer record, while the inner one holds just the claim's name.
  EXPECT_EQ(verify, (c::ClaimVerifyArgs{c::One{"C"}, Path("P")}));
}

TEST(Results, Records) {
  namespace r = args::results;
  // --library belongs to the group, yet it may follow the subcommand. Both spellings must fill the
  // same field of the outer record.
  EXPECT_EQ(parsed({"results", "--library", "L", "sync"}).command, parsed({"results", "sync", "--library", "L"}).command);
  EXPECT_EQ(as<ResultsArgs>(parsed({"results", "sync", "--library", "L"}).command),
            (ResultsArgs{std::nullopt, std::nullopt, Path("L"), r::Sync{}}));
  // Wrapping the expected value in the variant type makes the comparison cover the alternative as
  // well as its fields.
  EXPECT_EQ(as<ResultsArgs>(parsed({"results", "status"}).command).command, ResultsCommand{r::Status{}});
  // An option of the group and one of the subcommand on the same line each reach their own record.
  EXPECT_EQ(as<ResultsArgs>(parsed({"results", "--root", "a", "status", "--id", "T"}).command),
            (ResultsArgs{Path("a"), std::nullopt, std::nullopt, r::Status{"T"}}));
  EXPECT_EQ(as<ResultsArgs>(parsed({"results", "trace", "T"}).command).command, ResultsCommand{r::Trace{"T"}});
}

TEST(AccountAndUpdate, Records) {
  namespace u = args::update;
  // `update` is complete without a subcommand, so the inner command is an empty optional. A bare
  // `formalize`, in contrast, ends parsing with a help page and status 2.
  EXPECT_EQ(as<Update>(parsed({"update"}).command).command, std::nullopt);
  EXPECT_EQ(as<Update>(parsed({"update", "check"}).command).command, UpdateCommand{u::Check{}});
  EXPECT_EQ(as<Update>(parsed({"update", "apply"}).command).command, UpdateCommand{u::Apply{false}});
  EXPECT_EQ(as<Update>(parsed({"update", "apply", "--allow-major"}).command).command, UpdateCommand{u::Apply{true}});
  EXPECT_EQ(as<Update>(parsed({"update", "info"}).command).command, UpdateCommand{u::Info{}});
  EXPECT_EQ(as<Login>(parsed({"login"}).command), (Login{false, false}));
  EXPECT_EQ(as<Login>(parsed({"login", "--no-browser", "--emit-code"}).command), (Login{true, true}));
  // The fields carry the switches as given, not their opposite: --no-client stores true. The two
  // lines together see every one of the three fields both on and off.
  EXPECT_EQ(as<MigrateArgs>(parsed({"migrate", "--dry-run"}).command), (MigrateArgs{true, false, false}));
  EXPECT_EQ(as<MigrateArgs>(parsed({"migrate", "--no-modify-path", "--no-client"}).command), (MigrateArgs{false, true, true}));
  EXPECT_TRUE(std::holds_alternative<Whoami>(parsed({"whoami"}).command));
  EXPECT_TRUE(std::holds_alternative<Logout>(parsed({"logout"}).command));
}

TEST(DaemonGpuPdfMl, Records) {
  namespace d = args::daemon;
  namespace g = args::gpu;
  namespace p = args::pdf_ml;
  // The daemon group sits directly in the command variant. Gpu and PdfMl are records with a
  // `command` member, hence the extra step on their lines.
  EXPECT_EQ(as<DaemonCommand>(parsed({"daemon", "logs"}).command), DaemonCommand{d::Logs{false}});
  // The short and the long spelling must set the same field.
  EXPECT_EQ(as<DaemonCommand>(parsed({"daemon", "logs", "-f"}).command), DaemonCommand{d::Logs{true}});
  EXPECT_EQ(as<DaemonCommand>(parsed({"daemon", "logs", "--follow"}).command), DaemonCommand{d::Logs{true}});
  EXPECT_EQ(as<DaemonCommand>(parsed({"daemon", "status"}).command), DaemonCommand{d::Status{}});
  EXPECT_EQ(as<DaemonCommand>(parsed({"daemon", "uninstall"}).command), DaemonCommand{d::Uninstall{}});
  EXPECT_EQ(as<Gpu>(parsed({"gpu", "status"}).command).command, GpuCommand{g::Status{}});
  EXPECT_EQ(as<Gpu>(parsed({"gpu", "release"}).command).command, GpuCommand{g::Release{false}});
  EXPECT_EQ(as<Gpu>(parsed({"gpu", "release", "--hold"}).command).command, GpuCommand{g::Release{true}});
  // The backend falls back to `mineru`, here and for `ingest` below.
  EXPECT_EQ(as<PdfMl>(parsed({"pdf-ml", "status"}).command).command, PdfMlCommand{p::Status{"mineru"}});
  // Any word is taken as a backend; the parser holds no list of permitted ones.
  EXPECT_EQ(as<PdfMl>(parsed({"pdf-ml", "setup", "--backend", "other"}).command).command, PdfMlCommand{p::Setup{"other"}});
  EXPECT_EQ(parsed({"pdf-ml", "ingest", "F", "--workspace", "W"}).command,
            parsed({"pdf-ml", "ingest", "--workspace", "W", "F"}).command);
  // The record puts the workspace first, whatever the order on the command line.
  EXPECT_EQ(as<PdfMl>(parsed({"pdf-ml", "ingest", "F", "--workspace", "W"}).command).command,
            PdfMlCommand{(p::Ingest{"W", "F", "mineru"})});
}

TEST(Rag, Records) {
  namespace r = args::rag;
  auto query = as<r::Query>(as<RagArgs>(parsed({"rag", "query", "x"}).command).command);
  // A bare query gets the numbers 5 and 50, empty lists, switches that are off, and no minimum
  // score.
  EXPECT_EQ(query, (r::Query{"x", 5, {}, {}, {}, {}, false, false, 50, std::nullopt}));
  query = as<r::Query>(as<RagArgs>(parsed({"rag", "query", "x", "--min-score", "0"}).command).command);
  // An explicit zero must arrive as a value. Were it treated as unset, the optional would be empty
  // and unequal to 0.0f.
  EXPECT_EQ(query.min_score, 0.0f);
  // Giving a minimum score does not switch reranking on.
  EXPECT_FALSE(query.rerank);
  // The `=` ties the negative number to its option, so the leading dash can't be read as the start
  // of another one. The same line shows that zero and a leading plus are accepted for the
  // integers.
  query = as<r::Query>(as<RagArgs>(parsed({"rag", "query", "x", "--min-score=-1.5", "--k", "0", "--rerank-depth", "+9"}).command).command);
  EXPECT_EQ(query.min_score, -1.5f);
  EXPECT_EQ(query.k, 0u);
  EXPECT_EQ(query.rerank_depth, 9u);

  auto sync = as<r::Sync>(as<RagArgs>(parsed({"rag", "sync"}).command).command);
  // Without --corpus the sync works on `library`.
  EXPECT_EQ(sync, (r::Sync{"library", false, false, false, std::nullopt, std::nullopt}));
  // The help page of `rag sync` does not list --deep, but the flag still has to parse and take
  // effect. Choosing `filesystem` without a root is no parse error either; the root just stays
  // unset.
  sync = as<r::Sync>(as<RagArgs>(parsed({"rag", "sync", "--deep", "--corpus", "filesystem"}).command).command);
  EXPECT_TRUE(sync.deep);
  EXPECT_EQ(sync.root, std::nullopt);
  EXPECT_EQ(as<r::Prune>(as<RagArgs>(parsed({"rag", "prune", "--corpus", "lean"}).command).command),
            (r::Prune{"lean", std::nullopt, false}));
  EXPECT_EQ(parsed({"rag", "status", "--rag-dir", "/tmp/r"}).command, parsed({"rag", "--rag-dir", "/tmp/r", "status"}).command);
  // Given on both levels, the option takes the later value, `/b`, as the global ones do.
  EXPECT_EQ(as<RagArgs>(parsed({"rag", "--library", "/a", "status", "--library", "/b"}).command).library, Path("/b"));
  EXPECT_EQ(as<RagArgs>(parsed({"rag", "rebuild", "--deep"}).command).command, RagCommand{(r::Rebuild{true, false})});
}

TEST(Rag, FloatValuesRoundToTheNearestFloat) {
  namespace r = args::rag;
  // The text is what follows `--min-score=`; the value is a float literal, compared exactly, so a
  // result one step off the nearest float fails.
  struct Case {
    std::string text;
    float value;
  };
  // The texts cover an exponent, both signs, and a missing digit before or after the point.
  // 3.4028235e38 is the largest finite float and must not turn into infinity. 1e-60 lies below the
  // smallest positive float and becomes zero instead of an error.
  for (const Case& c : {Case{"2e-1", 0.2f}, Case{"-2", -2.0f}, Case{"+.5", 0.5f}, Case{"1.", 1.0f},
                        Case{"0.1", 0.1f}, Case{"3.4028235e38", 3.4028235e38f}, Case{"1e-60", 0.0f}}) {
    auto q = as<r::Query>(as<RagArgs>(parsed({"rag", "query", "x", "--min-score=" + c.text}).command).command);
    // An assertion, not an expectation: the next line dereferences the optional.
    ASSERT_TRUE(q.min_score.has_value()) << c.text;
    EXPECT_EQ(*q.min_score, c.value) << c.text;
  }
}

TEST(Rust, OwnFormatSharesItsValueWithTheGlobalOne) {
  namespace r = args::rust;
  // `sub_format` is a plain string because the subcommand always has a format, by default if need
  // be. `root_format` is optional so that "not given" can be expressed.
  struct Case {
    std::vector<std::string> words;
    std::string sub_format;
    std::optional<std::string> root_format;
  };
  for (const Case& c : {
           // Neither place: the subcommand reads "human", while the root
           // stays unset so the program's own default (JSON when piped) holds.
           Case{{"rust", "find-symbol", "Parser"}, "human", std::nullopt},
           Case{{"rust", "find-symbol", "Parser", "--format", "json"}, "json", "json"},
           Case{{"--format", "json", "rust", "find-symbol", "Parser"}, "json", "json"},
           Case{{"rust", "--format", "json", "find-symbol", "Parser"}, "json", "json"},
           Case{{"--format", "json", "rust", "find-symbol", "Parser", "--format", "xml"}, "xml", "xml"},
       }) {
    // One parse supplies both checks. As soon as --format is given on any level the two values
    // agree; in the last case the later `xml` replaces `json` in the root record too, although it
    // follows the subcommand.
    Cli cli = parsed(c.words);
    auto fs = as<r::FindSymbol>(as<Rust>(cli.command).command);
    EXPECT_EQ(fs.format, c.sub_format) << testing::joined(c.words);
    EXPECT_EQ(cli.format, c.root_format) << testing::joined(c.words);
  }
  // Where no own --format exists the global one alone applies.
  Cli cli = parsed({"rust", "stats", "--format", "json"});
  // The root field is the only one to check, as `stats` has no format of its own.
  EXPECT_EQ(cli.format, "json");
}

TEST(Rust, Records) {
  namespace r = args::rust;
  // The workspace of `index` is an optional positional argument, while other subcommands such as
  // `list-crates` take it as an option.
  EXPECT_EQ(as<Rust>(parsed({"rust", "index"}).command).command, RustCommand{(r::Index{std::nullopt, false})});
  EXPECT_EQ(as<Rust>(parsed({"rust", "index", "ws", "--force"}).command).command, RustCommand{(r::Index{Path("ws"), true})});
  EXPECT_EQ(as<Rust>(parsed({"rust", "find-symbol", "Parser"}).command).command,
            RustCommand{(r::FindSymbol{"Parser", std::nullopt, std::nullopt, "human"})});
  EXPECT_EQ(as<Rust>(parsed({"rust", "semantic-search", "parse a token"}).command).command,
            RustCommand{(r::SemanticSearch{"parse a token", std::nullopt, std::nullopt, std::nullopt, "human"})});
  // Without --k the field stays unset, as the line before shows; no number is filled in by the
  // parser.
  EXPECT_EQ(as<r::SemanticSearch>(as<Rust>(parsed({"rust", "semantic-search", "q", "--k", "3"}).command).command).k, 3u);
  EXPECT_EQ(as<Rust>(parsed({"rust", "list-crates", "--workspace", "/src/ws"}).command).command,
            RustCommand{r::ListCrates{Path("/src/ws")}});
  // For these lookups the format reads `human` unless --format is given.
  EXPECT_EQ(as<Rust>(parsed({"rust", "cites", "T"}).command).command,
            RustCommand{(r::Cites{"T", std::nullopt, "human"})});
  EXPECT_EQ(as<Rust>(parsed({"rust", "find-references", "T"}).command).command,
            RustCommand{(r::FindReferences{"T", std::nullopt, "human"})});
  EXPECT_EQ(as<Rust>(parsed({"rust", "find-impls", "T", "--format", "json"}).command).command,
            RustCommand{(r::FindImpls{"T", std::nullopt, "json"})});
}

TEST(Extract, Records) {
  namespace e = args::extract;
  // The output directory may be named before or after the input.
  EXPECT_EQ(parsed({"extract", "segment", "notes.md", "--out", "d"}).command,
            parsed({"extract", "segment", "--out", "d", "notes.md"}).command);
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "segment", "notes.md", "--out", "d"}).command),
            ExtractCommand{(e::Segment{"notes.md", "d"})});
  // Each --gold adds one file, and their order is kept.
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "embed-gold", "--gold", "a", "--gold", "b", "--out", "f.bin"}).command),
            ExtractCommand{(e::EmbedGold{{"a", "b"}, "f.bin"})});
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "batch", "s.segments.json", "--out", "d"}).command),
            ExtractCommand{(e::Batch{"s.segments.json", "d", false, std::nullopt})});
  // Three options in a different order around the same positional argument must give equal
  // records.
  EXPECT_EQ(parsed({"extract", "batch", "s", "--out", "d", "--classifier", "h.json", "--prefilter"}).command,
            parsed({"extract", "batch", "s", "--prefilter", "--out", "d", "--classifier", "h.json"}).command);
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "gold-init", "s", "--out", "d"}).command),
            ExtractCommand{(e::GoldInit{"s", "d", false})});
  // The dataset name keeps its capitals.
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "import", "data.csv", "--dataset", "ClaimBuster", "--out", "d"}).command),
            ExtractCommand{(e::Import{"data.csv", "ClaimBuster", "d"})});
  // The second field of this record is optional, in contrast to the output directory in the
  // records above.
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "citations", "s"}).command), ExtractCommand{(e::Citations{"s", std::nullopt})});
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "answer-batch", "b", "--responses", "r"}).command),
            ExtractCommand{(e::AnswerBatch{"b", "r"})});
  // Both inputs are named options here, not positional arguments.
  EXPECT_EQ(as<ExtractCommand>(parsed({"extract", "eval", "--gold", "g", "--batches", "b"}).command),
            ExtractCommand{(e::Eval{"g", "b"})});
}

TEST(ReceptionExplainFeedbackFleet, Records) {
  namespace r = args::reception;
  // The identifier is one opaque word: its slash, dot and version suffix all stay in place.
  EXPECT_EQ(as<ReceptionCommand>(parsed({"reception", "lookup", "arxiv/2412.14740v2", "--json"}).command),
            ReceptionCommand{(r::Lookup{"arxiv/2412.14740v2", true, std::nullopt})});
  EXPECT_EQ(as<ReceptionCommand>(parsed({"reception", "refresh", "X", "--base-url", "http://127.0.0.1:1"}).command),
            ReceptionCommand{(r::Refresh{"X", "http://127.0.0.1:1"})});
  // The expectations are derived from the words themselves. For `explain --list` the last word
  // sets the list flag, and the second word is not the code, so the code must be unset. The last
  // line gives both, which is no conflict.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"explain"}, {"explain", "E3002"}, {"explain", "--list"}, {"explain", "E3002", "--list"}}) {
    ExplainArgs e = as<ExplainArgs>(parsed(words).command);
    EXPECT_EQ(e.list, words.back() == "--list");
    // The size is tested first because a bare `explain` has no second word to read.
    EXPECT_EQ(e.code.has_value(), words.size() > 1 && words[1] == "E3002");
  }
  EXPECT_EQ(as<FeedbackCmd>(parsed({"feedback", "--kind", "Bug", "--title", "", "--body", "B"}).command),
            (FeedbackCmd{"Bug", "", "B", std::nullopt, std::nullopt}));
  // With no arguments the record equals a default-constructed one, so every field is at its
  // initial value.
  EXPECT_EQ(as<FleetArgs>(parsed({"fleet"}).command), FleetArgs{});
  EXPECT_EQ(as<FleetArgs>(parsed({"fleet", "--stale-secs", "3600", "--limit", "20"}).command),
            (FleetArgs{std::nullopt, std::nullopt, 3600u, 20u}));
  // 4294967295 is 2^32 - 1, the top of the 32-bit range, and must still be accepted as a limit.
  EXPECT_EQ(as<FleetArgs>(parsed({"fleet", "--stale-secs", "+60", "--limit", "4294967295"}).command),
            (FleetArgs{std::nullopt, std::nullopt, 60u, 4294967295u}));
  // The positional argument and --account-id fill separate fields; the two numbers stay unset.
  EXPECT_EQ(as<FleetArgs>(parsed({"fleet", "M", "--account-id", "A"}).command),
            (FleetArgs{"M", "A", std::nullopt, std::nullopt}));
}

TEST(SchemaCompletionsRepl, Records) {
  struct Case {
    std::string name;
    CompletionShell shell;
  };
  // `powershell` and `pwsh` map to the same shell. The help page leaves the second name out, so
  // this row is what shows that it still works.
  for (const Case& c : {Case{"bash", CompletionShell::Bash}, Case{"zsh", CompletionShell::Zsh},
                        Case{"fish", CompletionShell::Fish}, Case{"powershell", CompletionShell::Powershell},
                        Case{"pwsh", CompletionShell::Powershell}, Case{"elvish", CompletionShell::Elvish}}) {
    EXPECT_EQ(as<Completions>(parsed({"completions", c.name}).command).shell, c.shell) << c.name;
  }
  // Global options are accepted after these commands too and end up in the root record.
  EXPECT_EQ(parsed({"schema", "--format", "json"}).format, "json");
  EXPECT_TRUE(parsed({"repl", "-q"}).quiet);
}

TEST(Cite, FrameAndLibraryOption) {
  // The separate and the `=` form of a value must give equal commands.
  EXPECT_EQ(parsed({"cite", "--library", "L", "list"}).command, parsed({"cite", "--library=L", "list"}).command);
  CiteArgs c = as<CiteArgs>(parsed({"cite", "--library", "./lib", "list", "k"}).command);
  EXPECT_EQ(c.library, Path("./lib"));
  // std::get throws when another alternative is held, whereas `as` records a failure and goes on
  // with an empty record.
  EXPECT_EQ(std::get<args::cite::List>(c.command).keys, (std::vector<std::string>{"k"}));
  // No default directory is filled in; the field stays empty until --library is given.
  EXPECT_EQ(as<CiteArgs>(parsed({"cite", "reindex"}).command).library, std::nullopt);
}

}  // namespace
}  // namespace tamrow::cli
