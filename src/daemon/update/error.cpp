/*
 * Turns an UpdateError into the text shown to the user. The kind picks the sentence, and detail,
 * length or path fills its gap.
 */
#include "daemon/update/error.hpp"

#include <fmt/format.h>

namespace tamrow::update {

std::string UpdateError::message() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a Kind is added.
  switch (kind) {
    case Kind::Network: return fmt::format("network error: {}", detail);
    case Kind::Json: return fmt::format("JSON parse error: {}", detail);
    case Kind::Semver: return fmt::format("semver parse error: {}", detail);
    case Kind::InvalidPubkey: return fmt::format("invalid public key: {}", detail);
    // The text is fixed, so a detail set on this kind is not shown.
    case Kind::SignatureVerification: return "signature verification failed: signature error";
    case Kind::SignatureLength:
      return fmt::format("signature has wrong length: expected 64 bytes, got {}", length);
    case Kind::Sha256Mismatch: return "SHA-256 mismatch: artifact does not match the manifest digest";
    case Kind::NoAssetForTarget: return fmt::format("no release artifact found for target triple {}", detail);
    case Kind::ReleaseMismatch:
      return fmt::format("release tarball does not match the announced release: {}", detail);
    case Kind::Io: return fmt::format("I/O error: {}", detail);
    case Kind::Install: return fmt::format("could not install {}: {}", fs::display(path), detail);
    case Kind::TarExtract: return fmt::format("tarball extraction failed: {}", detail);
    case Kind::NoBinaryInTarball: return "no tamrow binary found inside tarball";
    case Kind::Busy: return fmt::format("another update is being installed (lock {} is held)", fs::display(path));
  }
  // Reached only when kind holds a value that is not one of the enumerators; without it the
  // function would end without a return value.
  return "update error";
}

}  // namespace tamrow::update
