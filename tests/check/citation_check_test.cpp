// The citation check: support scoring of one citation with fake models, and
// whole runs over a fixture project of two mains sharing a .bib, against a
// fixture library with one work that backs its sentence, one that does not,
// one without text, and a cited work that the library does not hold.

#include "check/citation_check.hpp"
#include "check/citation_support.hpp"
#include "check/fake_models.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/ocr/transcript.hpp"
#include "ocr/document.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace tamrow::check {
namespace {

namespace lb = latex_bridge;
namespace sfs = std::filesystem;
using tamrow::testing::TempDir;
using testing::FakeEmbedder;
using testing::FakeNli;

const sfs::path kFixtures = sfs::path(TAMROW_SOURCE_DIR) / "tests/check/fixtures";

struct Models {
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  std::shared_ptr<FakeNli> nli = std::make_shared<FakeNli>();
  std::vector<std::string> caps;
  SupportScorer scorer() {
    SupportScorer s;
    s.embedder = embedder;
    s.nli = nli;
    s.on_chunk_cap = [this](std::string_view source, std::size_t total, std::size_t cap) {
      caps.push_back(std::string(source) + " " + std::to_string(total) + " " + std::to_string(cap));
    };
    return s;
  }
};

std::vector<rag::UnitDraft> chunks(const std::vector<std::string>& texts) {
  std::vector<rag::UnitDraft> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rag::UnitDraft u;
    u.kind = "pdf_chunk";
    u.ord = static_cast<std::uint32_t>(i);
    u.text = texts[i];
    out.push_back(u);
  }
  return out;
}

// An occurrence of `sentence`, which must outlive it (a literal does).
lb::CiteOccurrence occurrence(std::string_view sentence) {
  lb::CiteOccurrence o;
  o.sentence = sentence;
  o.macro_name = "cite";
  return o;
}

UnitSource fixed_units(std::vector<rag::UnitDraft> units) {
  return [units](std::string_view) -> Res<std::vector<rag::UnitDraft>> { return units; };
}

// ---- scoring one citation --------------------------------------------------------

TEST(SupportScoring, VerdictThresholdAndAdvice) {
  struct Case {
    float entailment;
    lb::SupportVerdict verdict;
    std::optional<std::string> percent;  // in the suggestion
  };
  for (const Case& c : std::vector<Case>{{0.5F, lb::SupportVerdict::backed, std::nullopt},
                                         {0.4999F, lb::SupportVerdict::unsupported, "50%"},
                                         {0.1F, lb::SupportVerdict::unsupported, "10%"},
                                         {std::nanf(""), lb::SupportVerdict::unsupported, std::nullopt}}) {
    Models m;
    m.nli->entailment_of = [&](const ml::NliPair&) { return c.entailment; };
    const SupportScorer s = m.scorer();
    SupportRun run(s, fixed_units(chunks({"alpha beta", "gamma delta"})));
    auto v = run.score(occurrence("alpha beta"), "k", "lib1");
    SCOPED_TRACE(c.entailment);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.resolved_entry_key, "lib1");
    EXPECT_FALSE(v.reason);
    EXPECT_FALSE(v.detail);
    ASSERT_TRUE(v.best_passage);
    if (c.verdict == lb::SupportVerdict::backed) {
      EXPECT_FALSE(v.suggestion);
      EXPECT_FLOAT_EQ(v.score, c.entailment);
    } else {
      ASSERT_TRUE(v.suggestion);
      EXPECT_EQ(v.suggestion->rfind("The cited source does not clearly support this sentence", 0), 0u);
      if (c.percent) {
        EXPECT_NE(v.suggestion->find("entailment " + *c.percent + ")"), std::string::npos) << *v.suggestion;
      }
    }
  }
}

TEST(SupportScoring, RetrievesTopSixByCosineAndTheLaterOfEqualEntailmentsWins) {
  Models m;
  // Eight chunks; the two sharing the sentence's words rank first.
  std::vector<std::string> texts = {"zero", "one", "cats sit on mats", "three", "four", "five", "six",
                                    "cats sit on mats today"};
  m.nli->entailment_of = [](const ml::NliPair& p) { return p.premise.find("cats") != std::string::npos ? 0.7F : 0.2F; };
  const SupportScorer s = m.scorer();
  SupportRun run(s, fixed_units(chunks(texts)));
  auto v = run.score(occurrence("cats sit on mats"), "k", "lib");
  ASSERT_EQ(m.nli->calls.size(), 1u);
  const auto& pairs = m.nli->calls[0];
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0].premise, "cats sit on mats");  // identical words: cosine 1
  EXPECT_EQ(pairs[1].premise, "cats sit on mats today");
  for (const auto& p : pairs) EXPECT_EQ(p.hypothesis, "cats sit on mats");
  ASSERT_TRUE(v.best_passage);
  // Both "cats" chunks entail equally: the one ranked lower is the best.
  EXPECT_EQ(v.best_passage->text, "cats sit on mats today");
  EXPECT_EQ(v.best_passage->ord, 7u);
  EXPECT_FLOAT_EQ(v.best_passage->entailment, 0.7F);
  EXPECT_EQ(v.verdict, lb::SupportVerdict::backed);
}

