// The reception lookup against a fake reception service on 127.0.0.1, with
// records signed by the independent oracle (tests/support/reception_oracle):
// the signing form, the signature check, the cache and its 24-hour edge, the
// binding of a record to the identifier asked for, and refused identifiers.
#include "daemon/reception/lookup.hpp"

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "support/fake_http.hpp"
#include "support/reception_oracle.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace tamrow::daemon::reception {
namespace {

using nlohmann::ordered_json;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::SampleRecord;
using testing::TempDir;

// An identifier and the address path it is fetched from: the path is the identifier between
// "/reception/v1/" and ".json", version suffix included.
constexpr const char* kId = "arxiv/2412.14740v2";
constexpr const char* kPath = "/reception/v1/arxiv/2412.14740v2.json";

// The record of kId, its signature from the oracle, once for the suite.
const std::string& signed_record() {
  // The function-local static makes each test in a run share one string, so a stored or served
  // body can be compared with it byte for byte.
  static const std::string doc = testing::signed_reception_record(SampleRecord{});
  return doc;
}

// Applies one change and writes the JSON back compactly, keeping member order. The signature is
// not renewed, so editing a signed member leaves a signature that no longer fits, while editing an
// unsigned one leaves it valid.
std::string edit_json(const std::string& doc, const std::function<void(ordered_json&)>& change) {
  auto j = ordered_json::parse(doc);
  change(j);
  return j.dump();
}

// The same JSON with the members of every object in reverse order.
ordered_json reversed(const ordered_json& j) {
  if (j.is_object()) {
    ordered_json out = ordered_json::object();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps insertion order, so inserting the keys from last to first is what
    // reverses them. Recursion covers nested objects.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) out[*k] = reversed(j.at(*k));
    return out;
  }
  if (j.is_array()) {
    // Arrays keep their order, because element order is part of the data; just the objects inside
    // them are reversed.
    ordered_json out = ordered_json::array();
    for (const auto& e : j) out.push_back(reversed(e));
    return out;
  }
  return j;
}

// Gives each test its own root folder, fake server and hand-set clock, all wired into one fetcher.
// Tests count server requests to tell an answer from the cache from one that was fetched.
class ReceptionLookup : public ::testing::Test {
 protected:
  // The root variable is set before the fetcher is built, so that the cache lands under root_,
  // where cache_dir() looks for it.
  void SetUp() override {
    ::setenv("TAMROW_ROOT", root_.path().c_str(), 1);
    auto f = new_reception_fetcher(server_.base_url());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fetcher_ = *f;
    // The fetcher keeps a pointer to the fixture's clock, so moving clock_ later changes the age
    // it sees. clock_ is declared before fetcher_ and therefore outlives it.
    fetcher_.clock = &clock_;
    clock_.set(time::utc_now());
  }
  void TearDown() override { ::unsetenv("TAMROW_ROOT"); }

  fs::Path cache_dir() const { return root_.path() / "cache" / "reception"; }
  // Takes the name from the same function the daemon's code offers, so it cannot prove the naming
  // scheme; the fetch-and-cache test spells one file name out for that.
  fs::Path cache_file(const std::string& id = kId) const { return reception_cache_path(cache_dir(), id); }

  void serve(std::vector<FakeResponse> responses, const std::string& path = kPath) {
    server_.on("GET", path, std::move(responses));
  }

  // Writes a cache file last modified at `mtime`.
  void plant_cache(const std::string& body, time::UtcTime mtime, const std::string& id = kId) {
    ASSERT_TRUE(fs::create_dirs(cache_dir()));
    ASSERT_TRUE(fs::write_file_atomic(cache_file(id), body));
    // Sets access and modification time alike, down to the nanosecond. This has to follow the
    // write, which would otherwise leave the current time on the file.
    const struct timespec times[2] = {{mtime.secs, static_cast<long>(mtime.nanos)},
                                      {mtime.secs, static_cast<long>(mtime.nanos)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache_file(id).c_str(), times, 0), 0);
  }

