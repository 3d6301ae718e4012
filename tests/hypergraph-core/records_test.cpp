/*
 * Checks how node and edge drafts become hashed records, and the text forms those records rest on:
 * schema kinds, ids, schema versions, canonical JSON and error messages. Small builders fill a
 * draft with fixed values, and hash_node_content or hash_edge_content turns it into a record,
 * asking a registry whether the kind and attributes are acceptable and, in one test, reading the
 * time from a manual clock. Results are compared with literal text wherever the exact form
 * matters. The tests share nothing but constants, so they can run in any order.
 */
#include "base/hash.hpp"
#include "hypergraph-core/canonical.hpp"
#include "hypergraph-core/registry.hpp"

#include <gtest/gtest.h>

namespace tamrow::hypergraph {
namespace {

using nlohmann::json;

// The parse results below are dereferenced unchecked, so each text must be a valid 26-character
// id. I, L, O and U would be refused.
const Ulid kWs1 = *Ulid::parse("01HZX0000000000000000000W1");
const Ulid kWs2 = *Ulid::parse("01HZX0000000000000000000W2");
const Ulid kAgent1 = *Ulid::parse("01HZX0000000000000000000A1");
const Ulid kAgent2 = *Ulid::parse("01HZX0000000000000000000A2");
const NodeId kN1 = *NodeId::parse("01HZX0000000000000000000N1");
const NodeId kN2 = *NodeId::parse("01HZX0000000000000000000N2");
const NodeId kN3 = *NodeId::parse("01HZX0000000000000000000N3");

// Dereferences without a check: pass only well-formed kinds. Tests of malformed ones call
// SchemaKind::make themselves.
SchemaKind kind(const char* text) { return *SchemaKind::make(text); }

// Leaves id and created_at unset so that hashing fills them in; a test that needs fixed values
// sets them on the returned draft.
NodeDraft node_draft(const char* k, json attrs) {
  return NodeDraft{.id = std::nullopt, .workspace_id = kWs1, .kind = kind(k), .schema_version = {0, 1},
                   .attrs = std::move(attrs), .i18n = {}, .created_by = kAgent1, .created_at = std::nullopt};
}

// The source is always kN1, while targets may be empty or hold repeats.
EdgeDraft edge_draft(const char* k, std::vector<NodeId> targets, json attrs) {
  return EdgeDraft{.id = std::nullopt, .workspace_id = kWs1, .kind = kind(k), .schema_version = {0, 1},
                   .source = kN1, .targets = std::move(targets), .attrs = std::move(attrs),
                   .created_by = kAgent1, .created_at = std::nullopt};
}

TEST(SchemaKindText, ValidityAndLocalName) {
  // The first dot decides: it needs at least one character on both sides. In "a..b" the local name
  // is ".b" and in "a.b." it is "b.", so both pass. Spaces, digits and capitals are accepted too.
  for (const char* valid : {"a.b", "a..b", "a.b.", "tamrow.code.fn", "A 1.x y"}) {
    EXPECT_TRUE(is_valid_schema_kind(valid)) << valid;
    EXPECT_TRUE(SchemaKind::make(valid)) << valid;
  }
  // "ab." has nothing after its first dot, ".ab" nothing before it, and "ab" no dot at all.
  for (const char* invalid : {"", "ab", ".ab", "ab.", "."}) {
    EXPECT_FALSE(is_valid_schema_kind(invalid)) << invalid;
    auto made = SchemaKind::make(invalid);
    ASSERT_FALSE(made) << invalid;
    EXPECT_EQ(made.error().kind, HypergraphError::Kind::MalformedSchemaKind);
    EXPECT_EQ(made.error().text(),
              std::string("schema kind '") + invalid + "' is malformed; expected 'namespace.local-name'");
  }
  // The split is at the first dot, not the last, so later dots stay in the local name. Without a
  // dot the result is empty, not an error.
  EXPECT_EQ(split_kind_namespace("tamrow.code.fn"), "code.fn");
  EXPECT_EQ(split_kind_namespace("ab"), "");
}

TEST(Identifiers, ReadAndWriteText) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Lower case reads and is written back in upper case. The bad characters follow 25 zeros, which
  // makes 26 in all, so the length check passes and the character check is the one that refuses.
  const Case cases[] = {
      {"01hzx0000000000000000000n1", nullptr},
      {std::string(25, '0'), "invalid ULID: invalid length"},
      {std::string(27, '0'), "invalid ULID: invalid length"},
      {std::string(25, '0') + "I", "invalid ULID: invalid character"},
      {std::string(25, '0') + "L", "invalid ULID: invalid character"},
      {std::string(25, '0') + "O", "invalid ULID: invalid character"},
      {std::string(25, '0') + "U", "invalid ULID: invalid character"},
      {std::string(25, '0') + "-", "invalid ULID: invalid character"},
  };
  for (const auto& c : cases) {
    auto id = NodeId::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->to_string(), "01HZX0000000000000000000N1");
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().text(), c.error);
    }
  }
}