TEST(SupportScoring, SmallSourcesZeroQueriesAndEmptyAnswers) {
  {  // Three chunks: three pairs.
    Models m;
    const SupportScorer s = m.scorer();
    SupportRun run(s, fixed_units(chunks({"a b", "c d", "e f"})));
    (void)run.score(occurrence("x"), "k", "lib");
    ASSERT_EQ(m.nli->calls.size(), 1u);
    EXPECT_EQ(m.nli->calls[0].size(), 3u);
  }
  {  // A query of zeros: every similarity is 0, so the chunk order decides.
    Models m;
    m.embedder->zero_query = true;
    const SupportScorer s = m.scorer();
    std::vector<std::string> texts;
    for (int i = 0; i < 9; ++i) texts.push_back("chunk " + std::to_string(i));
    SupportRun run(s, fixed_units(chunks(texts)));
    (void)run.score(occurrence("chunk 8"), "k", "lib");
    ASSERT_EQ(m.nli->calls.size(), 1u);
    std::vector<std::string> premises;
    for (const auto& p : m.nli->calls[0]) premises.push_back(p.premise);
    EXPECT_EQ(premises, (std::vector<std::string>{"chunk 0", "chunk 1", "chunk 2", "chunk 3", "chunk 4", "chunk 5"}));
  }
  {  // No score back: unsupported at 0 with no passage.
    Models m;
    m.nli->answer_nothing = true;
    const SupportScorer s = m.scorer();
    SupportRun run(s, fixed_units(chunks({"a"})));
    auto v = run.score(occurrence("a"), "k", "lib");
    EXPECT_EQ(v.verdict, lb::SupportVerdict::unsupported);
    EXPECT_EQ(v.score, 0.0F);
    EXPECT_FALSE(v.best_passage);
    ASSERT_TRUE(v.suggestion);
    EXPECT_NE(v.suggestion->find("entailment 0%)"), std::string::npos);
  }
  {  // Only the entry's metadata unit: no text to check against.
    Models m;
    rag::UnitDraft meta;
    meta.kind = "entry";
    meta.text = "Title Author";
    const SupportScorer s = m.scorer();
    SupportRun run(s, fixed_units({meta}));
    auto v = run.score(occurrence("a"), "k", "lib");
    EXPECT_EQ(v.verdict, lb::SupportVerdict::unresolvable);
    EXPECT_EQ(v.reason, lb::UnresolvableReason::source_text_unavailable);
    EXPECT_EQ(v.resolved_entry_key, "lib");
    EXPECT_EQ(v.detail, "the source is in your library but its text has not been extracted yet; import or ingest "
                        "the PDF to check it");
    EXPECT_TRUE(m.nli->calls.empty());
  }
}

TEST(SupportScoring, CapsChunksAt512AndEmbedsEachSourceOncePerRun) {
  Models m;
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i) texts.push_back("passage number " + std::to_string(i));
  int fetched = 0;
  const SupportScorer s = m.scorer();
  SupportRun run(s, [&](std::string_view) -> Res<std::vector<rag::UnitDraft>> {
    ++fetched;
    return chunks(texts);
  });
  // "passage number 600" is beyond the cap: it is never a candidate.
  auto v = run.score(occurrence("passage number 600"), "k", "big");
  EXPECT_EQ(m.caps, (std::vector<std::string>{"big 700 512"}));
  EXPECT_EQ(m.embedder->document_batches, (std::vector<std::size_t>{512}));
  ASSERT_EQ(m.nli->calls.size(), 1u);
  for (const auto& p : m.nli->calls[0]) EXPECT_NE(p.premise, "passage number 600");
  ASSERT_TRUE(v.best_passage);
  EXPECT_LT(v.best_passage->ord, 512u);

  // A second citation of the same work reuses the chunk vectors.
  (void)run.score(occurrence("passage number 3"), "k", "big");
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(m.embedder->document_batches.size(), 1u);
  EXPECT_EQ(m.embedder->query_calls, 2u);
  EXPECT_EQ(run.passages_embedded(), 512u);
}

