/*
 * Builds signed release artefacts by running python3 and openssl as child processes, each through
 * must_run, so a failing tool surfaces as an exception. A key pairs the path of its PEM file with
 * the raw public bytes read from that file. build_release packs the entries first, signs the
 * packed bytes, and then writes the announced manifest, because that manifest carries the digest
 * and size of the finished tarball. serve_release publishes the three results under the relative
 * paths that the manifest names.
 */
#include "support/release_fixture.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tamrow::testing {

namespace {

// Reads entries as lines of "type mode name-hex data-hex link-hex" on
// standard input and writes the gzip tar to standard output. Names are raw
// bytes (surrogate escapes carry what is not UTF-8).
constexpr const char* kTarScript = R"PY(
import io, sys, tarfile
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT, encoding="utf-8", errors="surrogateescape") as tar:
    for line in sys.stdin.read().splitlines():
        kind, mode, name, data, link = line.split(" ")
        name = bytes.fromhex(name).decode("utf-8", "surrogateescape")
        data = bytes.fromhex(data)
        info = tarfile.TarInfo(name)
        info.mode = int(mode, 8)
        info.mtime = 1700000000
        if kind == "file":
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        elif kind == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        else:
            info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
            info.linkname = bytes.fromhex(link).decode("utf-8", "surrogateescape")
            tar.addfile(info)
sys.stdout.buffer.write(out.getvalue())
)PY";

// Throws both when the program cannot be run and when it exits non-zero, quoting its standard
// error in the second case. Empty `input` leaves standard input at the RunOptions default instead
// of feeding it zero bytes.
proc::RunResult must_run(std::vector<std::string> argv, std::string input = {}) {
  proc::RunOptions o;
  o.argv = std::move(argv);
  if (!input.empty()) {
    o.stdin_mode = proc::Input::Bytes;
    o.stdin_data = std::move(input);
  }
  o.timeout = std::chrono::seconds(60);
  auto r = proc::run(o);
  if (!r || r->exit_code != 0)
    throw std::runtime_error(fmt::format("{} failed: {}", o.argv.at(0), r ? r->err : r.error().message()));
  return std::move(*r);
}

// Hex keeps spaces and newlines out of the line format that kTarScript splits on: "a b" travels as
// 612062.
std::string hex(std::string_view s) { return hash::to_hex(hash::bytes_of(s)); }

std::string public_key_of(const std::filesystem::path& pem) {
  auto r = must_run({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER"});
  // Guards the subtraction below, which is unsigned and would wrap for a shorter output.
  if (r.out.size() < 32) throw std::runtime_error("openssl gave no public key");
  // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
  // the last 32 bytes are the key itself.
  return r.out.substr(r.out.size() - 32);
}

SigningKey key_at(const std::filesystem::path& pem) {
  SigningKey k;
  k.pem = pem;
  const std::string pub = public_key_of(pem);
  // public_key_of returns exactly 32 bytes, which is what the array holds.
  std::copy(pub.begin(), pub.end(), k.public_key.begin());
  return k;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string input;
  for (const auto& e : entries) {
    const char* kind = e.type == TarEntry::Type::File      ? "file"
                       : e.type == TarEntry::Type::Dir     ? "dir"
                       : e.type == TarEntry::Type::Symlink ? "symlink"
                                                           : "hardlink";
    // The mode is written in octal because the script reads it with int(mode, 8). A file "a"
    // holding "hi" with mode 0644 gives "file 644 61 6869 " and a newline; the space before the
    // empty link must stay, since the script unpacks five fields.
    input += fmt::format("{} {:o} {} {} {}\n", kind, e.mode, hex(e.name), hex(e.data), hex(e.link));
  }
  // The script goes in as an argument, which leaves standard input free for the entries.
  auto r = must_run({"python3", "-c", kTarScript}, input);
  return r.out;
}

// The literal is split after \x7f because the E of "ELF" is a hex digit and would otherwise be
// read as part of the escape.
std::string fake_program(const std::string& tag) { return std::string("\x7f" "ELF", 4) + "\x02\x01\x01" + tag; }

// The file name is fixed, so use one directory per key: a second call in `dir` replaces the PEM
// while the earlier SigningKey keeps the old public half.
SigningKey generate_signing_key(const std::filesystem::path& dir) {
  const auto pem = dir / "release-key.pem";
  must_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()});
  return key_at(pem);
}

SigningKey release_test_key() {
  return key_at(std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/support/keys/release_test_key.pem");
}

// The signature is read back before `scratch` is destroyed. Ed25519 signs the message itself and
// not a digest made beforehand, hence -rawin.
std::string sign(const SigningKey& key, const std::string& data) {
  TempDir scratch;
  const auto in = scratch.write("data", data);
  const auto out = scratch / "sig";
  must_run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.pem.string(), "-in", in.string(), "-out",
            out.string()});
  return scratch.read("sig");
}

// Values are inserted without JSON escaping, so they must hold no quotes, backslashes or control
// characters.
std::string manifest_json(const std::string& version, const std::string& tarball, const std::string& sig,
                          const std::string& sha256, std::uint64_t size,
                          const std::vector<ManifestComponent>& components) {
  std::string comps;
  for (const auto& c : components) {
    if (!comps.empty()) comps += ",";
    comps += fmt::format(R"({{"name":"{}","path":"{}","sha256":"{}","kind":"{}","subsystem":"{}"}})", c.name, c.path,
                         c.sha256, c.kind, c.subsystem);
  }
  // Doubled braces are fmt's escape for one: after the size, four closing braces print as two,
  // ending the target and then "targets".
  return fmt::format(
      R"({{"version":"{}","git_sha":"0123abc","targets":{{"x86_64-unknown-linux-gnu":{{"tarball":"{}","sig":"{}","sha256":"{}","size":{}}}}},"components":[{}]}})",
      version, tarball, sig, sha256, size, comps);
}

FakeRelease build_release(const SigningKey& key, const std::string& version, std::vector<TarEntry> entries,
                          const std::string& carried_version, const std::vector<ManifestComponent>& components) {
  // The manifest inside the archive has an empty digest and size 0, since a tarball cannot contain
  // its own hash. `entries` is taken by value, so this addition does not reach the caller's list.
  if (!carried_version.empty())
    entries.push_back(TarEntry::file("manifest.json", manifest_json(carried_version, "v/release.tar.gz",
                                                                    "v/release.tar.gz.sig", "", 0, components)));
  FakeRelease r;
  r.version = version;
  r.tarball = make_tar_gz(entries);
  r.signature = sign(key, r.tarball);
  r.manifest = manifest_json(version, "v/release.tar.gz", "v/release.tar.gz.sig", hash::sha256_hex(r.tarball),
                             r.tarball.size(), components);
  return r;
}

void serve_release(FakeHttpServer& server, const FakeRelease& release) {
  server.on("GET", "/releases/latest.json", {FakeResponse::json(200, release.manifest)});
  server.on("GET", "/releases/v/release.tar.gz",
            {FakeResponse::text(200, release.tarball, "application/gzip")});
  server.on("GET", "/releases/v/release.tar.gz.sig",
            {FakeResponse::text(200, release.signature, "application/octet-stream")});
}

}  // namespace tamrow::testing
