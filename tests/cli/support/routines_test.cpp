/*
 * Runs the support routines on small controlled inputs: a simple id parser, an embedder that
 * records its batches, a map read in place of the environment, and a temporary directory. Several
 * routines are resumable scans: the caller keeps a cursor that starts at zero, each call moves it
 * past the item it returns, and nullopt marks the end. The printer test depends on process-wide
 * output state, which has to be unset when it starts and which it leaves set.
 */
#include "cli/support/routines.hpp"

#include "output/context.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::cli::support {
namespace {

// Accepts "NNNN.NNNNN" with an optional "vN" and drops the version.
std::optional<std::string> toy_canonical(std::string_view id) {
  // Without a 'v', find returns npos and substr then keeps the whole string.
  const auto v = id.find('v');
  const auto base = id.substr(0, v);
  // Only the length and the dot are tested: "2301.01234v2" leaves ten characters with a dot at
  // index 4 and passes, while "garbage" has seven and fails.
  if (base.size() != 10 || base[4] != '.') return std::nullopt;
  return std::string(base);
}

TEST(ArxivIdFromFields, IdentifierFirstThenTheDoi) {
  using O = std::optional<std::string>;
  struct Case {
    O arxiv, doi, want;
  };
  // An identifier that toy_canonical refuses falls through to the DOI. The DOI is trimmed, its
  // prefix matched in either case, and the rest lowercased, so "V3" ends as "v3". That "2301.0123"
  // is one character too short for toy_canonical shows that a DOI's suffix can come back without
  // its consent. A bare prefix gives an empty string, not nullopt.
  const std::vector<Case> cases = {
      {"2301.01234v2", std::nullopt, "2301.01234"},
      {"garbage", " 10.48550/arXiv.2301.01234 ", "2301.01234"},
      {std::nullopt, "10.48550/ARXIV.2301.0123V3", "2301.0123v3"},
      {std::nullopt, "10.48550/arxiv.", ""},
      {std::nullopt, "10.1000/arxiv.2301.01234", std::nullopt},
      {"garbage", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arxiv_id_from_fields(c.arxiv, c.doi, toy_canonical), c.want);
}

// Embeds each text as the number it spells and notes the size of every batch. The sizes go to a
// vector outside the object because the embedder is handed over as a unique_ptr and cannot be
// inspected afterwards.
class CountingEmbedder final : public BatchEmbedder {
 public:
  explicit CountingEmbedder(std::vector<std::size_t>* sizes, std::size_t fail_at = 0) : sizes_(sizes), fail_at_(fail_at) {}
  Res<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) override {
    sizes_->push_back(texts.size());
    // The current batch has already been recorded, so fail_at counts calls from 1, and 0 means no
    // call fails.
    if (fail_at_ != 0 && sizes_->size() == fail_at_) return fail("worker returned an error: oom");
    std::vector<std::vector<float>> out;
    // One vector holding the parsed number lets a test trace each result to its text; std::stoi
    // throws on text that is not a number.
    for (const auto& t : texts) out.push_back({static_cast<float>(std::stoi(t))});
    return out;
  }

 private:
  // Not owned; it must outlive the embedder.
  std::vector<std::size_t>* sizes_;
  std::size_t fail_at_;
};

TEST(EmbedTextsInBatches, BatchesOf128InOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(std::to_string(i));
  std::vector<std::size_t> sizes;
  auto got = embed_texts_in_batches(texts, [&]() -> Res<std::unique_ptr<BatchEmbedder>> {
    return std::make_unique<CountingEmbedder>(&sizes);
  });
  ASSERT_TRUE(got.has_value());
  // 300 texts make two full batches of 128 and a last one of 44.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 44}));
  ASSERT_EQ(got->size(), 300u);
  // Results have to be joined across batch borders in input order; text i gives the value i.
  for (int i = 0; i < 300; ++i) EXPECT_EQ((*got)[i].at(0), static_cast<float>(i));

  sizes.clear();
  auto none = embed_texts_in_batches({}, [&]() -> Res<std::unique_ptr<BatchEmbedder>> {
    return std::make_unique<CountingEmbedder>(&sizes);
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Shows that no batch was sent for empty input; it does not tell whether the embedder was
  // loaded.
  EXPECT_TRUE(sizes.empty());
}

TEST(EmbedTextsInBatches, LoadAndBatchFailuresAreNamed) {
  // 200 texts need a second batch (128 and 72), which the embedder set to fail at call 2 relies
  // on.
  std::vector<std::string> texts(200, "1");
  auto no_model = embed_texts_in_batches(texts, []() -> Res<std::unique_ptr<BatchEmbedder>> {
    return fail("failed to spawn ml worker at /x: not found");
  });
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().message(), "load bge embedder: failed to spawn ml worker at /x: not found");

  std::vector<std::size_t> sizes;
  auto broken = embed_texts_in_batches(texts, [&]() -> Res<std::unique_ptr<BatchEmbedder>> {
    return std::make_unique<CountingEmbedder>(&sizes, 2);
  });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "embed: worker returned an error: oom");
}

TEST(AuthorLines, FamilyCommaGiven) {
  // The first letter on each side of the comma must be a capital, accented ones included, but
  // inner words such as "der" may be lowercase. Three family words pass and four fail. Hyphens are
  // accepted, apostrophes and digits are not. The longest accepted line has 80 characters: "Smith,
  // " takes 7, so 73 more fit and 74 do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Smith, John", true},
      {"Van der Berg, Anna", true},
      {"van der Berg, Anna", false},
      {"Smith, john", false},
      {"Smith John", false},
      {"Smith, John <js@x.org>", false},
      {"Smith-Jones, Ann", true},
      {"Le Comte De La Fontaine, Jean", false},
      {"De La Fontaine Jean, Marie", false},
      {"De La Fontaine, Jean", true},
      {"Smith2, John", false},
      {"Smith, 2John", false},
      {"O'Brien, Pat", false},
      {"Ørsted, Hans Christian", true},
      {"Müller, Élise", true},
      {"Smith,", false},
      {" , John", false},
      {"Smith, " + std::string(73, 'J'), true},
      {"Smith, " + std::string(74, 'J'), false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_author_line(line), want) << line;

  const std::vector<std::string> lines = {"A Paper Title", "Smith, John", "Abstract", "Doe, Jane", "x"};
  // The same cursor serves all three calls, so each resumes after the previous match and skips
  // lines that are not author lines.
  std::size_t cursor = 0;
  EXPECT_EQ(next_author_name_candidate(lines, cursor), "Smith, John");
  EXPECT_EQ(next_author_name_candidate(lines, cursor), "Doe, Jane");
  EXPECT_EQ(next_author_name_candidate(lines, cursor), std::nullopt);
}

TEST(PathOverrides, PrimaryNamesOfSetPairsInOrder) {
  // Empty values count as unset, so the ROOT pair is not reported although both of its names are
  // present.
  const std::map<std::string, std::string> env = {
      {"VORLANE_CONFIG", "/c.toml"}, {"TAMROW_ROOT", ""}, {"VORLANE_ROOT", ""}, {"TAMROW_LIBRARY", "/lib"}};
  auto get = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The CONFIG pair is set through its second name but is reported under its first. The explicit
  // length 8 keeps the zero byte inside the name; without it the string would end at "BAD".
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"TAMROW_ROOT", "VORLANE_ROOT"}, {"TAMROW_CONFIG", "VORLANE_CONFIG"}, {"TAMROW_LIBRARY", "VORLANE_LIBRARY"},
      {std::string("BAD\0NAME", 8), "ALSO_UNSET"}};
  std::size_t cursor = 0;
  std::vector<std::string> got;
  while (auto name = next_set_path_override(pairs, cursor, get)) got.push_back(*name);
  EXPECT_EQ(got, (std::vector<std::string>{"TAMROW_CONFIG", "TAMROW_LIBRARY"}));
}