  TempDir root_;
  FakeHttpServer server_;
  time::ManualClock clock_;
  ReceptionFetcher fetcher_;
};

TEST(ReceptionSigningForm, MatchesTheOracleByteForByte) {
  // Confidences and strings the writer must lay out exactly; one record each.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "plain"},
      {1, "solidus / stays"},
      {0.9, "backspace \b and unit separator \x1f"},
      {0.0001, "line separator \xE2\x80\xA8 and paragraph separator \xE2\x80\xA9"},
      {0.00001, "non-ASCII \xC3\xA9\xE6\xBC\xA2 \"quoted\" back\\slash\ttab\nnewline\r\f\x7f"},
      {1e39, "too large for a float"},
      {123456789, "a large whole number"},
  };
  std::vector<std::string> records;
  for (const auto& [confidence, sentence] : cases) {
    // One citation is requested so that index 0 exists. The same string goes into a citation and
    // into the subject's list, which checks escaping in two places of the form.
    records.push_back(edit_json(testing::sample_reception_record(SampleRecord{.citations = 1}), [&](ordered_json& j) {
      j["citations"][0]["classification"]["confidence"] = confidence;
      j["citations"][0]["context"]["sentence"] = sentence;
      j["subject"]["parallel_identifiers"] = {sentence};
    }));
  }
  std::string array = "[";
  // The size is 1 while the array holds just "[", so the first record gets no comma before it.
  // Sending the records as one batch means a single oracle run and one public key for all of them.
  for (const auto& r : records) array += (array.size() > 1 ? "," : "") + r;
  const auto oracle = testing::run_reception_oracle(array + "]");
  ASSERT_EQ(oracle.results.size(), records.size());

  // Fixed texts, index for index with the cases, so that the number layout is pinned even apart
  // from the oracle. The closing comma marks the end of the number: "1.0," would not match 1.05.
  const std::vector<std::string> confidence_texts = {
      "\"confidence\":0.5,", "\"confidence\":1.0,", "\"confidence\":0.8999999761581421,",
      "\"confidence\":0.00009999999747378752,", "\"confidence\":9.999999747378752e-6,", "\"confidence\":null,",
      "\"confidence\":123456792.0,"};
  auto key = base64::decode(oracle.public_key_b64);
  ASSERT_TRUE(key.has_value());
  std::array<std::uint8_t, 32> verifying{};
  // The size is checked before the copy because the target array has exactly 32 bytes and
  // std::copy does no bounds check of its own.
  ASSERT_EQ(key->size(), verifying.size());
  std::copy(key->begin(), key->end(), verifying.begin());

  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    auto blob = parse_reception_blob(records[i]);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    const std::string form = signing_form(*blob);
    EXPECT_EQ(form, oracle.results[i].signing_form);
    EXPECT_NE(form.find(confidence_texts[i]), std::string::npos) << form;
    // The form is taken first and the oracle's signature put into the parsed blob afterwards.
    // Verification then has to accept a signature made outside this code over a form made inside
    // it.
    blob->signature.signature_b64 = oracle.results[i].signature_b64;
    EXPECT_TRUE(verify_reception_blob(*blob, verifying).has_value());
  }
  // The oracle's key is the one the test programs link in place of the
  // built-in key.
  TempDir root;
  ::setenv("TAMROW_ROOT", root.path().c_str(), 1);
  // Nothing is fetched through this one; it is built for its verifying_key alone.
  auto fetcher = new_reception_fetcher("http://127.0.0.1:9");
  ::unsetenv("TAMROW_ROOT");
  ASSERT_TRUE(fetcher.has_value());
  EXPECT_EQ(fetcher->verifying_key, verifying);
}

// A second outside check: the openssl command signs the form with the oracle's private key.
// Comparing signatures byte for byte, rather than verifying them, works because signing is
// deterministic here: same key and same message, same signature.
TEST(ReceptionSigningForm, OpensslSignsTheSameBytesToTheSameSignature) {
  const std::string record = testing::sample_reception_record(SampleRecord{});
  const auto oracle = testing::run_reception_oracle("[" + record + "]");
  ASSERT_EQ(oracle.results.size(), 1u);
  TempDir dir;
  const auto key = dir.write("key.pem", oracle.private_key_pem);
  auto blob = parse_reception_blob(record);
  ASSERT_TRUE(blob.has_value());
  const auto message = dir.write("form.json", signing_form(*blob));
  proc::RunOptions opts;
  // The -rawin option makes openssl take the file as the message itself and not as a digest
  // already computed.
  opts.argv = {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", message.string(),
               "-out", (dir.path() / "sig").string()};
  auto run = proc::run(opts);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->success()) << run->err;
  auto raw = fs::read_file(dir.path() / "sig");
  ASSERT_TRUE(raw.has_value());
  auto oracle_sig = base64::decode(oracle.results[0].signature_b64);
  ASSERT_TRUE(oracle_sig.has_value());
  EXPECT_EQ(*raw, *oracle_sig);
}

