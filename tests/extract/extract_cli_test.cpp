// The ten `tamrow extract` subcommands run as one scenario through the built
// program, in human and JSON form, on a small manuscript.
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tamrow::testing {
namespace {

using nlohmann::ordered_json;

// The numbers s0 to s7 below refer to this text. The committee line and the page comment are
// dropped. "e.g." and "Sec." must not end a sentence, and s2 runs from "As Sec. 2" to "Further
// tests agree." because no space follows the full stop before \cite. The question is s3, the
// References heading s6 and the reference itself s7.
const char* const kManuscript =
    "# Results\n"
    "\n"
    "Committee: Methods review\n"
    "Unemployment fell by 3% in 2019, e.g. in Spain and Portugal. As Sec. 2 explains, the\n"
    "estimate $\\hat\\beta = 0.42$ is robust.\\cite{smith2020} Further tests agree. Why does this matter?\n"
    "<!-- page 1 -->\n"
    "The two drivers are wages, prices and rents [1]. We believe reform is overdue.\n"
    "\n"
    "## References\n"
    "\n"
    "[smith2020] Smith J (2020) Labour markets\n";

class ExtractScenario : public ::testing::Test {
 protected:
  Harness h;
  TempDir work;

  void SetUp() override {
    // The model hub is never reached: an address nothing listens on.
    h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
    // The cache lies in the test's own directory, so it is empty until install_tiny_model fills
    // it. That lets one test run both without and with a model.
    h.set_env("TAMROW_MODEL_CACHE", (work / "models").string());
  }

  // A tiny BERT in the real file formats stands in for the bge model.
  void install_tiny_model() {
    const std::filesystem::path from = std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/ml/fixtures/bert-tiny";
    const std::filesystem::path to = work / "models/BAAI--bge-small-en-v1.5";
    std::filesystem::create_directories(to);
    for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
      std::filesystem::copy_file(from / f, to / f);
  }

  proc::RunResult run(std::vector<std::string> args, bool json) {
    std::vector<std::string> full = {"--format", json ? "json" : "human", "extract"};
    full.insert(full.end(), args.begin(), args.end());
    // The program runs inside the temporary directory, so paths in arguments, messages and files
    // can be relative and the expected texts can be fixed strings.
    return h.run({full, "", work.path(), {{"TAMROW_DETERMINISTIC", "1"}}});
  }

  // Checks the JSON form of a successful run and returns its data part. The checks are EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value. The third parse
  // argument turns exceptions off, so broken output shows up as a discarded value.
  ordered_json envelope(const proc::RunResult& r, const std::string& command) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto v = ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.out;
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["meta"]["command"], command);
    EXPECT_FALSE(v.contains("verdict") || v.contains("diagnostics")) << r.out;
    return v["data"];
  }

  // An ordered_json object keeps its keys in the order they were read, so comparing this list also
  // checks their order in the output.
  static std::vector<std::string> keys(const ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
};

// Steps use files left by earlier ones: the segmentation feeds batch and gold-init, the answered
// batch and the labels feed eval, and the gold files feed embed-gold. Moving a step changes what
// later ones see.
TEST_F(ExtractScenario, TenSubcommandsInOrder) {
  work.write("paper.md", kManuscript);

  // segment, human then JSON; the second run writes the same bytes. The
  // bracketed key "[smith2020]" reads as a placeholder.
  auto seg = run({"segment", "paper.md", "--out", "out"}, false);
  ASSERT_EQ(seg.exit_code, 0) << seg.err;
  EXPECT_EQ(seg.out, "8 sentences (1 placeholder-flagged), 2 boilerplate lines dropped -> out/paper.segments.json\n");
  // Kept for comparison after the JSON run and again at the very end, when the other commands have
  // read the file.
  const std::string segments = work.read("out/paper.segments.json");
  auto seg_json = envelope(run({"segment", "paper.md", "--out", "out"}, true), "extract-segment");
  EXPECT_EQ(keys(seg_json), (std::vector<std::string>{"out_path", "sentences", "dropped", "placeholders"}));
  EXPECT_EQ(seg_json["sentences"], 8);
  EXPECT_EQ(work.read("out/paper.segments.json"), segments);
  EXPECT_EQ(segments.back(), '}');

  // batch --prefilter
  auto batch = run({"batch", "out/paper.segments.json", "--out", "out", "--prefilter"}, false);
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  // The prefilter answers the two headings, s0 and s6, and the question s3. The other five stay
  // pending.
  EXPECT_EQ(batch.out, "8 sentences: 3 prefiltered + 0 local-clf (no LLM), 5 pending (extract-v1) -> out/paper.batch.json\n");
  auto batch_json = envelope(run({"batch", "out/paper.segments.json", "--out", "out", "--prefilter"}, true),
                             "extract-batch");
  EXPECT_EQ(keys(batch_json),
            (std::vector<std::string>{"out_path", "requests", "prefiltered", "classified", "pending", "prompt_version"}));
  EXPECT_EQ(batch_json["pending"], 5);

  // prompt: plain text in both formats.
  auto prompt = run({"prompt", "out/paper.batch.json"}, true);
  ASSERT_EQ(prompt.exit_code, 0) << prompt.err;
  EXPECT_TRUE(prompt.out.starts_with("# Claim detection \u2014 extract-v1\n"));
  EXPECT_NE(prompt.out.find("### s1\ncontext_before: [\"# Results\"]\n"), std::string::npos) << prompt.out;
  EXPECT_EQ(prompt.out.find("### s0\n"), std::string::npos);  // the heading was prefiltered
  EXPECT_EQ(run({"prompt", "out/paper.batch.json"}, false).out, prompt.out);

  // answer-batch: the agent's answers for the four pending requests.
  std::vector<std::string> pending;
  const ordered_json batch_file = ordered_json::parse(work.read("out/paper.batch.json"));
  for (const auto& r : batch_file["requests"])
    if (r["response"].is_null()) pending.push_back(r["request_id"]);
  ASSERT_EQ(pending, (std::vector<std::string>{"s1", "s2", "s4", "s5", "s7"}));
  work.write("answers.json",
             "[{\"request_id\":\"s1\",\"checkable\":true,\"claim_type\":\"statistic\",\"confidence\":0.9},"
             "{\"request_id\":\"s2\",\"checkable\":true,\"claim_type\":\"entity_fact\",\"confidence\":0.6},"
             "{\"request_id\":\"s4\",\"checkable\":true,\"claim_type\":\"statistic\",\"confidence\":0.7},"
             "{\"request_id\":\"s5\",\"checkable\":true,\"claim_type\":\"entity_fact\",\"confidence\":0.55},"
             "{\"request_id\":\"s7\",\"checkable\":false,\"claim_type\":\"meta_discourse\",\"confidence\":0.8}]");
  work.write("bad.json", "[{\"request_id\":\"s1\",\"checkable\":true,\"confidence\":0.9}]");
  const std::string before = work.read("out/paper.batch.json");
  // The one answer calls a sentence checkable but gives no claim_type. The run is refused and the
  // batch file must stay as it was.
  auto refused = run({"answer-batch", "out/paper.batch.json", "--responses", "bad.json"}, false);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: s1: checkable=true requires claim_type\n");
  EXPECT_EQ(work.read("out/paper.batch.json"), before);
  auto answered = envelope(run({"answer-batch", "out/paper.batch.json", "--responses", "answers.json"}, true),
                           "extract-answer-batch");
  EXPECT_EQ(answered, ordered_json::parse(R"({"applied":5,"pending":0})"));
  // Sending the same answers again is accepted: requests that already have a response are still
  // counted as applied.
  EXPECT_EQ(run({"answer-batch", "out/paper.batch.json", "--responses", "answers.json"}, false).out,
            "applied 5, 0 pending\n");

  // gold-init, then a person's labels; a second run refuses to clobber them.
  auto gold = run({"gold-init", "out/paper.segments.json", "--out", "gold"}, false);
  ASSERT_EQ(gold.exit_code, 0) << gold.err;
  EXPECT_EQ(gold.out, "8 sentences to annotate -> gold/paper.gold.toml\n");
  std::string toml = work.read("gold/paper.gold.toml");
  // s1 and s2 checkable statistics, s4 a vague assertion, s5 the author's
  // stance, s7 no claim; the rest stay todo.
  auto label = [&](int id, const std::string& with) {
    // The line feed after the number keeps id 1 from matching an id such as 10.
    const std::string at = "id = " + std::to_string(id) + "\n";
    const auto pos = toml.find("label = \"todo\"", toml.find(at));
    toml.replace(pos, std::string("label = \"todo\"").size(), with);
  };
  label(1, "label = \"checkable\"\nclaim_type = \"statistic\"");
  label(2, "label = \"checkable\"\nclaim_type = \"statistic\"");
  label(4, "label = \"not-checkable\"\nclaim_type = \"vague_assertion\"");
  label(5, "label = \"not-checkable\"\nclaim_type = \"author_stance\"");
  label(7, "label = \"not-checkable\"");
  work.write("gold/paper.gold.toml", toml);
  auto again = run({"gold-init", "out/paper.segments.json", "--out", "gold"}, false);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: gold/paper.gold.toml exists; pass --force to overwrite annotations\n");
  EXPECT_EQ(work.read("gold/paper.gold.toml"), toml);

  // eval: 2 tp (one type match), 2 fp (one of them an opinion), 1 tn.
  auto eval = run({"eval", "--gold", "gold", "--batches", "out"}, false);
  ASSERT_EQ(eval.exit_code, 0) << eval.err;
  EXPECT_EQ(eval.out,
            "docs: 1\n"
            "checkable  P 0.500  R 1.000  F1 0.667\n"
            "type accuracy   0.500\n"
            "opinion-FP rate 1.000  (1/1)\n"
            "tp 2 fp 2 fn 0 tn 1 excluded 3\n"
            "  FP [paper.md] s4: The two drivers are wages, prices and rents [1].\n"
            "  FP [OPINION paper.md] s5: We believe reform is overdue.\n");
  auto eval_json = envelope(run({"eval", "--gold", "gold", "--batches", "out"}, true), "extract-eval");
  EXPECT_EQ(keys(eval_json), (std::vector<std::string>{"docs", "precision", "recall", "f1", "type_accuracy",
                                                       "opinion_fp_rate", "total", "false_positives"}));
  EXPECT_EQ(keys(eval_json["total"]), (std::vector<std::string>{"tp", "fp", "fn_", "tn", "type_match", "type_total",
                                                                "opinion_total", "opinion_fp", "excluded"}));
  EXPECT_EQ(eval_json["precision"], 0.5);
  EXPECT_EQ(eval_json["false_positives"][1]["opinion"], true);

  // import, with a quoted field holding a comma, a quote and a line break.
  work.write("data/claims.csv",
             "\xEF\xBB\xBFSentence_id,Text,Verdict\n1,\"Wages rose, \"\"sharply\"\",\nin 2021.\",1\n2,We must act.,-1\n");
  // The data set name is matched without regard to case and reported in lower case. The file opens
  // with a byte order mark, which must not stop the import.
  auto imp = run({"import", "data/claims.csv", "--dataset", "ClaimBuster", "--out", "imported"}, false);
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  EXPECT_EQ(imp.out,
            "2 rows (1 checkable, 1 not) [claimbuster] -> imported/claims.segments.json + imported/claims.gold.toml\n");
  // The first import left both files in place, so this run is refused, and the next one needs
  // --force.
  auto imp_again = run({"import", "data/claims.csv", "--dataset", "claimbuster", "--out", "imported"}, true);
  EXPECT_EQ(imp_again.exit_code, 1);
  auto imp_json = envelope(
      run({"import", "data/claims.csv", "--dataset", "claimbuster", "--out", "imported", "--force"}, true),
      "extract-import");
  EXPECT_EQ(keys(imp_json), (std::vector<std::string>{"format", "rows", "checkable", "not_checkable",
                                                      "segments_path", "gold_path"}));
  // Doubled quotes become single ones and the line break inside the field becomes a space, so the
  // text stays on one line. The TOML string is in single quotes, where double quotes need no
  // escape.
  EXPECT_NE(work.read("imported/claims.gold.toml").find("text = 'Wages rose, \"sharply\", in 2021.'"),
            std::string::npos)
      << work.read("imported/claims.gold.toml");

  // embed-gold: without the model (and no hub to fetch it from) it fails
  // cleanly and writes nothing; with the tiny model each labelled sentence
  // becomes a row of 16 embedding values and 8 hand-made features.
  auto no_model = run({"embed-gold", "--gold", "gold", "--gold", "imported", "--out", "features.bin"}, false);
  EXPECT_EQ(no_model.exit_code, 1);
  EXPECT_TRUE(no_model.err.starts_with("Error: load bge embedder: ")) << no_model.err;
  EXPECT_FALSE(std::filesystem::exists(work / "features.bin"));
  // Installed only now, because the run above needs the empty cache in order to fail.
  install_tiny_model();
  auto embed = run({"embed-gold", "--gold", "gold", "--gold", "imported", "--out", "features.bin"}, false);
  ASSERT_EQ(embed.exit_code, 0) << embed.err;
  // Five labelled sentences from gold and two imported rows make 7; s1, s2 and the first imported
  // row are the 3 checkable ones. Each row has 16 + 8 = 24 values.
  EXPECT_EQ(embed.out, "7 rows (3 checkable), dim 24, 2 domain(s) -> features.bin\n");
  const std::string features = work.read("features.bin");
  ASSERT_EQ(features.size(), 12u + 4 * 7 * 24 + 2 * 7);
  EXPECT_EQ(features.substr(0, 4), "TCLF");
  // The last 14 bytes are seven labels and seven domains. Labels are 1 1 0 0 0 for gold and 1 0
  // for imported; domains are five times 0 and twice 1.
  EXPECT_EQ(features.substr(features.size() - 14), std::string("\1\1\0\0\0\1\0\0\0\0\0\0\1\1", 14));
  auto embed_json = envelope(run({"embed-gold", "--gold", "gold", "--out", "f2.bin"}, true), "extract-embed-gold");
  EXPECT_EQ(embed_json, ordered_json::parse(R"({"out_path":"f2.bin","rows":5,"checkable":2,"dim":24,"domains":1})"));

  // batch --classifier: a head trained elsewhere on rows of that layout.
  auto head = [](int dim, const char* bias) {
    // The weights are zero, so a row scores by the bias alone: 5.0 gives about 0.993, above the
    // tau_high of 0.8, and the sentence is judged checkable. The result therefore does not depend
    // on the tiny model's embedding values.
    std::string zeros, ones;
    for (int i = 0; i < dim; ++i) {
      zeros += (i ? ",0" : "0");
      ones += (i ? ",1" : "1");
    }
    return std::string("{\"feature_version\":1,\"dim\":") + std::to_string(dim) + ",\"weight\":[" + zeros +
           "],\"bias\":" + bias + ",\"mean\":[" + zeros + "],\"std\":[" + ones +
           "],\"tau_low\":0.2,\"tau_high\":0.8}";
  };
  work.write("head.json", head(24, "5.0"));
  auto clf = run({"batch", "out/paper.segments.json", "--out", "clf", "--prefilter", "--classifier", "head.json"}, false);
  ASSERT_EQ(clf.exit_code, 0) << clf.err;
  // The prefilter comes first and keeps its 3 answers; the classifier gets the 5 requests left.
  EXPECT_EQ(clf.out, "8 sentences: 3 prefiltered + 5 local-clf (no LLM), 0 pending (extract-v1) -> clf/paper.batch.json\n");
  EXPECT_NE(work.read("clf/paper.batch.json").find("\"decided_by\": \"local-clf\""), std::string::npos);
  work.write("old-head.json", head(392, "5.0"));
  auto stale = run({"batch", "out/paper.segments.json", "--out", "stale", "--classifier", "old-head.json"}, false);
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.err, "Error: classifier dim 392 != feature row 24 (retrain or feature_version mismatch)\n");
  // The width is checked before the batch is written, so not even the directory appears.
  EXPECT_FALSE(std::filesystem::exists(work / "stale"));

  // citations: the document's own reference list.
  auto cites = run({"citations", "out/paper.segments.json"}, false);
  ASSERT_EQ(cites.exit_code, 0) << cites.err;
  // The "[smith2020]" that opens the reference itself, in s7, is not counted as a citation. The
  // marker in s2 finds that entry by its key, the one in s4 by its number.
  EXPECT_EQ(cites.out,
            "apparatus present (1 entries) | 2 citation(s): 2 internal, 0 external\n"
            "  s2 [internal] smith2020\n"
            "  s4 [internal] [1]\n");
  auto cites_json = envelope(run({"citations", "out/paper.segments.json"}, true), "extract-citations");
  EXPECT_EQ(cites_json["findings"][0]["entry"], "[smith2020] Smith J (2020) Labour markets");

  // coherence: "two drivers" but three listed.
  auto coh = run({"coherence", "paper.md"}, false);
  ASSERT_EQ(coh.exit_code, 0) << coh.err;
  // Wages, prices and "rents [1]" are the 3 items. The other numbers in the manuscript, such as 3%
  // and Sec. 2, raise no nudge.
  EXPECT_EQ(coh.out, "1 count-mismatch nudge(s)\n  states 2 (two), lists 3: two drivers are wages, prices and rents [1]\n");
  auto coh_json = envelope(run({"coherence", "paper.md"}, true), "extract-coherence");
  EXPECT_EQ(coh_json["count_mismatches"], 1);
  EXPECT_EQ(keys(coh_json["findings"][0]), (std::vector<std::string>{"stated", "listed", "cardinal_text", "snippet"}));

  // The segmentation is still byte for byte what the first run wrote.
  ASSERT_EQ(run({"segment", "paper.md", "--out", "out"}, false).exit_code, 0);
  EXPECT_EQ(work.read("out/paper.segments.json"), segments);
}

TEST_F(ExtractScenario, FailuresInJsonFormEndWithStatusOne) {
  auto r = run({"coherence", "missing.md"}, true);
  EXPECT_EQ(r.exit_code, 1);
  // The two streams are joined and the first line is taken, so the check does not depend on which
  // of them carries the JSON.
  const std::string all = r.out + r.err;
  auto v = ordered_json::parse(all.substr(0, all.find('\n')), nullptr, false);
  ASSERT_FALSE(v.is_discarded()) << all;
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["diagnostics"][0]["message"], "reading missing.md: No such file or directory");
}

}  // namespace
}  // namespace tamrow::testing
