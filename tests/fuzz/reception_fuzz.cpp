// The reception record reader over any bytes, and the checks a record
// passes before it is used. A record that reads writes back (as the
// `--json` output) to a document that reads equal, with the same signing
// form, so a record that verified still verifies once cached; the subject
// names the identifiers it is made of; a failure always says why.

#include "daemon/reception/lookup.hpp"
#include "daemon/reception/record.hpp"
#include "fuzz_check.hpp"

#include <array>
#include <cmath>
#include <string>

namespace reception = tamrow::daemon::reception;

namespace {

// The test key's public half: the seed corpus holds a record it signed.
constexpr std::array<std::uint8_t, 32> kKey = {0x16, 0x28, 0xb3, 0x7f, 0x45, 0x54, 0xc1, 0xa4, 0xe8, 0x35, 0xb2,
                                               0xe5, 0xee, 0x89, 0x00, 0x52, 0x8c, 0x1f, 0x1c, 0x74, 0x59, 0x96,
                                               0xe8, 0x5e, 0x0b, 0x66, 0xd8, 0xdc, 0x92, 0xd9, 0x6a, 0x8c};

bool all_confidences_finite(const reception::ReceptionBlob& b) {
  for (const auto& c : b.citations)
    if (!std::isfinite(c.classification.confidence)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  (void)reception::identifier_problem(text);
  auto blob = reception::parse_reception_blob(text);
  if (!blob) {
    FUZZ_CHECK(!blob.error().message().empty());
    return 0;
  }
  const auto verified = reception::verify_reception_blob(*blob, kKey);
  if (!verified) FUZZ_CHECK(!verified.error().empty());
  const std::string form = reception::signing_form(*blob);

  const auto& s = blob->subject;
  std::string own = s.kind + "/" + s.id;
  if (s.version) own += "v" + std::to_string(*s.version);
  FUZZ_CHECK(reception::subject_names(s, own));
  for (const auto& p : s.parallel_identifiers) FUZZ_CHECK(reception::subject_names(s, p));
  // A cached record's file lies directly in the cache, whatever the name.
  if (!reception::identifier_problem(own))
    FUZZ_CHECK(reception::reception_cache_path("/cache", own).parent_path() == "/cache");

  const std::string written = reception::reception_blob_json(*blob);
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  auto again = reception::parse_reception_blob(written);
  // A confidence past the float range reads as infinite and is written as
  // null, which is no number: such a record cannot come back, and is the
  // one kind that may not.
  if (!all_confidences_finite(*blob)) return 0;
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *blob);
  FUZZ_CHECK(reception::signing_form(*again) == form);
  FUZZ_CHECK(reception::verify_reception_blob(*again, kKey).has_value() == verified.has_value());

  return 0;
}
