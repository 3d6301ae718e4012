// `tamrow rag`, `tamrow cite embed` and `tamrow cite search` run as the
// built program over a temporary library, with the tiny real-format model in
// the model cache and a model hub address that leads nowhere (offline). The
// library sync through a daemon runs against a fake daemon on a Unix socket.

#include "base/json_value.hpp"
#include "base/sqlite.hpp"
#include "support/fake_unix_http.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <set>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

// Carries one test's whole world: a harness, a work folder, and a library of three entries. The
// order of the members matters, because lib and rag are built from work and must be declared after
// it. Both are plain paths that the helpers read at each run, so a test may point rag elsewhere
// before its first command.
struct RagEnv {
  Harness h;
  TempDir work;
  sfs::path lib = work / "library";
  sfs::path rag = work / "rag";

  // The model goes in before a command runs, and the deterministic setting goes on the harness, so
  // the runs a test starts later inherit both. Counts of 3 throughout these tests come from the
  // three entries written here; adding a fourth changes most of them.
  RagEnv() {
    install_tiny_embedder(h, work / "models");
    h.set_env("TAMROW_DETERMINISTIC", "1");
    work.write("library/entries/heat.toml", fixture_entry_toml({"heat", "Heat kernel bounds", "misc", "Doe, Jane"}));
    work.write("library/entries/graphs.toml", fixture_entry_toml({"graphs", "Expander graphs", "misc", "Roe, Rick"}));
    work.write("library/entries/waves.toml", fixture_entry_toml({"waves", "Wave equations", "misc", "Poe, Pat"}));
  }

  // The args begin with the subcommand of rag, such as {"sync", "--corpus", "library"}, and land
  // after the options that belong to rag itself. JSON is the default because envelope() parses the
  // output; pass "human" to check the printed text.
  proc::RunResult rag_cmd(std::vector<std::string> args, const std::string& format = "json") {
    std::vector<std::string> all = {"--format", format, "rag", "--rag-dir", rag.string(), "--library", lib.string()};
    all.insert(all.end(), args.begin(), args.end());
    return h.run({all});
  }
  // Gives no --format, so the output is the command's default text; a test that wants JSON from
  // cite search adds --json to the args.
  proc::RunResult cite_cmd(std::vector<std::string> args) {
    std::vector<std::string> all = {"cite", "--library", lib.string()};
    all.insert(all.end(), args.begin(), args.end());
    return h.run({all});
  }
};

// Checks a successful JSON reply and hands back its payload: {"ok":true,"data":{"added":3}} yields
// {"added":3}. It returns a value, which rules out the ASSERT macros, since they return from the
// function with nothing. A failed check is therefore recorded and the caller goes on.
json::ordered_json envelope(const proc::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = json::parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  // Output that does not parse must stop here, as the next line dereferences v. The caller then
  // gets a null value, and its own checks fail too.
  if (!v) return {};
  EXPECT_EQ((*v)["ok"], true);
  return (*v)["data"];
}

