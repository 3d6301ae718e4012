// The tags of one file: which definitions and references each language's
// query selects, how a name range keeps one tag, how references find the
// first definition of their name in the same file, and, on a fixture tree,
// that every definition appears in universal-ctags' output at the same line.

#include "code-index/graph.hpp"
#include "code-index/structural.hpp"
#include "code-index/tagger.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace tamrow::code_index {
namespace {

using tamrow::testing::TempDir;

// (name, syntax_type, line) of each symbol, in order.
using SymbolRow = std::tuple<std::string, std::string, std::uint64_t>;
// (target, line) of each reference, in order.
using RefRow = std::tuple<std::string, std::uint64_t>;

// Keeps the order in which the graph holds its symbols, so comparing the rows checks that order as
// well as the content. Id, file, language and tier are dropped here; the test of whole records
// below covers them.
std::vector<SymbolRow> symbol_rows(const CodeGraph& g) {
  std::vector<SymbolRow> out;
  for (const auto& s : g.symbols) out.emplace_back(s.name, s.syntax_type, s.line);
  return out;
}
// The target is the full id of a symbol, such as `python m.py#g:10`, so a row shows which
// definition the reference was bound to and not just the name it used.
std::vector<RefRow> ref_rows(const CodeGraph& g) {
  std::vector<RefRow> out;
  for (const auto& r : g.references) out.emplace_back(r.target, r.line);
  return out;
}

// One source text with the rows expected from it. Lines count from 1, and `file` is part of each
// expected target, so renaming it means editing the reference rows too.
struct TagCase {
  const char* name;
  CodeLanguage language;
  const char* file;
  const char* source;
  std::vector<SymbolRow> symbols;
  std::vector<RefRow> references;
};

TEST(Tagger, EachLanguageSelectsItsDefinitionsAndSameFileReferences) {
  // In the Rust case `impl S` refers to `S`, while `impl Tr for S` refers to the trait and adds no
  // row for `S`; `impl Other for S` gives nothing because `Other` is not defined here. The trait's
  // `m` has no body and gets no symbol, whereas `d`, which has one, is a method.
  const std::vector<TagCase> cases = {
      {"python: f defined twice, module constants only, call before definition", CodeLanguage::Python, "m.py",
       "def f():\n"          // 1
       "    x = 1\n"         // 2: inside a function, no constant
       "    return x\n"      // 3
       "\n"                  // 4
       "def f():\n"          // 5
       "    g()\n"           // 6: g is defined further down
       "X = 3\n"             // 7
       "\n"                  // 8
       "f()\n"               // 9
       "def g():\n"          // 10
       "    obj.g()\n"       // 11: an attribute call names g too
       "    missing()\n"     // 12: defined nowhere in this file
       "class C:\n"          // 13
       "    def meth(self):\n"  // 14
       "        pass\n",
       {{"f", "function", 1}, {"f", "function", 5}, {"X", "constant", 7}, {"g", "function", 10},
        {"C", "class", 13}, {"meth", "function", 14}},
       {{"python m.py#g:10", 6}, {"python m.py#f:1", 9}, {"python m.py#g:10", 11}}},
      {"rust: method vs function, impls, macros", CodeLanguage::Rust, "src/lib.rs",
       "struct S;\n"                                  // 1
       "impl S { fn run() {} }\n"                     // 2
       "fn run2() {}\n"                               // 3
       "trait Tr { fn m(&self); fn d(&self) {} }\n"   // 4
       "impl Tr for S {}\n"                           // 5
       "impl Other for S {}\n"                        // 6
       "macro_rules! mac { () => {} }\n"              // 7
       "fn main() { run2(); mac!(); s.run(); }\n"     // 8
       "enum E { A }\n"                               // 9
       "type T = u8;\n"                               // 10
       "mod inner {}\n",                              // 11
       {{"S", "class", 1}, {"run", "method", 2}, {"run2", "function", 3}, {"Tr", "interface", 4},
        {"d", "method", 4}, {"mac", "macro", 7}, {"main", "function", 8}, {"E", "class", 9}, {"T", "class", 10},
        {"inner", "module", 11}},
       {{"rust src/lib.rs#S:1", 2}, {"rust src/lib.rs#Tr:4", 5}, {"rust src/lib.rs#run2:3", 8},
        {"rust src/lib.rs#mac:7", 8}, {"rust src/lib.rs#run:2", 8}}},
      {"c++: struct vs class, methods, calls", CodeLanguage::Cpp, "x.cpp",
       "struct P { int x; };\n"                      // 1
       "class Q { public: void go(); };\n"           // 2
       "int helper(int a) { return a; }\n"           // 3
       "int main() { return helper(1) + other(); }\n",  // 4
       {{"P", "struct", 1}, {"Q", "class", 2}, {"go", "method", 2}, {"helper", "function", 3},
        {"main", "function", 4}},
       {{"cpp x.cpp#helper:3", 4}}},
      {"a name inside a syntax error gives no tag, the rest of the file still does", CodeLanguage::Python, "e.py",
       "def ok():\n    pass\n\ndef (:\n    pass\n", {{"ok", "function", 1}}, {}},
  };
  for (const auto& c : cases) {
    auto g = tag_source_file(c.language, c.file, c.source);
    // A failed parse has to end the test here, since the next lines dereference the result.
    ASSERT_TRUE(g) << c.name << ": " << g.error().message;
    EXPECT_EQ(symbol_rows(*g), c.symbols) << c.name;
    EXPECT_EQ(ref_rows(*g), c.references) << c.name;
  }
}

TEST(Tagger, RecordsCarryTheIdFormFileLanguageAndStructuralTier) {
  auto g = tag_source_file(CodeLanguage::Python, "pkg/m.py", "def f(): pass\nf()\n");
  ASSERT_TRUE(g);
  // The size is asserted first because the next line indexes the first element.
  ASSERT_EQ(g->symbols.size(), 1u);
  EXPECT_EQ(g->symbols[0], (CodeSymbol{"python pkg/m.py#f:1", "f", "python", "pkg/m.py", "function", 1,
                                       CodeTier::Structural}));
  ASSERT_EQ(g->references.size(), 1u);
  EXPECT_EQ(g->references[0], (CodeReference{"pkg/m.py", "python pkg/m.py#f:1", 2, CodeTier::Structural, false}));
}

TEST(Tagger, AParseThatRunsPastItsTimeLimitFailsAsTimedOutAndTheTaggerStaysUsable) {
  std::string big;
  // Makes 40000 lines of valid Python, far more than can be parsed in the one microsecond allowed
  // below, so the outcome does not hang on the speed of the machine.
  for (int i = 0; i < 20000; ++i) big += fmt::format("def f{}(a, b):\n    return g(a) + h(b)\n", i);
  FileTagger tagger(std::chrono::microseconds{1});
  auto timed_out = tagger.tag(CodeLanguage::Python, "big.py", big);
  ASSERT_FALSE(timed_out);
  // The kind is what tells running out of time apart from other tagging failures; the message also
  // has to say which language was being tagged.
  EXPECT_EQ(timed_out.error().kind, TagFailure::Kind::TimedOut);
  EXPECT_THAT(timed_out.error().message, ::testing::HasSubstr("generating tags for python"));

  // The next file starts afresh rather than resuming the stopped parse.
  FileTagger unlimited;
  auto small = unlimited.tag(CodeLanguage::Python, "s.py", "def only(): pass\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(symbol_rows(*small), (std::vector<SymbolRow>{{"only", "function", 1}}));
}

// Replacement goes file by file and is decided by the overlay's symbols, not its references. The
// overlay defines a symbol in `a.cpp`, so both base records of that file go. It merely refers from
// `c.cpp`, so that file keeps its base records and gains the overlay's reference beside them.
TEST(Merge, TheOverlayReplacesTheFilesWhereItDefinesSymbols) {
  // The same helper builds inputs and expected values, so a record that passes through the merge
  // unchanged compares equal. Language, syntax type and line are fixed fillers that play no part
  // in the outcome.
  auto sym = [](std::string file, std::string name, CodeTier tier) {
    return CodeSymbol{file + "#" + name, name, "x", file, "", 1, tier};
  };
  // The last field is true just for the semantic tier, so a merge that altered either the tier or
  // that flag would show up as a difference.
  auto ref = [](std::string file, std::string target, CodeTier tier) {
    return CodeReference{file, target, 2, tier, tier == CodeTier::Semantic};
  };
  // Three files with one symbol and one reference each: `a.cpp` is to be replaced, `b.py` is
  // absent from the overlay, and `c.cpp` is the case in between.
  CodeGraph base{{sym("a.cpp", "a1", CodeTier::Structural), sym("b.py", "b1", CodeTier::Structural),
                  sym("c.cpp", "c1", CodeTier::Structural)},
                 {ref("a.cpp", "a.cpp#a1", CodeTier::Structural), ref("b.py", "b.py#b1", CodeTier::Structural),
                  ref("c.cpp", "c.cpp#c1", CodeTier::Structural)}};
  // c.cpp has only references in the overlay: it keeps its base records.
  CodeGraph overlay{{sym("a.cpp", "A", CodeTier::Semantic)},
                    {ref("a.cpp", "scip A", CodeTier::Semantic), ref("c.cpp", "scip A", CodeTier::Semantic)}};
  // The order is part of the contract tested here: surviving base records come first in their own
  // order, then the overlay's. The merged symbols therefore run `b1`, `c1`, `A`, although `a.cpp`
  // stood first in the base.
  const CodeGraph merged = merge_code_tiers(base, overlay);
  EXPECT_EQ(merged.symbols, (std::vector<CodeSymbol>{sym("b.py", "b1", CodeTier::Structural),
                                                     sym("c.cpp", "c1", CodeTier::Structural),
                                                     sym("a.cpp", "A", CodeTier::Semantic)}));
  // Four references remain out of five. `c.cpp` appears twice, once with its structural target and
  // once with the semantic one, as the merge does not remove one in favour of the other.
  EXPECT_EQ(merged.references,
            (std::vector<CodeReference>{ref("b.py", "b.py#b1", CodeTier::Structural),
                                        ref("c.cpp", "c.cpp#c1", CodeTier::Structural),
                                        ref("a.cpp", "scip A", CodeTier::Semantic),
                                        ref("c.cpp", "scip A", CodeTier::Semantic)}));
}

// ---- universal-ctags as an independent check ------------------------------------

struct CtagsEntry {
  std::string name, file, kind;
  // Stays 0 when a tag has no `line:` field; real lines start at 1, so such an entry cannot match
  // a symbol by accident.
  std::uint64_t line = 0;
};

// `ctags --fields=+nK --kinds-C++=+p -f -` over the files (prototypes
// included: the C++ query tags declarations too): name, file, kind (long form)
// and line of each tag.
std::vector<CtagsEntry> run_ctags(const std::filesystem::path& dir, const std::vector<std::string>& files) {
  // Changing into the directory first makes ctags print paths relative to it, such as
  // `lib/geo.hpp`. The comparison needs that form, because the symbols' `file` is relative to the
  // indexed root as well.
  std::string command = fmt::format("cd '{}' && ctags --fields=+nK --kinds-C++=+p -f -", dir.string());
  for (const auto& f : files) command += " '" + f + "'";
  std::vector<CtagsEntry> out;
  FILE* p = ::popen(command.c_str(), "r");
  // Without a pipe the list is empty, which the caller's check for an empty result turns into a
  // test failure.
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  // The output is read to its end before the pipe is closed, so ctags is not cut off while still
  // writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // `pclose` waits for the command and returns its status. The check is an EXPECT because gtest's
  // ASSERT macros return without a value and cannot be used in a function that returns a vector.
  EXPECT_EQ(::pclose(p), 0) << command;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A line beginning with `!` is one of ctags' records about the tag file itself and names no
    // tag.
    if (line.empty() || line[0] == '!') continue;
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Splits at each tab. The last field has no tab after it, so the loop leaves it for the push
    // that follows.
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    CtagsEntry e;
    e.name = fields.at(0);
    e.file = fields.at(1);
    // After the pattern's `;"` come the kind and the extension fields.
    bool kind_seen = false;
    for (std::size_t i = 3; i < fields.size(); ++i) {
      if (fields[i].starts_with("line:")) e.line = std::stoull(fields[i].substr(5));
      else if (!kind_seen && fields[i].find(':') == std::string::npos) {
        e.kind = fields[i];
        kind_seen = true;
      }
    }
    out.push_back(e);
  }
  return out;
}

// The comparison runs both ways. Each of our definitions must be among ctags' tags, and each tag
// that ctags has beyond ours must be of a kind the queries leave out or be listed by name.
TEST(Tagger, EveryDefinitionAppearsInUniversalCtagsAtTheSameLine) {
  TempDir tmp;
  tmp.write("app/main.py",
            "import os\n"
            "LIMIT = 10\n"
            "class Reader:\n"
            "    size = 3\n"
            "    def read(self):\n"
            "        return helper()\n"
            "def helper():\n"
            "    inner = 2\n"
            "    return inner\n");
  tmp.write("lib/geo.hpp",
            "namespace geo {\n"
            "struct Point { int x; int y; };\n"
            "class Shape {\n"
            " public:\n"
            "  double area();\n"
            "};\n"
            "int distance(int a, int b);\n"
            "enum Color { Red };\n"
            "}\n");
  tmp.write("lib/geo.cpp",
            "#include \"geo.hpp\"\n"
            "int twice(int v) { return v * 2; }\n"
            "int geo_main() { return twice(3); }\n");
  tmp.write("src/lib.rs",
            "pub struct Store { items: Vec<u8> }\n"
            "pub enum Mode { Fast, Slow }\n"
            "pub trait Open { fn open(&self); }\n"
            "impl Store { pub fn new() -> Self { Store { items: vec![] } } }\n"
            "pub fn build() -> Store { Store::new() }\n"
            "pub mod util {}\n"
            "macro_rules! say { () => {} }\n"
            "type Bytes = Vec<u8>;\n"
            "const MAX: u8 = 3;\n");
  // ctags sees just the files named here, while the indexer is given the root directory. A fixture
  // file added above has to be added to this list too, or its definitions would be reported as
  // missing from ctags.
  const std::vector<std::string> files = {"app/main.py", "lib/geo.hpp", "lib/geo.cpp", "src/lib.rs"};

  StructuralOptions options;
  options.workers = 1;
  auto run = index_structural_tier(tmp.path(), options);
  ASSERT_TRUE(run) << run.error().message();
  // An empty graph would let the first loop below pass without checking anything.
  ASSERT_FALSE(run->graph.symbols.empty());
  const auto ctags = run_ctags(tmp.path(), files);
  ASSERT_FALSE(ctags.empty()) << "ctags produced no tags";

  // Keys are name, file and line. The kind is left out because the two tools use different words
  // for it: the tagger calls a Rust struct `class` and a trait `interface`.
  std::set<std::tuple<std::string, std::string, std::uint64_t>> ctags_set, ours;
  for (const auto& e : ctags) ctags_set.emplace(e.name, e.file, e.line);
  for (const auto& s : run->graph.symbols) {
    ours.emplace(s.name, s.file, s.line);
    EXPECT_TRUE(ctags_set.contains({s.name, s.file, s.line}))
        << s.symbol_id << " (" << s.syntax_type << ") is not in ctags' output";
  }
  // What ctags reports beyond the tags queries: kinds the queries do not
  // select (imports, class members, struct fields, namespaces, enums and
  // their enumerators in C++, Rust constants and impls), and a Rust trait's
  // method signature, which no pattern selects (only trait methods with a
  // body are function items).
  const std::set<std::string> expected_kinds = {"namespace", "member",   "variable", "field",
                                                "enumerator", "enum",    "constant", "implementation"};
  // Excused by its exact place and not by its kind, so another Rust method missing from our side
  // would still fail. The 3 is the line of `trait Open` in the fixture and must follow it if that
  // text changes.
  const std::set<std::tuple<std::string, std::string, std::uint64_t>> expected_entries = {{"open", "src/lib.rs", 3}};
  for (const auto& e : ctags) {
    // Skips what both sides have and the one listed exception. Of what is left, the field `x` of
    // `Point` passes as a `member`, while a function we had missed would fail, as `function` is
    // not among the expected kinds.
    if (ours.contains({e.name, e.file, e.line}) || expected_entries.contains({e.name, e.file, e.line})) continue;
    EXPECT_TRUE(expected_kinds.contains(e.kind))
        << e.name << " " << e.file << ":" << e.line << " of kind " << e.kind << " is missing from the structural tier";
  }
}

}  // namespace
}  // namespace tamrow::code_index
