/*
 * Checks the exact JSON text of the output envelope and its parts: verdict, data, diagnostics,
 * evidence and meta. Most tests fill in a value, write it and compare the whole string, so member
 * order, omitted members and escaping are all fixed by the expected text. Metadata is mostly made
 * in deterministic mode, which leaves out the timestamp and keeps the lines the same from run to
 * run. The last test covers a write that fails.
 */
#include "output/envelope.hpp"

#include "base/json_value.hpp"
#include "output/meta_value.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tamrow::output {
namespace {

// The time passed here does not matter, because deterministic mode drops the timestamp.
EnvelopeMeta det_meta(std::string command) { return new_envelope_meta_at(command, {}, true); }

struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
};
// Members are written in the order of the `field` calls, so `x` precedes `label`. The record is
// static, which keeps the returned reference valid after the call.
const json::Record<Point>& json_record(json::Tag<Point>) {
  static const auto r = json::Record<Point>("Point").field("x", &Point::x).field("label", &Point::label);
  return r;
}

TEST(Envelope, SuccessCarriesOkDataMetaInThatOrderOnly) {
  Point p{7, std::nullopt};
  Envelope<Point> env;
  // The envelope holds a pointer to the data, so `p` has to live until the line has been written.
  env.data = &p;
  env.meta = det_meta("cite.show");
  // An empty optional inside the data is written as null, whereas unused envelope members such as
  // `verdict` and `evidence` are left out altogether.
  EXPECT_EQ(envelope_line(env),
            R"({"ok":true,"data":{"x":7,"label":null},"meta":{"command":"cite.show","schema_version":"1","tamrow_version":"0.3.7"}})"
            "\n");
}

TEST(Envelope, WithoutDataHasOkAndMetaOnly) {
  Envelope<NoData> env;
  env.ok = false;
  env.meta = det_meta("x");
  EXPECT_EQ(envelope_line(env), R"({"ok":false,"meta":{"command":"x","schema_version":"1","tamrow_version":"0.3.7"}})" "\n");
}

TEST(Envelope, EveryMemberInDeclaredOrder) {
  Point p{1, "a"};
  Envelope<Point> env;
  env.verdict = Verdict::unknown("no network");
  env.data = &p;
  Diagnostic d;
  d.range = SourceSpan{"main.tex", {3, 4}, {3, 9}};
  d.severity = DiagnosticSeverity::Warning;
  d.code = 3002;
  d.source = "cite";
  d.message = "drift";
  d.related.push_back({SourceSpan{"refs.bib", {1, 0}, {1, 5}}, "here"});
  env.diagnostics.push_back(d);
  env.evidence = EvidenceStamp{"audit", "cite-metadata", "v1", "abc"};
  env.meta = det_meta("cite.verify");
  // Set after the metadata is built. In the envelope it is written last, behind `tamrow_version`.
  env.meta.elapsed_ms = 12;
  EXPECT_EQ(envelope_line(env),
            R"({"ok":true,"verdict":{"kind":"unknown","reason":"no network"},"data":{"x":1,"label":"a"},)"
            R"("diagnostics":[{"range":{"file":"main.tex","start":{"line":3,"character":4},"end":{"line":3,"character":9}},)"
            R"("severity":"warning","code":"E3002","source":"cite","message":"drift",)"
            R"("related":[{"location":{"file":"refs.bib","start":{"line":1,"character":0},"end":{"line":1,"character":5}},"message":"here"}]}],)"
            R"("evidence":"audit:cite-metadata:v1@abc",)"
            R"("meta":{"command":"cite.verify","schema_version":"1","tamrow_version":"0.3.7","elapsed_ms":12}})"
            "\n");
}

