#pragma once
// The public keys compiled into the programs. Their one definition is the
// translation unit built_in_keys.cpp, which only the programs link; the test
// programs link a unit of test keys in its place (tests/support/keys), so
// the code that checks a signature is the same object code in both and no
// second build of it exists. Nothing at run time (an environment variable,
// a flag, a file) can replace a key.

#include <string_view>

namespace tamrow::paths {

// The reception service's Ed25519 signing key: the 32-byte public-key
// encoding of RFC 8032, in standard base64.
extern const std::string_view kReceptionPublicKeyBase64;

}  // namespace tamrow::paths
