// The declaration search and the two existence checks against a real peer:
// rdflib runs the SELECT and ASK texts over the same triples our fixture
// writer stores, and both sides' hits are mapped the same way.

#include "base/process.hpp"
#include "compose/lean/layer.hpp"
#include "compose/lean/ntriples.hpp"
#include "compose/lean/store.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <tuple>

namespace tamrow::compose::lean {
namespace {

using fixture::decl;
using fixture::kNs;

using HitKey = std::tuple<std::string, std::string, std::string, std::string, bool>;

std::string opt(const std::optional<std::string>& s) { return s ? "=" + *s : "-"; }

HitKey key_of(const LeanHit& h) { return {h.decl_name, h.decl_kind, opt(h.file), opt(h.statement), h.has_sorry}; }

HitKey key_of(const nlohmann::json& j) {
  auto o = [](const nlohmann::json& v) { return v.is_null() ? std::string("-") : "=" + v.get<std::string>(); };
  return {j.at("decl_name").get<std::string>(), j.at("decl_kind").get<std::string>(), o(j.at("file")),
          o(j.at("statement")), j.at("has_sorry").get<bool>()};
}

std::multiset<HitKey> keys(const nlohmann::json& hits) {
  std::multiset<HitKey> out;
  for (const auto& h : hits) out.insert(key_of(h));
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string fixture() {
  const std::string type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>";
  const std::string boolean = "^^<http://www.w3.org/2001/XMLSchema#boolean>";
  const std::string theorem = fmt::format("<{}Theorem>", kNs);
  std::string nt;
  auto typed = [&](const std::string& s, const std::string& cls) { nt += s + " " + type + " " + cls + " .\n"; };
  nt += decl("<urn:d1>", "declName", "\"Nat.add_comm\"");
  typed("<urn:d1>", theorem);
  nt += decl("<urn:d1>", "typeSignature", "\"\\u2200 a b : Nat, a + b = b + a\"");
  nt += decl("<urn:d1>", "sourceLoc", "\"Mathlib/Nat.lean:10\"");
  nt += decl("<urn:d1>", "hasSorry", "\"false\"" + boolean);
  // Two classes and two statements: four solutions.
  nt += decl("<urn:d2>", "declName", "\"Nat.mul_comm\"");
  typed("<urn:d2>", theorem);
  typed("<urn:d2>", "<urn:x/Lemma>");
  nt += decl("<urn:d2>", "typeSignature", "\"S1\"");
  nt += decl("<urn:d2>", "typeSignature", "\"S2\"");
  nt += decl("<urn:d2>", "sourceLoc", "\"M.lean:2\"");
  nt += decl("<urn:d2>", "hasSorry", "\"true\"" + boolean);
  nt += decl("<urn:d3>", "declName", "\"nat.lower\"");
  typed("<urn:d3>", "<urn:kind>");
  nt += decl("<urn:d3>", "hasSorry", "\"1\"" + boolean);
  nt += decl("<urn:d3>", "typeSignature", "\"" + repeat("\\u03B1", 401) + "\"");
  nt += decl("<urn:d4>", "declName", "\"List.map\"");
  typed("<urn:d4>", fmt::format("<{}Def>", kNs));
  nt += decl("<urn:d4>", "hasSorry", "<urn:true>");
  nt += decl("<urn:d4>", "typeSignature", "\"map stmt\"@en");
  nt += decl("<urn:d4>", "sourceLoc", "\"x\"^^<urn:dt>");
  nt += decl("<urn:d5>", "declName", "<urn:decl/iri_named_decl>");
  nt += decl("<urn:d6>", "declName", "_:b1");
  nt += decl("_:s1", "declName", "\"Nat.blank_subject\"");
  nt += decl("_:s1", "hasSorry", "\"true\"");
  nt += decl("<urn:d7>", "declName", "\"Nat.two_names_a\"");
  nt += decl("<urn:d7>", "declName", "\"Nat.two_names_b\"");
  typed("<urn:d7>", theorem);
  nt += decl("<urn:d8>", "declName", "\"Tab\\tname\"");
  nt += decl("<urn:d8>", "typeSignature", "\"" + repeat("\\u03B1", 400) + "\"");
  nt += decl("<urn:d8>", "hasSorry", "\"1\"");
  nt += decl("<urn:d9>", "declName", "\"Weird\\\"quote\"");
  nt += decl("<urn:d9>", "declName", "\"back\\\\slash\"");
  nt += decl("<urn:d10>", "declName", "\"Nat.lang\"@en");
  nt += decl("<urn:d10>", "declName", "\"Nat.typed\"^^<urn:dt>");
  nt += decl("<urn:d11>", "declName", "\"\\u03B1.\\u03B2\"");
  return nt;
}

TEST(LeanStorePeer, SearchAndChecksAgreeWithRdflib) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3-rdflib is not installed";
  testing::TempDir tmp;
  const std::string nt = fixture();
  auto nt_path = tmp.write("decls.nt", nt);
  const auto root = tmp.path() / "lean";
  auto store_dir = fixture::make_store(root, "proj", nt);

  struct Search {
    std::string text;
    std::uint64_t limit;
  };
  // rdflib expands a tab inside query text to spaces and decodes a
  // backslash escape twice, so texts with tabs or backslashes are worked by
  // hand in the store tests instead.
  // Cuts below the number of solutions are compared by count and inclusion,
  // since the two engines order solutions differently; their texts match no
  // IRI name, which would take a place under the cut and then be dropped.
  const std::vector<Search> searches = {
      {"", 1000},  {"Nat", 1000},   {"nat", 1000},          {"Nat.mul_comm", 1000}, {"comm", 1000},
      {"iri_named", 1000}, {"decl/", 1000}, {"sorry", 1000}, {"zzz", 1000}, {"\u03B1", 1000},
      {"_", 1000}, {"Nat.two", 1000}, {"Weird\"", 1000}, {"Nat.l", 1000},
      {"Nat", 0}, {"Nat", 1}, {"Nat", 4}, {"comm", 2}, {"", 0}, {"two", 1}, {"mul", 3}};
  const std::vector<std::string> asks = {"Nat.add_comm", "Nat.mul_comm", "nat.lower", "Nat.blank_subject",
                                         "Nat", "urn:decl/iri_named_decl", "Weird\"quote", "Nat.lang",
                                         "\u03B1.\u03B2", "Nat.typed", "Nat.two_names_b", ""};
  nlohmann::json cases = {{"search", nlohmann::json::array()}, {"ask", asks}};
  for (const auto& s : searches) cases["search"].push_back({{"text", s.text}, {"limit", s.limit}});
  auto cases_path = tmp.write("cases.json", cases.dump());

  proc::RunOptions run;
  run.argv = {"/usr/bin/python3", LEAN_RDFLIB_PEER, nt_path.string(), cases_path.string(), kNs};
  run.timeout = std::chrono::minutes(2);
  auto ran = proc::run(run);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_TRUE(ran->success()) << ran->describe() << "\n" << ran->err;
  auto answers = nlohmann::json::parse(ran->out);

  for (std::size_t i = 0; i < searches.size(); ++i) {
    const auto& s = searches[i];
    auto ours = search_lean_stores(root, s.text, s.limit);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    std::multiset<HitKey> got;
    for (const auto& h : *ours) {
      EXPECT_EQ(h.project_key, "proj");
      EXPECT_FALSE(h.line);
      got.insert(key_of(h));
    }
    const auto& peer = answers["search"][i];
    auto limited = keys(peer["limited"]);
    auto all = keys(peer["all"]);
    if (all.size() <= s.limit) {
      EXPECT_EQ(got, limited) << "text '" << s.text << "' limit " << s.limit;
    } else {
      EXPECT_EQ(got.size(), limited.size()) << "text '" << s.text << "' limit " << s.limit;
      EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()))
          << "text '" << s.text << "' limit " << s.limit;
    }
  }
  // The fixture exercises what the table claims: a name with two classes and
  // two statements, and all four hasSorry forms, reach the comparison.
  EXPECT_EQ(keys(answers["search"][3]["all"]).size(), 4u);
  EXPECT_EQ(keys(answers["search"][0]["all"]).size(), 16u);

  auto store = open_lean_store(store_dir);
  ASSERT_TRUE(store.has_value());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    auto e = declaration_exists(*store, LeanStoreSettings{}, asks[i]);
    auto s = declaration_has_sorry(*store, LeanStoreSettings{}, asks[i]);
    ASSERT_TRUE(e && s);
    EXPECT_EQ(*e, answers["ask"][i]["exists"].get<bool>()) << asks[i];
    EXPECT_EQ(*s, answers["ask"][i]["has_sorry"].get<bool>()) << asks[i];
  }
}

}  // namespace
}  // namespace tamrow::compose::lean
