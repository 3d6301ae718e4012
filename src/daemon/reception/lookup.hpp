#pragma once
// The reception lookup: the signed aggregate of one work, from a cache file
// not older than 24 hours or from one GET to the reception service, never
// handed out before its Ed25519 signature has been checked against the key
// built into the program, and only for the identifier it was asked for.
//
// A record is bound to the identifier asked for by its subject (see
// subject_names): a reply for another work, a replayed reply or a cache file
// of another identifier that shares the file name is never answered with.
// Identifiers that would change the shape of the request address or the
// meaning of the cache file's name are refused before anything is sent.

#include "base/files.hpp"
#include "base/time.hpp"
#include "daemon/reception/record.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon::reception {

struct ReceptionError {
  enum class Kind {
    Http,               // "HTTP request failed: {}"
    NotInDataset,       // "reception blob not found in dataset: {}"
    HttpStatus,         // "HTTP {} fetching {}"
    Parse,              // "reception blob JSON parse failed: {}"
    SignatureFailed,    // "signature verification failed: {}"
    Io,                 // "io: {}"
    InvalidPubkey,      // "embedded INGEST_PUBKEY is invalid: {}"
    CachePath,          // "cache path resolution failed: {}"
    InvalidIdentifier,  // "refused canonical identifier {}: {}"
    SubjectMismatch,    // "reception blob is for {}, not {}"
  };
  Kind kind = Kind::Http;
  std::string detail;             // the text in the message's last placeholder
  std::string canonical_id;       // NotInDataset, InvalidIdentifier, SubjectMismatch
  std::uint16_t status = 0;       // HttpStatus
  std::string url;                // HttpStatus

  std::string message() const;
};

template <class T>
using ReceptionResult = Result<T, ReceptionError>;

// The largest reply body the lookup reads (and the largest cache file).
inline constexpr std::size_t kMaxReceptionBodyBytes = std::size_t{16} << 20;
inline constexpr std::chrono::nanoseconds kReceptionCacheTtl = std::chrono::hours(24);

struct ReceptionFetcher {
  std::string base_url;        // built-in address, or --base-url as given
  fs::Path cache_dir;          // <data root>/cache/reception, created on first store
  std::chrono::nanoseconds ttl = kReceptionCacheTtl;
  std::string user_agent;      // "tamrow-daemon/<version>"
  // The whole exchange and the connection; the kit's defaults.
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
  std::size_t max_body_bytes = kMaxReceptionBodyBytes;
  std::array<std::uint8_t, 32> verifying_key{};
  const time::Clock* clock = nullptr;  // the system clock when null
};

// Resolves the data root and decodes the built-in key; `base_url` is the
// service's built-in address (the command line's help names it too).
// Touches neither the network nor the file system beyond finding the data
// root.
ReceptionResult<ReceptionFetcher> new_reception_fetcher(std::string_view base_url);

// Why `canonical_id` cannot be looked up, or none when it can: an empty
// identifier or segment, a leading "/", a "." or ".." segment (also written
// with %2E), "?", "#", white space or a control character.
std::optional<std::string> identifier_problem(std::string_view canonical_id);

// Whether a record's subject names `canonical_id`: after percent-escapes are
// decoded on both sides, the identifier equals "{kind}/{id}", or
// "{kind}/{id}v{version}" when the subject has a version, or one of the
// subject's parallel identifiers.
bool subject_names(const Subject& subject, std::string_view canonical_id);

// The bytes the service signs: the record's JSON with the signature's three
// members blanked, members of every object in byte order of their names, no
// white space, `confidence` as the double its float widens to (null when not
// finite), only `"`, `\` and control characters escaped.
std::string signing_form(const ReceptionBlob& blob);

// Checks the record's signature with `key`; the failure says why
// (bad base64, "invalid signature length: expected 64 bytes, got N", or a
// signature that does not verify).
Result<void, std::string> verify_reception_blob(const ReceptionBlob& blob, const std::array<std::uint8_t, 32>& key);

// The verified record of `canonical_id`: from a fresh cache file whose
// subject names it, else from the service (stored in the cache only after
// it was read whole, verified and found to name the identifier).
ReceptionResult<ReceptionBlob> fetch_reception_blob(const ReceptionFetcher& fetcher, std::string_view canonical_id);

}  // namespace tamrow::daemon::reception
