/*
 * Maps the reception record and its nested parts to and from JSON, and turns an identifier into a
 * cache file name. Each type has one table, either of enum names or of fields, chosen by overload
 * on a `json::Tag`. Parsing and writing a `ReceptionBlob` both start from its table, and the enum
 * tables also serve the plain text lookups. The tables are function-local statics: built on first
 * call, shared by later ones and never changed here.
 */
#include "daemon/reception/record.hpp"

namespace tamrow::daemon::reception {

// Pairs must stand in the enumerators' declaration order, with none left out, because
// `function_text` finds a name by position and not by comparing the first member.
const json::EnumNames<ReceptionFunction>& json_enum(json::Tag<ReceptionFunction>) {
  static const json::EnumNames<ReceptionFunction> names{{
      {ReceptionFunction::Supporting, "supporting"},
      {ReceptionFunction::Mentioning, "mentioning"},
      {ReceptionFunction::Contrasting, "contrasting"},
      {ReceptionFunction::Extends, "extends"},
      {ReceptionFunction::Background, "background"},
  }};
  return names;
}

const json::EnumNames<ReceptionTier>& json_enum(json::Tag<ReceptionTier>) {
  static const json::EnumNames<ReceptionTier> names{{
      {ReceptionTier::Tier1, "tier1"},
      {ReceptionTier::Tier2, "tier2"},
      {ReceptionTier::Tier3, "tier3"},
  }};
  return names;
}

// Uses the enumerator's numeric value as an index into the JSON name table, so text and JSON can't
// drift apart. `Contrasting` has value 2 and so picks the third pair, "contrasting".
std::string_view function_text(ReceptionFunction f) {
  return json_enum(json::Tag<ReceptionFunction>{}).items.at(static_cast<std::size_t>(f)).second;
}

std::string_view tier_text(ReceptionTier t) {
  // The index is one less than the number in the name: `Tier2` has value 1 and picks the second
  // pair, "tier2".
  return json_enum(json::Tag<ReceptionTier>{}).items.at(static_cast<std::size_t>(t)).second;
}

// The order of the `field` calls is part of the format: it sets the order of members in the output
// and the meaning of each place in a positional array. A new member of the struct is neither read
// nor written until it is added here.
const json::Record<Subject>& json_record(json::Tag<Subject>) {
  static const auto r = json::Record<Subject>("Subject")
                            .field("kind", &Subject::kind)
                            .field("id", &Subject::id)
                            .field("version", &Subject::version, json::SkipIfNone)
                            .field("parallel_identifiers", &Subject::parallel_identifiers);
  return r;
}

const json::Record<Classifier>& json_record(json::Tag<Classifier>) {
  static const auto r = json::Record<Classifier>("Classifier")
                            .field("tier1", &Classifier::tier1)
                            .field("tier2", &Classifier::tier2, json::SkipIfNone)
                            .field("tier3", &Classifier::tier3, json::SkipIfNone);
  return r;
}

const json::Record<Totals>& json_record(json::Tag<Totals>) {
  static const auto r = json::Record<Totals>("Totals")
                            .field("citing_papers", &Totals::citing_papers)
                            .field("supporting", &Totals::supporting)
                            .field("mentioning", &Totals::mentioning)
                            .field("contrasting", &Totals::contrasting)
                            .field("background", &Totals::background);
  return r;
}

const json::Record<Context>& json_record(json::Tag<Context>) {
  static const auto r = json::Record<Context>("Context")
                            .field("sentence", &Context::sentence)
                            .field("paragraph", &Context::paragraph)
                            .field("section_path", &Context::section_path);
  return r;
}

const json::Record<Classification>& json_record(json::Tag<Classification>) {
  static const auto r = json::Record<Classification>("Classification")
                            .field("function", &Classification::function)
                            .field("tier", &Classification::tier)
                            .field("confidence", &Classification::confidence);
  return r;
}

const json::Record<Evidence>& json_record(json::Tag<Evidence>) {
  static const auto r = json::Record<Evidence>("Evidence")
                            .field("extracted_from", &Evidence::extracted_from)
                            .field("blake3", &Evidence::blake3);
  return r;
}

// `context`, `classification` and `evidence` are structs with tables of their own, so a change to
// one of those tables changes the JSON of every citation.
const json::Record<Citation>& json_record(json::Tag<Citation>) {
  static const auto r = json::Record<Citation>("Citation")
                            .field("citing_id", &Citation::citing_id)
                            .field("citing_kind", &Citation::citing_kind)
                            .field("context", &Citation::context)
                            .field("classification", &Citation::classification)
                            .field("evidence", &Citation::evidence);
  return r;
}

const json::Record<Signature>& json_record(json::Tag<Signature>) {
  static const auto r = json::Record<Signature>("Signature")
                            .field("algorithm", &Signature::algorithm)
                            .field("key_id", &Signature::key_id)
                            .field("signature_b64", &Signature::signature_b64);
  return r;
}

const json::Record<ReceptionBlob>& json_record(json::Tag<ReceptionBlob>) {
  static const auto r = json::Record<ReceptionBlob>("ReceptionBlob")
                            .field("schema_version", &ReceptionBlob::schema_version)
                            .field("subject", &ReceptionBlob::subject)
                            .field("as_of", &ReceptionBlob::as_of)
                            .field("ingest_run", &ReceptionBlob::ingest_run)
                            .field("corpus_snapshot", &ReceptionBlob::corpus_snapshot)
                            .field("classifier", &ReceptionBlob::classifier)
                            .field("totals", &ReceptionBlob::totals)
                            .field("citations", &ReceptionBlob::citations)
                            .field("signature", &ReceptionBlob::signature);
  return r;
}

// Starts from the outermost table, and the nested records and enums are read through theirs.
// Success means that the text fits these types, not that the signature holds.
json::JResult<ReceptionBlob> parse_reception_blob(std::string_view document) {
  return json::from_text<ReceptionBlob>(document);
}

// Writes from the struct, not from the text it was parsed from: keys without a table entry are
// gone and `confidence` has been rounded to a float, so the result need not match the received
// bytes.
std::string reception_blob_json(const ReceptionBlob& blob) {
  return json::to_text(blob, json::Style::Pretty) + "\n";
}

std::filesystem::path reception_cache_path(const std::filesystem::path& cache_dir, std::string_view canonical_id) {
  std::string name;
  // Five of the eight extra bytes are for ".json"; the other three cover the growth of one byte
  // per "/". With more than three slashes the string may just reallocate.
  name.reserve(canonical_id.size() + 8);
  for (char c : canonical_id) {
    // For example, "10.1000/ab" becomes "10.1000__ab.json". Other characters are kept as they are,
    // and an empty identifier gives ".json". Changing this mapping would leave files cached under
    // the old names unfound.
    if (c == '/')
      name += "__";
    else
      name.push_back(c);
  }
  name += ".json";
  return cache_dir / name;
}

}  // namespace tamrow::daemon::reception