TEST_F(ReceptionLookup, VerificationDependsOnTheRecordNotOnTheReplysLayout) {
  // Bodies that differ only in layout or in unsigned members must verify, and bodies whose signed
  // content or signature changed must not. Both groups have to parse, so a failure in the second
  // comes from verification and not from parsing.
  const std::string& doc = signed_record();
  const auto with = [&](const std::function<void(ordered_json&)>& change) { return edit_json(doc, change); };
  // The signature covers a form rebuilt from the parsed record, not the bytes received. Member
  // order, white space and unknown members are therefore gone before the check, and algorithm and
  // key_id lie outside the form. A tier given as a string or as a one-member object parses to the
  // same value.
  const std::vector<std::pair<const char*, std::string>> verifying = {
      {"as signed", doc},
      {"members reordered at every depth", reversed(ordered_json::parse(doc)).dump()},
      {"pretty-printed", ordered_json::parse(doc).dump(4)},
      {"algorithm changed", with([](ordered_json& j) { j["signature"]["algorithm"] = "rsa"; })},
      {"key id changed", with([](ordered_json& j) { j["signature"]["key_id"] = "another"; })},
      {"unknown members", with([](ordered_json& j) {
         j["note"] = {{"a", 1}};
         j["citations"][0]["classification"]["why"] = nullptr;
       })},
      {"tier as a one-member object", with([](ordered_json& j) {
         j["citations"][0]["classification"]["tier"] = {{"tier1", nullptr}};
       })},
      {"character escaped", [&] {
         std::string s = doc;
         const auto at = s.find("Citing sentence");
         return s.replace(at, 1, "\\u0043");
       }()},
  };
  for (const auto& [name, body] : verifying) {
    SCOPED_TRACE(name);
    auto blob = parse_reception_blob(body);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    EXPECT_TRUE(verify_reception_blob(*blob, fetcher_.verifying_key).has_value());
  }

  const std::string sig = ordered_json::parse(doc)["signature"]["signature_b64"].get<std::string>();
  std::string flipped = sig;
  // Swaps one character for a different one that is still valid base64. Length and decoding stay
  // good, so the signature comparison itself is what fails.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // 64 signature bytes encode to 88 characters ending in "==", so dropping two leaves the 86 of
  // the length message. 84 letters without padding decode to 84 / 4 * 3 = 63 bytes, which pass
  // base64 and fail the size check.
  const std::vector<std::tuple<const char*, std::string, std::string>> failing = {
      {"confidence one float step away", with([](ordered_json& j) {
         auto& c = j["citations"][0]["classification"]["confidence"];
         // The step is taken as a float because the form holds confidence in float precision; the
         // next double would round back to the same float and still verify.
         c = static_cast<double>(std::nextafter(static_cast<float>(c.get<double>()), 2.0f));
       }),
       "the signature does not match the record under the built-in key"},
      {"signature changed", with([&](ordered_json& j) { j["signature"]["signature_b64"] = flipped; }),
       "the signature does not match the record under the built-in key"},
      {"padding missing", with([&](ordered_json& j) { j["signature"]["signature_b64"] = sig.substr(0, sig.size() - 2); }),
       "invalid length 86"},
      {"63 bytes", with([](ordered_json& j) { j["signature"]["signature_b64"] = std::string(84, 'A'); }),
       "invalid signature length: expected 64 bytes, got 63"},
      {"sentence changed", with([](ordered_json& j) { j["citations"][0]["context"]["sentence"] = "Other."; }),
       "the signature does not match the record under the built-in key"},
  };
  for (const auto& [name, body, message] : failing) {
    SCOPED_TRACE(name);
    auto blob = parse_reception_blob(body);
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    auto ok = verify_reception_blob(*blob, fetcher_.verifying_key);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error(), message);
  }

  // A version given as null signs like one left out.
  auto absent = parse_reception_blob(with([](ordered_json& j) { j["subject"].erase("version"); }));
  auto null = parse_reception_blob(with([](ordered_json& j) { j["subject"]["version"] = nullptr; }));
  ASSERT_TRUE(absent.has_value() && null.has_value());
  EXPECT_EQ(signing_form(*absent), signing_form(*null));
  EXPECT_EQ(signing_form(*absent).find("\"version\""), std::string::npos);
}

