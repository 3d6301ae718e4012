/*
 * Checks the JSON request body that `feedback_request_body` builds from a parsed feedback command.
 * The body is compared as bytes, so member order and escaping count as much as the values. An
 * optional context file is read, parsed and merged over the default context members, and a failure
 * at any of these stages has to come back as an error naming the file.
 */
#include "cli/commands/feedback.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tamrow::cli::commands {
namespace {

FeedbackCmd args(std::optional<Path> context = std::nullopt, std::optional<std::string> dedup = std::nullopt) {
  return FeedbackCmd{"bug", "", "it \"broke\"\n", std::move(context), std::move(dedup)};
}

TEST(FeedbackBody, BytesInByteOrder) {
  // Members come out sorted by name, whatever order the command holds them in. An unset dedup key
  // leaves no member behind.
  auto plain = feedback_request_body(args());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain,
            R"({"body":"it \"broke\"\n","context":{"arch":"x86_64","os":"linux","tamrow_version":"0.3.7"},)"
            R"("kind":"bug","title":""})");
  // A key that is set but empty is still sent, so unset and empty stay distinct.
  auto empty_key = feedback_request_body(args(std::nullopt, std::string()));
  ASSERT_TRUE(empty_key.has_value());
  EXPECT_NE(empty_key->find(R"("dedup_key":"","kind":"bug")"), std::string::npos) << *empty_key;
}

TEST(FeedbackBody, ContextFileMerges) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string context_or_error;  // the context object, or the start of the error
    bool ok;
  };
  // `{}` in an error stands for the file's path, known only once the file is written. The array is
  // echoed in compact form, `[1, 2]` as `[1,2]`. The byte 0xff cannot occur in UTF-8, and that
  // counts as a failed read, not as bad JSON.
  const Case cases[] = {
      {"members replace defaults and sort", R"({"os":"other","extra":[1,2]})",
       R"({"arch":"x86_64","extra":[1,2],"os":"other","tamrow_version":"0.3.7"})", true},
      {"nested objects sort too", R"({"z":{"b":1,"a":{"d":2,"c":3}}})",
       R"({"arch":"x86_64","os":"linux","tamrow_version":"0.3.7","z":{"a":{"c":3,"d":2},"b":1}})", true},
      {"an array", "[1, 2]", "context file {} must be a JSON object (got [1,2])", false},
      {"an empty file", "", "context file {} is not valid JSON: ", false},
      {"not UTF-8", "{\"a\":\"\xff\"}", "could not read context file {}: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(std::string(c.name) + ".json", c.content);
    auto body = feedback_request_body(args(path));
    if (c.ok) {
      ASSERT_TRUE(body.has_value()) << body.error().message();
      // The trailing comma proves that the context object ends there, with no further members.
      EXPECT_NE(body->find("\"context\":" + c.context_or_error + ","), std::string::npos) << *body;
    } else {
      ASSERT_FALSE(body.has_value());
      std::string expected = c.context_or_error;
      expected.replace(expected.find("{}"), 2, path.string());
      EXPECT_TRUE(body.error().message().starts_with(expected)) << body.error().message();
    }
  }
}

TEST(FeedbackBody, UnreadableContextFiles) {
  testing::TempDir dir;
  {
    auto missing = feedback_request_body(args(dir.path() / "missing.json"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("could not read context file " +
                                                      (dir.path() / "missing.json").string() + ": "));
  }
  {
    // A device without end is stopped at the cap, not read into memory.
    auto zero = feedback_request_body(args(Path("/dev/zero")));
    ASSERT_FALSE(zero.has_value());
    EXPECT_TRUE(zero.error().message().starts_with("could not read context file /dev/zero: "))
        << zero.error().message();
  }
  {
    // A pipe is fine: the intended use is `--context-file <(tamrow doctor --format json)`.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string doc = R"({"doctor":{"ok":true}})";
    // These 22 bytes fit in the pipe's buffer, so the write returns although nobody is reading
    // yet.
    ASSERT_EQ(::write(fds[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    ::close(fds[1]);
    // The write end must be closed by now, or the reader would wait for an end of file that never
    // comes. The read end stays open until the call returns, because the `/dev/fd` path refers to
    // it.
    auto piped = feedback_request_body(args(Path("/dev/fd/" + std::to_string(fds[0]))));
    ::close(fds[0]);
    ASSERT_TRUE(piped.has_value()) << piped.error().message();
    EXPECT_NE(piped->find(R"("doctor":{"ok":true})"), std::string::npos);
  }
}

}  // namespace
}  // namespace tamrow::cli::commands
