/*
 * Drives compile_json_schema, validate, is_valid and detect_schema_draft through tables of schema
 * and instance texts. Each row is parsed and compiled, and the compiled schema is then run on the
 * instance, or the compile error is compared with the expected text. The tables pin exact message
 * wording, refusal of unusable schemas, draft selection and the keywords that came with 2019-09
 * and 2020-12. Error texts are part of what is tested, so rewording a message in the validator
 * means changing the rows here too.
 */
#include "hypergraph-core/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::hypergraph {
namespace {

using nlohmann::json;

// Both texts are JSON and are parsed in the loop. The errors are the complete list in the order
// validate returns it, not a selection.
struct MessageCase {
  const char* schema;
  const char* instance;
  std::vector<std::string> errors;
};

TEST(JsonSchemaMessages, EachKeywordReportsItsText) {
  const MessageCase cases[] = {
      {R"({"type":"string"})", "1", {R"(1 is not of type "string")"}},
      {R"({"type":["string","null"]})", "1", {R"(1 is not of types "string", "null")"}},
      {R"({"required":["name"]})", "{}", {R"("name" is a required property)"}},
      {R"({"enum":[1,"a"]})", "2", {R"(2 is not one of [1,"a"])"}},
      {R"({"const":{"a":1}})", "2", {R"({"a":1} was expected)"}},
      {R"({"pattern":"^a+$"})", R"("ab")", {R"("ab" does not match "^a+$")"}},
      {R"({"format":"ipv4"})", R"("1.2.3")", {R"("1.2.3" is not a "ipv4")"}},
      {R"({"minimum":3})", "2", {"2 is less than the minimum of 3"}},
      {R"({"exclusiveMinimum":3})", "3", {"3 is less than or equal to the minimum of 3"}},
      {R"({"maximum":3})", "3.5", {"3.5 is greater than the maximum of 3"}},
      {R"({"exclusiveMaximum":3})", "3", {"3 is greater than or equal to the maximum of 3"}},
      {R"({"multipleOf":2})", "3", {"3 is not a multiple of 2"}},
      {R"({"maxLength":1})", R"("ab")", {R"("ab" is longer than 1 character)"}},
      {R"({"minLength":3})", R"("\u00e9\u00e9")", {"\"\xC3\xA9\xC3\xA9\" is shorter than 3 characters"}},
      {R"({"maxItems":1})", "[1,2]", {"[1,2] has more than 1 item"}},
      {R"({"minItems":2})", "[1]", {"[1] has less than 2 items"}},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})", {R"({"a":1,"b":2} has more than 1 property)"}},
      {R"({"minProperties":2})", R"({"a":1})", {R"({"a":1} has less than 2 properties)"}},
      {R"({"uniqueItems":true})", "[1,1.0]", {"[1,1.0] has non-unique elements"}},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1",
       {"1 is not valid under any of the schemas listed in the 'anyOf' keyword"}},
      {R"({"oneOf":[{"type":"string"}]})", "1",
       {"1 is not valid under any of the schemas listed in the 'oneOf' keyword"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
       {"1 is valid under more than one of the schemas listed in the 'oneOf' keyword"}},
      {R"({"contains":{"type":"string"}})", "[1]", {"None of [1] are valid under the given schema"}},
      {R"({"not":{"type":"integer"}})", "1", {R"({"type":"integer"} is not allowed for 1)"}},
      {"false", "1", {"False schema does not allow 1"}},
      {R"({"additionalProperties":false})", R"({"a":1})",
       {"Additional properties are not allowed ('a' was unexpected)"}},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2,"c":3})",
       {"Additional properties are not allowed ('b', 'c' were unexpected)"}},
      {R"({"items":[{}],"additionalItems":false})", R"([1,"x",null])",
       {R"(Additional items are not allowed ("x", null were unexpected))"}},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
          "properties":{"a":{}},"unevaluatedProperties":false})",
       R"({"a":1,"b":2})", {"Unevaluated properties are not allowed ('b' was unexpected)"}},
      {R"({"contentMediaType":"application/json"})", R"("{x")",
       {R"("{x" is not compliant with "application/json" media type)"}},
      {R"({"contentEncoding":"base64"})", R"("!!")", {R"("!!" is not compliant with "base64" content encoding)"}},
      // Every violation is listed, keywords in ascending order.
      {R"({"type":"object","required":["name","id"],"properties":{"id":{"type":"integer"}}})",
       R"({"id":"x"})", {R"("x" is not of type "integer")", R"("name" is a required property)"}},
  };
  for (const auto& c : cases) {
    auto schema = compile_json_schema(json::parse(c.schema));
    // The assertion has to come before the schema is dereferenced. It also leaves the whole test,
    // so rows after one that does not compile are not run.
    ASSERT_TRUE(schema) << c.schema << ": " << schema.error();
    // Comparing whole vectors makes an extra, missing or reordered message fail the row, not just
    // a changed one.
    EXPECT_EQ(schema->validate(json::parse(c.instance)), c.errors) << c.schema << " / " << c.instance;
    // Each row expects at least one error, so the yes-or-no answer must be false throughout.
    EXPECT_FALSE(schema->is_valid(json::parse(c.instance))) << c.schema;
  }
}