TEST_F(ReceptionLookup, FetchesVerifiesAndCachesThenAnswersFromTheCache) {
  // The trailing slashes added to the base address must be dropped when it is joined to the path,
  // since the request is expected at exactly kPath.
  serve({FakeResponse::json(200, signed_record())});
  fetcher_.base_url = server_.base_url() + "///";
  auto first = fetch_reception_blob(fetcher_, kId);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->subject.id, "2412.14740");
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.path, kPath);
  EXPECT_EQ(request.header("User-Agent"), "tamrow-daemon/0.3.7");

  // The body as received, under its name, and nothing else in the folder.
  auto stored = fs::read_file(cache_file());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, signed_record());
  // The listing spells out the naming rule, with "/" turned into "__", and would also show a
  // temporary file left behind by the write.
  EXPECT_EQ(root_.names("cache/reception"), std::vector<std::string>{"arxiv__2412.14740v2.json"});

  // The clock started at the real time in SetUp, close to when the file was written. 23 hours keep
  // the file fresh with an hour to spare, so the test does not depend on how long it runs.
  clock_.advance(std::chrono::hours(23));
  auto second = fetch_reception_blob(fetcher_, kId);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ReceptionLookup, ACacheFileIsFreshUpToTwentyFourHoursAndInTheFuture) {
  serve({FakeResponse::json(200, signed_record())});
  // The 500 nanoseconds give the file time a part below one second, so the edge case checks that
  // ages are compared without rounding to seconds.
  const time::UtcTime written{1'700'000'000, 500};
  struct Case {
    const char* name;
    time::UtcTime now;
    std::size_t requests;
  };
  // An age of exactly 24 hours still counts as fresh and one nanosecond more does not. A file from
  // the future has a negative age, -48 hours here, and counts as fresh too.
  const std::vector<Case> cases = {
      {"exactly 24 hours", written.plus(std::chrono::hours(24)), 0},
      {"a nanosecond later", written.plus(std::chrono::hours(24) + std::chrono::nanoseconds(1)), 1},
      {"written in the future", written.plus(-std::chrono::hours(48)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew for each case, because the refetch in the second case replaces the file and its
    // time. The request count runs on across cases, hence the difference from `before`.
    plant_cache(signed_record(), written);
    const std::size_t before = server_.request_count();
    clock_.set(c.now);
    auto r = fetch_reception_blob(fetcher_, kId);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(server_.request_count() - before, c.requests);
  }
}

TEST_F(ReceptionLookup, ATamperedCacheFileFailsWithoutARequest) {
  const time::UtcTime written = clock_.now();
  const std::string short_sig = edit_json(signed_record(), [](ordered_json& j) {
    j["signature"]["signature_b64"] = std::string(84, 'A');
  });
  const std::string edited = edit_json(signed_record(), [](ordered_json& j) { j["totals"]["supporting"] = 99; });
  // The server holds a good record, so a lookup that fell back to it would succeed; failure
  // therefore shows that a bad cache file is reported and not treated as a miss.
  serve({FakeResponse::json(200, signed_record())});
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {short_sig, "signature verification failed: (cached) invalid signature length: expected 64 bytes, got 63"},
           {edited, "signature verification failed: (cached) the signature does not match the record under the "
                    "built-in key"},
           {"{\"schema_version\":", "reception blob JSON parse failed: EOF while parsing a value at line 1 column 18"}}) {
    plant_cache(body, written);
    // All three ages are within the fresh period, 24 being its inclusive edge. The error stays the
    // same on each lookup because the file is neither deleted nor rewritten, as the body
    // comparison below confirms.
    for (int hour : {0, 12, 24}) {
      clock_.set(written.plus(std::chrono::hours(hour)));
      auto r = fetch_reception_blob(fetcher_, kId);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), message);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(*fs::read_file(cache_file()), body);
  }
}

