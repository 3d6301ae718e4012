/*
 * Exercises how a worker component is located and checked: manifest parsing, the search for its
 * path, digest and signature checks, and small URL and tree-name helpers. The search tests lay out
 * a throwaway program directory, steer PATH and HOME through EnvGuard, and build a new locator for
 * each lookup, so what a test wrote or set beforehand decides the answer. When nothing is found,
 * the result is still a path in the program's own directory, or the bare name if that directory is
 * unknown.
 */
#include "paths/components.hpp"

#include "base/hash.hpp"
#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::paths {
namespace {

namespace fsys = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Values go into the JSON text unescaped, so callers must pass text that is already valid inside a
// JSON string. Doubled braces are fmt's way to write a literal one.
std::string entry_json(const std::string& name, const std::string& path, const std::string& sha,
                       const std::string& kind, const std::string& subsystem) {
  return fmt::format(R"({{"name":"{}","path":"{}","sha256":"{}","kind":"{}","subsystem":"{}"}})", name, path,
                     sha, kind, subsystem);
}

// Keeps the order of the entries, which matters when two share a subsystem. No entries gives an
// empty components array.
std::string manifest_json(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"version":"1.2.0","git_sha":"abc","targets":{},"components":[)" + list + "]}";
}

TEST(ManifestTest, ReadsTheReleaseShape) {
  auto m = parse_manifest(R"( {"version":"1.0","git_sha":"g","extra":[1],
      "targets":{"x86_64-linux":{"tarball":"a.tgz","sig":"a.sig","sha256":"00","size":1},
                 "x86_64-linux":{"tarball":"b.tgz","sig":"b.sig","sha256":"11","size":2}},
      "components":[{"name":"w","path":"lib/w/__init__.py","sha256":"ff","kind":"python_crate",
                     "subsystem":"ml","note":null}]} )");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->targets.size(), 1u);
  EXPECT_EQ(m->targets.at("x86_64-linux").tarball, "b.tgz");  // a repeated key keeps the last
  ASSERT_EQ(m->components.size(), 1u);
  EXPECT_EQ(m->components[0].kind, ComponentKind::PythonCrate);
  EXPECT_EQ(m->components[0].subsystem, ComponentSubsystem::Ml);

  auto bare = parse_manifest(R"({"version":"1","git_sha":"g","targets":{}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->components.empty());
}

TEST(ManifestTest, RefusesMalformedDocuments) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // Messages are matched by a fragment, so the text around it may change. A size may be neither
  // negative nor fractional, and targets is required although components is not.
  const Case cases[] = {
      {R"({"version":"1","version":"2","git_sha":"g","targets":{}})", "duplicate field `version`"},
      {R"({"version":"1","git_sha":"g"})", "missing field `targets`"},
      {R"({"version":"1","git_sha":"g","targets":{},"components":[{"name":"w","path":"p","sha256":"s","kind":"script","subsystem":"ml"}]})",
       "unknown variant `script`, expected `binary` or `python_crate`"},
      {R"({"version":"1","git_sha":"g","targets":{"t":{"tarball":"a","sig":"b","sha256":"c","size":-1}}})",
       "invalid value"},
      {R"({"version":"1","git_sha":"g","targets":{"t":{"tarball":"a","sig":"b","sha256":"c","size":1.5}}})",
       "invalid type: floating point `1.5`"},
      {R"({"version":"1","git_sha":"g","targets":{}} x)", "trailing characters"},
      {R"({"version":1,"git_sha":"g","targets":{}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_NE(m.error().message().find(c.contains), std::string::npos) << "[" << m.error().message() << "]";
  }
}

