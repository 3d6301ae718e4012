/*
 * Checks how model files get from a hub to a local cache: which folder the environment selects,
 * how a model id becomes a folder name, and what a download leaves on disk when it succeeds or
 * fails. A fake HTTP server on this machine plays the hub, and a temporary directory holds the
 * cache. A test registers the server's replies first, then calls the fetch functions and compares
 * the returned path or error text, the files on disk and the number of requests the server saw.
 * The last test goes through the embedder's own loader, which finds the same cache and hub through
 * environment variables.
 */
#include "ml/bge_embedder.hpp"
#include "ml/model_cache.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "support/fake_http.hpp"
#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tamrow::ml {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;

// An environment variable set (or, for none, unset) until `guard` ends.
void cache_put_env(testing::EnvGuard& guard, const char* name, const std::optional<std::string>& value) {
  // An empty string counts as a value and is set as one. The root cases rely on this, because a
  // variable that is set but empty and a variable that is missing are separate inputs.
  if (value)
    guard.set(name, *value);
  else
    guard.unset(name);
}

// A slash or colon in a model id becomes two dashes, so an id maps to one folder and not to nested
// ones. The two temporary-name rules differ: one appends to the whole file name, the other
// replaces the extension.
TEST(ModelCache, DirectoryNames) {
  EXPECT_EQ(model_dir_name("BAAI/bge-small-en-v1.5"), "BAAI--bge-small-en-v1.5");
  EXPECT_EQ(model_dir_name("cross-encoder/nli-deberta-v3-base"), "cross-encoder--nli-deberta-v3-base");
  EXPECT_EQ(model_dir_name("org:name/model"), "org--name--model");
  // Bytes outside ASCII pass through unchanged: the two bytes C3 A9 come out as the same two
  // bytes.
  EXPECT_EQ(model_dir_name("caf\xC3\xA9/m\xC3\xB6"), "caf\xC3\xA9--m\xC3\xB6");
  EXPECT_EQ(fetch_tmp_path("/c/m/config.json"), stdfs::path("/c/m/config.json.tmp"));
  EXPECT_EQ(fetch_tmp_path("/c/m/vocab"), stdfs::path("/c/m/vocab.tmp"));
  // The extension is replaced here, so tokenizer.json turns into tokenizer.part, while the fetch
  // rule above would give tokenizer.json.tmp.
  EXPECT_EQ(download_tmp_path("/c/m/tokenizer.json"), stdfs::path("/c/m/tokenizer.part"));
  EXPECT_EQ(download_tmp_path("/c/m/onnx/model_qint8_avx512_vnni.onnx"),
            stdfs::path("/c/m/onnx/model_qint8_avx512_vnni.part"));
  // A name that starts with its sole dot has no extension in std::filesystem, so .part is added
  // and nothing is cut off.
  EXPECT_EQ(download_tmp_path("/c/m/.hidden"), stdfs::path("/c/m/.hidden.part"));
}

TEST(ModelCache, RootFromTheEnvironment) {
  // One setting of the four variables and the root it must give. A field with no value means that
  // the variable is unset.
  struct Case {
    const char* name;
    std::optional<std::string> primary, legacy, xdg, home;
    std::optional<std::string> root;  // none: an error
  };
  // The order of precedence is primary, legacy, XDG, then home. A relative primary is taken as
  // given, whereas a relative XDG value is passed over in favour of the home directory.
  const std::vector<Case> cases = {
      {"primary", "/p", "/l", "/x", "/h", "/p"},
      {"relative primary as it stands", "models", std::nullopt, std::nullopt, "/h", "models"},
      {"empty primary skipped", "", "/l", "/x", "/h", "/l"},
      // An empty legacy value would make the cache the current directory.
      {"empty legacy skipped", "", "", "/x", "/h", "/x/tamrow/models"},
      {"xdg", std::nullopt, std::nullopt, "/x", "/h", "/x/tamrow/models"},
      {"relative xdg ignored", std::nullopt, std::nullopt, "rel", "/h", "/h/.cache/tamrow/models"},
      {"empty xdg ignored", std::nullopt, std::nullopt, "", "/h", "/h/.cache/tamrow/models"},
  };
  for (const auto& c : cases) {
    // A new guard for each case, with all four variables set or unset explicitly, keeps the
    // environment of the person running the test and the previous case from deciding the result.
    testing::EnvGuard env;
    cache_put_env(env, "TAMROW_MODEL_CACHE", c.primary);
    cache_put_env(env, "VORLANE_MODEL_CACHE", c.legacy);
    cache_put_env(env, "XDG_CACHE_HOME", c.xdg);
    cache_put_env(env, "HOME", c.home);
    auto root = model_cache_root();
    ASSERT_TRUE(root.has_value()) << c.name;
    EXPECT_EQ(root->string(), *c.root) << c.name;
  }
  // The per-model folder is the root joined with the mapped id, so /p and the id with its slash
  // replaced give one path.
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", "/p");
  EXPECT_EQ(model_dir("BAAI/bge-small-en-v1.5")->string(), "/p/BAAI--bge-small-en-v1.5");
}

