#pragma once
// The reception record: the signed aggregate of how one work (the subject)
// is cited, as the reception service publishes it. Its JSON reader and
// writer, and the name of the file a record is cached under.
//
// Nothing in a record is checked beyond its JSON type: strings may be
// empty, the totals are not compared with the citations, digests and
// identifiers are not checked for form. The signature is checked by the
// lookup (lookup.hpp) before a record is used or cached.

#include "base/json_read.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon::reception {

// The judged function of one citation: "supporting", "mentioning",
// "contrasting", "extends", "background" (case-sensitive).
enum class ReceptionFunction : std::uint8_t { Supporting, Mentioning, Contrasting, Extends, Background };
// The classifier tier that gave a judgement: "tier1", "tier2", "tier3".
enum class ReceptionTier : std::uint8_t { Tier1, Tier2, Tier3 };

std::string_view function_text(ReceptionFunction f);
std::string_view tier_text(ReceptionTier t);

struct Subject {
  std::string kind;
  std::string id;
  std::optional<std::uint32_t> version;  // absent or null: none
  std::vector<std::string> parallel_identifiers;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct Classifier {
  std::string tier1;
  std::optional<std::string> tier2;
  std::optional<std::string> tier3;
  friend bool operator==(const Classifier&, const Classifier&) = default;
};

// There is no count for `extends`.
struct Totals {
  std::uint64_t citing_papers = 0;
  std::uint64_t supporting = 0;
  std::uint64_t mentioning = 0;
  std::uint64_t contrasting = 0;
  std::uint64_t background = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

struct Context {
  std::string sentence;
  std::string paragraph;
  std::string section_path;  // one string, not a list
  friend bool operator==(const Context&, const Context&) = default;
};

struct Classification {
  ReceptionFunction function = ReceptionFunction::Mentioning;
  ReceptionTier tier = ReceptionTier::Tier1;
  float confidence = 0;  // any JSON number, kept as the nearest float
  friend bool operator==(const Classification&, const Classification&) = default;
};

struct Evidence {
  std::string extracted_from;
  std::string blake3;  // carried as the service gives it, never recomputed
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Citation {
  std::string citing_id;
  std::string citing_kind;
  Context context;
  Classification classification;
  Evidence evidence;
  friend bool operator==(const Citation&, const Citation&) = default;
};

struct Signature {
  std::string algorithm;
  std::string key_id;
  std::string signature_b64;
  friend bool operator==(const Signature&, const Signature&) = default;
};

struct ReceptionBlob {
  std::string schema_version;  // a JSON string, not interpreted
  Subject subject;
  std::string as_of;
  std::string ingest_run;
  std::string corpus_snapshot;
  Classifier classifier;
  Totals totals;
  std::vector<Citation> citations;
  Signature signature;
  friend bool operator==(const ReceptionBlob&, const ReceptionBlob&) = default;
};

// JSON descriptions: members in the orders above; objects read in any
// member order (or as a positional array), unknown keys skipped at every
// depth, a repeated key refused; an absent `version`, `tier2` or `tier3` is
// left out when written.
const json::EnumNames<ReceptionFunction>& json_enum(json::Tag<ReceptionFunction>);
const json::EnumNames<ReceptionTier>& json_enum(json::Tag<ReceptionTier>);
const json::Record<Subject>& json_record(json::Tag<Subject>);
const json::Record<Classifier>& json_record(json::Tag<Classifier>);
const json::Record<Totals>& json_record(json::Tag<Totals>);
const json::Record<Context>& json_record(json::Tag<Context>);
const json::Record<Classification>& json_record(json::Tag<Classification>);
const json::Record<Evidence>& json_record(json::Tag<Evidence>);
const json::Record<Citation>& json_record(json::Tag<Citation>);
const json::Record<Signature>& json_record(json::Tag<Signature>);
const json::Record<ReceptionBlob>& json_record(json::Tag<ReceptionBlob>);

// Reads one record from a whole JSON document. The error carries the first
// problem and " at line L column C".
json::JResult<ReceptionBlob> parse_reception_blob(std::string_view document);

// The record as the `--json` output shows it: two-space indent, members in
// declaration order, `confidence` as the shortest text of the float (null
// when not finite), followed by a newline.
std::string reception_blob_json(const ReceptionBlob& blob);

// `<cache_dir>/<identifier with every "/" replaced by "__">.json`. The name
// never holds a "/", so the file lies directly in the cache directory; two
// identifiers can share a name ("a/b", "a__b"), which is why a cached record
// is used only for an identifier its subject names (lookup.hpp).
std::filesystem::path reception_cache_path(const std::filesystem::path& cache_dir, std::string_view canonical_id);

}  // namespace tamrow::daemon::reception
