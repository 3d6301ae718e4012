// The span render through the built tamrow-daemon: a workspace file on the
// data root is rehydrated at start-up, and curl asks for the page of its
// spans, which a fake PDF worker renders; and every route that takes a
// node's id, given the id of a node of another kind.
#include "daemon/daemon_child.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "base/text.hpp"
#include "paths/workspace.hpp"
#include "support/fake_exe.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using hypergraph::Ulid;

hypergraph::Node make_node(const Ulid& ws, const char* kind, nlohmann::json attrs,
                           std::optional<Ulid> created_by = std::nullopt) {
  hypergraph::SchemaRegistry open_world(true);
  hypergraph::NodeDraft draft{.id = std::nullopt,
                              .workspace_id = ws,
                              .kind = *hypergraph::SchemaKind::make(kind),
                              .schema_version = {0, 1},
                              .attrs = std::move(attrs),
                              .i18n = {},
                              .created_by = created_by.value_or(ws),
                              .created_at = std::nullopt};
  return *hypergraph::hash_node_content(std::move(draft), open_world);
}

// The workspace file of `ws` on the data root, holding `nodes`, written
// before the daemon starts and rehydrates it.
void write_workspace(const Harness& h, const Ulid& ws, std::initializer_list<const hypergraph::Node*> nodes) {
  sfs::create_directories(h.root() / "workspaces");
  auto store = paths::open_workspace_db(h.root() / "workspaces" / (ws.to_string() + ".sqlite"));
  ASSERT_TRUE(store) << store.error().text();
  for (const auto* n : nodes) ASSERT_TRUE((*store)->insert_node(*n));
}

// Renders "PNG page <page> of <path>" (base64) for any page but 99, which
// it refuses; logs every request line.
std::string fake_pdf_worker(const sfs::path& log) {
  return fmt::format(R"SH(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >> '{}'
  id=$(printf '%s' "$line" | sed -E 's/.*"id":([0-9]+).*/\1/')
  page=$(printf '%s' "$line" | sed -E 's/.*"page":([0-9]+).*/\1/')
  path=$(printf '%s' "$line" | sed -E 's/.*"path":"([^"]*)".*/\1/')
  if [ "$page" = 99 ]; then
    printf '{{"id":%s,"error":{{"code":7,"message":"no such page"}}}}\n' "$id"
  else
    b64=$(printf 'PNG page %s of %s' "$page" "$path" | base64 -w0)
    printf '{{"id":%s,"result":{{"bytes_b64":"%s"}}}}\n' "$id" "$b64"
  fi
done
)SH",
                     log.string());
}

// The workers a daemon needs, the PDF worker the fake above logging to `log`.
std::vector<std::pair<std::string, std::string>> render_env(const TempDir& t, const FakeBin& bin, const sfs::path& log) {
  auto env = healthy_env(t);
  env[0].second = bin.add("tamrow-pdf-worker", fake_pdf_worker(log)).string();
  return env;
}

