// The keys the test programs trust in place of the built-in ones. The
// reception key's private half is the seed in
// tests/support/reception_sign_oracle.py, which signs the tests' records;
// the release key's is tests/support/keys/release_test_key.pem, with which
// the update tests sign their release tarballs (openssl pkeyutl -rawin).
#include "paths/built_in_keys.hpp"

namespace tamrow::paths {

const std::string_view kReceptionPublicKeyBase64 = "Fiizf0VUwaToNbLl7okAUowfHHRZluheC2bY3JLZaow=";

const std::string_view kReleasePublicKeyBase64 = "H2LmCvexxpTvMyb0ccZv0c0Kz3/1zZINJhbfjZr7gAI=";

}  // namespace tamrow::paths