// A failure to score is that citation's `unresolvable`, with the failure,
// and never a verdict on support.
TEST(SupportScoring, AScoringFailureIsUnresolvableWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Models&)> arrange;
    bool units_fail;
    const char* detail_part;
  };
  const std::vector<Case> cases = {
      {"nli", [](Models& m) { m.nli->fail = true; }, false, "entailment model broke"},
      {"passages", [](Models& m) { m.embedder->fail_documents = true; }, false, "document model broke"},
      {"query", [](Models& m) { m.embedder->fail_queries = true; }, false, "query model broke"},
      {"no query vector", [](Models& m) { m.embedder->no_query_vector = true; }, false,
       "embedder returned no query vector"},
      {"units", [](Models&) {}, true, "transcript damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Models m;
    m.nli->entailment_of = [](const ml::NliPair&) { return 0.99F; };  // would back it
    c.arrange(m);
    const SupportScorer s = m.scorer();
    SupportRun run(s, [&](std::string_view) -> Res<std::vector<rag::UnitDraft>> {
      if (c.units_fail) return fail("transcript damaged");
      return chunks({"a b c"});
    });
    auto v = run.score(occurrence("a b c"), "k", "lib");
    EXPECT_EQ(v.verdict, lb::SupportVerdict::unresolvable);
    EXPECT_EQ(v.reason, lb::UnresolvableReason::scorer_unavailable);
    EXPECT_EQ(v.resolved_entry_key, "lib");
    ASSERT_TRUE(v.detail);
    EXPECT_NE(v.detail->find(c.detail_part), std::string::npos) << *v.detail;
    EXPECT_FALSE(v.best_passage);
    EXPECT_EQ(v.score, 0.0F);
  }
}