std::string content_type(const sfs::path& socket, const std::string& path) {
  auto r = proc::run(proc::RunOptions{
      .argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{content_type}", "--unix-socket", socket.string(),
               "http://daemon" + path},
      .timeout = std::chrono::milliseconds(60000)});
  return r ? r->out : std::string();
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DaemonSpanRender, PagesOfRehydratedSpansComeFromTheWorkerOnceThenFromTheCache) {
  Harness h;
  TempDir t;
  FakeBin bin;
  const Ulid ws = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T8");
  const auto doc = make_node(ws, "tamrow.document.pdf", {{"path", "/docs/paper.pdf"}, {"doc_hash", "blake3:ab"}});
  const auto span = make_node(ws, "tamrow.evidence.pdf_span",
                              {{"page", 2}, {"x0", 10.4}, {"y0", 20}, {"x1", 30}, {"y1", 40.5}, {"text", "Heat"}});
  const auto twin = make_node(ws, "tamrow.evidence.pdf_span",
                              {{"page", 2}, {"x0", 10.2}, {"y0", 20}, {"x1", 30}, {"y1", 40.6}, {"text", "Heat."}});
  const auto no_page = make_node(ws, "tamrow.evidence.pdf_span", {{"text", "somewhere"}});
  const auto refused = make_node(ws, "tamrow.evidence.pdf_span", {{"page", 99}, {"text", "x"}});
  write_workspace(h, ws, {&doc, &span, &twin, &no_page, &refused});
  const sfs::path log = t.path() / "pdf-requests.log";
  DaemonChild d(h, {}, render_env(t, bin, log));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  EXPECT_NE(d.log().find("rehydrated workspaces from disk"), std::string::npos) << d.log();

  auto render_path = [&](const std::string& w, const std::string& doc_id, const std::string& span_id) {
    return fmt::format("/workspaces/{}/spans/{}/{}/render", w, doc_id, span_id);
  };
  const std::string W = ws.to_string();
  const std::string D = doc.id.to_string();

  auto first = unix_get(socket, render_path(W, D, span.id.to_string()));
  ASSERT_EQ(first.status, 200) << first.body << d.log();
  EXPECT_EQ(first.body, "PNG page 2 of /docs/paper.pdf");
  EXPECT_EQ(content_type(socket, render_path(W, D, span.id.to_string())), "image/png");
  // Its twin's box rounds to the same whole numbers: the same cache entry.
  auto twin_reply = unix_get(socket, render_path(text::ascii_lower(W), D, twin.id.to_string()));
  EXPECT_EQ(twin_reply.status, 200);
  EXPECT_EQ(twin_reply.body, first.body);
  EXPECT_EQ(count_of(t.read("pdf-requests.log"), "\"render_page\""), 1) << t.read("pdf-requests.log");
  EXPECT_NE(t.read("pdf-requests.log").find(R"("params":{"dpi":150.0,"page":2,"path":"/docs/paper.pdf"})"),
            std::string::npos)
      << t.read("pdf-requests.log");

  // An id written with percent escapes is the same id.
  const std::string escaped_span = "%" + fmt::format("{:02X}", static_cast<unsigned char>(span.id.to_string()[0])) +
                                   span.id.to_string().substr(1);
  auto escaped = unix_get(socket, render_path(W, D, escaped_span));
  EXPECT_EQ(escaped.status, 200) << escaped.body;
  EXPECT_EQ(escaped.body, first.body);

  auto page0 = unix_get(socket, render_path(W, D, no_page.id.to_string()));
  EXPECT_EQ(page0.status, 200);
  EXPECT_EQ(page0.body, "PNG page 0 of /docs/paper.pdf");

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const Ulid other = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T9");
  const std::vector<Case> failures = {
      {render_path(W, D, refused.id.to_string()), 500, "worker error: worker returned error code 7: no such page"},
      {render_path("abc", D, "also-bad"), 400, "bad request: workspace id: invalid ULID: invalid length"},
      {render_path(W, D, "0IHZY0A7K6C9W2N3P4Q5R6S7T8"), 400, "bad request: span id: invalid ULID: invalid character"},
      {render_path(other.to_string(), D, span.id.to_string()), 404, "workspace not found: " + other.to_string()},
      {render_path(W, text::ascii_lower(other.to_string()), span.id.to_string()), 404,
       "document not found: " + other.to_string()},
      {render_path(W, D, other.to_string()), 404, "span not found: " + other.to_string()},
      // Captures are percent-decoded before they are read as ids; one that
      // does not decode to UTF-8 without NUL is refused as a URL, in plain
      // text, before any id is looked at.
      {render_path(W, "%2E%2E", span.id.to_string()), 400, "bad request: doc id: invalid ULID: invalid length"},
      {render_path(W, D, "a%2Fb"), 400, "bad request: span id: invalid ULID: invalid length"},
      {render_path(W, D, "01%zz"), 400, "bad request: span id: invalid ULID: invalid length"},
      {render_path("%00", D, span.id.to_string()), 400, "Invalid URL: NUL character in `id`"},
      {render_path(W, "%C3", span.id.to_string()), 400, "Invalid URL: Invalid UTF-8 in `doc_id`"},
  };
  for (const auto& c : failures) {
    auto r = unix_get(socket, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.error.starts_with("Invalid URL")) {
      EXPECT_EQ(r.body, c.error);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), (nlohmann::json{{"error", c.error}})) << r.body;
    }
  }
  // A failure is not cached: the worker is asked again.
  EXPECT_EQ(unix_get(socket, render_path(W, D, refused.id.to_string())).status, 500);
  EXPECT_EQ(count_of(t.read("pdf-requests.log"), "\"page\":99"), 2);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