TEST_F(ReceptionLookup, NothingIsCachedOnAnyFailure) {
  // Short, so that the reply delayed by five minutes ends in a timeout quickly.
  fetcher_.timeout = std::chrono::milliseconds(300);
  // This record has a valid signature but names another work. It passes verification and has to be
  // stopped by the comparison of its subject with the identifier asked for.
  const std::string other_work = testing::signed_reception_record(SampleRecord{.id = "9999.00001"});
  const std::string bad_sig = edit_json(signed_record(), [](ordered_json& j) { j["as_of"] = "2030-01-01"; });
  const std::string url = server_.base_url() + kPath;
  struct Case {
    const char* name;
    FakeResponse response;
    std::string message;  // the whole message, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"404", FakeResponse::text(404, "no"), "reception blob not found in dataset: arxiv/2412.14740v2"},
      {"503", FakeResponse::text(503, "busy"), "HTTP 503 fetching " + url},
      {"silence", FakeResponse::json(200, signed_record()).with_delay(std::chrono::minutes(5)),
       "HTTP request failed: timeout…"},
      {"not JSON", FakeResponse::text(200, "<html>"), "reception blob JSON parse failed: expected value at line 1 column 1"},
      {"bad signature", FakeResponse::json(200, bad_sig),
       "signature verification failed: the signature does not match the record under the built-in key"},
      {"another work", FakeResponse::json(200, other_work),
       "reception blob is for \"arxiv/9999.00001\" (version 2), not \"arxiv/2412.14740v2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({c.response});
    auto r = fetch_reception_blob(fetcher_, kId);
    ASSERT_FALSE(r.has_value());
    const std::string m = r.error().message();
    // The "…" mark takes three bytes in UTF-8, which is why 3 is cut from the size before
    // comparing the start. It is used where the rest of the message is left open.
    if (c.message.ends_with("…"))
      EXPECT_TRUE(m.starts_with(c.message.substr(0, c.message.size() - 3))) << m;
    else
      EXPECT_EQ(m, c.message);
    // Not even the folder may exist, so it has to be created only once a record is ready to be
    // stored. As the cases share one root, this also shows that earlier ones left nothing.
    EXPECT_FALSE(fs::path_exists(cache_dir()));
  }

  // A body past the cap is not read whole.
  fetcher_.max_body_bytes = 1024;
  serve({FakeResponse::json(200, signed_record())});
  auto big = fetch_reception_blob(fetcher_, kId);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().message().starts_with("HTTP request failed: ")) << big.error().message();
  EXPECT_FALSE(fs::path_exists(cache_dir()));

  // A stale file stays as it was when the refetch fails.
  fetcher_.max_body_bytes = kMaxReceptionBodyBytes;
  plant_cache("stale", clock_.now().plus(-std::chrono::hours(30)));
  serve({FakeResponse::text(503, "busy")});
  EXPECT_FALSE(fetch_reception_blob(fetcher_, kId).has_value());
  EXPECT_EQ(*fs::read_file(cache_file()), "stale");
}

TEST_F(ReceptionLookup, AnUnwritableCacheFailsTheLookupWithAnIoError) {
  serve({FakeResponse::json(200, signed_record())});
  // A plain file named "cache" makes it impossible to create cache/reception beneath it. The
  // record itself arrives and verifies, yet the lookup fails with Io and does not hand back an
  // uncached record.
  ASSERT_TRUE(fs::write_file_atomic(root_.path() / "cache", "a file where the folder belongs"));
  auto r = fetch_reception_blob(fetcher_, kId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ReceptionError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("io: ")) << r.error().message();

  // With an empty base the address is just a path without a host. The request fails as Http before
  // the cache is written, and the count of 1 is still that of the first lookup.
  fetcher_.base_url = "";
  auto relative = fetch_reception_blob(fetcher_, kId);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, ReceptionError::Kind::Http);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ReceptionLookup, ACachedRecordOfAnotherWorkIsAMissNotAnAnswer) {
  // "x/a/b" and "x/a__b" share the cache file x__a__b.json.
  const std::string of_a_b = testing::signed_reception_record(SampleRecord{.kind = "x", .id = "a/b", .version = {}});
  plant_cache(of_a_b, clock_.now(), "x/a/b");
  ASSERT_TRUE(fetch_reception_blob(fetcher_, "x/a/b").has_value());
  EXPECT_EQ(server_.request_count(), 0u);

  server_.on("GET", "/reception/v1/x/a__b.json", {FakeResponse::text(404, "no")});
  // The shared file is fresh and correctly signed, but its subject is not "x/a__b", so the lookup
  // asks the server. The 404 then becomes the answer, and the other work's file is left in place.
  auto r = fetch_reception_blob(fetcher_, "x/a__b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reception blob not found in dataset: x/a__b");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(*fs::read_file(cache_file("x/a/b")), of_a_b);
}