TEST(SupportScoring, CosineAndRanking) {
  EXPECT_FLOAT_EQ(ml::cosine_similarity({1, 0}, {1, 0, 5}), 1.0F);  // over the shorter length
  EXPECT_EQ(ml::cosine_similarity({0, 0}, {1, 1}), 0.0F);
  EXPECT_EQ(ml::cosine_similarity({}, {}), 0.0F);
  EXPECT_FLOAT_EQ(ml::cosine_similarity({1, 0}, {-1, 0}), -1.0F);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(rank_descending({0.1F, 0.5F, 0.5F, 0.9F}), (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_EQ(rank_descending({}), (std::vector<std::size_t>{}));
  // Not a number is equal to everything: the result is still an ordering
  // of every position, each once.
  auto r = rank_descending({0.2F, nan, 0.9F, nan, 0.1F});
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// ---- whole runs ----------------------------------------------------------------------

cite::Entry entry(std::string key, std::string title, std::string doi) {
  cite::Entry e;
  e.key = std::move(key);
  e.metadata.title = std::move(title);
  e.metadata.authors = {"Someone, S."};
  e.metadata.doi = std::move(doi);
  return e;
}

void write_transcript(const sfs::path& lib, const std::string& key, const std::string& text) {
  ocr::OcrDocument doc;
  doc.schema_version = 1;
  doc.backend = "mineru";
  doc.model_name = "m";
  ocr::OcrPage p;
  p.page = 0;
  p.blocks.push_back(ocr::TextBlock{{}, text, std::nullopt});
  doc.pages.push_back(std::move(p));
  doc.page_count = 1;
  cite::OcrHeader header;
  header.schema_version = 1;
  header.backend = doc.backend;
  header.model_name = doc.model_name;
  header.page_count = 1;
  header.source_sha256 = std::string(64, 'a');
  auto path = cite::ocr_transcript_path(lib, key);
  ASSERT_TRUE(path);
  ASSERT_TRUE(cite::write_ocr_transcript(*path, header, doc));
}

// The fixture project copied into a temporary directory, and a library:
// `heat2019` backs the main's heat sentence, `walks2020` does not back the
// walks sentence, `gaps2021` has no text, and `ghost` is not held at all.
struct Fixture {
  TempDir dir;
  sfs::path project = dir / "project";
  sfs::path lib = dir / "library";
  Models models;

  Fixture() {
    sfs::copy(kFixtures / "citation-project", project, sfs::copy_options::recursive);
    sfs::create_directories(lib / "entries");
    EXPECT_TRUE(cite::write_entry(lib, entry("heat2019", "Heat Kernels on Expanders", "10.1000/heat")));
    EXPECT_TRUE(cite::write_entry(lib, entry("walks2020", "Random Walks on Graphs", "10.1000/walks")));
    EXPECT_TRUE(cite::write_entry(lib, entry("gaps2021", "Spectral Gaps", "10.1000/gaps")));
    write_transcript(lib, "heat2019",
                     "We prove that heat kernels decay exponentially on expanders of bounded degree. "
                     "The proof uses a spectral argument.");
    write_transcript(lib, "walks2020", "Random walks mix rapidly on expanders. Planar graphs are not expanders.");
  }
  std::vector<sfs::path> mains() const { return {project / "main.tex", project / "supplement.tex"}; }
  CheckReport run(const std::vector<sfs::path>& which) {
    const SupportScorer s = models.scorer();
    return run_citation_check(which, lib, s);
  }
  // The report's JSON with the temporary directory taken out.
  std::string json(const CheckReport& r) const {
    std::string out = check_report_json(r);
    const std::string prefix = dir.path().string();
    for (std::size_t at; (at = out.find(prefix)) != std::string::npos;) out.replace(at, prefix.size(), "<tmp>");
    return out;
  }
};

// A citation as the report gives it: its whole verdict, file and line.
struct Found {
  lb::CitationVerdict verdict;
  std::string file;
  std::uint32_t line = 0;
};

std::optional<Found> find(const MainReport& m, const std::string& key, std::size_t nth = 0) {
  for (const auto& c : m.citations) {
    if (m.cite_key(c) == key && nth-- == 0) return Found{m.verdict_of(c), m.file_of(c), m.place_of(c).line};
  }
  return std::nullopt;
}

TEST(CitationCheckRun, TwoMainsSharingABibliography) {
  Fixture f;
  const CheckReport r = f.run(f.mains());
  ASSERT_EQ(r.mains.size(), 2u);
  const MainReport& main = r.mains[0];
  ASSERT_FALSE(main.error) << *main.error;
  EXPECT_EQ(main.main, (f.project / "main.tex").string());
  EXPECT_EQ(main.bib, (f.project / "refs.bib").string());
  ASSERT_EQ(main.citations.size(), 5u);

  const auto heat = find(main, "heat");
  ASSERT_TRUE(heat);
  EXPECT_EQ(heat->verdict.verdict, lb::SupportVerdict::backed);
  EXPECT_EQ(heat->verdict.resolved_entry_key, "heat2019");
  EXPECT_EQ(heat->line, 4u);
  EXPECT_EQ(heat->file, (f.project / "main.tex").string());

  const auto walks = find(main, "walks");
  ASSERT_TRUE(walks);
  EXPECT_EQ(walks->verdict.verdict, lb::SupportVerdict::unsupported);
  ASSERT_TRUE(walks->verdict.best_passage);
  EXPECT_NE(walks->verdict.best_passage->text.find("Random walks mix rapidly"), std::string::npos);
  EXPECT_FLOAT_EQ(walks->verdict.score, 0.1F);
  EXPECT_EQ(walks->line, 5u);

  const auto gaps = find(main, "gaps");
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->verdict.reason, lb::UnresolvableReason::source_text_unavailable);
  EXPECT_EQ(gaps->verdict.resolved_entry_key, "gaps2021");
  const auto ghost = find(main, "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->verdict.reason, lb::UnresolvableReason::source_unresolved);
  EXPECT_EQ(ghost->verdict.detail, "no entry in your local library matches this reference");

  // The included file's citation points at that file and its own line.
  const auto again = find(main, "heat", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file, (f.project / "sections/more.tex").string());
  EXPECT_EQ(again->line, 2u);
  EXPECT_EQ(again->verdict.verdict, lb::SupportVerdict::backed);

  const VerdictCounts c = count_verdicts(main);
  EXPECT_EQ(c.total, 5u);
  EXPECT_EQ(c.backed, 2u);
  EXPECT_EQ(c.unsupported, 1u);
  EXPECT_EQ(c.unresolvable, 2u);
  EXPECT_EQ(c.not_in_library, 1u);
  EXPECT_EQ(c.no_fulltext, 1u);
  EXPECT_EQ(c.could_not_check, 0u);

  // The supplement reads heat differently and cites neither gaps nor ghost.
  const MainReport& supp = r.mains[1];
  ASSERT_FALSE(supp.error);
  ASSERT_EQ(supp.citations.size(), 2u);
  EXPECT_EQ(find(supp, "heat")->verdict.verdict, lb::SupportVerdict::unsupported);

  ASSERT_EQ(r.divergences.size(), 3u);
  EXPECT_EQ(r.divergences[0].cite_key, "gaps");
  EXPECT_FALSE(r.divergences[0].cited_in_every_main);
  EXPECT_EQ(r.divergences[0].per_main[1].verdict, std::nullopt);
  EXPECT_EQ(r.divergences[1].cite_key, "ghost");
  EXPECT_EQ(r.divergences[2].cite_key, "heat");
  EXPECT_TRUE(r.divergences[2].cited_in_every_main);
  EXPECT_EQ(r.divergences[2].per_main[0].verdict, lb::SupportVerdict::backed);
  EXPECT_EQ(r.divergences[2].per_main[1].verdict, lb::SupportVerdict::unsupported);
  EXPECT_TRUE(check_project_has_problems(r));

  // Human report: counts, the split, the unsupported citation in full, and
  // the disagreements.
  const std::string human = check_report_human(r);
  EXPECT_NE(human.find("5 citations: 2 backed, 1 unsupported, 2 unresolvable"), std::string::npos) << human;
  EXPECT_NE(human.find("unresolvable: 1 not in library, 1 without full text, 0 could not be checked"),
            std::string::npos) << human;
  EXPECT_NE(human.find("unsupported  " + (f.project / "main.tex").string() + ":5  [walks]  score 0.10"),
            std::string::npos) << human;
  EXPECT_NE(human.find("sentence: Random walks mix rapidly on every planar graph ."), std::string::npos) << human;
  EXPECT_NE(human.find("best passage (chunk 0, entailment 10%): Random walks mix rapidly"), std::string::npos) << human;
  EXPECT_NE(human.find("heat (verdict): " + (f.project / "main.tex").string() + " backed, " +
                       (f.project / "supplement.tex").string() + " unsupported"),
            std::string::npos) << human;
  EXPECT_NE(human.find("gaps (presence): " + (f.project / "main.tex").string() + " unresolvable, " +
                       (f.project / "supplement.tex").string() + " absent"),
            std::string::npos) << human;
}

TEST(CitationCheckRun, JsonReportMatchesTheGoldenAndIsStable) {
  Fixture f;
  const std::string first = f.json(f.run(f.mains()));
  Fixture g;  // a fresh project and library elsewhere
  const std::string second = g.json(g.run(g.mains()));
  EXPECT_EQ(first, second);
  const sfs::path golden = kFixtures / "citation_report.golden.json";
  if (std::getenv("TAMROW_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden) << first << "\n";
  }
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(first + "\n", want.str());
}

// A bibliography that cannot be read ends its main with that error, and the
// report says so: never an empty list that reads as "no citations".
TEST(CitationCheckRun, UnreadableBibliographyIsTheMainsError) {
  Fixture f;
  {
    std::ofstream bib(f.project / "refs.bib", std::ios::trunc | std::ios::binary);
    bib << "@article{heat, title = {Caf\xe9}}\n";  // Latin-1, not UTF-8
  }
  const CheckReport r = f.run(f.mains());
  ASSERT_EQ(r.mains.size(), 2u);
  for (const auto& m : r.mains) {
    ASSERT_TRUE(m.error);
    EXPECT_EQ(*m.error, "read bibliography " + (f.project / "refs.bib").string() + ": not valid UTF-8");
    EXPECT_TRUE(m.citations.empty());
  }
  EXPECT_TRUE(r.divergences.empty());
  EXPECT_TRUE(check_project_has_problems(r));
  const std::string human = check_report_human(r);
  EXPECT_NE(human.find("  error: read bibliography"), std::string::npos) << human;
  EXPECT_EQ(human.find("no citations"), std::string::npos) << human;
}

// A FIFO named like a source or a bibliography is never opened for its
// content: the look for mains passes over it and names it, an included
// chapter that is one is read as no text and named, so the run cannot pass
// for whole, and a bibliography that is one is no bibliography, which is
// the main's error.
TEST(CitationCheckRun, FifosAreNeverWaitedOn) {
  Fixture f;
  sfs::remove(f.project / "sections/more.tex");
  ASSERT_EQ(::mkfifo((f.project / "sections/more.tex").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((f.project / "stray.tex").c_str(), 0600), 0);
  std::vector<std::string> passed_over;
  auto found = find_main_tex_files(f.project, &passed_over);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<sfs::path> mains = *found;
  std::sort(mains.begin(), mains.end());
  EXPECT_EQ(mains, f.mains());
  std::sort(passed_over.begin(), passed_over.end());
  EXPECT_EQ(passed_over, (std::vector<std::string>{(f.project / "sections/more.tex").string() + " (a FIFO, not a regular file)",
                                                   (f.project / "stray.tex").string() + " (a FIFO, not a regular file)"}));

  // Both mains include the chapter; it is named once.
  CheckReport both = f.run(f.mains());
  EXPECT_EQ(both.not_read,
            std::vector<std::string>{(f.project / "sections/more.tex").string() + " (a FIFO, not a regular file)"});
  EXPECT_NE(check_report_human(both).find("files not read (what they hold was not checked):\n  " +
                                          (f.project / "sections/more.tex").string()),
            std::string::npos)
      << check_report_human(both);
  EXPECT_NE(check_report_json(both).find("\"not_read\":[\"" + (f.project / "sections/more.tex").string()),
            std::string::npos);

  CheckReport r = f.run({f.project / "main.tex"});
  ASSERT_EQ(r.mains.size(), 1u);
  ASSERT_FALSE(r.mains[0].error) << *r.mains[0].error;
  EXPECT_FALSE(r.mains[0].citations.empty());
  for (const auto& c : r.mains[0].citations)
    EXPECT_EQ(r.mains[0].file_of(c).find("more.tex"), std::string::npos) << r.mains[0].file_of(c);
  ASSERT_EQ(r.not_read.size(), 1u);

  sfs::remove(f.project / "refs.bib");
  ASSERT_EQ(::mkfifo((f.project / "refs.bib").c_str(), 0600), 0);
  r = f.run({f.project / "main.tex"});
  ASSERT_EQ(r.mains.size(), 1u);
  ASSERT_TRUE(r.mains[0].error);
  EXPECT_EQ(*r.mains[0].error, "no .bib found");
  // The walk of the project names the bibliography that is a FIFO.
  passed_over.clear();
  ASSERT_TRUE(find_main_tex_files(f.project, &passed_over));
  EXPECT_NE(std::find(passed_over.begin(), passed_over.end(),
                      (f.project / "refs.bib").string() + " (a FIFO, not a regular file)"),
            passed_over.end());
}

TEST(CitationCheckRun, MainsWithoutBibliographyOrCitationsAndScoringFailures) {
  Fixture f;
  TempDir other;
  other.write("lonely/main.tex", "\\documentclass{article}\nNo sources here.\n");
  other.write("quiet/main.tex", "\\documentclass{article}\nNothing cited.\n\\nocite{*}\n");
  other.write("quiet/refs.bib", "@misc{x, title={X}}\n");
  f.models.nli->fail = true;  // every scored citation fails
  const CheckReport r = f.run({other / "lonely/main.tex", other / "quiet/main.tex", f.project / "main.tex"});
  ASSERT_EQ(r.mains.size(), 3u);
  EXPECT_EQ(r.mains[0].error, "no .bib found");
  EXPECT_FALSE(r.mains[0].bib);
  EXPECT_FALSE(r.mains[1].error);
  EXPECT_TRUE(r.mains[1].citations.empty());  // `\nocite{*}` claims nothing
  EXPECT_NE(check_report_human(r).find("quiet/main.tex  (bibliography: "), std::string::npos);
  // The third main is checked; its scored citations could not be checked.
  ASSERT_FALSE(r.mains[2].error);
  const VerdictCounts c = count_verdicts(r.mains[2]);
  EXPECT_EQ(c.backed, 0u);
  EXPECT_EQ(c.unsupported, 0u);
  EXPECT_EQ(c.could_not_check, 3u);  // heat twice, walks
  EXPECT_EQ(c.no_fulltext, 1u);
  EXPECT_EQ(c.not_in_library, 1u);
  // One comparable main: nothing to diverge from, yet the failures count.
  EXPECT_TRUE(r.divergences.empty());
  EXPECT_TRUE(check_project_has_problems(r));
  const std::string human = check_report_human(r);
  EXPECT_NE(human.find("could not check " + (f.project / "main.tex").string() +
                       ":4 [heat]: could not score this citation: score entailment: "),
            std::string::npos) << human;
}

TEST(CitationCheckRun, NoMainsAndAnUnlistableLibrary) {
  Fixture f;
  auto empty = f.run({});
  EXPECT_TRUE(empty.mains.empty());
  EXPECT_TRUE(empty.divergences.empty());
  EXPECT_FALSE(check_project_has_problems(empty));

  // A library whose entries cannot be listed ends every main that reaches it.
  sfs::remove_all(f.lib / "entries");
  f.dir.write("library/entries", "not a directory");
  const CheckReport r = f.run(f.mains());
  for (const auto& m : r.mains) {
    ASSERT_TRUE(m.error);
    EXPECT_NE(m.error->find("resolve `heat`"), std::string::npos) << *m.error;
  }
}

// The models are loaded only for the first cited work with text; when they
// cannot be, everything that needs none is still reported.
TEST(CitationCheckRun, ModelsLoadOnFirstNeedAndTheirAbsenceIsReported) {
  Fixture f;
  int loads = 0;
  const ModelLoader offline = [&]() -> Res<SupportScorer> {
    ++loads;
    return fail("no model in the cache");
  };
  const CheckReport r = run_citation_check(f.mains(), f.lib, offline);
  EXPECT_EQ(loads, 1);  // tried once for the whole run
  EXPECT_EQ(r.models_unavailable, "no model in the cache");
  ASSERT_EQ(r.mains.size(), 2u);
  ASSERT_FALSE(r.mains[0].error);
  const auto heat = find(r.mains[0], "heat");
  ASSERT_TRUE(heat);
  EXPECT_EQ(heat->verdict.verdict, lb::SupportVerdict::unresolvable);
  EXPECT_EQ(heat->verdict.reason, lb::UnresolvableReason::model_unavailable);
  EXPECT_EQ(heat->verdict.detail, std::string(kModelUnavailableDetail));
  EXPECT_EQ(heat->verdict.resolved_entry_key, "heat2019");
  EXPECT_EQ(find(r.mains[0], "gaps")->verdict.reason, lb::UnresolvableReason::source_text_unavailable);
  EXPECT_EQ(find(r.mains[0], "ghost")->verdict.reason, lb::UnresolvableReason::source_unresolved);
  const VerdictCounts c = count_verdicts(r.mains[0]);
  EXPECT_EQ(c.not_checked, 3u);
  EXPECT_EQ(c.could_not_check, 0u);
  const CheckOutcome o = check_project_outcome(r);
  EXPECT_EQ(o.kind, CheckOutcome::Kind::unknown);
  EXPECT_EQ(o.reason, "support not checked: model unavailable (no model in the cache)");
  EXPECT_NE(check_report_human(r).find("not checked (model unavailable): heat, walks"), std::string::npos);

  // No cited work has text: nothing needs the models, none are loaded.
  sfs::remove_all(f.lib / "ocr");
  loads = 0;
  const CheckReport bare = run_citation_check(f.mains(), f.lib, offline);
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(bare.models_unavailable);
  EXPECT_EQ(check_project_outcome(bare).kind, CheckOutcome::Kind::unknown);

  // Loaded models score as before.
  Models models;
  const CheckReport scored = run_citation_check(f.mains(), f.lib, [&]() -> Res<SupportScorer> { return models.scorer(); });
  EXPECT_FALSE(scored.models_unavailable);
  EXPECT_EQ(count_verdicts(scored.mains[0]).not_checked, 0u);
}

// ---- divergences ---------------------------------------------------------------------

MainReport main_of(std::string name, std::vector<std::pair<std::string, lb::SupportVerdict>> cites,
                   std::optional<std::string> error = std::nullopt) {
  MainReport m;
  m.main = std::move(name);
  m.error = std::move(error);
  for (auto& [k, v] : cites) {
    lb::CitationVerdict c;
    c.cite_key = k;
    c.verdict = v;
    m.add(std::move(c), m.main, 1);
  }
  return m;
}

// A report holds what its citations share once (a key, a file, a place,
// a finding) and gives back each citation's verdict whole: citations that
// differ in any part keep their own.
TEST(MainReportLists, ShareWhatIsSharedAndGiveBackEachVerdictWhole) {
  auto base = [] {
    lb::CitationVerdict v;
    v.cite_key = "k";
    v.sentence = "A claim.";
    v.section_path = {"Intro"};
    v.macro_name = "cite";
    v.byte_start = 10;
    v.byte_end = 18;
    v.reason = lb::UnresolvableReason::source_unresolved;
    v.detail = "this \\cite key is not in the .bib file";
    return v;
  };
  std::vector<lb::CitationVerdict> cases(7, base());
  cases[1].byte_start = 30;  // the next citation command
  cases[2].cite_key = "other";
  cases[3].detail = "no entry in your local library matches this reference";
  cases[4].resolved_entry_key = "e-2001";
  cases[4].reason = std::nullopt;
  cases[4].verdict = lb::SupportVerdict::unsupported;
  cases[4].score = 0.25F;
  cases[4].best_passage = lb::BestPassage{"a passage", 3, 0.25F, 0.5F, 0.25F};
  cases[4].suggestion = "say less";
  cases[5] = cases[4];
  cases[5].best_passage->text = "another passage";
  cases[6].sentence = "Another claim.";
  MainReport m;
  for (std::size_t round = 0; round < 3; ++round)
    for (const auto& v : cases) m.add(v, round == 2 ? "b.tex" : "a.tex", 4);
  ASSERT_EQ(m.citations.size(), 3 * cases.size());
  EXPECT_EQ(m.keys, (std::deque<std::string>{"k", "other"}));
  EXPECT_EQ(m.files, (std::vector<std::string>{"a.tex", "b.tex"}));
  // The plain findings are shared; each passage is its own.
  EXPECT_EQ(m.findings.size(), 2u + 3 * 2u);
  for (std::size_t i = 0; i < m.citations.size(); ++i) {
    const auto& want = cases[i % cases.size()];
    const auto got = m.verdict_of(m.citations[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(m.file_of(m.citations[i]), i / cases.size() == 2 ? "b.tex" : "a.tex");
    EXPECT_EQ(m.place_of(m.citations[i]).line, 4u);
    EXPECT_EQ(got.cite_key, want.cite_key);
    EXPECT_EQ(got.sentence, want.sentence);
    EXPECT_EQ(got.section_path, want.section_path);
    EXPECT_EQ(got.macro_name, want.macro_name);
    EXPECT_EQ(got.byte_start, want.byte_start);
    EXPECT_EQ(got.byte_end, want.byte_end);
    EXPECT_EQ(got.verdict, want.verdict);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_FLOAT_EQ(got.score, want.score);
    EXPECT_EQ(got.resolved_entry_key, want.resolved_entry_key);
    EXPECT_EQ(got.detail, want.detail);
    EXPECT_EQ(got.suggestion, want.suggestion);
    ASSERT_EQ(got.best_passage.has_value(), want.best_passage.has_value());
    if (want.best_passage) EXPECT_EQ(got.best_passage->text, want.best_passage->text);
  }
}

// However many keys a report holds, each is held once, in the order first
// cited, and every citation gives back its own.
TEST(MainReportLists, EachKeyOnceInTheOrderFirstCited) {
  constexpr std::size_t kKeys = 3000;
  MainReport m;
  std::deque<std::string> want;
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < kKeys; ++i) {
      lb::CitationVerdict v;
      // Keys of every length, some sharing a long prefix.
      v.cite_key = (i % 3 == 0 ? std::string(40, 'p') : std::string()) + "k" + std::to_string(i);
      if (round == 0) want.push_back(v.cite_key);
      m.add(std::move(v), "a.tex", 1);
    }
  EXPECT_EQ(m.keys, want);
  ASSERT_EQ(m.citations.size(), 2 * kKeys);
  for (std::size_t i = 0; i < m.citations.size(); ++i) ASSERT_EQ(m.cite_key(m.citations[i]), want[i % kKeys]) << i;
}

TEST(Divergences, ComparableMainsOnlyAndTheFirstVerdictOfAKey) {
  using V = lb::SupportVerdict;
  // a.tex cites x twice (backed first); b.tex once, backed: no divergence.
  // c.tex has an error and takes no part; d.tex cites nothing.
  const std::vector<MainReport> mains = {
      main_of("a.tex", {{"x", V::backed}, {"x", V::unsupported}, {"y", V::backed}}),
      main_of("c.tex", {}, "boom"),
      main_of("b.tex", {{"x", V::backed}, {"z", V::unresolvable}, {"y", V::unsupported}}),
      main_of("d.tex", {}),
  };
  const auto d = find_divergences(mains);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].cite_key, "y");
  EXPECT_TRUE(d[0].cited_in_every_main);
  ASSERT_EQ(d[0].per_main.size(), 2u);
  EXPECT_EQ(d[0].per_main[0].main, "a.tex");
  EXPECT_EQ(d[0].per_main[1].main, "b.tex");
  EXPECT_EQ(d[1].cite_key, "z");
  EXPECT_FALSE(d[1].cited_in_every_main);
  EXPECT_EQ(d[1].per_main[0].verdict, std::nullopt);

  EXPECT_TRUE(find_divergences({mains[0], mains[1]}).empty()) << "one comparable main";
}

// Every byte of each text, and bytes past its end, lie on the line that
// counting the line feeds before them gives.
TEST(LineStarts, EveryByteIsOnTheLineItsLineFeedsSay) {
  for (std::string_view text : {"", "\n", "\n\n\n", "one line", "a\nb", "a\nb\n", "\\cite{k}\n\nx\r\ny\n\n"}) {
    const LineStarts lines = line_starts(text);
    for (std::uint64_t byte = 0; byte <= text.size() + 2; ++byte) {
      const auto end = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(byte, text.size()));
      const auto want = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + end, '\n') + 1);
      EXPECT_EQ(line_at(lines, byte), want) << "byte " << byte << " of \"" << text << "\"";
    }
  }
}

TEST(MainDiscovery, FindsDocumentsWithDocumentclass) {
  TempDir d;
  d.write("paper/main.tex", "\\documentclass{article}\n");
  d.write("paper/appendix.tex", "% \\documentclass{article}\n\\section{A}\n");
  d.write("light.tex", "  \\documentclass[a4]{article}\n");
  d.write(".git/x.tex", "\\documentclass{article}\n");
  d.write("notes.txt", "\\documentclass{article}\n");
  auto found = find_main_tex_files(d.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<sfs::path>{d / "light.tex", d / "paper/main.tex"}));
  EXPECT_FALSE(find_main_tex_files(d / "missing"));
}

