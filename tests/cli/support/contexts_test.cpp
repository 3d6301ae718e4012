/*
 * Checks the message and the number of context steps of the errors built for reports.
 * context_layer keeps its cause beneath one added step, while the other forms give a message with
 * no steps, even when the cause had one.
 */
#include "cli/support/contexts.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::support {
namespace {

TEST(StepContexts, EachFormRendersAsTheReportPrintsIt) {
  Error cause = Error("lock held").context("take lock");
  struct Case {
    Error error;
    std::string message;
    std::size_t steps;  // context layers kept above the cause
  };
  // The byte 0xFF is not valid UTF-8, so the path shows U+FFFD (EF BF BD) in its place. Quotes
  // inside an identifier are escaped.
  const std::vector<Case> cases = {
      {open_library_error("/lib/\xffx", cause), "open library at /lib/\xEF\xBF\xBDx: take lock: lock held", 0},
      {step_error("read {}: {}", "smith2020", cause.message()), "read smith2020: take lock: lock held", 0},
      {context_layer(kVerifierExecutionFailed, Error("lean exited 1")), "verifier execution failed: lean exited 1", 1},
      {message_only(cause), "take lock: lock held", 0},
      {version_needs_arxiv_error("10.1/x\"y", Error("unparseable arXiv identifier: no")),
       "--version applies to arXiv identifiers only, and \"10.1/x\\\"y\" is not one: unparseable arXiv identifier: no",
       0},
      {unknown_corpus_error("invalid corpus `x`"),
       "invalid corpus `x`. Expected one of: library, lean, code, workspace, filesystem", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.steps().size(), c.steps) << c.message;
  }
}

}  // namespace
}  // namespace tamrow::cli::support
