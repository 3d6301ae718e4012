// Runs the official JSON-Schema-Test-Suite, as Debian installs it, through
// the validator: every schema of drafts 4, 6 and 7 must compile and give the
// suite's verdict for every instance, except the cases listed below.

#include "hypergraph-core/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tamrow::hypergraph {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSuiteRoot = "/usr/share/json-schema-test-suite/tests";

struct DraftDir {
  const char* dir;
  const char* meta_schema;
};
constexpr DraftDir kDrafts[] = {
    {"draft4", "http://json-schema.org/draft-04/schema#"},
    {"draft6", "http://json-schema.org/draft-06/schema#"},
    {"draft7", "http://json-schema.org/draft-07/schema#"},
};

// Groups whose schema refers to another document by URL. Kind schemas never
// fetch anything, so these must fail to compile with "failed to resolve".
struct RemoteGroup {
  const char* file;  // path below the draft directory
  const char* group; // group description, or "*" for every group of the file
};
constexpr RemoteGroup kRemoteGroups[] = {
    {"refRemote.json", "*"},
    {"definitions.json", "*"},  // validates against the draft's meta-schema URL
    {"ref.json", "remote ref, containing refs itself"},
};

// Cases the validator deliberately decides differently, each with a reason.
struct Skip {
  const char* draft;  // "*" for every draft
  const char* file;
  const char* group;
  const char* test;  // "*" for every test of the group
  const char* reason;
};
constexpr Skip kSkips[] = {
    {"draft4", "optional/bignum.json", "integer", "*",
     "an integer beyond the 64-bit ranges is held as a float, which draft 4 never counts as an integer"},
    {"*", "optional/ecmascript-regex.json", "ECMA 262 regex non-compliance",
     "ECMA 262 has no support for \\Z anchor from .NET",
     "patterns run on PCRE2, which knows \\Z; ECMA-262 reads it as a literal Z"},
    {"draft7", "optional/format/idn-email.json", "*", "*", "internationalised e-mail addresses are not checked"},
    {"draft7", "optional/format/idn-hostname.json", "*", "*", "internationalised host names are not checked"},
    {"draft7", "optional/format/iri.json", "*", "*", "IRIs are not checked"},
    {"draft7", "optional/format/iri-reference.json", "*", "*", "IRI references are not checked"},
    {"draft7", "optional/format/uri-template.json", "*", "*", "uri-template is not checked"},
    {"draft6", "optional/format.json", "format: uri-template", "*", "uri-template is not checked"},
};

bool matches(const char* pattern, std::string_view value) {
  return std::string_view(pattern) == "*" || value == pattern;
}

const Skip* find_skip(std::string_view draft, std::string_view file, std::string_view group,
                      std::string_view test) {
  for (const auto& skip : kSkips) {
    if (matches(skip.draft, draft) && matches(skip.file, file) && matches(skip.group, group) &&
        matches(skip.test, test)) {
      return &skip;
    }
  }
  return nullptr;
}

bool is_remote_group(std::string_view file, std::string_view group) {
  for (const auto& remote : kRemoteGroups)
    if (file == remote.file && matches(remote.group, group)) return true;
  return false;
}

TEST(JsonSchemaSuite, DraftsFourSixSeven) {
  ASSERT_TRUE(fs::is_directory(kSuiteRoot)) << "json-schema-test-suite is not installed";
  int checked = 0;
  for (const auto& draft : kDrafts) {
    const fs::path dir = kSuiteRoot / draft.dir;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      const std::string file = fs::relative(entry.path(), dir).generic_string();
      std::ifstream in(entry.path());
      const json groups = json::parse(in);
      for (const auto& group : groups) {
        const std::string group_name = group.at("description");
        json schema = group.at("schema");
        if (schema.is_object() && !schema.contains("$schema")) schema["$schema"] = draft.meta_schema;
        auto compiled = compile_json_schema(schema);
        const std::string where = std::string(draft.dir) + "/" + file + ": " + group_name;
        if (is_remote_group(file, group_name)) {
          ASSERT_FALSE(compiled) << where;
          EXPECT_EQ(compiled.error().rfind("failed to resolve ", 0), 0u) << where << ": " << compiled.error();
          ++checked;
          continue;
        }
        if (find_skip(draft.dir, file, group_name, "") && find_skip(draft.dir, file, group_name, "")->test == std::string_view("*"))
          continue;
        ASSERT_TRUE(compiled) << where << ": " << compiled.error();
        for (const auto& test : group.at("tests")) {
          const std::string test_name = test.at("description");
          if (find_skip(draft.dir, file, group_name, test_name)) continue;
          const bool expected = test.at("valid");
          const auto errors = compiled->validate(test.at("data"));
          EXPECT_EQ(errors.empty(), expected) << where << " / " << test_name;
          EXPECT_EQ(compiled->is_valid(test.at("data")), expected) << where << " / " << test_name;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace tamrow::hypergraph
