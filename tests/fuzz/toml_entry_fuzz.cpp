// The TOML reader and the library entry loader over any bytes: a document
// either fails with a located error or parses; an entry that loads writes
// back to a document that parses and loads to an equal entry.

#include "base/toml.hpp"
#include "base/toml_write.hpp"
#include "cite/library/entry_toml.hpp"
#include "fuzz_check.hpp"

namespace toml = tamrow::toml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto doc = toml::parse(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().render().empty());
    return 0;
  }
  FUZZ_CHECK(doc->root.is_table());
  // The emitter must write any parsed tree as a document that parses back.
  const std::string emitted = toml::to_toml(doc->root.as_table());
  auto reparsed = toml::parse(emitted);
  FUZZ_CHECK(reparsed.has_value());
  // Compared as text: a NaN value is not equal to itself.
  FUZZ_CHECK(toml::to_toml(reparsed->root.as_table()) == emitted);

  auto entry = tamrow::cite::read_entry(doc->root);
  if (!entry) {
    FUZZ_CHECK(!entry.error().render().empty());
    return 0;
  }
  auto table = tamrow::cite::entry_to_toml(*entry);
  if (!table) return 0;
  auto back = toml::read_document(toml::to_toml(*table), tamrow::cite::read_entry);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *entry);
  return 0;
}
