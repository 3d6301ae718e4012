/*
 * Checks the text and the inspection calls of WorkerError, the variant that a failed worker
 * request returns, and the OsError it carries for system failures. Errors are built either as a
 * bare alternative or through the factories remote, protocol and download, then read back through
 * message(), kind() and as<>(). A last test covers the step from the general Error to OsError. The
 * texts are compared whole, so a change of wording shows up here.
 */
#include "ml/worker_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamrow::ml {
namespace {

using namespace std::chrono_literals;

struct DisplayCase {
  const char* name;
  WorkerError error;
  std::string text;
};

TEST(WorkerError, DisplayTexts) {
  json::JsonError bad_json;
  bad_json.text = "expected value";
  bad_json.line = 1;
  bad_json.column = 3;

  const std::vector<DisplayCase> cases = {
      {"spawn", {worker_error::Spawn{"/opt/w", OsError::from_errno(ENOENT)}},
       "failed to spawn ml worker at \"/opt/w\": No such file or directory"},
      {"spawn ocr client", {worker_error::Spawn{"/opt/w", OsError::from_errno(EACCES), "ocr"}},
       "failed to spawn ocr worker at \"/opt/w\": Permission denied"},
      // The path is shown quoted and escaped so a strange name cannot pass
      // for part of the message.
      {"spawn odd path", {worker_error::Spawn{"/a \"b\"\\c\n\xff", OsError{0, "boom"}}},
       "failed to spawn ml worker at \"/a \\\"b\\\"\\\\c\\n\\xff\": boom"},
      {"io", {worker_error::Io{OsError::from_errno(EPIPE)}}, "io: Broken pipe"},
      {"timeout", {worker_error::Timeout{60s}}, "worker timed out after 60s"},
      {"timeout long", {worker_error::Timeout{900s}}, "worker timed out after 900s"},
      {"timeout fraction", {worker_error::Timeout{1500ms}}, "worker timed out after 1.5s"},
      {"remote", WorkerError::remote("CUDA out of memory"),
       "worker returned an error: CUDA out of memory"},
      {"protocol", WorkerError::protocol("tokenize batch: bad token"),
       "protocol violation: tokenize batch: bad token"},
      {"json", {worker_error::Serialisation{bad_json}},
       "json: expected value at line 1 column 3"},
      {"download", WorkerError::download("hf download http://127.0.0.1:1/m: Couldn't connect to server"),
       "download failed: hf download http://127.0.0.1:1/m: Couldn't connect to server"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.name;
}

TEST(WorkerError, KindFollowsTheVariant) {
  EXPECT_EQ(WorkerError::protocol("x").kind(), WorkerErrorKind::Protocol);
  EXPECT_EQ(WorkerError{worker_error::Timeout{1s}}.kind(), WorkerErrorKind::Timeout);
  // as<>() yields a pointer to the held alternative. The next check dereferences it within the
  // same full expression, while the temporary WorkerError still exists; don't store such a pointer
  // from a temporary.
  ASSERT_NE(WorkerError::remote("m").as<worker_error::Remote>(), nullptr);
  EXPECT_EQ(WorkerError::remote("m").as<worker_error::Remote>()->message, "m");
}

// The context "open /x" is dropped while the errno survives in code. An Error made from plain text
// has no system part to pick out, so its whole text becomes the message.
TEST(OsError, FromKitErrorKeepsOnlyTheSystemText) {
  EXPECT_EQ(OsError::from(Error::from_errno(ENOENT, "open /x")).message, "No such file or directory");
  EXPECT_EQ(OsError::from(Error::from_errno(ENOENT, "open /x")).code, ENOENT);
  EXPECT_EQ(OsError::from(Error("plain")).message, "plain");
}

}  // namespace
}  // namespace tamrow::ml
