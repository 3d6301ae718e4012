#pragma once
// Release artefacts for the self-update tests: gzip tarballs written by
// python3's tarfile from a list of entries (modes, links, long, repeated,
// `..` and non-UTF-8 names as a test needs them), Ed25519 signatures made
// by `openssl pkeyutl -sign -rawin`, release manifests, and a fake release
// endpoint on 127.0.0.1 that serves all three.

#include "support/fake_http.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::testing {

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;  // bytes as they go into the archive
  std::string data{};
  int mode = 0644;
  Type type = Type::File;
  std::string link{};  // Symlink, Hardlink: the target

  static TarEntry file(std::string name, std::string data, int mode = 0644) {
    return {std::move(name), std::move(data), mode, Type::File, {}};
  }
};

// The gzip-compressed tar archive of `entries`, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// An ELF-looking program body: what the updater accepts as a copy of a
// program (the first four bytes), followed by `tag`.
std::string fake_program(const std::string& tag);

struct SigningKey {
  std::filesystem::path pem;
  std::array<std::uint8_t, 32> public_key{};
};

// A fresh Ed25519 key pair in `dir` (openssl genpkey).
SigningKey generate_signing_key(const std::filesystem::path& dir);

// The key pair whose public half the test programs trust as the release key
// (tests/support/keys).
SigningKey release_test_key();

// The raw 64-byte signature over `data`.
std::string sign(const SigningKey& key, const std::string& data);

struct ManifestComponent {
  std::string name;
  std::string path;
  std::string sha256;
  std::string kind = "python_crate";
  std::string subsystem = "ocr";
};

// A manifest document for `version` whose x86_64 Linux artefact is
// `tarball` and `sig` (paths relative to the base URL), digest and size.
std::string manifest_json(const std::string& version, const std::string& tarball, const std::string& sig,
                          const std::string& sha256, std::uint64_t size,
                          const std::vector<ManifestComponent>& components = {});

// A release served at "/releases": latest.json announcing `version`, the
// tarball at /releases/v/release.tar.gz and its signature beside it.
struct FakeRelease {
  std::string version;
  std::string tarball;
  std::string signature;
  std::string manifest;  // latest.json as served
};

// Builds the release: `entries` plus (unless `carried_version` is empty) a
// top-level manifest.json carrying `carried_version` and `components`,
// signed with `key`, announced as `version`.
FakeRelease build_release(const SigningKey& key, const std::string& version, std::vector<TarEntry> entries,
                          const std::string& carried_version, const std::vector<ManifestComponent>& components = {});

// Serves `release` on `server`; the base URL is server.url("/releases").
void serve_release(FakeHttpServer& server, const FakeRelease& release);

}  // namespace tamrow::testing
