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

// The release-signing key: every release tarball carries a detached Ed25519
// signature by its private half, checked before anything of the tarball is
// installed. The same 32-byte encoding in standard base64.
extern const std::string_view kReleasePublicKeyBase64;

}  // namespace tamrow::paths