// Count keywords written as floats beyond the 64-bit range are valid schemas; a maximum
// that large allows everything and a minimum that large allows nothing.
TEST(JsonSchemaMessages, CountBoundsBeyondSixtyFourBits) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // 1.8446744073709552e19 is exactly 2^64, the first value that no longer fits in 64 unsigned
  // bits. If such a limit wrapped round to 0, the object with one property would be refused. The
  // last row is the ordinary case beside these: 2.0 is a whole number written as a float, so it
  // counts as 2, and the three characters of "abc" exceed it.
  const Case cases[] = {
      {R"({"maxLength":1e20})", R"("abc")", true},
      {R"({"maxItems":1e300})", "[1,2,3]", true},
      {R"({"maxProperties":1.8446744073709552e19})", R"({"a":1})", true},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
          "contains":{},"maxContains":1e25})", "[1,2]", true},
      {R"({"minLength":1e20})", R"("abc")", false},
      {R"({"minItems":1e20})", "[1]", false},
      {R"({"maxLength":2.0})", R"("abc")", false},
  };
  for (const auto& c : cases) {
    auto schema = compile_json_schema(json::parse(c.schema));
    ASSERT_TRUE(schema) << c.schema << ": " << schema.error();
    EXPECT_EQ(schema->is_valid(json::parse(c.instance)), c.valid) << c.schema << " / " << c.instance;
  }
}

