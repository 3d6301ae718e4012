// The keys the test programs trust in place of the built-in ones. The
// reception key's private half is the seed in
// tests/support/reception_sign_oracle.py, which signs the tests' records.
#include "paths/built_in_keys.hpp"

namespace tamrow::paths {

const std::string_view kReceptionPublicKeyBase64 = "Fiizf0VUwaToNbLl7okAUowfHHRZluheC2bY3JLZaow=";

}  // namespace tamrow::paths
