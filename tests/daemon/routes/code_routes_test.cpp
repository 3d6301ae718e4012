// The code routes of a running tamrow-daemon, spoken to with curl: a
// fixture tree ingested into a workspace, its symbols looked up by name,
// and the requests refused before anything is walked.
#include "daemon/daemon_child.hpp"
#include "support/library_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

using namespace daemon_child;
using nlohmann::json;

// The steps build on each other: the workspace made first is the one ingested into, the lookups
// need that ingest, and the refusals reuse its id and root so that each request has a single thing
// wrong.
TEST(CodeRoutes, IngestATreeLookUpItsSymbolsAndRefuseWhatIsNoTree) {
  Harness h;
  TempDir work;
  install_tiny_embedder(h, work.path() / "models");
  h.set_env("TAMROW_LIBRARY", (work.path() / "no-library").string());
  // The embedder and the environment are set up before the child is built from the harness. Being
  // declared last, it is also destroyed first, ahead of the temporary directory.
  DaemonChild d(h, {}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const auto socket = h.root() / "daemon.sock";
  // curl connects through the Unix socket, so the host `daemon` in the URL is not looked up. The
  // content type is given explicitly because curl would otherwise label the data as a form.
  auto post = [&](const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return curl({"--unix-socket", socket.string(), "-X", "POST", "-H", "content-type: " + type, "--data-binary", body,
                 "http://daemon" + path});
  };
  auto created = post("/workspaces", "");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ws = json::parse(created.body)["id"];

  // f defined twice and then called; a Rust function called by main; a C++
  // struct; a file that defines nothing.
  work.write("tree/pkg/m.py", "def f():\n    pass\n\n\ndef f():\n    pass\n\n\nf()\n");
  work.write("tree/src/lib.rs", "fn run() {}\nfn main() { run(); }\n");
  work.write("tree/src/shape.hpp", "struct Shape {\n  int sides;\n};\n");
  work.write("tree/pkg/calls.py", "f()\n");
  const std::string root = (work.path() / "tree").string();
  const std::string body = json{{"root", root}}.dump();

  auto first = post("/workspaces/" + ws + "/code-files", body);
  ASSERT_EQ(first.status, 201) << first.body << d.log();
  auto counts = json::parse(first.body);
  // Four files are written but three counted: calls.py defines nothing, and its call of f adds no
  // edge either.
  EXPECT_EQ(counts["files"], 3) << first.body;
  // The two definitions of f count separately, and run, main and Shape make five.
  EXPECT_EQ(counts["symbols"], 5) << first.body;
  EXPECT_EQ(counts["edges"], 7) << first.body;  // five defines, the calls of f and run
  EXPECT_EQ(counts["deep_tier"], false);
  // rfind with position 0 tests for a prefix. The raw body is checked because parsing it would
  // lose the order of the keys.
  EXPECT_EQ(first.body.rfind(R"({"deep_tier":false,"duration_ms":)", 0), 0u) << first.body;

  auto second = post("/workspaces/" + ws + "/code-files", body);
  ASSERT_EQ(second.status, 201) << second.body;
  auto again = json::parse(second.body);
  // The time taken differs from run to run, so it is copied over before the rest is compared.
  again["duration_ms"] = counts["duration_ms"];
  EXPECT_EQ(again, counts);

  // The tree has been ingested twice by now, yet two rows are expected and not four, so a repeat
  // must not duplicate symbols. The unknown parameter `other` is ignored.
  auto symbols = unix_get(socket, "/workspaces/" + ws + "/code/symbols?name=f&other=1");
  ASSERT_EQ(symbols.status, 200) << symbols.body;
  auto rows = json::parse(symbols.body)["symbols"];
  ASSERT_EQ(rows.size(), 2u) << symbols.body;
  std::vector<int> lines;
  for (const auto& row : rows) {
    EXPECT_EQ(row["file"], "pkg/m.py");
    EXPECT_EQ(row["lang"], "python");
    EXPECT_EQ(row["tier"], "structural");
    lines.push_back(row["line"].get<int>());
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<int>{1, 5}));
  EXPECT_EQ(symbols.body.find(R"({"symbols":[{"file":"pkg/m.py","id":")"), 0u) << "keys in byte order: " << symbols.body;
  auto shape = json::parse(unix_get(socket, "/workspaces/" + ws + "/code/symbols?name=Shape").body)["symbols"];
  ASSERT_EQ(shape.size(), 1u);
  EXPECT_EQ(shape[0]["lang"], "cpp");

  // A well-formed id that names no workspace gets 404, whereas `nope` cannot be read as an id and
  // gets 400.
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // `get` chooses the request: a lookup uses only the path, while a post also sends the body and
  // type.
  struct Case {
    const char* name;
    bool get;
    std::string path, body, type;
    int status;
    std::string starts;
  };
  // A name with no match is an empty list with status 200, not an error. A body that is valid JSON
  // but lacks `root` gives 422, while a root or scope that cannot be used gives 400.
  const std::vector<Case> cases = {
      {"case matters", true, "/workspaces/" + ws + "/code/symbols?name=F", "", "", 200, R"({"symbols":[]})"},
      {"no name", true, "/workspaces/" + ws + "/code/symbols?q=f", "", "", 400,
       "Failed to deserialize query string: missing field `name`"},
      {"name twice", true, "/workspaces/" + ws + "/code/symbols?name=f&name=g", "", "", 400,
       "Failed to deserialize query string: duplicate field `name`"},
      {"unknown workspace lookup", true, "/workspaces/" + unknown + "/code/symbols?name=f", "", "", 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {"bad id lookup", true, "/workspaces/nope/code/symbols?name=f", "", "", 400,
       R"({"error":"bad request: workspace id: )"},
      {"relative root", false, "/workspaces/" + ws + "/code-files", R"({"root":"tree"})", "application/json", 400,
       R"({"error":"bad request: )"},
      {"missing root", false, "/workspaces/" + ws + "/code-files", json{{"root", root + "/gone"}}.dump(),
       "application/json", 400, R"({"error":"bad request: )"},
      {"scope climbing out", false, "/workspaces/" + ws + "/code-files",
       json{{"root", root}, {"scope", {"../etc"}}}.dump(), "application/json", 400, R"({"error":"bad request: )"},
      {"no root member", false, "/workspaces/" + ws + "/code-files", R"({"scope":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `root`"},
      {"no JSON content type", false, "/workspaces/" + ws + "/code-files", body, "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"unknown workspace ingest", false, "/workspaces/" + unknown + "/code-files", body, "application/json", 404,
       R"({"error":"workspace not found: 01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
  };
  for (const auto& c : cases) {
    auto r = c.get ? unix_get(socket, c.path) : post(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the start of the body is compared, so the wording after "bad request: " is left open.
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << c.name << ": " << r.body;
  }
}

}  // namespace
}  // namespace tamrow::testing