// Every refusal says which keyword is at fault and where it stands.
TEST(JsonSchemaCompile, RefusesWhatCannotBeUsed) {
  struct Case {
    const char* schema;
    std::string error;
  };
  // Shared tail of the messages about endless references. Each row that uses it puts its own
  // keyword and location in front.
  const std::string loops =
      " leads back to a schema it is applied from, without moving into the instance, so validation would never end";
  const Case cases[] = {
      {R"({"$ref":"http://example.com/other.json"})",
       "failed to resolve http://example.com/other.json: only references within the schema document are supported "
       "(keyword \"$ref\" at \"/$ref\")"},
      {R"({"$id":"http://example.com/root.json","items":{"$ref":"other.json#/a"}})",
       "failed to resolve http://example.com/other.json: only references within the schema document are supported "
       "(keyword \"$ref\" at \"/items/$ref\")"},
      {R"({"$ref":"#/definitions/missing"})", R"(Invalid reference: #/definitions/missing (keyword "$ref" at "/$ref"))"},
      {R"({"properties":{"a/b":{"pattern":"(unclosed"}}})", "Error compiling regex: "},
      {R"({"type":5})", R"(Schema error: keyword "type" at "/type" must be a type name or an array of type names)"},
      {R"({"items":{"type":["string","text"]}})",
       R"(Schema error: keyword "type" at "/items/type" must be a type name or an array of type names)"},
      {R"({"properties":{"a/b~":{"minLength":"3"}}})",
       R"(Schema error: keyword "minLength" at "/properties/a~1b~0/minLength" must be a non-negative integer)"},
      {R"({"anyOf":[{},{"maxItems":-1}]})",
       R"(Schema error: keyword "maxItems" at "/anyOf/1/maxItems" must be a non-negative integer)"},
      {R"({"allOf":[]})", R"(Schema error: keyword "allOf" at "/allOf" must be a non-empty array)"},
      {"3", R"(Schema error: the document at "" must be an object or a boolean, not number)"},
      // References that come back to where they started without the
      // validator moving into the instance.
      {R"({"$ref":"#"})", R"(Schema error: keyword "$ref" at "/$ref")" + loops},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
       R"(Schema error: keyword "$ref" at "/$defs/a/$ref")" + loops},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$ref":"#/$defs/x","$defs":{"x":{}},"allOf":[{"not":{"$ref":"#"}}]})",
       R"(Schema error: keyword "$ref" at "/allOf/0/not/$ref")" + loops},
  };
  for (const auto& c : cases) {
    auto schema = compile_json_schema(json::parse(c.schema));
    ASSERT_FALSE(schema) << c.schema;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The regex row needs that, as it gives only the fixed beginning of its message.
    EXPECT_EQ(schema.error().rfind(c.error, 0), 0u) << c.schema << ": " << schema.error();
  }
  // A reference back to an enclosing schema is fine once the validator has
  // moved into the instance, and in draft 7 the siblings of "$ref" are never
  // applied, so a reference among them closes no loop.
  for (const char* fine : {R"({"type":"object","properties":{"child":{"$ref":"#"}}})",
                           R"({"$ref":"#/definitions/x","definitions":{"x":{}},"allOf":[{"$ref":"#"}]})"}) {
    auto schema = compile_json_schema(json::parse(fine));
    ASSERT_TRUE(schema) << fine << ": " << schema.error();
    // The first schema descends through two child members and stops at the empty object, which has
    // no child to follow. The second applies only the empty schema x, which accepts anything.
    EXPECT_TRUE(schema->validate(json::parse(R"({"child":{"child":{}}})")).empty()) << fine;
  }
}

TEST(JsonSchemaCompile, DraftComesFromTheSchemaMember) {
  struct Case {
    const char* schema;
    SchemaDraft draft;
  };
  // Trailing # characters do not matter, whether there are none, one or two. Anything else after
  // the address does: with "#/" at the end, the draft-04 address is no longer recognised and falls
  // back to draft 7. A "$schema" that is not a string, a missing one and a boolean schema take the
  // same fallback.
  const Case cases[] = {
      {R"({"$schema":"http://json-schema.org/draft-04/schema#"})", SchemaDraft::Draft4},
      {R"({"$schema":"http://json-schema.org/draft-06/schema##"})", SchemaDraft::Draft6},
      {R"({"$schema":"http://json-schema.org/draft-07/schema"})", SchemaDraft::Draft7},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})", SchemaDraft::Draft201909},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema#"})", SchemaDraft::Draft202012},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#/"})", SchemaDraft::Draft7},
      {R"({"$schema":7})", SchemaDraft::Draft7},
      {R"({})", SchemaDraft::Draft7},
      {"true", SchemaDraft::Draft7},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_schema_draft(json::parse(c.schema)), c.draft) << c.schema;
}

// Drafts 2019-09 and 2020-12 are not in the installed suite; their own
// keywords are covered here.
TEST(JsonSchemaLaterDrafts, KeywordsOfTheirOwn) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // Both prefixes end in a comma and have no braces. The loop adds the braces, so a row must put
  // at least one keyword after the prefix or the text will not parse.
  const std::string d2019 = R"("$schema":"https://json-schema.org/draft/2019-09/schema",)";
  const std::string d2020 = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
  // The unevaluated rows test which subschemas count. For {"a":1,"b":1} both "anyOf" branches must
  // be gathered, since stopping after the first would leave b unevaluated. With a equal to 2 the
  // "if" fails, "then" is not applied and b is left over. In the "$recursiveRef" row the innermost
  // {} fails because the reference leads to the root, which requires v; the tree schema alone
  // would accept it. In the "$dynamicRef" row, likewise, extra is refused by the strict root, not
  // by list.
  const std::vector<std::pair<std::string, Case>> cases = {
      {d2020 + R"("prefixItems":[{"type":"integer"}],"items":{"type":"string"})", {"", "[1,\"a\",\"b\"]", true}},
      {d2020 + R"("prefixItems":[{"type":"integer"}],"items":{"type":"string"})", {"", "[1,2]", false}},
      {d2020 + R"("prefixItems":[{}],"unevaluatedItems":false)", {"", "[1,2]", false}},
      {d2020 + R"("prefixItems":[{}],"unevaluatedItems":false)", {"", "[1]", true}},
      {d2019 + R"("allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false)", {"", R"({"a":1})", true}},
      {d2019 + R"("allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false)", {"", R"({"a":1,"b":1})", false}},
      {d2019 + R"("anyOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"b":{}},"required":["b"]}],"unevaluatedProperties":false)",
       {"", R"({"a":1,"b":1})", true}},
      {d2019 + R"("if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":{}}},"unevaluatedProperties":false)",
       {"", R"({"a":1,"b":1})", true}},
      {d2019 + R"("if":{"properties":{"a":{"const":1}}},"then":{"properties":{"b":{}}},"unevaluatedProperties":false)",
       {"", R"({"a":2,"b":1})", false}},
      {d2019 + R"("dependentRequired":{"a":["b"]})", {"", R"({"a":1})", false}},
      {d2019 + R"("dependentSchemas":{"a":{"required":["c"]}})", {"", R"({"a":1,"c":2})", true}},
      {d2019 + R"("contains":{"type":"string"},"minContains":2)", {"", R"(["a",1])", false}},
      {d2019 + R"("contains":{"type":"string"},"maxContains":1)", {"", R"(["a","b"])", false}},
      {d2019 + R"("contains":{"type":"string"},"minContains":0)", {"", "[]", true}},
      {d2019 + R"("$defs":{"pos":{"$anchor":"pos","minimum":0}},"$ref":"#pos","type":"integer")", {"", "-1", false}},
      // Beside "$ref", other keywords still apply from 2019-09 on.
      {d2019 + R"("$defs":{"any":{}},"$ref":"#/$defs/any","type":"integer")", {"", "\"x\"", false}},
      {d2019 + R"("format":"uuid")", {"", R"("2eb8aa08-aa98-11ea-b4aa-73b441d16380")", true}},
      {d2019 + R"("format":"uuid")", {"", R"("2eb8aa08-aa98-11ea-b4aa-73b441d1638")", false}},
      // "$recursiveRef" follows the outermost "$recursiveAnchor".
      {d2019 + R"("$id":"https://example.com/root","$recursiveAnchor":true,
          "properties":{"child":{"$ref":"tree"}},"type":"object",
          "$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,
                            "properties":{"child":{"$recursiveRef":"#"}}}},"required":["v"])",
       {"", R"({"v":1,"child":{"v":1,"child":{}}})", false}},
      // "$dynamicRef" finds the outermost "$dynamicAnchor" of its name.
      {d2020 + R"("$id":"https://example.com/strict","$dynamicAnchor":"node",
          "$ref":"list","unevaluatedProperties":false,"properties":{"v":{}},
          "$defs":{"list":{"$id":"list","$dynamicAnchor":"node",
                            "properties":{"next":{"$dynamicRef":"#node"}}}})",
       {"", R"({"v":1,"next":{"v":2,"extra":3}})", false}},
  };
  for (const auto& [body, c] : cases) {
    const std::string text = "{" + body + "}";
    auto schema = compile_json_schema(json::parse(text));
    ASSERT_TRUE(schema) << text << ": " << schema.error();
    EXPECT_EQ(schema->is_valid(json::parse(c.instance)), c.valid) << text << " / " << c.instance;
    // The error list and the yes-or-no answer must agree, for valid instances as well as invalid
    // ones.
    EXPECT_EQ(schema->validate(json::parse(c.instance)).empty(), c.valid) << text << " / " << c.instance;
  }
}

// The nested repeats can divide forty letters a into groups in 2^39 ways, and the final ! makes
// every one of them fail. The validator must give up and report that as an error of its own,
// distinct from the "does not match" message.
TEST(JsonSchemaPattern, RunawayBacktrackingIsAnErrorNotAHang) {
  auto schema = compile_json_schema(json::parse(R"({"pattern":"^(a+)+$"})"));
  ASSERT_TRUE(schema);
  const auto errors = schema->validate(json(std::string(40, 'a') + "!"));
  // Must stop the test when the list is empty, because the next line reads its first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error executing regex: ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace tamrow::hypergraph