// Each test builds its own, so routes, request counts and files start empty and no test depends on
// another's downloads.
struct Hub {
  FakeHttpServer server;
  testing::TempDir dir;
  // Returns a fresh copy with just the address changed. A test can shorten a timeout in its copy
  // while the other limits keep their defaults.
  HubSettings settings() const {
    HubSettings s;
    s.base_url = server.base_url();
    return s;
  }
  // The address a file is requested from, in the hub's layout of model id, resolve, revision and
  // file name. Expected error messages are built from it, so they follow the server's changing
  // port.
  std::string url(const std::string& file) const { return server.url("/org/m/resolve/main/" + file); }
};

TEST(ModelDownload, StreamsIntoPlaceAndReusesPresentFiles) {
  Hub hub;
  std::string body(200000, '\0');
  // The factor 7 is odd, so the bytes run through all 256 values, zero included, before repeating.
  // A writer that stopped at a zero byte or translated line ends would fail the comparison below.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  // A chunked reply states no length up front, and the two pieces of 70000 and 130000 bytes must
  // be joined in order.
  hub.server.on("GET", "/org/m/resolve/main/model.safetensors",
                {FakeResponse::chunked({body.substr(0, 70000), body.substr(70000)}, "application/octet-stream")});
  // Neither folder of this path exists yet; the fetch has to create both.
  const auto dir = hub.dir / "cache/org--m";
  auto p = fetch_model_file("org/m", "model.safetensors", dir, hub.settings());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, dir / "model.safetensors");
  EXPECT_EQ(*fs::read_file(*p), body);
  EXPECT_FALSE(stdfs::exists(dir / "model.safetensors.tmp"));
  EXPECT_EQ(hub.server.request_count(), 1u);

  // A present file, even an empty one, is used without a request.
  hub.dir.write("cache/org--m/config.json", "");
  // No route exists for config.json, so this succeeds only if the empty file on disk is accepted
  // as present.
  auto again = fetch_model_file("org/m", "config.json", dir, hub.settings());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(fetch_model_file("org/m", "model.safetensors", dir, hub.settings()).has_value());
  EXPECT_EQ(hub.server.request_count(), 1u);
}