TEST(SchemaVersionText, Parsing) {
  // A plus sign and leading zeros are allowed in either part, so "007.+08" reads as 7 and 8.
  // 4294967295 is the largest value a 32-bit part can hold.
  const std::pair<const char*, SchemaVersion> good[] = {
      {"0.1", {0, 1}}, {"+1.2", {1, 2}}, {"007.+08", {7, 8}}, {"4294967295.0", {4294967295u, 0}}};
  for (const auto& [text, version] : good) {
    auto parsed = parse_schema_version(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, version);
  }
  // 4294967296 is one past the 32-bit range and must be refused, not wrapped to 0. A plus sign
  // needs digits after it, and a minus sign is never accepted here.
  for (const char* bad : {"1", "1.", ".1", "1.2.3", "1.-2", "a.b", "4294967296.0", "+.1", "1.+"}) {
    auto parsed = parse_schema_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), std::string("storage error: invalid schema_version: ") + bad);
  }
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((SchemaVersion{0, 1}.to_string()), "0.1");
  EXPECT_EQ(canonical_json(SchemaVersion{3, 4}.to_json()), R"({"major":3,"minor":4})");
}

TEST(ContentHash, CoversContentOnly) {
  // An open-world registry accepts kinds nobody registered, so no schema is needed here.
  SchemaRegistry registry(true);
  const json attrs = json::parse(R"({"text":"a","b":2})");
  // Keys come out sorted, and an empty i18n is left out of the text altogether rather than written
  // as an empty object.
  EXPECT_EQ(canonical_json(node_content_document(kind("tamrow.claim.assertion"), {0, 1}, attrs, {})),
            R"({"attrs":{"b":2,"text":"a"},"kind":"tamrow.claim.assertion","schema_version":{"major":0,"minor":1}})");

  auto first = hash_node_content(node_draft("tamrow.claim.assertion", attrs), registry);
  auto other = node_draft("tamrow.claim.assertion", json::parse(R"({"b":2,"text":"a"})"));
  // Workspace, author and time are changed while the content stays equal, so the hash must not
  // move.
  other.workspace_id = kWs2;
  other.created_by = kAgent2;
  other.created_at = 12345;
  auto second = hash_node_content(std::move(other), registry);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->content_hash, second->content_hash);
  // Neither draft carried an id, so each record got a fresh one; equal content does not mean equal
  // identity.
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->content_hash.size(), 64u);
  EXPECT_EQ(first->content_hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Once i18n has an entry it becomes part of the hashed content.
  auto with_i18n = node_draft("tamrow.claim.assertion", attrs);
  with_i18n.i18n["de"] = "Behauptung";
  auto third = hash_node_content(std::move(with_i18n), registry);
  ASSERT_TRUE(third);
  EXPECT_NE(third->content_hash, first->content_hash);
}

TEST(ContentHash, KnownDigest) {
  // BLAKE3 of the example's canonical text, fixed so the hash input layout
  // can never drift without a test noticing.
  EXPECT_EQ(node_content_hash(kind("tamrow.claim.assertion"), {0, 1}, json::parse(R"({"text":"a","b":2})"), {}),
            hash::blake3_hex(
                R"({"attrs":{"b":2,"text":"a"},"kind":"tamrow.claim.assertion","schema_version":{"major":0,"minor":1}})"));
}

// Canonical form sorts object keys but leaves arrays alone, so swapping two targets gives another
// text and another hash.
TEST(ContentHash, EdgeTargetOrderMatters) {
  const auto forward = edge_content_hash(kind("t.e"), {0, 1}, kN1, {kN2, kN3}, json::object());
  const auto backward = edge_content_hash(kind("t.e"), {0, 1}, kN1, {kN3, kN2}, json::object());
  EXPECT_NE(forward, backward);
  EXPECT_EQ(canonical_json(edge_content_document(kind("t.e"), {0, 1}, kN1, {kN2, kN3}, json::object())),
            R"({"attrs":{},"kind":"t.e","schema_version":{"major":0,"minor":1},"source":")" + kN1.to_string() +
                R"(","targets":[")" + kN2.to_string() + R"(",")" + kN3.to_string() + R"("]})");
}