// One environment runs through the whole test, so the steps lean on one another: the queries need
// the sync, the mismatch needs the foreign row, and the prune removes that row again. Moving a
// block changes the counts after it.
TEST(RagCli, EmbedSearchSyncQueryAndMaintenance) {
  RagEnv s;
  // cite embed: everything once, then everything current.
  auto r = s.cite_cmd({"embed"});
  // A bare embed is refused before it does work: the next run still reports 3 embedded and 0
  // skipped.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("pass --all or list keys positionally"), std::string::npos) << r.err;
  r = s.cite_cmd({"embed", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "embedded: 3  skipped (already current): 0\n");
  EXPECT_TRUE(sfs::exists(s.lib / "embeddings" / "heat.bin"));
  r = s.cite_cmd({"embed", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "embedded: 0  skipped (already current): 3\n");

  // cite search ranks every embedded entry, best first.
  r = s.cite_cmd({"search", "heat kernel", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto hits = json::parse(r.out);
  ASSERT_TRUE(hits) << r.out;
  // The size and the set of keys belong together: three hits that form a set of three names leave
  // no room for a duplicate. Equal neighbouring scores are allowed.
  ASSERT_EQ(hits->size(), 3u) << r.out;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    keys.insert((*hits)[i]["key"].get<std::string>());
    // The index is unsigned, so the first hit must be left out; i - 1 at zero would wrap to a huge
    // position.
    if (i > 0) {
      EXPECT_GE((*hits)[i - 1]["score"].get<double>(), (*hits)[i]["score"].get<double>());
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"heat", "graphs", "waves"}));
  r = s.cite_cmd({"search", "heat kernel", "--k", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Plain output gives a hit one line, so counting newlines counts the hits.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  // rag sync, in process (no daemon answers on the default socket).
  r = s.rag_cmd({"sync", "--corpus", "library"});
  auto data = envelope(r);
  // The entries were already embedded by cite embed, yet all three count as added: these figures
  // describe the index under rag, not the vector files in the library.
  EXPECT_EQ(data["added"], 3);
  EXPECT_EQ(data["removed"], 0);
  EXPECT_EQ(data["unchanged"], 0);
  EXPECT_FALSE(data.contains("phase_ms")) << "deterministic mode";
  // Progress goes to stderr, which leaves stdout to the envelope alone. The first scan line names
  // graphs, so the scan goes by key, graphs before heat and waves, and not by the order in which
  // the fixture wrote the files.
  EXPECT_NE(r.err.find(R"({"phase":"scan","done":1,"total":3,"key":"graphs"})"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"({"phase":"done","added":3,"removed":0,"unchanged":0})"), std::string::npos) << r.err;
  // Without --corpus the library is synced, and a second pass over the same entries reports them
  // as unchanged. The text is checked as a prefix because the elapsed time follows it.
  r = s.rag_cmd({"sync"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("library: +0 -0 =3 (unchanged) in ")) << r.out;
  EXPECT_EQ(r.out.find("[daemon]"), std::string::npos);

  // rag query, fused.
  r = s.rag_cmd({"query", "heat kernel bounds", "--hybrid", "--k", "5"});
  data = envelope(r);
  // Asking for 5 from an index of three units returns the three, with no padding and no error.
  ASSERT_EQ(data.size(), 3u) << r.out;
  EXPECT_EQ(data[0]["native_id"], "heat") << "the full-text match leads the fused list";
  EXPECT_EQ(data[0]["score"], 1.0);
  EXPECT_EQ(data[1]["score"], 0.5);
  EXPECT_EQ(data[0]["corpus"], "library");
  EXPECT_TRUE(data[0]["project"].is_null());
  EXPECT_EQ(data[0]["kind"], "entry");
  r = s.rag_cmd({"query", "heat kernel bounds", "--hybrid", "--k", "3"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The check stops at the second hit's corpus and kind, so either of the two remaining entries
  // may take that place. A hit prints a heading line and an indented excerpt, hence three hits
  // make the six newlines counted below.
  EXPECT_TRUE(r.out.starts_with("[1.0000] library/entry  heat#0\n    Heat kernel bounds Doe, Jane\n[0.5000] library/entry  "))
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  // A collection that does not exist scopes the query to nothing.
  r = s.rag_cmd({"query", "heat", "--collection", "nope"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no hits\n");
  // In JSON the empty result is an empty array with ok true, not null or an error. An unknown
  // corpus, tried below, is an error instead.
  EXPECT_EQ(envelope(s.rag_cmd({"query", "heat", "--collection", "nope"})).dump(), "[]");
  // The value 0 would filter little, but giving the option at all is what demands --rerank.
  r = s.rag_cmd({"query", "heat", "--min-score", "0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("--min-score needs --rerank."), std::string::npos) << r.err;
  r = s.rag_cmd({"query", "heat", "--corpus", "nope"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("unknown corpus nope"), std::string::npos) << r.err;

  // status and doctor.
  data = envelope(s.rag_cmd({"status"}));
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["model"], "bge-small-en-v1.5");
  // The corpora come as pairs in a fixed order, with the empty ones listed too.
  // FilesystemTreesOfTwoProjects reads the filesystem count by position 4 of this list, so a
  // change of order breaks it there as well.
  EXPECT_EQ(data["per_corpus"].dump(), R"([["library",3],["lean",0],["code",0],["workspace",0],["filesystem",0]])");
  r = s.rag_cmd({"doctor"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The full report is compared, spacing included. Three rows against three vectors leave nothing
  // dangling and no orphans, which gives the closing verdict.
  EXPECT_EQ(r.out,
            "registry rows   : 3\n"
            "backend vectors : 3\n"
            "dangling rows   : 0  (row present, vector missing; re-embedded by the next sync)\n"
            "backend orphans : 0  (vector present, no row; swept by the next sync)\n"
            "dense codes     : format 4, 0 centroids\n"
            "\nclean\n");

  // A row of another model makes every unscoped query a refusal.
  {
    // The row goes straight into the registry and has no vector behind it, so the same insert
    // serves two checks: the model mismatch now and the one dangling row that doctor finds later.
    // The block ends the handle's life before the next command opens the store.
    auto db = sqlite::Db::open(s.rag / "registry.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, "
                         "model_dim, model_ver, excerpt) VALUES (7, 'lean', NULL, 'decl', 'X.y', 0, 'aa', "
                         "'other-model', 16, 1, 'x')"));
  }
  r = s.rag_cmd({"query", "heat"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "") << "nothing printed before the error";
  EXPECT_NE(r.err.find("embedding model mismatch: the index holds vectors from [bge-small-en-v1.5, other-model] but "
                       "the query embedder is `bge-small-en-v1.5`."),
            std::string::npos)
      << r.err;
  // Narrowing the query to the library leaves the foreign row out of scope, so the same index that
  // refused a moment ago answers with its three entries.
  data = envelope(s.rag_cmd({"query", "heat", "--corpus", "library"}));
  EXPECT_EQ(data.size(), 3u);
  r = s.rag_cmd({"doctor"});
  // What doctor finds is data and not a failure: envelope() still demands exit code 0 and ok true
  // here, while clean is false.
  data = envelope(r);
  EXPECT_EQ(data["registry_dangling"], 1);
  EXPECT_EQ(data["clean"], false);

  // prune asks first, then drops.
  r = s.rag_cmd({"prune", "--corpus", "lean"}, "human");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("`rag prune` would drop 1 units from the `lean` corpus. Their vectors cannot be recovered"),
            std::string::npos)
      << r.err;
  // Dropping 1 unit here also proves that the refused run before it dropped none.
  r = s.rag_cmd({"prune", "--corpus", "lean", "--yes"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "pruned 1 units from `lean`\n");
  // With nothing to lose there is no question to ask, so an empty corpus needs no --yes and ends
  // with success.
  r = s.rag_cmd({"prune", "--corpus", "code"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to prune\n");
  r = s.rag_cmd({"prune", "--corpus", "nope"}, "human");
  EXPECT_NE(r.err.find("unknown corpus nope. Expected one of: library, lean, code, workspace, filesystem"),
            std::string::npos)
      << r.err;
}

// The embedding section of an entry file, from its heading on.
std::string embeddings_section(const sfs::path& entry_file) {
  std::ifstream in(entry_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("[embeddings]");
  // The slice runs to the end of the file, so tables written after the heading would be part of
  // it. A missing file and a missing heading both give an empty string, in which the later
  // searches find nothing.
  return at == std::string::npos ? std::string() : text.substr(at);
}

// The existence test must come first, because is_empty throws for a path that is not there.
bool no_vectors(const sfs::path& library) {
  return !sfs::exists(library / "embeddings") || sfs::is_empty(library / "embeddings");
}

// With TAMROW_EMBED_ON_RENDER on, render embeds each summary it writes and
// records the stamp in the entry; a summary whose text changed is embedded
// again. Without the model it fails as `cite embed` does and writes
// nothing; with the setting off it needs no model.
TEST(RagCli, RenderEmbedsWhenAskedAndNeedsTheModelOnlyThen) {
  // A case sets the value of TAMROW_EMBED_ON_RENDER, whether the model can be found, and whether
  // render should succeed. The failing case uses "yes" where the first uses "1", so it also shows
  // that both spellings turn the setting on.
  struct Case {
    const char* name;
    const char* setting;
    bool model;
    bool renders;
  };
  const Case cases[] = {
      {"on, with the model", "1", true, true},
      {"on, without the model", "yes", false, false},
      {"off, without the model", "0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps vectors and stamps written by one from satisfying
    // the checks of the next.
    RagEnv s;
    // Overrides the cache after the constructor installed the model, naming a directory that
    // nobody creates, so loading the embedder fails.
    if (!c.model) s.h.set_env("TAMROW_MODEL_CACHE", (s.work / "no-models").string());
    s.work.write("paper/latex/main.tex",
                 "\\documentclass{article}\n\\begin{document}\nBounds \\cite{heat}.\n\\end{document}\n");
    const sfs::path paper = s.work / "paper";
    const std::vector<std::string> render = {"--format", "human", "cite", "--library", s.lib.string(), "render",
                                             "--project", "."};
    const std::vector<std::pair<std::string, std::string>> env = {{"TAMROW_EMBED_ON_RENDER", c.setting}};
    auto r = s.h.run({render, "", paper, env});
    if (!c.renders) {
      // The reference for the failure is a real cite embed under the same conditions, so the test
      // compares the two exit codes and need not fix the number.
      auto embed = s.h.run({{"cite", "--library", s.lib.string(), "embed", "--all"}, "", paper, {}});
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.exit_code, embed.exit_code) << r.err << embed.err;
      EXPECT_NE(r.err.find("bge load: "), std::string::npos) << r.err;
      // These are places a render writes to. Their absence shows that the model is loaded before
      // the first write, so a failure leaves no half-rendered project.
      for (const char* made : {"latex/shared", "summaries", ".tamrow"}) EXPECT_FALSE(sfs::exists(paper / made)) << made;
      EXPECT_TRUE(no_vectors(s.lib));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(sfs::exists(paper / "summaries/heat.md"));
    if (std::string(c.setting) == "0") {
      EXPECT_TRUE(no_vectors(s.lib));
      // Version 0 is the stamp of an entry not yet embedded. The on case moves it to 1 with the
      // first render, keeps it at 1 when the text is unchanged, and reaches 2 after the summary
      // was edited.
      EXPECT_NE(embeddings_section(s.lib / "entries/heat.toml").find("version = 0\n"), std::string::npos);
      continue;
    }
    EXPECT_NE(r.out.find("embedded 1 summaries (0 already current)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(sfs::exists(s.lib / "embeddings/heat.bin"));
    EXPECT_FALSE(sfs::exists(s.lib / "embeddings/graphs.bin")) << "not cited";
    const std::string first = embeddings_section(s.lib / "entries/heat.toml");
    EXPECT_NE(first.find("version = 1\n"), std::string::npos) << first;
    EXPECT_NE(first.find("model_name = \"bge-small-en-v1.5\""), std::string::npos) << first;

    // The same text again is current; a new body is embedded anew.
    r = s.h.run({render, "", paper, env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("embedded 0 summaries (1 already current)\n"), std::string::npos) << r.out;
    // The entire section is compared, not just its version, so a render that finds the summary
    // current must leave the stamp as it was.
    EXPECT_EQ(embeddings_section(s.lib / "entries/heat.toml"), first);
    // The temporary stream closes at the end of this statement, so the added sentence is on disk
    // before the next render reads the file.
    std::ofstream(paper / "summaries/heat.md", std::ios::app) << "\nThe bound is sharp for small times.\n";
    r = s.h.run({render, "", paper, env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(embeddings_section(s.lib / "entries/heat.toml").find("version = 2\n"), std::string::npos);
  }
}

// On a terminal a person reads the sync's progress: each phase as a line
// redrawn in place and one summary line with the time, instead of the
// JSON lines a pipe gets (checked above).
TEST(RagCli, SyncOnATerminalDrawsItsProgress) {
  RagEnv s;
  // script takes the command as one string and gives it to a shell, so the paths go in unquoted
  // and must hold no spaces.
  const std::string command = Harness::tamrow_binary().string() + " --format human rag --rag-dir " + s.rag.string() +
                              " --library " + s.lib.string() + " sync";
  // script runs the command on a pseudo-terminal: -q drops its own messages, -e passes on the
  // command's exit code, and /dev/null takes the recording. The terminal merges stdout and stderr,
  // which is why the checks below read tty.out alone.
  auto tty = s.h.run_program("/usr/bin/script", {{"-qec", command, "/dev/null"}, "", s.work.path(), {}});
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  // The carriage return goes back to the first column and the escape clears to the end of the
  // line, so a shorter text leaves no remains of a longer one.
  EXPECT_NE(tty.out.find("\r\x1b[Krag sync (scan): "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("/3 ("), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("rag sync: +3 -0 =0 (unchanged) in "), std::string::npos) << tty.out;
  EXPECT_EQ(tty.out.find("\"phase\""), std::string::npos) << tty.out;
}

TEST(RagCli, CiteSearchWithSnippets) {
  RagEnv s;
  ASSERT_EQ(s.cite_cmd({"embed", "heat", "waves"}).exit_code, 0);
  const std::string passage(220, 'p');
  // The first line is a header and the second a page with two text blocks. The snippet expected
  // below is the long second block, so the search must pass over "short" and must not cut the 220
  // characters.
  s.work.write("library/ocr/heat.jsonl", "{\"schema_version\":1}\n{\"page\":0,\"blocks\":[{\"kind\":\"text\",\"text\":\"short\"},"
                                         "{\"kind\":\"text\",\"text\":\"" + passage + "\"}]}\n");
  auto r = s.cite_cmd({"search", "kernel", "--with-snippet", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto hits = json::parse(r.out);
  ASSERT_TRUE(hits) << r.out;
  ASSERT_EQ(hits->size(), 2u) << "graphs was never embedded";
  for (const auto& h : *hits) {
    if (h["key"] == "heat") {
      EXPECT_EQ(h["snippet"], passage);
    } else {
      // The waves entry has a vector but no OCR file: it stays among the hits, with a null
      // snippet.
      EXPECT_TRUE(h["snippet"].is_null()) << h.dump();
    }
  }
}

// `--rag-dir` pointing at a directory full of the user's own files: rebuild
// replaces the store and leaves everything else where it was.
TEST(RagCli, RebuildDeletesOnlyTheIndexsOwnFiles) {
  RagEnv s;
  s.rag = s.work / "home";
  s.work.write("home/thesis/chapter1.tex", "my thesis");
  s.work.write("home/notes.md", "my notes");
  ASSERT_EQ(s.rag_cmd({"sync"}).exit_code, 0);
  ASSERT_TRUE(sfs::exists(s.rag / "registry.sqlite"));
  auto r = s.rag_cmd({"rebuild"}, "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The counts are taken against the wiped store, so the old units appear as added and not as
  // unchanged or removed. A plain second sync would print +0 -0 =3.
  EXPECT_EQ(r.out, "library: +3 -0 =0 (unchanged)\n");
  EXPECT_EQ(s.work.read("home/thesis/chapter1.tex"), "my thesis");
  EXPECT_EQ(s.work.read("home/notes.md"), "my notes");
  EXPECT_EQ(envelope(s.rag_cmd({"status"}))["total"], 3);

  // Other corpora present: refused without --force, and nothing deleted.
  sfs::create_directories(s.work / "tree");
  s.work.write("tree/a.md", "a note");
  // One filesystem unit beside the three library units makes the 4 seen after the refusal. The
  // forced rebuild brings it back to 3, since it restores the library and not the tree.
  ASSERT_EQ(s.rag_cmd({"sync", "--corpus", "filesystem", "--root", (s.work / "tree").string(), "--project", "p"})
                .exit_code,
            0);
  r = s.rag_cmd({"rebuild"}, "human");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("refusing to rebuild: the wipe would destroy corpora this command does not restore.\n"
                       "  filesystem  1 units\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(envelope(s.rag_cmd({"status"}))["total"], 4);
  r = s.rag_cmd({"rebuild", "--force"});
  EXPECT_EQ(envelope(r)["added"], 3);
  EXPECT_EQ(envelope(s.rag_cmd({"status"}))["total"], 3);
  EXPECT_EQ(s.work.read("home/notes.md"), "my notes");
}

TEST(RagCli, FilesystemTreesOfTwoProjects) {
  RagEnv s;
  s.work.write("one/notes/a.md", "heat kernel notes of project one");
  s.work.write("one/b.md", "second note of project one");
  s.work.write("two/notes/a.md", "same path, project two");
  // Both trees hold notes/a.md, so the project name is what must keep their units apart in the
  // index.
  auto sync = [&](const std::string& tree, const std::string& project, const std::string& format = "json") {
    return s.rag_cmd({"sync", "--corpus", "filesystem", "--root", (s.work / tree).string(), "--project", project},
                     format);
  };
  auto r = sync("one", "one", "human");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("filesystem/one: +2 -0 =0 (unchanged) in ")) << r.out;
  auto data = envelope(sync("two", "two"));
  // Project two's file counts as new although project one has the same relative path, and project
  // one's units are not taken for files that vanished.
  EXPECT_EQ(data["added"], 1);
  EXPECT_EQ(data["removed"], 0);
  EXPECT_FALSE(data.contains("phase_ms")) << "the filesystem sync has no timings";
  // Project two's tree emptied: its unit goes, project one's stay.
  sfs::remove(s.work / "two/notes/a.md");
  data = envelope(sync("two", "two"));
  // This sync drops 1 of 1 units without --force, so emptying a tree is not in itself what stops a
  // sync; compare the 1001 units in FilesystemRemovalGuardAndForce.
  EXPECT_EQ(data["removed"], 1);
  data = envelope(sync("one", "one"));
  EXPECT_EQ(data["unchanged"], 2);
  EXPECT_EQ(data["removed"], 0);
  data = envelope(s.rag_cmd({"query", "heat kernel", "--project", "one", "--k", "5"}));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["project"], "one");
  EXPECT_EQ(data[0]["kind"], "md_chunk");

  // The message is looked for as part of stderr, so a case may give just its beginning, as the
  // missing root does where the system's own reason follows.
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // The second case lacks both options and pins which is asked for first, the root. "Library" with
  // a capital shows that corpus names are matched by case.
  const Refusal refusals[] = {
      {{"sync", "--corpus", "filesystem", "--project", "p"}, "--root <PATH> is required when --corpus filesystem"},
      {{"sync", "--corpus", "filesystem"}, "--root <PATH> is required when --corpus filesystem"},
      {{"sync", "--corpus", "filesystem", "--root", "x"}, "--project <NAME> is required when --corpus filesystem"},
      {{"sync", "--corpus", "lean"},
       "CLI sync supports `library` and `filesystem`; the lean and code corpora are kept in step by the daemon "
       "(tamrow daemon)"},
      {{"sync", "--corpus", "Library"}, "unknown corpus Library"},
      {{"sync", "--corpus", "filesystem", "--root", (s.work / "missing").string(), "--project", "one"},
       fmt::format("scan {}: ", (s.work / "missing").string())},
  };
  for (const auto& c : refusals) {
    r = s.rag_cmd(c.args, "human");
    EXPECT_NE(r.exit_code, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  data = envelope(s.rag_cmd({"status"}));
  // The missing root was given with project one, whose two units are still here: a scan that fails
  // must not be taken for an empty tree.
  EXPECT_EQ(data["per_corpus"][4].dump(), R"(["filesystem",2])") << "a missing root removed nothing";
}

// The removal guard holds for a tree that reads as empty, and --force lets
// the user accept the loss.
TEST(RagCli, FilesystemRemovalGuardAndForce) {
  RagEnv s;
  for (int i = 0; i < 1001; ++i) s.work.write(fmt::format("tree/n{}.md", i), fmt::format("note number {}", i));
  const std::vector<std::string> args = {"sync", "--corpus", "filesystem", "--root", (s.work / "tree").string(),
                                         "--project", "big"};
  ASSERT_EQ(envelope(s.rag_cmd(args))["added"], 1001);
  // The files go but the folder stays, so the scan succeeds and finds nothing. That is the case
  // the guard is for; a missing folder already fails in the scan.
  for (int i = 0; i < 1001; ++i) sfs::remove(s.work / fmt::format("tree/n{}.md", i));
  auto r = s.rag_cmd(args);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("refusing to reconcile Filesystem: the plan drops 1001 of 1001 units, leaving 0."),
            std::string::npos)
      << r.err;
  auto forced = args;
  forced.push_back("--force");
  // Removing 1001 here also shows that the refused run left the index whole.
  EXPECT_EQ(envelope(s.rag_cmd(forced))["removed"], 1001);
}

TEST(RagCli, LibrarySyncThroughADaemon) {
  RagEnv s;
  const sfs::path socket = s.work / "d.sock";
  FakeUnixHttpServer daemon(socket);
  // Replies are served in order, one to a run: the first run meets the 503 and the chunked stream,
  // the second the 200 and the 500.
  daemon.on("GET", "/healthz", {FakeResponse::text(503, "starting"), FakeResponse::text(200, "ok")});
  // The stream mixes what the client must cope with: an unknown field is dropped, a non-JSON line
  // and a blank one are skipped, and a CRLF ending is accepted. The closing object has no newline
  // and still counts as the result, giving +2 -1 =5; its entries and units are not printed.
  daemon.on("POST", "/library/sync",
            {FakeResponse::chunked({"{\"phase\":\"scan\",\"done\":1,\"total\":2,\"key\":\"a\",\"extra\":1}\n",
                                    "not json at all\n\n{\"phase\":\"persist\"}\r\n",
                                    "{\"phase\":\"done\",\"added\":2,\"removed\":1,\"unchanged\":5}\n",
                                    "{\"entries\":4,\"units\":8,\"added\":2,\"removed\":1,\"unchanged\":5}"},
                                   "application/x-ndjson"),
             FakeResponse::text(500, "internal trouble")});
  // A daemon answering /healthz with an error status still counts.
  auto r = s.h.run({{"--socket", socket.string(), "--format", "human", "rag", "--rag-dir", s.rag.string(), "--library",
                     s.lib.string(), "sync", "--shallow"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("library: +2 -1 =5 (unchanged) [daemon] in ")) << r.out;
  EXPECT_EQ(r.err,
            "{\"phase\":\"scan\",\"done\":1,\"total\":2,\"key\":\"a\"}\n"
            "{\"phase\":\"persist\"}\n"
            "{\"phase\":\"done\",\"added\":2,\"removed\":1,\"unchanged\":5}\n");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The doubled braces are how fmt writes single ones. --shallow arrives as deep false, and the
  // daemon is told which library to sync.
  EXPECT_EQ(requests[1].body, fmt::format(R"({{"deep":false,"force":false,"progress":true,"root":"{}"}})",
                                          s.lib.string()));
  EXPECT_FALSE(sfs::exists(s.rag)) << "the daemon did the work; no local index was opened";

  // Once the daemon answered, a failing sync is the command's failure.
  r = s.h.run({{"--socket", socket.string(), "--format", "json", "rag", "--rag-dir", s.rag.string(), "--library",
                s.lib.string(), "sync"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("daemon library sync failed: "), std::string::npos) << r.err;
  EXPECT_FALSE(sfs::exists(s.rag)) << "no fallback to the local sync";
}

TEST(RagCli, DaemonStreamEndings) {
  RagEnv s;
  const sfs::path socket = s.work / "d.sock";
  FakeUnixHttpServer daemon(socket);
  daemon.on("GET", "/healthz", {FakeResponse::text(200, "ok")});
  // Three runs take these bodies in turn: progress with no result, an error in place of a result,
  // and a malformed error followed by a result.
  daemon.on("POST", "/library/sync",
            {FakeResponse::text(200, "{\"phase\":\"persist\"}\n", "application/x-ndjson"),
             FakeResponse::text(200, "{\"error\":\"no citation library to sync\"}\n", "application/x-ndjson"),
             FakeResponse::text(200, "{\"error\":5}\n{\"added\":-1,\"removed\":2.5,\"unchanged\":3}",
                                "application/x-ndjson")});
  auto run = [&] {
    return s.h.run({{"--socket", socket.string(), "--format", "json", "rag", "--rag-dir", s.rag.string(), "--library",
                     s.lib.string(), "sync"}});
  };
  auto r = run();
  EXPECT_NE(r.err.find("daemon library sync failed: the response stream ended without a result"), std::string::npos)
      << r.err;
  r = run();
  EXPECT_NE(r.err.find("daemon library sync failed: no citation library to sync"), std::string::npos) << r.err;
  r = run();
  auto data = envelope(r);
  // An error that is not a string does not count as one, so the next line decides. There -1 and
  // 2.5 are no valid counts and become 0, while 3 is kept.
  EXPECT_EQ(data.dump(), R"({"added":0,"removed":0,"unchanged":3})") << "the last result line wins";
}

}  // namespace
}  // namespace tamrow::testing