TEST(ModelDownload, FailuresLeaveNoModelFile) {
  Hub hub;
  const std::string body = "0123456789";
  // The true digest of the body. It serves as the matching header for good.bin and as the computed
  // value quoted in the error for forged.bin.
  const std::string sha = hash::to_hex(hash::Sha256().update(body).finish());
  hub.server.on("GET", "/org/m/resolve/main/missing.json", {FakeResponse::text(404, "no such file")});
  // The body has 10 bytes and the header announces 11, so the transfer completes normally and the
  // size check has to reject it.
  hub.server.on("GET", "/org/m/resolve/main/short.bin",
                {std::move(FakeResponse::text(200, body)).with_header("X-Linked-Size", "11")});
  // The digest header arrives in double quotes, as entity tags do. The expected error shows the 64
  // characters without them, so the quotes must be stripped before comparing.
  hub.server.on("GET", "/org/m/resolve/main/forged.bin",
                {std::move(FakeResponse::text(200, body)).with_header("X-Linked-Etag", "\"" + std::string(64, 'a') + "\"")});
  hub.server.on("GET", "/org/m/resolve/main/good.bin",
                {std::move(FakeResponse::text(200, body)).with_header("X-Linked-Etag", "\"" + sha + "\"")});
  // Replies in a list are served one per request: the first breaks off in the middle of the body,
  // the second is whole.
  hub.server.on("GET", "/org/m/resolve/main/cut.bin",
                {FakeResponse::close_mid_body("half a bo"), FakeResponse::text(200, body)});
  const auto dir = hub.dir / "m";

  auto r = fetch_model_file("org/m", "missing.json", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "download failed: hf " + hub.url("missing.json") + " returned 404 Not Found");
  EXPECT_FALSE(stdfs::exists(dir / "missing.json"));
  EXPECT_FALSE(stdfs::exists(dir / "missing.json.tmp"));

  r = fetch_model_file("org/m", "short.bin", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "download failed: hf " + hub.url("short.bin") + ": received 10 bytes, expected 11");
  EXPECT_FALSE(stdfs::exists(dir / "short.bin"));

  r = fetch_model_file("org/m", "forged.bin", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "download failed: hf " + hub.url("forged.bin") + ": SHA-256 " + sha +
                                     " differs from the published " + std::string(64, 'a'));
  EXPECT_FALSE(stdfs::exists(dir / "forged.bin"));

  // Same body and same header as the forged case but with the right digest, which shows that the
  // earlier failure came from the mismatch and not from the header being there.
  r = fetch_model_file("org/m", "good.bin", dir, hub.settings());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*fs::read_file(*r), body);

  // A body that breaks off leaves the temporary only; the next call starts over.
  r = fetch_model_file("org/m", "cut.bin", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  // Just the prefix is compared, because the rest of the text is the transport's own description
  // of the broken connection.
  EXPECT_TRUE(r.error().message().starts_with("download failed: download chunk: ")) << r.error().message();
  EXPECT_FALSE(stdfs::exists(dir / "cut.bin"));
  EXPECT_TRUE(stdfs::exists(dir / "cut.bin.tmp"));
  r = fetch_model_file("org/m", "cut.bin", dir, hub.settings());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The file equals the ten digits exactly. Had the second call appended to the kept temporary,
  // the broken fragment would stand in front of them.
  EXPECT_EQ(*fs::read_file(*r), body);

  // Nothing listens: a request failure names the URL.
  HubSettings nowhere;
  nowhere.base_url = "http://127.0.0.1:9";
  r = fetch_model_file("org/m", "x.json", dir, nowhere);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("download failed: hf download http://127.0.0.1:9/org/m/resolve/main/x.json: "))
      << r.error().message();
}