TEST(RecordConstruction, IdsAndTimes) {
  SchemaRegistry registry(true);
  // One nanosecond short of the next second, which shows truncation: created_at stays 1700000000,
  // and the id's time is 1700000000 * 1000 + 999 milliseconds.
  time::ManualClock clock(time::UtcTime{1700000000, 999999999});
  auto fresh = hash_node_content(node_draft("a.b", json::object()), registry, clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->created_at, 1700000000);
  EXPECT_EQ(fresh->id.ulid().timestamp_ms(), 1700000000999u);

  auto fixed = node_draft("a.b", json::object());
  // Values already set in the draft win over the clock.
  fixed.id = kN2;
  fixed.created_at = 42;
  auto kept = hash_node_content(std::move(fixed), registry, clock);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, kN2);
  EXPECT_EQ(kept->created_at, 42);

  // Ten seconds before the epoch is clamped to 0 in created_at instead of being stored as -10.
  time::ManualClock before_epoch(time::UtcTime{-10, 0});
  auto early = hash_edge_content(edge_draft("a.b", {kN3, kN2, kN3}, json::object()), registry, before_epoch);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->created_at, 0);
  // Targets are neither sorted nor made unique: kN3 appears twice and stays in both places.
  EXPECT_EQ(early->targets, (std::vector<NodeId>{kN3, kN2, kN3}));
}

TEST(SchemaRegistryChecks, OpenAndClosedWorld) {
  SchemaRegistry closed(false);
  auto refused = hash_node_content(node_draft("x.unknown", json::object()), closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "schema kind 'x.unknown' is not registered and registry is closed-world");

  SchemaRegistry open(true);
  // Being open-world does not switch validation off: a kind that has a schema is still held to it.
  ASSERT_TRUE(open.register_node_schema("x.person", json::parse(R"({"required":["name"]})")));
  auto invalid = hash_node_content(node_draft("x.person", json::object()), open);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, HypergraphError::Kind::SchemaValidation);
  EXPECT_EQ(invalid.error().errors, std::vector<std::string>{R"("name" is a required property)"});
  // The message quotes each error text, so the quotes around name are escaped here but not in the
  // errors vector above.
  EXPECT_EQ(invalid.error().text(), R"(schema validation failed for kind 'x.person': ["\"name\" is a required property"])");

  // The node schema does not reach edges of the same kind, nor i18n.
  EXPECT_TRUE(hash_edge_content(edge_draft("x.person", {}, json::object()), open));
  auto with_i18n = node_draft("x.person", json::parse(R"({"name":"n"})"));
  // A number under the same key as a schema property, to show that i18n is neither checked nor
  // mixed with attrs.
  with_i18n.i18n["name"] = 5;
  EXPECT_TRUE(hash_node_content(std::move(with_i18n), open));

  // Two broken constraints give two texts.
  ASSERT_TRUE(open.register_edge_schema(
      "x.link", json::parse(R"({"properties":{"w":{"type":"number"}},"required":["w","z"]})")));
  // The string in w breaks the type rule and the absent z breaks the required rule. Only the count
  // is checked, so the order of the two texts is left open.
  auto two = hash_edge_content(edge_draft("x.link", {}, json::parse(R"({"w":"x"})")), open);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().errors.size(), 2u);
}

TEST(SchemaRegistryChecks, RegisterRefusesBadInput) {
  SchemaRegistry registry(false);
  auto bad_doc = registry.register_node_schema("x.y", json::parse(R"({"$ref":"https://example.com/s.json"})"));
  ASSERT_FALSE(bad_doc);
  EXPECT_EQ(bad_doc.error().kind, HypergraphError::Kind::SchemaCompile);
  // rfind from position 0 tests for a prefix; the rest of the message is not pinned.
  EXPECT_EQ(bad_doc.error().text().rfind("failed to compile JSON Schema for kind 'x.y': failed to resolve ", 0), 0u);
  // The map was left unchanged: the kind is still unknown.
  auto after = hash_node_content(node_draft("x.y", json::object()), registry);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HypergraphError::Kind::UnknownSchemaKind);

  // Registration takes the kind as plain text, so it has to check the form itself.
  auto bad_kind = registry.register_node_schema("xy", json::object());
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().kind, HypergraphError::Kind::MalformedSchemaKind);

  // Registering again replaces the earlier document.
  ASSERT_TRUE(registry.register_node_schema("x.z", json::parse(R"({"type":"array"})")));
  // Had the array schema stayed in force, the empty object hashed below would be refused.
  ASSERT_TRUE(registry.register_node_schema("x.z", json::parse(R"({"type":"object"})")));
  EXPECT_TRUE(hash_node_content(node_draft("x.z", json::object()), registry));
}

TEST(HypergraphErrorText, ValidationListEscapes) {
  EXPECT_EQ(render_error_list({"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(render_error_list({}), "[]");
  EXPECT_EQ(render_error_list({std::string("q\"\\\t\r\n\0x\x01\xC3\xA9", 11)}),
            R"(["q\"\\\t\r\n\0x\u{1}é"])");
  EXPECT_EQ(HypergraphError::schema_validation("k", {"a", "b"}).text(),
            R"(schema validation failed for kind 'k': ["a", "b"])");
}

}  // namespace
}  // namespace tamrow::hypergraph
