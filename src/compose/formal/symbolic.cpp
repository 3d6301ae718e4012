/*
 * Reads two inputs about symbolic checks: a TOML manifest that lists the bindings and a JSON
 * document that maps names to test results. Each format has its own field tables, built once on
 * first use, and each entry point runs a whole document through them and returns either the full
 * value or the reader's error. Matching bindings to results is left to the caller.
 */
#include "compose/formal/symbolic.hpp"

#include "base/json_read.hpp"
#include "base/toml.hpp"
#include "base/toml_read.hpp"

#include <array>

namespace tamrow::compose::formal {

namespace {

namespace t = tamrow::toml;

// The spellings the manifest accepts for `kind`; a new enum value cannot be read until it has a
// row here.
constexpr std::array<std::pair<std::string_view, SymbolicKind>, 2> kKinds{
    {{"sympy", SymbolicKind::Sympy}, {"cadabra", SymbolicKind::Cadabra}}};

// `stale_inputs` is the only key a binding may leave out, and it then stays an empty list.
const t::Record<SymbolicBinding>& binding_record() {
  static const t::Record<SymbolicBinding> rec{
      "struct SymbolicBinding",
      {
          t::req("id", &SymbolicBinding::id, t::read_string),
          t::req("kind", &SymbolicBinding::kind, t::enum_of(kKinds)),
          t::req("verified_by", &SymbolicBinding::verified_by, t::read_string),
          t::dflt("stale_inputs", &SymbolicBinding::stale_inputs, t::seq_of(t::read_string)),
      }};
  return rec;
}

// Both keys have defaults, so an empty manifest is valid and has no bindings. Each element of
// `symbolic` goes through binding_record, so a binding that lacks a required key fails the whole
// manifest.
const t::Record<ResultsManifest>& manifest_record() {
  static const t::Record<ResultsManifest> rec{
      "struct ResultsManifest",
      {
          t::dflt("schema_version", &ResultsManifest::schema_version, t::read_u32),
          t::dflt("symbolic", &ResultsManifest::symbolic, t::seq_of(t::record_of(binding_record()))),
      }};
  return rec;
}

}  // namespace

const json::EnumNames<TestOutcome>& json_enum(json::Tag<TestOutcome>) {
  static const json::EnumNames<TestOutcome> n{{{TestOutcome::Passed, "passed"},
                                               {TestOutcome::Failed, "failed"},
                                               {TestOutcome::Error, "error"},
                                               {TestOutcome::Skipped, "skipped"}}};
  return n;
}

// A result must state its outcome, while one without input hashes still reads and keeps the
// member's default.
const json::Record<TestResult>& json_record(json::Tag<TestResult>) {
  static const auto r = json::Record<TestResult>("TestResult")
                            .field("outcome", &TestResult::outcome)
                            .field("input_hashes", &TestResult::input_hashes, json::MayBeAbsent);
  return r;
}

namespace {

// Exists only to give the JSON reader a type for the outer object; callers receive just the inner
// map.
struct SymbolicResultsDoc {
  std::map<std::string, TestResult> results;
};

// With `results` optional, the document {} reads as an empty map and not as an error.
const json::Record<SymbolicResultsDoc>& json_record(json::Tag<SymbolicResultsDoc>) {
  static const auto r = json::Record<SymbolicResultsDoc>("SymbolicResultsFile")
                            .field("results", &SymbolicResultsDoc::results, json::MayBeAbsent);
  return r;
}

}  // namespace

Res<ResultsManifest> deserialize_symbolic_results(std::string_view text) {
  auto m = t::read_document(text, [](const t::Value& root) { return t::read_record(root, manifest_record()); });
  if (!m) return tl::unexpected(m.error().to_error());
  return std::move(*m);
}

Res<std::map<std::string, TestResult>> deserialize_test_result(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // A byte order mark is not JSON white space, so it is dropped before parsing. On text shorter
  // than three bytes substr returns what there is, the comparison fails and nothing is removed.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  auto doc = json::from_text<SymbolicResultsDoc>(text);
  if (!doc) return tl::unexpected(json::to_error(doc.error()));
  return std::move(doc->results);
}

}  // namespace tamrow::compose::formal