// An id in the place of another kind's is the client's mistake, answered
// 404 naming the id and what it is, and nothing is sent to a worker: a claim as the document or the span of a render, a span that
// another ingest wrote, a span as a document, a document as a claim, a
// claim as a code item, an item as a crate. The right ids still answer.
TEST(DaemonWrongIds, ANodeOfAnotherKindInAnyPlaceIsNotFound) {
  Harness h;
  TempDir t;
  FakeBin bin;
  const Ulid ws = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T8");
  const Ulid later_ingest = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7TA");
  const auto doc = make_node(ws, "tamrow.document.pdf", {{"path", "/docs/paper.pdf"}, {"doc_hash", "blake3:ab"}});
  const auto span = make_node(ws, "tamrow.evidence.pdf_span", {{"page", 2}, {"doc_hash", "blake3:ab"}, {"text", "Heat"}});
  const auto theirs = make_node(ws, "tamrow.evidence.pdf_span", {{"page", 3}, {"doc_hash", "blake3:ab"}, {"text", "Heat"}},
                                later_ingest);
  const auto claim = make_node(ws, "tamrow.claim.assertion",
                               {{"text", "Heat flows downhill."}, {"speaker", ws.to_string()}, {"provenance", "manual"},
                                {"verified", false}, {"lang", "en"}, {"source_doc", nullptr}});
  const auto crate = make_node(ws, "tamrow.code.crate", {{"name", "heat"}, {"workspace_root", "/src/heat"}});
  const auto fn = make_node(ws, "tamrow.code.fn", {{"name", "flow"}, {"canonical_path", "heat::flow"}});
  write_workspace(h, ws, {&doc, &span, &theirs, &claim, &crate, &fn});
  const sfs::path log = t.path() / "pdf-requests.log";
  DaemonChild d(h, {}, render_env(t, bin, log));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";

  const std::string base = "/workspaces/" + ws.to_string();
  const std::string D = doc.id.to_string(), S = span.id.to_string(), C = claim.id.to_string(),
                    F = fn.id.to_string();
  auto is = [](const std::string& role, const std::string& id, const std::string& kind) {
    return fmt::format("{} not found: {} is a {} node", role, id, kind);
  };
  struct Case {
    std::string path;
    std::string body;  // POST when not empty
    std::string error;
  };
  const std::vector<Case> wrong = {
      {base + "/spans/" + C + "/" + S + "/render", "", is("document", C, "tamrow.claim.assertion")},
      {base + "/spans/" + D + "/" + C + "/render", "", is("span", C, "tamrow.claim.assertion")},
      {base + "/spans/" + D + "/" + D + "/render", "", is("span", D, "tamrow.document.pdf")},
      {base + "/spans/" + D + "/" + theirs.id.to_string() + "/render", "",
       "span not found: " + theirs.id.to_string() + " is a span of another document, not of " + D},
      {base + "/documents/" + C, "", is("document", C, "tamrow.claim.assertion")},
      {base + "/documents/" + S, "", is("document", S, "tamrow.evidence.pdf_span")},
      {base + "/claims/" + D, "", is("claim", D, "tamrow.document.pdf")},
      {base + "/claims/" + S + "/provenance", "", is("claim", S, "tamrow.evidence.pdf_span")},
      {base + "/claims/" + F + "/commit", R"({"evidence":[]})", is("claim", F, "tamrow.code.fn")},
      {base + "/items/" + C, "", is("item", C, "tamrow.claim.assertion")},
      {base + "/items/" + D + "/source", "", is("item", D, "tamrow.document.pdf")},
      {base + "/items/" + S + "/render", "", is("item", S, "tamrow.evidence.pdf_span")},
      {base + "/crates/" + F + "/items", "", is("crate", F, "tamrow.code.fn")},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.path);
    auto r = c.body.empty() ? unix_get(socket, c.path)
                            : curl({"--unix-socket", socket.string(), "-H", "Content-Type: application/json",
                                    "--data-binary", c.body, "http://daemon" + c.path});
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), (nlohmann::json{{"error", c.error}})) << r.body;
  }
  EXPECT_FALSE(sfs::exists(log)) << "no page was asked of the worker: " << t.read("pdf-requests.log");

  // The same ids in their own places.
  const std::vector<std::string> right = {base + "/spans/" + D + "/" + S + "/render", base + "/documents/" + D,
                                          base + "/claims/" + C, base + "/claims/" + C + "/provenance",
                                          base + "/items/" + F, base + "/crates/" + crate.id.to_string() + "/items"};
  for (const auto& path : right) {
    auto r = unix_get(socket, path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
  }
  auto own = nlohmann::json::parse(unix_get(socket, base + "/documents/" + D).body, nullptr, false);
  ASSERT_EQ(own["spans"].size(), 1u) << own;
  EXPECT_EQ(own["spans"][0]["id"], S);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

}  // namespace
}  // namespace tamrow::testing