TEST(Envelope, DiagnosticMembersAndCodePadding) {
  struct Case {
    std::uint32_t code;
    DiagnosticSeverity severity;
    std::string expected;
  };
  // Codes are padded with zeros to four digits and never cut: 2 becomes E0002 and 123456 stays
  // E123456. With no range and no related entries, those members are absent.
  const Case cases[] = {
      {2, DiagnosticSeverity::Error, R"({"severity":"error","code":"E0002","source":"repl","message":"a\nb"})"},
      {0, DiagnosticSeverity::Hint, R"({"severity":"hint","code":"E0000","source":"repl","message":"a\nb"})"},
      {2005, DiagnosticSeverity::Information, R"({"severity":"information","code":"E2005","source":"repl","message":"a\nb"})"},
      {123456, DiagnosticSeverity::Warning, R"({"severity":"warning","code":"E123456","source":"repl","message":"a\nb"})"},
  };
  for (const auto& c : cases) {
    Diagnostic d;
    d.severity = c.severity;
    d.code = c.code;
    d.source = "repl";
    // A real line feed here. In the raw strings above, `\n` is a backslash and an n, which is the
    // escaped form expected in the JSON.
    d.message = "a\nb";
    std::string out;
    json::Writer w(out);
    write_diagnostic(w, d);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Envelope, VerdictAndEvidenceForms) {
  const std::pair<Verdict, std::string> verdicts[] = {
      {Verdict::clean(), R"({"kind":"clean"})"},
      {Verdict::flagged(), R"({"kind":"flagged"})"},
      {Verdict::unknown("r\"q"), R"({"kind":"unknown","reason":"r\"q"})"},
  };
  for (const auto& [v, expected] : verdicts) {
    std::string out;
    json::Writer w(out);
    write_verdict(w, v);
    EXPECT_EQ(out, expected);
  }
  // Without a fourth part, the text ends at the version and has no `@`.
  EXPECT_EQ(new_evidence_stamp("audit", "cite-metadata").text(), "audit:cite-metadata:v1");
  // The extra parentheses are needed: the commas between the braces would otherwise split the
  // macro's arguments.
  EXPECT_EQ((EvidenceStamp{"a", "b", "v2", "s"}.text()), "a:b:v2@s");
}

TEST(Envelope, MetaTimestampIsWholeSecondsUtcUnlessDeterministic) {
  // The fraction is just under a full second, so a result ending in :20 shows that it is cut off,
  // not rounded up to :21.
  const time::UtcTime t{1700000000, 987654321};
  EXPECT_EQ(new_envelope_meta_at("c", t, false).timestamp, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(new_envelope_meta_at("c", t, true).timestamp.has_value());
}

TEST(Envelope, MetaAsValueHasKeysInByteOrderAndSameOmissions) {
  auto m = new_envelope_meta_at("repl", time::UtcTime{0, 0}, false);
  m.elapsed_ms = 3;
  // As a generic value the keys are sorted, so `elapsed_ms` moves ahead of `schema_version`,
  // unlike in the envelope line.
  EXPECT_EQ(json::write(meta_to_value(m)),
            R"({"command":"repl","elapsed_ms":3,"schema_version":"1","tamrow_version":"0.3.7","timestamp":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(json::write(meta_to_value(det_meta("repl"))),
            R"({"command":"repl","schema_version":"1","tamrow_version":"0.3.7"})");
}

TEST(Envelope, GenericDataComesOutInKeyOrder) {
  const json::json data = json::parse_sorted(R"({"b":1,"a":{"d":2,"c":3}})").value();
  Envelope<json::json> env;
  env.data = &data;
  env.meta = det_meta("gpu.status");
  // The first 37 characters end at the comma after the inner object. That is enough to show `a`
  // ahead of `b` and `c` ahead of `d`, the reverse of the input.
  EXPECT_EQ(envelope_line(env).substr(0, 37), R"({"ok":true,"data":{"a":{"c":3,"d":2},)");
}

TEST(Envelope, FailedWriteIsReturned) {
  // A stream opened for reading refuses writes, as a closed pipe would.
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  std::recursive_mutex m;
  auto st = write_line_locked(f, m, "{\"ok\":true}\n");
  // Closed before the assertions, since a failing ASSERT returns from the test at once.
  std::fclose(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().sys_errno(), 0);
}

}  // namespace
}  // namespace tamrow::output
