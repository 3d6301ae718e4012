// Reading and writing the reception record: each reading rule as a document
// and its outcome, the `--json` form, and the cache file's name.
#include "daemon/reception/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tamrow::daemon::reception {
namespace {

// One record with every field, compact, members in declaration order.
const std::string kBase =
    R"({"schema_version":"1","subject":{"kind":"arxiv","id":"2412.14740","version":2,)"
    R"("parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"]},"as_of":"2025-03-01","ingest_run":"run-7",)"
    R"("corpus_snapshot":"snap-3","classifier":{"tier1":"rules","tier2":"nli","tier3":"llm"},)"
    R"("totals":{"citing_papers":7,"supporting":3,"mentioning":2,"contrasting":1,"background":1},)"
    R"("citations":[{"citing_id":"arxiv/2501.00001","citing_kind":"arxiv",)"
    R"("context":{"sentence":"S","paragraph":"P","section_path":"2/2.1"},)"
    R"("classification":{"function":"supporting","tier":"tier1","confidence":0.9},)"
    R"("evidence":{"extracted_from":"pdf","blake3":"ab"}}],)"
    R"("signature":{"algorithm":"ed25519","key_id":"k1","signature_b64":"AAAA"}})";

// kBase with each `from` replaced by `to`, in order; a missing `from` is a
// mistake in the table.
std::string edited(std::initializer_list<std::pair<std::string, std::string>> edits) {
  // Each call starts from its own copy of kBase, so one case's edits never reach another case.
  std::string doc = kBase;
  for (const auto& [from, to] : edits) {
    // The search runs from the start of the text as edited so far and finds the first match only.
    // A later edit therefore sees what earlier ones wrote, and a `from` that occurs twice changes
    // just its first place.
    const auto at = doc.find(from);
    // EXPECT is used because ASSERT needs a function returning void, and this one returns the
    // document. The test is marked failed and the remaining edits still run.
    EXPECT_NE(at, std::string::npos) << "no " << from << " in the base record";
    // Calling replace with npos as the position would throw std::out_of_range, so a missing `from`
    // leaves the text as it was.
    if (at != std::string::npos) doc.replace(at, from.size(), to);
  }
  return doc;
}

// One row of the refusal table: the name labels a failure, the document goes to the reader, and
// the message must match exactly up to the position.
struct Refused {
  const char* name;
  std::string document;
  std::string message;  // the error's text before " at line"
};

TEST(ReceptionRecord, RefusesEachMalformedDocumentWithTheReadersMessage) {
  // With as_of and totals both gone, only as_of is reported, as it comes first. A renamed
  // `citations` is skipped as an unknown key and then reported missing. Structs may also be arrays
  // read by position: three elements for Subject give a length error, while a fifth is left over
  // after the four are read and gives "trailing characters". For the integer fields, a whole
  // number out of range is an "invalid value" and a fraction an "invalid type".
  const std::vector<Refused> cases = {
      {"missing tier1", edited({{R"("tier1":"rules",)", ""}}), "missing field `tier1`"},
      {"first missing field in table order", edited({{R"("as_of":"2025-03-01",)", ""}, {R"("totals":{"citing_papers":7,"supporting":3,"mentioning":2,"contrasting":1,"background":1},)", ""}}),
       "missing field `as_of`"},
      {"no signature", edited({{R"(,"signature":{"algorithm":"ed25519","key_id":"k1","signature_b64":"AAAA"})", ""}}),
       "missing field `signature`"},
      {"no citations", edited({{R"("citations":[)", R"("cites":[)"}}), "missing field `citations`"},
      {"missing parallel identifiers", edited({{R"(,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"])", ""}}),
       "missing field `parallel_identifiers`"},
      {"duplicate id", edited({{R"("id":"2412.14740",)", R"("id":"2412.14740","id":"other",)"}}), "duplicate field `id`"},
      {"subject array too short", edited({{R"({"kind":"arxiv","id":"2412.14740","version":2,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"]})", R"(["arxiv","2412.14740",2])"}}),
       "invalid length 3, expected struct Subject with 4 elements"},
      {"evidence array too short", edited({{R"({"extracted_from":"pdf","blake3":"ab"})", R"([])"}}),
       "invalid length 0, expected struct Evidence with 2 elements"},
      {"subject array too long", edited({{R"({"kind":"arxiv","id":"2412.14740","version":2,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"]})", R"(["arxiv","2412.14740",2,[],"extra"])"}}),
       "trailing characters"},
      {"function in capitals", edited({{R"("function":"supporting")", R"("function":"Supporting")"}}),
       "unknown variant `Supporting`, expected one of `supporting`, `mentioning`, `contrasting`, `extends`, `background`"},
      {"tier unknown", edited({{R"("tier":"tier1")", R"("tier":"tier4")"}}),
       "unknown variant `tier4`, expected one of `tier1`, `tier2`, `tier3`"},
      {"tier as a number", edited({{R"("tier":"tier1")", R"("tier":1)"}}), "expected value"},
      {"function as null", edited({{R"("function":"supporting")", R"("function":null)"}}), "expected value"},
      {"schema version as a number", edited({{R"("schema_version":"1")", R"("schema_version":1)"}}),
       "invalid type: integer `1`, expected a string"},
      {"section path as an array", edited({{R"("section_path":"2/2.1")", R"("section_path":["2","2.1"])"}}),
       "invalid type: sequence, expected a string"},
      {"subject as a string", edited({{R"({"kind":"arxiv","id":"2412.14740","version":2,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"]})", R"("arxiv")"}}),
       "invalid type: string \"arxiv\", expected struct Subject"},
      {"negative count", edited({{R"("supporting":3)", R"("supporting":-1)"}}), "invalid value: integer `-1`, expected u64"},
      {"fractional count", edited({{R"("supporting":3)", R"("supporting":1.5)"}}),
       "invalid type: floating point `1.5`, expected u64"},
      {"version past u32", edited({{R"("version":2)", R"("version":4294967296)"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative version", edited({{R"("version":2)", R"("version":-1)"}}), "invalid value: integer `-1`, expected u32"},
      {"text after the record", kBase + " x", "trailing characters"},
      {"second record", kBase + kBase, "trailing characters"},
  };
  for (const auto& c : cases) {
    // The trace adds the case's name to any failure below, since all cases share the same few
    // lines.
    SCOPED_TRACE(c.name);
    auto r = parse_reception_blob(c.document);
    // An accepted document has no error to read, so the test stops here instead of going on to
    // r.error().
    ASSERT_FALSE(r.has_value());
    const std::string m = r.error().message();
    EXPECT_EQ(m.substr(0, m.find(" at line ")), c.message);
    EXPECT_NE(m.find(" at line 1 column "), std::string::npos) << m;
  }
}

TEST(ReceptionRecord, ReadsEveryAcceptedForm) {
  // The unedited record is the reference value that the respelled documents further down are
  // compared with.
  auto full = parse_reception_blob(kBase);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->subject.version, 2u);
  EXPECT_EQ(full->classifier.tier3, "llm");
  // The comparison with 0.9f is exact and depends on the value being held as a float: 0.9 kept as
  // a double would not equal 0.9f.
  EXPECT_EQ(full->citations.at(0).classification.confidence, 0.9f);
  // The totals speak of 7 papers while the list holds one citation, and the record still reads, so
  // the reader does not hold the two against each other.
  EXPECT_EQ(full->totals.citing_papers, 7u);

  struct Accepted {
    const char* name;
    std::string document;
  };
  const std::vector<Accepted> same_as_base = {
      {"white space around", " \n\t" + kBase + " \r\n "},
      {"tier as a one-member object", edited({{R"("tier":"tier1")", R"("tier":{"tier1":null})"}})},
      {"unknown keys at every depth, repeated too",
       edited({{R"({"schema_version")", R"({"x":{"deep":[1,null]},"x":null,"schema_version")"},
               {R"("kind":"arxiv")", R"("note":[],"kind":"arxiv")"},
               {R"("tier1":"rules")", R"("tier1":"rules","tier0":null)"},
               {R"("citing_kind":"arxiv")", R"("citing_kind":"arxiv","extra":{"a":{"b":"c"}})"},
               {R"("confidence":0.9)", R"("confidence":0.9,"why":"cue")"},
               {R"("blake3":"ab")", R"("blake3":"ab","size":3)"},
               {R"("signature_b64":"AAAA")", R"("signature_b64":"AAAA","issued":1)"}})},
      {"records as arrays", edited({{R"({"kind":"arxiv","id":"2412.14740","version":2,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"]})", R"(["arxiv","2412.14740",2,["doi/10.48550%2FarXiv.2412.14740"]])"},
                                    {R"({"extracted_from":"pdf","blake3":"ab"})", R"(["pdf","ab"])"}})},
      {"members in another order", edited({{R"({"extracted_from":"pdf","blake3":"ab"})", R"({"blake3":"ab","extracted_from":"pdf"})"}})},
      {"an escaped character", edited({{R"("sentence":"S")", R"("sentence":"\u0053")"}})},
  };
  for (const auto& c : same_as_base) {
    SCOPED_TRACE(c.name);
    auto r = parse_reception_blob(c.document);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Whole records are compared, so a form that reads without error but puts a value in the wrong
    // field fails too.
    EXPECT_EQ(*r, *full);
  }

  // Optional fields absent and null read as none; an empty list reads.
  for (const std::string& doc :
       {edited({{R"("version":2,)", ""}, {R"(,"tier2":"nli","tier3":"llm")", ""}, {R"("citations":[{)", R"("old":[{)"}, {R"(}}],)", R"(}}],"citations":[],)"}}),
        edited({{R"("version":2,)", R"("version":null,)"}, {R"(,"tier2":"nli","tier3":"llm")", R"(,"tier2":null,"tier3":null)"}, {R"("citations":[{)", R"("old":[{)"}, {R"(}}],)", R"(}}],"citations":[],)"}})}) {
    // The first document leaves the optional members out and the second writes them as null; both
    // must end in the same state. To empty the list, the edits rename `citations` to `old`, which
    // is skipped as an unknown key, and put a new `"citations":[]` after it.
    auto r = parse_reception_blob(doc);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->subject.version.has_value());
    EXPECT_FALSE(r->classifier.tier2.has_value());
    EXPECT_FALSE(r->classifier.tier3.has_value());
    // An empty list is a valid value, unlike an absent `citations`, which the refusal table
    // expects as a missing field.
    EXPECT_TRUE(r->citations.empty());
  }

  // The bounds of the integers, "extends" without a count of its own, and
  // numbers of any kind for the confidence.
  auto bounds = parse_reception_blob(edited({{R"("citing_papers":7)", R"("citing_papers":18446744073709551615)"},
                                             {R"("version":2)", R"("version":4294967295)"},
                                             {R"("function":"supporting")", R"("function":"extends")"},
                                             {R"("confidence":0.9)", R"("confidence":1)"}}));
  ASSERT_TRUE(bounds.has_value()) << bounds.error().message();
  // This is 2^64 - 1, the largest u64. It must arrive exactly; a detour through a double would
  // round it to 2^64.
  EXPECT_EQ(bounds->totals.citing_papers, 18446744073709551615u);
  // This is 2^32 - 1, the largest u32; the refusal table holds the next number, 4294967296.
  EXPECT_EQ(bounds->subject.version, 4294967295u);
  EXPECT_EQ(bounds->citations[0].classification.function, ReceptionFunction::Extends);
  EXPECT_EQ(bounds->citations[0].classification.confidence, 1.0f);
  // One more than the largest u64 must be refused, not wrapped to 0 or clamped. Only the refusal
  // is checked here, not its message.
  EXPECT_FALSE(parse_reception_blob(edited({{R"("citing_papers":7)", R"("citing_papers":18446744073709551616)"}})));

  // 1e39 fits a double but is above the largest float, about 3.4e38, so narrowing it gives
  // infinity and not an error.
  auto huge = parse_reception_blob(edited({{R"("confidence":0.9)", R"("confidence":1e39)"}}));
  ASSERT_TRUE(huge.has_value()) << huge.error().message();
  EXPECT_TRUE(std::isinf(huge->citations[0].classification.confidence));
  // JSON has no way to write infinity, so the value becomes null. The key stays, unlike an absent
  // optional field, which is left out altogether.
  EXPECT_NE(reception_blob_json(*huge).find("\"confidence\": null"), std::string::npos);
}

TEST(ReceptionRecord, BytesThatAreNotUtf8AreRefused) {
  // The byte 0xFF never occurs in UTF-8. An ordinary literal is needed here, since a raw string
  // would pass on the four characters `\xff` and not the single byte.
  auto r = parse_reception_blob(edited({{R"("sentence":"S")", "\"sentence\":\"\xff\""}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid unicode code point"), std::string::npos) << r.error().message();
}

TEST(ReceptionRecord, JsonOutputKeepsDeclarationOrderAndLeavesOutAbsentFields) {
  auto with_all = parse_reception_blob(kBase);
  ASSERT_TRUE(with_all.has_value());
  // The whole text is compared, so the two-space indent, the member order and the final line break
  // are all fixed. The confidence must print as 0.9: widening the float to a double first would
  // show about 0.89999998.
  EXPECT_EQ(reception_blob_json(*with_all), R"({
  "schema_version": "1",
  "subject": {
    "kind": "arxiv",
    "id": "2412.14740",
    "version": 2,
    "parallel_identifiers": [
      "doi/10.48550%2FarXiv.2412.14740"
    ]
  },
  "as_of": "2025-03-01",
  "ingest_run": "run-7",
  "corpus_snapshot": "snap-3",
  "classifier": {
    "tier1": "rules",
    "tier2": "nli",
    "tier3": "llm"
  },
  "totals": {
    "citing_papers": 7,
    "supporting": 3,
    "mentioning": 2,
    "contrasting": 1,
    "background": 1
  },
  "citations": [
    {
      "citing_id": "arxiv/2501.00001",
      "citing_kind": "arxiv",
      "context": {
        "sentence": "S",
        "paragraph": "P",
        "section_path": "2/2.1"
      },
      "classification": {
        "function": "supporting",
        "tier": "tier1",
        "confidence": 0.9
      },
      "evidence": {
        "extracted_from": "pdf",
        "blake3": "ab"
      }
    }
  ],
  "signature": {
    "algorithm": "ed25519",
    "key_id": "k1",
    "signature_b64": "AAAA"
  }
}
)");

  // Covers both ways for an optional field to be empty, with `version` null and the two tiers
  // absent, next to a list that is present but has no elements.
  auto bare = parse_reception_blob(edited({{R"("version":2,)", R"("version":null,)"},
                                           {R"(,"parallel_identifiers":["doi/10.48550%2FarXiv.2412.14740"])", R"(,"parallel_identifiers":[])"},
                                           {R"(,"tier2":"nli","tier3":"llm")", ""}}));
  ASSERT_TRUE(bare.has_value());
  const std::string out = reception_blob_json(*bare);
  // `id` must be followed directly by the list, so a null `version` on input leaves no line
  // behind. The empty list is still written, as `[]` on one line.
  EXPECT_NE(out.find("    \"id\": \"2412.14740\",\n    \"parallel_identifiers\": []\n  },"), std::string::npos) << out;
  // With both optional tiers gone, `tier1` is the last member and must carry no comma.
  EXPECT_NE(out.find("  \"classifier\": {\n    \"tier1\": \"rules\"\n  },"), std::string::npos) << out;
  // The quote before the word matters: it keeps the search from matching inside
  // `"schema_version"`.
  EXPECT_EQ(out.find("\"version\""), std::string::npos);
  EXPECT_EQ(out.find("\"tier2\""), std::string::npos);
}

TEST(ReceptionRecord, CacheFileNameReplacesEverySlash) {
  const std::filesystem::path dir = "/data/cache/reception";
  // Only slashes change. The `%2F` in the doi case is neither decoded nor replaced, and colons and
  // dots stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"arxiv/2412.14740v2", "arxiv__2412.14740v2.json"},
      {"doi/10.1038%2Fs41586-022-05172-4", "doi__10.1038%2Fs41586-022-05172-4.json"},
      {"ecli/ECLI:EU:C:2024:347", "ecli__ECLI:EU:C:2024:347.json"},
      {"plain", "plain.json"},
      {"a/b/c", "a__b__c.json"},
  };
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(reception_cache_path(dir, id), dir / name) << id;
    // A slash left in the name would make a directory level: `a/b/c` would then have the parent
    // `dir/a/b`, and the file would not lie directly in the cache directory.
    EXPECT_EQ(reception_cache_path(dir, id).parent_path(), dir) << id;
  }
}

}  // namespace
}  // namespace tamrow::daemon::reception
