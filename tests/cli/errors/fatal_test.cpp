/*
 * Follows a failed command to the end of the process: error_code_of classifies a CommandError,
 * fatal_report_text and build_error_diagnostic shape the report, and report_fatal_error emits it
 * and exits with the status belonging to the code. The exiting calls run as death tests in a child
 * process, so the output context set up there does not leak into other tests.
 */
#include "cli/errors/fatal.hpp"

#include "output/context.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::errors {
namespace {

// Adding context to a coded error keeps its kind, but building a new Error from its message keeps
// only the text, and the code falls back to E0000.
TEST(ErrorCodeOf, KindsSurviveContextButNotRewrapping) {
  struct Case {
    const char* what;
    CommandError error;
    ErrorCode expected;
  };
  const CommandError denied_in_context = CommandError::device_login_denied().context("login").context("poll token");
  const Case cases[] = {
      {"plain", CommandError(Error("boom")), ErrorCode::E0000},
      {"plain in context", CommandError(Error("boom").context("read x")), ErrorCode::E0000},
      {"compat", CommandError::malformed_compat_json("eof"), ErrorCode::E9001},
      {"network", CommandError::device_login_network_error("down"), ErrorCode::E5003},
      {"expired in context", CommandError::device_login_expired().context("login"), ErrorCode::E8101},
      {"denied in two contexts", denied_in_context, ErrorCode::E8102},
      {"not signed in", CommandError::not_signed_in("no key"), ErrorCode::E8103},
      // A new error whose cause is the coded one's text is not the coded kind.
      {"coded cause", CommandError(Error(CommandError::device_login_expired().message()).context("whoami")),
       ErrorCode::E0000},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_of(c.error), c.expected) << c.what;
  // Each context() puts its text in front, so the one added last is read first.
  EXPECT_EQ(denied_in_context.message(), "poll token: login: sign-in was denied");
  EXPECT_EQ(CommandError::malformed_compat_json("eof").message(), "compat.json is malformed: eof");
}

TEST(FatalReport, HumanAndMachineForms) {
  const CommandError e(Error("B").context("A"));
  const auto meta = output::new_envelope_meta_at("cite", {}, true);
  EXPECT_EQ(fatal_report_text(false, "cite", ErrorCode::E0000, e, meta), "Error: A: B\n");
  // The exact comparison fixes the key order and the tamrow_version text too, so a change to
  // either has to be made here as well.
  EXPECT_EQ(fatal_report_text(true, "cite", ErrorCode::E0000, e, meta),
            R"({"ok":false,"diagnostics":[{"severity":"error","code":"E0000","source":"cite","message":"A: B"}],)"
            R"("meta":{"command":"cite","schema_version":"1","tamrow_version":"0.3.7"}})"
            "\n");
}

TEST(FatalReport, DiagnosticCarriesCodeAndCommand) {
  const auto d = build_error_diagnostic("login", ErrorCode::E8102, CommandError::device_login_denied());
  // The diagnostic carries the plain number; the E prefix belongs to the text form.
  EXPECT_EQ(d.code, 8102u);
  EXPECT_EQ(d.source, "login");
  EXPECT_EQ(d.message, "sign-in was denied");
  EXPECT_FALSE(d.range.has_value());
  EXPECT_TRUE(d.related.empty());
}

// EXPECT_EXIT matches its pattern against stderr, so both the human and the JSON report must be
// written there. The leading ^ demands that nothing is printed before the report.
TEST(FatalReportDeathTest, EndsWithTheCodesStatus) {
  // No output context yet: the human form, whatever was asked for.
  EXPECT_EXIT(report_fatal_error("login", ErrorCode::E8101, CommandError::device_login_expired()),
              ::testing::ExitedWithCode(51), "^Error: device code expired before it was approved");
  // init and the report form one statement, so both run in the same child and the report finds the
  // Json format already chosen.
  EXPECT_EXIT(
      {
        output::init({output::OutputFormat::Json, false, 0, false, true});
        report_fatal_error("schema", ErrorCode::E9001, CommandError::malformed_compat_json("x"));
      },
      ::testing::ExitedWithCode(70), R"(^\{"ok":false,"diagnostics":\[\{"severity":"error","code":"E9001")");
  EXPECT_EXIT(exit_with_code(11), ::testing::ExitedWithCode(11), "");
}

}  // namespace
}  // namespace tamrow::cli::errors