TEST(CheckProjectOutcome, NothingMeasuredIsNeverClean) {
  using V = lb::SupportVerdict;
  using K = CheckOutcome::Kind;
  auto report = [](std::vector<MainReport> mains) {
    CheckReport r;
    r.mains = std::move(mains);
    r.divergences = find_divergences(r.mains);
    return r;
  };
  struct Case {
    const char* name;
    CheckReport r;
    K kind;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"no mains", report({}), K::unknown, "no main .tex file (with \\documentclass) found: nothing was checked"},
      {"no citations", report({main_of("a.tex", {})}), K::unknown, "no citation could be checked: no citations found"},
      {"only unresolvable", report({main_of("a.tex", {{"x", V::unresolvable}})}), K::unknown,
       "no citation could be checked: 0 of 1 citations not in the library, 0 without full text, 1 could not be "
       "checked"},
      {"every main failed", report({main_of("a.tex", {}, "no .bib found")}), K::unknown,
       "no citation could be checked: 1 of 1 mains failed"},
      {"one measured", report({main_of("a.tex", {{"x", V::unsupported}, {"y", V::unresolvable}})}), K::clean, ""},
      {"measured and diverging",
       report({main_of("a.tex", {{"x", V::backed}}), main_of("b.tex", {{"x", V::unsupported}})}), K::flagged, ""},
      {"measured and a failed main", report({main_of("a.tex", {{"x", V::backed}}), main_of("b.tex", {}, "boom")}),
       K::flagged, ""},
      {"measured with a source not read",
       [&] {
         CheckReport r = report({main_of("a.tex", {{"x", V::backed}})});
         r.not_read = {"ch1.tex (a FIFO, not a regular file)"};
         return r;
       }(),
       K::unknown, "1 source could not be read: ch1.tex (a FIFO, not a regular file)"},
  };
  for (const auto& c : cases) {
    const CheckOutcome o = check_project_outcome(c.r);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
  }
  CheckReport offline = report({main_of("a.tex", {{"x", V::backed}})});
  offline.models_unavailable = "gone";
  EXPECT_EQ(check_project_outcome(offline).kind, K::unknown);
}

}  // namespace
}  // namespace tamrow::check