// A model the hub never delivered leaves no folder behind: neither the
// model's own nor the cache folders made for it. A folder that held
// something before the failure, or holds the temporary of a cut body, stays.
TEST(ModelDownload, AFailedDownloadTakesBackTheFoldersItMade) {
  Hub hub;
  hub.server.on("GET", "/org/m/resolve/main/missing.json", {FakeResponse::text(404, "no such file")});
  hub.server.on("GET", "/org/m/resolve/main/onnx/missing.onnx", {FakeResponse::text(404, "no such file")});
  hub.server.on("GET", "/org/m/resolve/main/cut.bin", {FakeResponse::close_mid_body("half a bo")});
  HubSettings nowhere;
  nowhere.base_url = "http://127.0.0.1:9";
  // None of these folders exists at the start, so any that appear were made by a download.
  const auto cache = hub.dir / "cache/tamrow/models";
  const auto dir = cache / "org--m";
  struct Case {
    const char* name;
    std::string file;
    // Selects the function under test: true runs download_model_files, false runs
    // fetch_model_file. Both have to clean up after themselves.
    bool part_names;
    HubSettings hub;
  };
  const Case cases[] = {
      {"hub out of reach", "tokenizer.json", false, nowhere},
      {"refused by the hub", "missing.json", false, hub.settings()},
      {"refused, in a subfolder", "onnx/missing.onnx", true, hub.settings()},
  };
  for (const auto& c : cases) {
    auto r = c.part_names ? download_model_files("org/m", c.file, dir, c.hub)
                          : fetch_model_file("org/m", c.file, dir, c.hub);
    ASSERT_FALSE(r.has_value()) << c.name;
    // An empty listing means that the whole chain from cache down to org--m is gone. It also gives
    // the next case the same bare starting point.
    EXPECT_TRUE(hub.dir.names().empty()) << c.name << ": " << stdfs::exists(dir) << stdfs::exists(hub.dir / "cache");
  }

  // The cache and a model folder that were there before are kept.
  hub.dir.write("cache/tamrow/models/org--m/config.json", "{}");
  // The onnx folder was made by this call and goes away again, but org--m already held config.json
  // and has to survive.
  ASSERT_FALSE(download_model_files("org/m", "onnx/missing.onnx", dir, hub.settings()).has_value());
  EXPECT_TRUE(stdfs::exists(dir / "config.json"));
  EXPECT_FALSE(stdfs::exists(dir / "onnx"));
  // Removes the model folder and leaves its parent in place, now empty. The next fetch must then
  // remove what it made and stop at a folder it found, even though that one is empty too.
  stdfs::remove_all(dir);
  ASSERT_FALSE(fetch_model_file("org/m", "missing.json", dir, hub.settings()).has_value());
  EXPECT_FALSE(stdfs::exists(dir)) << "the model folder was made by this fetch";
  EXPECT_TRUE(stdfs::exists(cache)) << "the cache folder was not";

  // A body cut off keeps its temporary, and so its folder.
  ASSERT_FALSE(fetch_model_file("org/m", "cut.bin", dir, hub.settings()).has_value());
  EXPECT_TRUE(stdfs::exists(dir / "cut.bin.tmp"));
}

// Large files: the hub answers with a redirect to its storage and states the
// file's size and digest on that redirect, not on the storage's reply.
TEST(ModelDownload, HubFactsOnTheRedirectAreChecked) {
  Hub hub;
  const std::string body = "weights of the model";
  const std::string sha = hash::to_hex(hash::Sha256().update(body).finish());
  // The size and digest travel on the redirect itself, while the storage route below replies with
  // neither, so a client that looked at the final reply alone would miss every mismatch here.
  const auto redirect = [&](const std::string& size, const std::string& digest) {
    return FakeResponse::redirect("/storage/blob")
        .with_header("X-Linked-Size", size)
        .with_header("X-Linked-Etag", "\"" + digest + "\"");
  };
  hub.server.on("GET", "/storage/blob", {FakeResponse::text(200, body, "application/octet-stream")});
  hub.server.on("GET", "/org/m/resolve/main/good.bin", {redirect(std::to_string(body.size()), sha)});
  hub.server.on("GET", "/org/m/resolve/main/forged.bin", {redirect(std::to_string(body.size()), std::string(64, 'b'))});
  // The digest is right and the size is one too large, so the size check must fail by itself.
  hub.server.on("GET", "/org/m/resolve/main/longer.bin", {redirect(std::to_string(body.size() + 1), sha)});
  const auto dir = hub.dir / "m";

  auto r = fetch_model_file("org/m", "good.bin", dir, hub.settings());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*fs::read_file(*r), body);

  r = fetch_model_file("org/m", "forged.bin", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "download failed: hf " + hub.url("forged.bin") + ": SHA-256 " + sha +
                                     " differs from the published " + std::string(64, 'b'));
  EXPECT_FALSE(stdfs::exists(dir / "forged.bin"));

  r = fetch_model_file("org/m", "longer.bin", dir, hub.settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("download failed: hf {}: received {} bytes, expected {}",
                                             hub.url("longer.bin"), body.size(), body.size() + 1));
  EXPECT_FALSE(stdfs::exists(dir / "longer.bin"));
}