// A program directory <t>/app/bin holding the "running program", and a
// manifest written beside it on request.
class LocatorTest : public ::testing::Test {
 protected:
  // The double colon leaves an empty piece between path1 and path2, which the locator must skip.
  // Only the program directory is created here; the other directories stay absent until a test
  // writes into them.
  void SetUp() override {
    fsys::create_directories(bin());
    env_.set("PATH", (t_.path() / "path1").string() + "::" + (t_.path() / "path2").string());
    env_.set("HOME", (t_.path() / "home").string());
  }
  fsys::path bin() const { return t_.path() / "app/bin"; }
  fsys::path exe() const { return bin() / "tamrow"; }
  void manifest(const std::vector<std::string>& entries) { t_.write("app/bin/manifest.json", manifest_json(entries)); }
  // Builds a new locator on each call, so a manifest, file or variable changed earlier in the same
  // test takes effect.
  fsys::path locate(ComponentSubsystem s = ComponentSubsystem::Pdf, const char* name = "tamrow-pdf-worker",
                    std::optional<std::string> override_value = std::nullopt,
                    std::optional<std::string> legacy = std::nullopt) {
    return locate_component(new_component_locator(exe()), override_value, legacy, s, name);
  }
  // Declared before env_, so it is destroyed after it: the variables are restored while the
  // directory object still exists.
  TempDir t_;
  EnvGuard env_;
};

TEST_F(LocatorTest, SearchDirectoriesSkipEmptyPathPieces) {
  auto loc = new_component_locator(exe());
  EXPECT_EQ(loc.search_dirs, (std::vector<fsys::path>{t_.path() / "path1", t_.path() / "path2",
                                                      t_.path() / "home/.local/bin"}));
  env_.set("PATH", "/a:");
  EXPECT_EQ(new_component_locator(exe()).search_dirs,
            (std::vector<fsys::path>{"/a", t_.path() / "home/.local/bin"}));
  env_.unset("PATH");
  env_.unset("HOME");
  EXPECT_TRUE(new_component_locator(exe()).search_dirs.empty());
}

TEST_F(LocatorTest, OverridesComeFirstUnchecked) {
  // The override is returned although no such file exists. An empty one counts as not given, so
  // the second call takes the legacy value, and with both empty the search ends at the program's
  // directory.
  EXPECT_EQ(locate(ComponentSubsystem::Ocr, "w", "/no/such/worker", "/legacy"), "/no/such/worker");
  EXPECT_EQ(locate(ComponentSubsystem::Ocr, "w", "", "/legacy"), "/legacy");
  EXPECT_EQ(locate(ComponentSubsystem::Ocr, "w", "", ""), bin() / "w");
}

TEST_F(LocatorTest, ManifestEntryIsHandedOutOnlyWhenItsDigestMatches) {
  const std::string body = "#!/bin/sh\n";
  t_.write("app/bin/workers/pdf", body);
  t_.write("app/bin/pkgs/ml/__init__.py", "x");
  // Entries are picked by subsystem, not by name: a lookup for any-name still gets workers/pdf,
  // and the first of the two PDF entries wins. The ML digest carries an escaped newline, which the
  // parser turns into a real one and the comparison trims.
  manifest({entry_json("ocr", "nope", "", "binary", "ocr"),
            entry_json("first", "workers/pdf", hash::sha256_hex(body), "binary", "pdf"),
            entry_json("second", "other", "", "binary", "pdf"),
            entry_json("ml", "pkgs/ml/__init__.py", hash::sha256_hex("x") + "\\n", "python_crate", "ml")});
  EXPECT_EQ(locate(ComponentSubsystem::Pdf, "any-name"), bin() / "workers/pdf");
  // The digest is that of __init__.py, but a python_crate entry yields the directory holding the
  // listed file.
  EXPECT_EQ(locate(ComponentSubsystem::Ml, "tamrow-ml-worker"), bin() / "pkgs/ml");
  // No digest named: returned as listed, even though the file is absent.
  EXPECT_EQ(locate(ComponentSubsystem::Ocr, "tamrow-ocr-worker"), bin() / "nope");

  // The same file changed after release: never handed out.
  t_.write("app/bin/workers/pdf", "#!/bin/sh\nevil\n");
  // After the first PDF entry fails its digest, the second one, which names no digest, is not
  // tried; it would have given app/bin/other. The program directory holds no file of this name, so
  // the PATH directories answer.
  t_.write("path2/tamrow-pdf-worker", "");
  EXPECT_EQ(locate(), t_.path() / "path2/tamrow-pdf-worker");
}