TEST(FindExistingPath, OnlyRegularFilesCount) {
  testing::TempDir dir;
  dir.write("tamrow", "");
  dir.write("AGENTS.md", "");
  // A directory with a wanted name is passed over, while the symlink below counts because it leads
  // to a regular file.
  std::filesystem::create_directories(dir / "manifest.json");
  std::filesystem::create_symlink(dir / "tamrow", dir / "tamrow-daemon");
  const std::vector<std::string> names = {"tamrow", "tamrow-daemon", "libonnxruntime.so.1", "manifest.json",
                                          "AGENTS.md"};
  std::size_t cursor = 0;
  std::vector<std::string> got;
  while (auto n = find_existing_path(dir.path(), names, cursor)) got.push_back(*n);
  // Matches follow the order of the names list, not that of the directory.
  EXPECT_EQ(got, (std::vector<std::string>{"tamrow", "tamrow-daemon", "AGENTS.md"}));
}

TEST(WorkerTrees, FirstComponentOfPythonCrates) {
  // Only python_crate entries count, and repeats are kept, so "ocr" appears twice. An absolute
  // path yields "/", and dot components are returned as they stand. The empty path and the one
  // that is not valid UTF-8 are skipped without ending the scan.
  const std::vector<ReleaseComponent> components = {
      {"python_crate", "ocr/worker"}, {"binary", "bin/tamrow"}, {"python_crate", "ocr/models"},
      {"python_crate", "/abs/x"},     {"python_crate", "./ml/x"}, {"python_crate", "../up/x"},
      {"python_crate", ""},           {"python_crate", "\xff/x"}, {"python_crate", "ml"},
  };
  std::size_t cursor = 0;
  std::vector<std::string> got;
  while (auto n = next_worker_tree_name(components, cursor)) got.push_back(*n);
  EXPECT_EQ(got, (std::vector<std::string>{"ocr", "ocr", "/", ".", "..", "ml"}));
}

