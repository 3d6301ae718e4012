/*
 * Recomputes node and edge ids independently: the input bytes go through the external b3sum
 * program, and the first 128 bits of the digest are packed into a ULID for comparison with
 * derive_node_id and derive_edge_id. The tests therefore fix the exact byte layout that is hashed.
 */
#include "hypergraph-core/derive.hpp"

#include "base/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::hypergraph {
namespace {

// BLAKE3 of `data` as the b3sum program computes it, so the vectors below
// are checked against an implementation other than ours.
std::string b3sum_hex(const std::string& data) {
  proc::RunOptions o;
  o.argv = {"b3sum", "--no-names"};
  // The data goes through standard input because a program argument cannot carry the zero byte.
  o.stdin_mode = proc::Input::Bytes;
  o.stdin_data = data;
  o.timeout = std::chrono::seconds(30);
  auto r = proc::run(o);
  EXPECT_TRUE(r && r->success()) << "b3sum must be installed";
  // Sixty-four digits keep ulid_of_hex parsing after the failure is recorded; std::stoull throws
  // on an empty string.
  if (!r || !r->success()) return std::string(64, '0');
  return r->out.substr(0, 64);
}

std::string ulid_of_hex(const std::string& hex) {
  // A digest starting 0123456789abcdef gives 0x0123456789ab as the 48-bit time part and 0xcdef as
  // the top 16 random bits.
  const std::uint64_t hi = std::stoull(hex.substr(0, 16), nullptr, 16);
  const std::uint64_t lo = std::stoull(hex.substr(16, 16), nullptr, 16);
  return Ulid::from_parts(hi >> 16, static_cast<std::uint16_t>(hi & 0xffff), lo).to_string();
}

TEST(Derive, NodeIdsMatchB3sumOverKeyZeroContent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "payload"},
      {"verification_anchor::01ARZ3NDEKTSV4RRFFQ69G5FAV", ""},
      {"", ""},
      {"k\xc3\xa9y", std::string("bin\0ary\n", 8)},
  };
  for (const auto& [key, content] : cases) {
    const std::string id = derive_node_id(key, content).to_string();
    EXPECT_EQ(id, ulid_of_hex(b3sum_hex(key + std::string(1, '\0') + content))) << key;
    // Twenty-six base-32 characters hold 130 bits, so the first carries only three of the 128.
    EXPECT_LE(id[0], '7') << id;
  }
  // The zero byte keeps the key/content boundary.
  EXPECT_NE(derive_node_id("ab", "c"), derive_node_id("a", "bc"));
  EXPECT_NE(derive_node_id("a", "b"), derive_node_id("a", "c"));
}

TEST(Derive, EdgeIdsHashTheEightyByteInput) {
  const NodeId a = derive_node_id("a", "");
  const NodeId s = derive_node_id("s", "");
  const std::string kind = "tamrow.no_findings_scope";
  const std::string input = "edge" + a.to_string() + kind + s.to_string();
  // 4 + 26 + 24 + 26 bytes.
  ASSERT_EQ(input.size(), 80u);
  EXPECT_EQ(derive_edge_id(a, kind, s).to_string(), ulid_of_hex(b3sum_hex(input)));
  EXPECT_NE(derive_edge_id(a, kind, s), derive_edge_id(s, kind, a));
  EXPECT_NE(derive_edge_id(a, kind, s), derive_edge_id(a, "tamrow.claim.evidenced_by", s));
}

}  // namespace
}  // namespace tamrow::hypergraph
