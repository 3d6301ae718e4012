/*
 * Pins the exact JSON text of command results by comparing whole strings, so member order, null
 * members and omitted members all count. Summaries are turned into text in one call, alone or
 * inside an envelope, and progress events become one line each. The write_ helpers instead add a
 * member to an object that the caller has already begun on a json::Writer and must end afterwards;
 * the text collects in the string the writer was built on.
 */
#include "cli/io/results/results.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::io {
namespace {

// Meta made this way prints just the command and the two version members, which lets the whole
// envelope line be compared with a literal.
output::EnvelopeMeta det_meta(std::string command) { return output::new_envelope_meta_at(command, {}, true); }

TEST(ResultRecords, SyncSummaryLeavesOutTimingsWhenAbsent) {
  SyncSummary s{3, 1, 9, std::nullopt};
  output::Envelope<SyncSummary> env;
  env.data = &s;
  env.meta = det_meta("rag.sync");
  EXPECT_EQ(envelope_line(env),
            R"({"ok":true,"data":{"added":3,"removed":1,"unchanged":9},"meta":{"command":"rag.sync","schema_version":"1","tamrow_version":"0.3.7"}})"
            "\n");
  // Once set, the timings come last as a nested object; while absent the member is missing
  // altogether, not null.
  s.phase_ms = PhaseTimings{5, 6, 7};
  EXPECT_EQ(json::to_text(s), R"({"added":3,"removed":1,"unchanged":9,"phase_ms":{"scan":5,"reconcile":6,"persist":7}})");
}

TEST(ResultRecords, AbsentValuesAreNullUnlessLeftOut) {
  // Unlike the timings above, an absent project keeps its member and prints null.
  EXPECT_EQ(json::to_text(PruneSummary{"papers", std::nullopt, 2}), R"({"corpus":"papers","project":null,"removed":2})");
  AcquireSummary a;
  a.committed = true;
  a.acquired = 1;
  // Counters left at zero and an empty entries list are still printed.
  EXPECT_EQ(json::to_text(a),
            R"({"committed":true,"eligible":0,"skipped_has_pdf":0,"skipped_no_doi":0,"unknown_key":0,"acquired":1,)"
            R"("rejected":0,"no_source":0,"errored":0,"detached_non_pdf":0,"entries":[]})");
  a.entries.push_back({"k", "10.1/x", "acquired", std::nullopt});
  EXPECT_NE(json::to_text(a).find(R"("entries":[{"key":"k","doi":"10.1/x","status":"acquired","detail":null}])"),
            std::string::npos);
}

TEST(ResultRecords, RequirementAndIntegrityMembers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // An absent path or remedy is dropped from a requirement, whereas absent integrity on the same
  // object is written as null.
  write_requirement(w, "daemon", Requirement{false, true, std::nullopt, "start it"});
  write_requirement(w, "library", Requirement{true, false, "/lib", std::nullopt});
  write_integrity_field(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"daemon":{"ok":false,"required":true,"remedy":"start it"},"library":{"ok":true,"required":false,"path":"/lib"},"integrity":null})");

  std::string digest;
  json::Writer w2(digest);
  w2.begin_object();
  write_integrity_field(w2, std::string("ab12"));
  w2.end_object();
  EXPECT_EQ(digest, R"({"integrity":{"blake3":"ab12"}})");
}

TEST(ResultRecords, LayerStatusTaggedByKindFirst) {
  // The helper writes the "status" key itself. An ok status has no reason member, and quotes
  // inside a reason are escaped.
  const std::pair<compose::LayerStatus, std::string> cases[] = {
      {compose::LayerStatus::ok(), R"({"status":{"kind":"ok"}})"},
      {compose::LayerStatus::unavailable("no lean workspace"),
       R"({"status":{"kind":"unavailable","reason":"no lean workspace"}})"},
      {compose::LayerStatus::errored("index \"x\" broken"),
       R"({"status":{"kind":"errored","reason":"index \"x\" broken"}})"},
  };
  for (const auto& [status, want] : cases) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_source_status(w, status);
    w.end_object();
    EXPECT_EQ(out, want);
  }
}

TEST(ResultRecords, SyncProgressLinesTagFirst) {
  const std::pair<records::SyncProgress, std::string> cases[] = {
      {records::SyncScan{1, 4, "smith2020"}, R"({"phase":"scan","done":1,"total":4,"key":"smith2020"})"},
      {records::SyncEmbed{2, 4}, R"({"phase":"embed","done":2,"total":4})"},
      {records::SyncPersist{}, R"({"phase":"persist"})"},
      {records::SyncDone{1, 0, 3}, R"({"phase":"done","added":1,"removed":0,"unchanged":3})"},
  };
  // The newline is part of what sync_progress_line returns.
  for (const auto& [event, line] : cases) EXPECT_EQ(sync_progress_line(event), line + "\n");
}

}  // namespace
}  // namespace tamrow::cli::io
