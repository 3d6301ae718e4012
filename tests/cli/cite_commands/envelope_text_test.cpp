// The envelope of a report written in pieces is the line the whole-data
// writer gives, for every shape of envelope, and a failing output ends it.

#include "cli/cite_commands/envelope_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::cli::cite_cmd {
namespace {

// Produces 5000 small objects, enough that a streaming writer has to hand its text on in several
// pieces. The same function fills the whole string and the streamed one, so a difference can come
// only from the framing.
void write_data(json::Writer& w) {
  w.begin_object().key("verdicts").begin_array();
  for (int i = 0; i < 5000; ++i) w.begin_object().key("cite_key").string("k" + std::to_string(i)).end_object();
  w.end_array().end_object();
}

TEST(FramedEnvelope, IsTheWholeDataEnvelopeInPieces) {
  std::string data;
  {
    json::Writer w(data);
    write_data(w);
  }
  output::Diagnostic warning;
  warning.severity = output::DiagnosticSeverity::Warning;
  warning.message = "one entry file could not be read";
  struct Case {
    std::optional<output::Verdict> verdict;
    std::vector<output::Diagnostic> diagnostics;
    bool always_diagnostics;
    bool failed;
  };
  // The cases cover no verdict, an empty diagnostics list that is printed anyway, a verdict with a
  // warning, and a failed run.
  const Case cases[] = {
      {std::nullopt, {}, false, false},
      {output::Verdict::clean(), {}, true, false},
      {output::Verdict::unknown("no citation could be checked"), {warning}, false, false},
      {std::nullopt, {warning}, false, true},
  };
  for (const auto& c : cases) {
    const std::string whole =
        envelope_with_data("cite.check-project", data, true, c.verdict, c.diagnostics, c.always_diagnostics, c.failed);
    std::string streamed;
    std::size_t writes = 0;
    const Status st = write_framed_envelope(
        envelope_frame("cite.check-project", true, c.verdict, c.diagnostics, c.always_diagnostics, c.failed),
        [&](std::string_view text) -> Status {
          streamed += text;
          ++writes;
          return {};
        },
        write_data);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(streamed, whole);
    EXPECT_GT(writes, 3u);  // the data went out in pieces, not whole
  }
  std::size_t writes = 0;
  // write_data has no way to see the sink's error, so ending the output is the job of
  // write_framed_envelope.
  const Status failed = write_framed_envelope(envelope_frame("cite.check-project", true), [&](std::string_view) -> Status {
    ++writes;
    return fail("broken pipe");
  }, write_data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken pipe");
  // The first refused write is also the last: nothing more is sent to a broken output.
  EXPECT_EQ(writes, 1u);
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