TEST_F(LocatorTest, BrokenManifestIsIgnored) {
  // The text ends inside an object. The parse failure does not stop the lookup; the locator just
  // carries no manifest and goes on to the fallback.
  t_.write("app/bin/manifest.json", "{\"version\":");
  EXPECT_FALSE(new_component_locator(exe()).manifest.has_value());
  EXPECT_FALSE(load_component_manifest(std::nullopt).has_value());
  EXPECT_EQ(locate(), bin() / "tamrow-pdf-worker");
}

TEST_F(LocatorTest, ProgramDirectoryThenSearchPath) {
  t_.write("path1/tamrow-pdf-worker", "");
  t_.write("home/.local/bin/tamrow-pdf-worker", "");
  EXPECT_EQ(locate(), t_.path() / "path1/tamrow-pdf-worker");
  t_.write("app/bin/tamrow-pdf-worker", "");
  EXPECT_EQ(locate(), bin() / "tamrow-pdf-worker");
}

TEST_F(LocatorTest, SourceTreeAtMostFiveLevelsUp) {
  t_.write("src/Cargo.toml", "");
  fsys::create_directories(t_.path() / "src/crates/tamrow-ocr-worker");
  auto from = [](const fsys::path& dir) {
    fsys::create_directories(dir);
    return locate_component(new_component_locator(dir / "tamrow"), std::nullopt, std::nullopt,
                            ComponentSubsystem::Ocr, "tamrow-ocr-worker");
  };
  // The steps up from e are d, c, b, a and src, so the fifth one reaches the tree. The answer is
  // the crate's directory, not a built file in it.
  EXPECT_EQ(from(t_.path() / "src/a/b/c/d/e"), t_.path() / "src/crates/tamrow-ocr-worker");
  // One level deeper the tree is out of reach: the fallback is the program's directory.
  EXPECT_EQ(from(t_.path() / "src/a/b/c/d/e/f"), t_.path() / "src/a/b/c/d/e/f/tamrow-ocr-worker");
}

TEST_F(LocatorTest, WithoutTheProgramPathTheBareNameRemains) {
  // Without a program path there is no directory to fall back to, and the PATH directories hold no
  // such file.
  EXPECT_EQ(locate_component(new_component_locator(std::nullopt), std::nullopt, std::nullopt,
                             ComponentSubsystem::Pdf, "tamrow-pdf-worker"),
            fsys::path("tamrow-pdf-worker"));
}

TEST(ComponentCheckTest, MissingMismatchAndMatch) {
  TempDir t;
  t.write("w.bin", "payload");
  fsys::create_directory(t.path() / "dir");
  const std::string digest = hash::sha256_hex("payload");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Uppercase digits, a leading space and a trailing newline: a match shows that letter case and
  // surrounding white space are ignored.
  ComponentEntry e{"pdf", "w.bin", " " + upper + "\n", ComponentKind::Binary, ComponentSubsystem::Pdf};
  EXPECT_TRUE(check_component_file(e, t.path()).has_value());

  // Full length but wrong, so this must be a mismatch. The message names the digest computed from
  // the file first, then the manifest's.
  e.sha256 = std::string(64, '0');
  auto bad = check_component_file(e, t.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ComponentCheckError::Kind::Mismatch);
  EXPECT_EQ(bad.error().message(), "component `pdf` at " + (t.path() / "w.bin").string() + " has sha256 " +
                                       digest + ", manifest expects " + std::string(64, '0'));

  // A directory at the listed path is reported as missing, just like no file at all.
  for (const char* missing : {"absent.bin", "dir"}) {
    e.path = missing;
    auto m = check_component_file(e, t.path());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "component `pdf` missing at " + (t.path() / missing).string());
  }
}

