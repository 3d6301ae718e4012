#pragma once
// Reception records for tests, signed by an oracle written apart from the
// program: tests/support/reception_sign_oracle.py (python3 with Debian's
// python3-cryptography) builds each record's signing form with a JSON writer
// of its own and signs it with the test key that tests/support/keys links
// into the test programs. Records are JSON texts, so each test can reshape
// them (reorder, pretty-print, escape) without this helper knowing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::testing {

struct OracleSignature {
  std::string signing_form;   // the bytes the oracle signed
  std::string signature_b64;  // standard base64 of the 64-byte signature
};

struct OracleAnswer {
  std::string public_key_b64;   // the test key's public half
  std::string private_key_pem;  // PKCS#8, for a cross-check with openssl
  std::vector<OracleSignature> results;  // one per record, in order
};

// Runs the oracle over a JSON array of record documents. A failure to run it
// is a test failure and gives an answer without results.
OracleAnswer run_reception_oracle(const std::string& records_json_array);

// The shape of a made-up record.
struct SampleRecord {
  std::string kind = "arxiv";
  std::string id = "2412.14740";
  std::optional<std::uint32_t> version = 2;
  std::vector<std::string> parallel_identifiers = {};
  std::size_t citations = 3;
};

// A record document (compact JSON, members in declaration order) with an
// empty `signature_b64`.
std::string sample_reception_record(const SampleRecord& shape);

// `record` with `signature.signature_b64` set (compact JSON, members kept in
// their order).
std::string with_reception_signature(const std::string& record, const std::string& signature_b64);

// sample_reception_record signed by the oracle.
std::string signed_reception_record(const SampleRecord& shape);

}  // namespace tamrow::testing