TEST(ReceptionBinding, ASubjectNamesTheIdentifiersOfItsWorkOnly) {
  // Subjects list kind, id, version and parallel identifiers. The first keeps its version in a
  // separate field, the second has it inside the id.
  const Subject versioned{"arxiv", "2412.14740", 2, {"doi/10.48550%2FarXiv.2412.14740"}};
  const Subject in_id{"arxiv", "2412.14740v2", std::nullopt, {}};
  const Subject doi{"doi", "10.1038/s41586-022-05172-4", std::nullopt, {}};
  const Subject ecli{"ecli", "ECLI:EU:C:2024:347", std::nullopt, {}};
  struct Case {
    const Subject* subject;
    const char* id;
    bool named;
  };
  // With a separate version 2, both "2412.14740v2" and the bare id match, but v1, v22 and a
  // shortened id do not. With "v2" inside the id, the bare form is refused. %2F, %2f and "/" count
  // as equal, including in parallel identifiers. Case matters in the kind, and the "__" spelling
  // of cache files is not an identifier.
  const std::vector<Case> cases = {
      {&versioned, "arxiv/2412.14740v2", true},
      {&versioned, "arxiv/2412.14740", true},
      {&versioned, "doi/10.48550%2FarXiv.2412.14740", true},
      {&versioned, "doi/10.48550/arXiv.2412.14740", true},
      {&versioned, "arxiv/2412.14740v1", false},
      {&versioned, "arxiv/2412.14740v22", false},
      {&versioned, "arxiv/2412.1474", false},
      {&versioned, "ARXIV/2412.14740v2", false},
      {&versioned, "arxiv__2412.14740v2", false},
      {&in_id, "arxiv/2412.14740v2", true},
      {&in_id, "arxiv/2412.14740", false},
      {&doi, "doi/10.1038%2Fs41586-022-05172-4", true},
      {&doi, "doi/10.1038%2fs41586-022-05172-4", true},
      {&doi, "doi/10.1038/s41586-022-05172-4", true},
      {&doi, "doi/10.1038%2Fs41586-022-05172-5", false},
      {&doi, "doi__10.1038%2Fs41586-022-05172-4", false},
      {&ecli, "ecli/ECLI:EU:C:2024:347", true},
      {&ecli, "ecli/ECLI:EU:C:2024:348", false},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_names(*c.subject, c.id), c.named) << c.id << " of " << c.subject->id;
}

TEST_F(ReceptionLookup, IdentifiersThatWouldReshapeTheAddressAreRefusedBeforeAnyRequest) {
  // Accepted forms: dots are fine when a segment is more than "." or "..", and characters beyond
  // ASCII may appear. The last literal is split because "\x91" followed directly by 3 would be
  // read as one longer hex escape.
  for (const char* id : {"arxiv/2412.14740v2", "doi/10.1038%2Fs41586-022-05172-4", "ecli/ECLI:EU:C:2024:347",
                         "plain", "a/..b/c.", "isbn/978\xE2\x80\x91" "3"})
    EXPECT_EQ(identifier_problem(id), std::nullopt) << id;

  // Dot segments are recognised after percent-decoding, so "%2e%2E" counts as "..". A tab is
  // reported as a control character and not as white space. The NUL case passes its length, 9,
  // explicitly, since a string built from the bare literal would end after "arxiv/1".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "it is empty"},
      {"/arxiv/1", "it starts with \"/\""},
      {"arxiv//1", "it has an empty segment"},
      {"arxiv/1/", "it has an empty segment"},
      {"arxiv/../secrets", "it has a \"..\" segment"},
      {"..", "it has a \"..\" segment"},
      {"arxiv/./1", "it has a \".\" segment"},
      {"arxiv/%2e%2E/x", "it has a \"..\" segment"},
      {"arxiv/1?x=2", "it holds \"?\""},
      {"arxiv/1#frag", "it holds \"#\""},
      {"arxiv/1 2", "it holds white space"},
      {"arxiv/1\xC2\xA0" "2", "it holds white space"},
      {"arxiv/1\t2", "it holds a control character"},
      {std::string("arxiv/1\0" "2", 9), "it holds a control character"},
      {"arxiv/1\x7f", "it holds a control character"},
      {"arxiv/\xff", "it is not UTF-8 text"},
  };
  serve({FakeResponse::json(200, signed_record())});
  for (const auto& [id, why] : refused) {
    SCOPED_TRACE(id);
    // The reason is checked once directly and once as the end of the lookup's message, so the
    // lookup must pass it on unchanged.
    EXPECT_EQ(identifier_problem(id), why);
    auto r = fetch_reception_blob(fetcher_, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReceptionError::Kind::InvalidIdentifier);
    EXPECT_TRUE(r.error().message().starts_with("refused canonical identifier ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": " + why)) << r.error().message();
  }
  // Checked after the loop, so it covers all refused identifiers together: the refusal has to come
  // before any network access.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tamrow::daemon::reception