TEST(Baseline, KeysAndFiltering) {
  EXPECT_EQ(baseline_key("paper.tex", std::nullopt, "foo"), "paper.tex:0:foo");
  EXPECT_EQ(baseline_key("sec/intro.tex", 12, "weasel"), "sec/intro.tex:12:weasel");
  const std::set<std::string> baseline = {"paper.tex:0:foo"};
  EXPECT_FALSE(is_new_against_baseline(baseline, "paper.tex", std::nullopt, "foo"));
  EXPECT_TRUE(is_new_against_baseline(baseline, "paper.tex", 1, "foo"));
  EXPECT_TRUE(is_new_against_baseline({}, "paper.tex", std::nullopt, "foo"));
}

// Where each progress printer's line goes, before the output context is set
// and once it says json: the e-print line of `cite add` must not mix into a
// JSON answer, the one of `cite migrate-arxiv-version` always shows, and the
// provisioning line goes to standard error with its prefix.
TEST(ProgressPrinters, EachLineGoesWhereItsCommandWantsIt) {
  // Fails if anything earlier in the process has set the output context; the first group of cases
  // needs it unset.
  ASSERT_EQ(output::try_ctx(), nullptr);
  struct Case {
    void (*print)(std::string_view);
    std::string want_out, want_err;
  };
  const auto run = [](const Case& c) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.print("fetch 2301.01234v1: ok");
    // Both captures end before the comparisons, so that failure messages reach the real output.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(err, c.want_err);
  };
  const std::string line = "fetch 2301.01234v1: ok\n";
  for (const Case& c : std::vector<Case>{{print_eprint_progress_human, line, ""},
                                         {print_eprint_progress, line, ""},
                                         {print_pdf_ml_progress, "", "tamrow pdf-ml: " + line}})
    run(c);

  output::OutputCtx json;
  json.format = output::OutputFormat::Json;
  // Nothing here clears the context again, so it stays set to JSON for whatever runs later in this
  // process.
  output::init(json);
  for (const Case& c : std::vector<Case>{{print_eprint_progress_human, "", ""},
                                         {print_eprint_progress, line, ""},
                                         {print_pdf_ml_progress, "", "tamrow pdf-ml: " + line}})
    run(c);
}

TEST(UnreadableBody, IsQuotedByAFixedText) { EXPECT_EQ(unreadable_body_text(), "<unreadable body>"); }

}  // namespace
}  // namespace tamrow::cli::support