TEST(ComponentCheckTest, DigestComparisonAndUrls) {
  const std::string d = hash::sha256_hex("abc");
  EXPECT_TRUE(sha256_hex_matches("abc", d));
  EXPECT_TRUE(sha256_hex_matches("abc", "\t" + d + "\u00a0"));  // Unicode white space trimmed
  // The length must be exact after trimming: 63 digits or 65 fail even though the shared digits
  // agree, so comparing a prefix is not enough.
  EXPECT_FALSE(sha256_hex_matches("abc", d.substr(0, 63)));
  EXPECT_FALSE(sha256_hex_matches("abc", d + "0"));
  EXPECT_FALSE(sha256_hex_matches("abd", d));
  EXPECT_EQ(hex_encode_digest(hash::sha256("abc")), d);

  // The base loses its trailing slashes and gets exactly one back. The name is left alone, so its
  // own leading slash shows up as a double slash.
  EXPECT_EQ(join_base_url("https://r.example/rel//", "a.tgz"), "https://r.example/rel/a.tgz");
  EXPECT_EQ(join_base_url("https://r.example/rel", "/a.tgz"), "https://r.example/rel//a.tgz");
  EXPECT_EQ(join_base_url("", "a"), "/a");
}

// The rule both the command line's listing of worker trees and the updater
// start from; the updater's refusals are tested with it.
TEST(WorkerTreeOfPath, FirstComponentOrNone) {
  // Repeated slashes count as one, and a rooted path gives the root, not the name after it. The .
  // and .. parts come back unchanged, so a caller that needs a real directory name must refuse
  // them itself.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ocr/worker/main.py", "ocr"},
      {"ml", "ml"},
      {"a//b", "a"},
      {"/abs/x", "/"},
      {"//x", "/"},
      {"./ml/x", "."},
      {"../up/x", ".."},
      {"\xc3\xa9t\xc3\xa9/x", "\xc3\xa9t\xc3\xa9"},
      {"", std::nullopt},
      {"\xff/x", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(worker_tree_of_path(path), want) << path;
}

std::vector<std::uint8_t> unhex(std::string_view h) { return hash::from_hex(h).value(); }

TEST(SignatureTest, Rfc8032Vectors) {
  struct Case {
    const char* key;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // The group order L, little-endian, for a scalar that is S + L.
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (const auto& c : cases) {
    const auto key = unhex(c.key), msg = unhex(c.msg), sig = unhex(c.sig);
    // The untouched signature has to pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(verify_ed25519_signature(msg, sig, key)) << c.key;

    auto altered = msg;
    altered.push_back(1);
    EXPECT_FALSE(verify_ed25519_signature(altered, sig, key)) << c.key;

    // The scalar S fills the last 32 bytes of the signature. L times the base point is zero, so S
    // + L satisfies the same equation; unless the verifier insists on S below L, one message has
    // more than one accepted signature.
    auto non_canonical = sig;
    unsigned carry = 0;
    // Adds L from the lowest byte up. In the first vector 0x5f + 0xed = 0x14c stores 0x4c and
    // carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 0x8c. With S below L the sum fits in 32
    // bytes, so no carry is lost.
    for (int i = 0; i < 32; ++i) {
      unsigned sum = non_canonical[32 + i] + order[i] + carry;
      non_canonical[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
      carry = sum >> 8;
    }
    EXPECT_FALSE(verify_ed25519_signature(msg, non_canonical, key)) << c.key;

    EXPECT_FALSE(verify_ed25519_signature(msg, std::span(sig).first(63), key)) << "short signature";
    EXPECT_FALSE(verify_ed25519_signature(msg, sig, std::span(key).first(31))) << "short key";
  }
}

}  // namespace
}  // namespace tamrow::paths
