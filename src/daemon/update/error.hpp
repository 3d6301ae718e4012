#pragma once
// The one error of checking, downloading, verifying and installing a
// release, shared by `tamrow update` and the daemon's own updates. Its
// message is what both log, print and send in telemetry.

#include "base/files.hpp"

#include <cstddef>
#include <string>

namespace tamrow::update {

struct UpdateError {
  enum class Kind {
    Network,                // "network error: {}"
    Json,                   // "JSON parse error: {}"
    Semver,                 // "semver parse error: {}"
    InvalidPubkey,          // "invalid public key: {}"
    SignatureVerification,  // "signature verification failed: signature error"
    SignatureLength,        // "signature has wrong length: expected 64 bytes, got {}"
    Sha256Mismatch,         // "SHA-256 mismatch: artifact does not match the manifest digest"
    NoAssetForTarget,       // "no release artifact found for target triple {}"
    ReleaseMismatch,        // "release tarball does not match the announced release: {}"
    Io,                     // "I/O error: {}"
    Install,                // "could not install {}: {}" (path, cause)
    TarExtract,             // "tarball extraction failed: {}"
    NoBinaryInTarball,      // "no tamrow binary found inside tarball"
    Busy,                   // "another update is being installed (lock {} is held)"
  };
  Kind kind = Kind::Network;
  std::string detail;  // the text in the message's placeholder (Install: the cause)
  std::size_t length = 0;  // SignatureLength
  fs::Path path;           // Install, Busy

  std::string message() const;

  static UpdateError of(Kind kind, std::string detail = {}) {
    UpdateError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
  static UpdateError install(fs::Path path, std::string cause) {
    UpdateError e = of(Kind::Install, std::move(cause));
    e.path = std::move(path);
    return e;
  }
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

}  // namespace tamrow::update