// No total limit by default (model files run to gigabytes), so only the
// stall limit ends a hub that stops sending.
TEST(ModelDownload, StalledHubIsATimeout) {
  Hub hub;
  // The reply is held back for 4000 ms against a stall limit of 1000 ms, so the limit runs out
  // well before the first byte.
  hub.server.on("GET", "/org/m/resolve/main/slow.bin", {FakeResponse::text(200, "late").with_delay(std::chrono::milliseconds(4000))});
  HubSettings s = hub.settings();
  // Zero stands for no total limit. Asserting it first proves that the timeout below can come from
  // the stall limit alone.
  ASSERT_EQ(s.total_timeout.count(), 0);
  s.stall_timeout = std::chrono::milliseconds(1000);
  auto r = fetch_model_file("org/m", "slow.bin", hub.dir / "m", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("download failed: hf download " + hub.url("slow.bin") + ": timeout: "))
      << r.error().message();
  EXPECT_FALSE(stdfs::exists(hub.dir / "m/slow.bin"));
}

TEST(ModelDownload, SubdirectoriesAndNamesThatLeaveTheDirectory) {
  Hub hub;
  hub.server.on("GET", "/org/m/resolve/main/onnx/model.onnx", {FakeResponse::text(200, "onnx bytes")});
  const auto dir = hub.dir / "m";
  auto p = download_model_files("org/m", "onnx/model.onnx", dir, hub.settings());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*fs::read_file(dir / "onnx/model.onnx"), "onnx bytes");
  EXPECT_FALSE(stdfs::exists(dir / "onnx/model.part"));

  // A path that climbs out, an absolute path and an empty name are refused as protocol errors
  // before any request, so the server's count stays at the one good download.
  for (const char* bad : {"../escape.json", "/etc/passwd", ""}) {
    auto r = download_model_files("org/m", bad, dir, hub.settings());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), WorkerErrorKind::Protocol);
  }
  EXPECT_EQ(hub.server.request_count(), 1u);
}

// The embedder's loader against a fake hub: the first failure stops the load
// and what was fetched before it stays.
TEST(ModelDownload, EmbedderLoadsThroughTheHub) {
  Hub hub;
  const stdfs::path fixtures = TAMROW_ML_FIXTURES "/bert-tiny";
  for (const char* f : {"tokenizer.json", "config.json"})
    hub.server.on("GET", std::string("/BAAI/bge-small-en-v1.5/resolve/main/") + f,
                  {FakeResponse::text(200, *fs::read_file(fixtures / f))});
  // The weights are refused on the first load and delivered on the second, after the tokenizer and
  // the configuration have already been stored.
  hub.server.on("GET", "/BAAI/bge-small-en-v1.5/resolve/main/model.safetensors",
                {FakeResponse::text(404, "gone"), FakeResponse::text(200, *fs::read_file(fixtures / "model.safetensors"))});
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", (hub.dir / "cache").string());
  // The hub address is given with a trailing slash, and the expected message has a single slash at
  // that point, so the join must not double it.
  env.set("TAMROW_MODEL_HUB", hub.server.base_url() + "/");
  const auto model = hub.dir / "cache/BAAI--bge-small-en-v1.5";

  auto e = load_bge_embedder();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "download failed: hf " + hub.server.base_url() +
                                     "/BAAI/bge-small-en-v1.5/resolve/main/model.safetensors returned 404 Not Found");
  EXPECT_TRUE(stdfs::exists(model / "tokenizer.json"));
  EXPECT_TRUE(stdfs::exists(model / "config.json"));
  EXPECT_FALSE(stdfs::exists(model / "model.safetensors"));

  e = load_bge_embedder();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  auto v = (*e)->embed(std::vector<std::string>{"hello world"});
  ASSERT_TRUE(v.has_value());
  // Three requests in the first load, the refused weights included, and one in the second, which
  // finds the tokenizer and configuration on disk: 3 + 1 = 4.
  EXPECT_EQ(hub.server.request_count(), 4u);
}

}  // namespace
}  // namespace tamrow::ml
