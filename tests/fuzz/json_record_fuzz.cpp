// The strict JSON layer reading a typed record: any bytes either fail with
// an error or give a record that writes out and reads back equal.

#include "base/json_read.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = tamrow::json;

enum class Verdict { Supporting, Mentioning, Contrasting };

// Sample's equality reaches this type through the values of its parts map, so the defaulted
// operator here is needed for the round-trip comparison to compile.
struct Inner {
  std::int64_t at = 0;
  std::vector<std::string> names;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::uint32_t page = 0;
  // A NaN is unequal to itself, so if the reader ever produced one here, the final equality check
  // would stop the run even with matching text.
  double weight = 0;
  std::optional<std::string> device;
  std::vector<std::uint16_t> sizes;
  Verdict verdict = Verdict::Mentioning;
  std::map<std::string, Inner> parts;
  bool flag = false;
  // Compares member by member, so a new field joins the check by itself, but it must also be
  // listed in json_record: otherwise it keeps its default in both reads and compares equal
  // untested.
  bool operator==(const Sample&) const = default;
};

}  // namespace

namespace tamrow::json {
// Found by argument-dependent lookup on json::Tag.
const EnumNames<Verdict>& json_enum(Tag<Verdict>) {
  // Built on the first call and kept for the whole run, which is what makes returning a reference
  // valid.
  static const EnumNames<Verdict> n{
      {{Verdict::Supporting, "supporting"}, {Verdict::Mentioning, "mentioning"}, {Verdict::Contrasting, "contrasting"}}};
  return n;
}
// Unlike the record for Sample, this one does not call deny_unknown.
const Record<Inner>& json_record(Tag<Inner>) {
  static const auto r = Record<Inner>("Inner").field("at", &Inner::at).field("names", &Inner::names, MayBeAbsent);
  return r;
}
const Record<::Sample>& json_record(Tag<::Sample>) {
  static const auto r = Record<::Sample>("Sample")
                            .field("page", &::Sample::page)
                            .field("weight", &::Sample::weight)
                            .field("device", &::Sample::device)
                            .field("sizes", &::Sample::sizes)
                            .field("verdict", &::Sample::verdict)
                            .field("parts", &::Sample::parts, MayBeAbsent)
                            .field("flag", &::Sample::flag, MayBeAbsent)
                            .deny_unknown();
  return r;
}
}  // namespace tamrow::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = json::from_text<Sample>(fuzz_text(data, size));
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return 0;
  }
  // Records are compared, not texts, because the input may differ from the written form in spacing
  // or member order and still be valid.
  const std::string written = json::to_text(*first);
  auto again = json::from_text<Sample>(written);
  // Must come before the comparison, which dereferences the result.
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  return 0;
}
