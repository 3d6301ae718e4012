/*
 * Makes sample reception records and gets them signed by a Python script run as a child process. A
 * record is first built with an empty signature, sent to the script inside a JSON array, and then
 * given the signature that comes back. Using ordered_json throughout keeps the keys in the order
 * they were written, also when a record is parsed again to add its signature.
 */
#include "support/reception_oracle.hpp"

#include "base/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tamrow::testing {

namespace {

using nlohmann::ordered_json;

// Indexed by i % 5 and i % 3 below; as 5 and 3 share no factor, 15 citations cover every pairing
// of function and tier.
const char* const kFunctions[] = {"supporting", "mentioning", "contrasting", "extends", "background"};
const char* const kTiers[] = {"tier1", "tier2", "tier3"};

}  // namespace

// If the script cannot be run or fails, this records a test failure and returns an answer with
// empty results, so callers must check the size before indexing. Output that is not JSON or lacks
// a key throws instead.
OracleAnswer run_reception_oracle(const std::string& records_json_array) {
  OracleAnswer answer;
  proc::RunOptions opts;
  // Debian's interpreter, which the set-up gives python3-cryptography.
  opts.argv = {"/usr/bin/python3", std::string(TAMROW_SOURCE_DIR) + "/tests/support/reception_sign_oracle.py"};
  opts.stdin_mode = proc::Input::Bytes;
  opts.stdin_data = records_json_array;
  opts.timeout = std::chrono::milliseconds(120000);
  auto run = proc::run(opts);
  if (!run) {
    ADD_FAILURE() << "cannot run the signing oracle: " << run.error().message();
    return answer;
  }
  if (!run->success()) {
    ADD_FAILURE() << "the signing oracle failed (" << run->describe() << "): " << run->err;
    return answer;
  }
  const auto out = nlohmann::json::parse(run->out);
  answer.public_key_b64 = out.at("public_key_b64").get<std::string>();
  answer.private_key_pem = out.at("private_key_pem").get<std::string>();
  for (const auto& r : out.at("results"))
    answer.results.push_back({r.at("signing_form").get<std::string>(), r.at("signature_b64").get<std::string>()});
  return answer;
}

std::string sample_reception_record(const SampleRecord& shape) {
  ordered_json subject = {{"kind", shape.kind}, {"id", shape.id}};
  // Without a version the key is left out altogether, not written as null.
  if (shape.version) subject["version"] = *shape.version;
  subject["parallel_identifiers"] = shape.parallel_identifiers;
  ordered_json citations = ordered_json::array();
  for (std::size_t i = 0; i < shape.citations; ++i) {
    // Values follow from the index, so the same shape gives the same text each time. For i = 0 the
    // id is "arxiv/2501.00001" and the confidence 0.5; it rises to 0.9 at i = 8 and starts over at
    // i = 9. The quote and tab in the paragraph make dump() write JSON escapes.
    citations.push_back(ordered_json{
        {"citing_id", fmt::format("arxiv/2501.{:05}", i + 1)},
        {"citing_kind", "arxiv"},
        {"context",
         {{"sentence", fmt::format("Citing sentence number {} builds on the subject's bound.", i + 1)},
          {"paragraph", fmt::format("Paragraph {} around the citation, with a \"quote\" and a tab\there.", i + 1)},
          {"section_path", "2 Related work/2.1 Bounds"}}},
        {"classification",
         {{"function", kFunctions[i % 5]}, {"tier", kTiers[i % 3]}, {"confidence", 0.5 + 0.05 * static_cast<double>(i % 9)}}},
        {"evidence", {{"extracted_from", "pdf"}, {"blake3", fmt::format("{:064x}", i)}}},
    });
  }
  // Only citing_papers depends on the shape: 3 citations give 7. The other totals are fixed and do
  // not count the functions assigned above.
  ordered_json doc = {
      {"schema_version", "1"},
      {"subject", subject},
      {"as_of", "2025-03-01T00:00:00Z"},
      {"ingest_run", "ingest-2025-03-01"},
      {"corpus_snapshot", "snapshot-42"},
      {"classifier", {{"tier1", "rules-v3"}, {"tier2", "nli-v2"}}},
      {"totals",
       {{"citing_papers", shape.citations + 4},
        {"supporting", 3},
        {"mentioning", 2},
        {"contrasting", 1},
        {"background", 1}}},
      {"citations", citations},
      {"signature", {{"algorithm", "ed25519"}, {"key_id", "reception-2025"}, {"signature_b64", ""}}},
  };
  return doc.dump();
}

// Overwrites the existing member in place, so the other fields and their order stay as they were.
std::string with_reception_signature(const std::string& record, const std::string& signature_b64) {
  auto doc = ordered_json::parse(record);
  doc["signature"]["signature_b64"] = signature_b64;
  return doc.dump();
}

std::string signed_reception_record(const SampleRecord& shape) {
  const std::string record = sample_reception_record(shape);
  const OracleAnswer a = run_reception_oracle("[" + record + "]");
  // After a failed oracle run the record goes back with its signature still empty.
  if (a.results.size() != 1) return record;
  return with_reception_signature(record, a.results[0].signature_b64);
}

}  // namespace tamrow::testing
