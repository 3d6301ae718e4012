#pragma once
// The two files that record a project's symbolic checks: the manifest
// .tamrow/results.toml (which theorem each check covers and what it read)
// and .tamrow/results/symbolic-results.json (each check's last outcome).
#include "base/json_read.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::formal {

enum class SymbolicKind { Sympy, Cadabra };

struct SymbolicBinding {
  std::string id;
  SymbolicKind kind = SymbolicKind::Sympy;
  std::string verified_by;
  std::vector<std::string> stale_inputs;
};

struct ResultsManifest {
  std::uint32_t schema_version = 0;
  std::vector<SymbolicBinding> symbolic;
};

enum class TestOutcome { Passed, Failed, Error, Skipped };

struct TestResult {
  TestOutcome outcome = TestOutcome::Passed;
  std::map<std::string, std::string> input_hashes;  // a repeated key keeps its last value
};

const json::EnumNames<TestOutcome>& json_enum(json::Tag<TestOutcome>);
const json::Record<TestResult>& json_record(json::Tag<TestResult>);

// Text of results.toml; errors are the TOML reader's report.
Res<ResultsManifest> deserialize_symbolic_results(std::string_view text);

// Text of symbolic-results.json (a leading byte-order mark is skipped): the
// `results` map, check name to outcome; a repeated name keeps its last value.
Res<std::map<std::string, TestResult>> deserialize_test_result(std::string_view text);

}  // namespace tamrow::compose::formal
