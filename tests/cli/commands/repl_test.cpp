/*
 * Feeds JSON request lines to the REPL loop and compares the answer lines it writes, with a shell
 * script standing in for the program that the loop starts for each command. The fixture installs
 * the script, and its path goes into the options together with a metadata function that leaves out
 * the timestamp, so whole answers can be compared as text. Input and output are stdio streams,
 * mostly in memory. Separate tests cover a child that cannot start, an output that refuses writes,
 * and the error writer called directly.
 */
#include "cli/commands/repl.hpp"

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tamrow::cli::commands {
namespace {

// Deterministic meta: no timestamp.
output::EnvelopeMeta meta(std::string_view command) { return output::new_envelope_meta_at(command, {}, true); }

// A stand-in for `tamrow`: what it prints depends on the command word.
constexpr const char* kChild = R"(#!/bin/sh
[ "$1" = "--format" ] && [ "$2" = "json" ] || { echo "bad prefix: $*"; exit 3; }
shift 2
cmd="$1"; shift
case "$cmd" in
  envelope) printf '  {"ok":true,"meta":{"request_id":"old","command":"x"},"data":{"b":1,"a":2}}\n\n' ;;
  args) printf '{"argv":"%s","n":%d}' "$*" "$#" ;;
  human) printf '  tamrow human text \n' ;;
  fail) printf 'a log line\n{"ok":false,"diagnostics":[{"code":"E3001","message":"no key k"}],"meta":{"command":"cite"}}\n' >&2; exit 20 ;;
  halfway) printf '{"ok":false}\n' >&2; exit 1 ;;
  silent) exit 0 ;;
  array) printf '[1,{"b":0,"a":1}]' ;;
  *) printf 'unknown command %s\n' "$cmd" >&2; exit 2 ;;
esac
)";

// The meta of `command` in key order, with the request id when given.
std::string meta_json(const std::string& command, const std::string& id = "") {
  // The request id falls between command and schema_version because answers list their keys
  // alphabetically. An empty id leaves the key out. Values are pasted in without escaping, so pass
  // only text that needs none.
  return R"("meta":{"command":")" + command + "\"" + (id.empty() ? "" : R"(,"request_id":")" + id + "\"") +
         R"(,"schema_version":"1","tamrow_version":"0.3.7"})";
}

// The message must arrive as a finished JSON string, quotes included, because it is inserted as
// is; that lets a case spell out inner escapes such as \". The code is passed bare and quoted
// here.
std::string error_answer(const std::string& code, const std::string& message, const std::string& id = "") {
  return R"({"diagnostics":[{"code":")" + code + R"(","message":)" + message +
         R"(,"severity":"error","source":"repl"}],)" + meta_json("repl", id) + R"(,"ok":false})";
}

// Runs the loop over `input` and gives what it wrote.
std::string run_loop(const std::string& input, const std::filesystem::path& program, bool* ok = nullptr) {
  std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  // fmemopen may refuse a zero-length buffer, so empty input is read from /dev/null, which reports
  // end of file at once.
  if (input.empty()) in = std::fopen("/dev/null", "r");
  // open_memstream brings buf and len up to date only on a flush or close, so the stream has to be
  // closed before the text is copied. The buffer then belongs to the caller and is released with
  // free.
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  ReplOptions opts{program, meta};
  const auto st = run_repl_loop(in, out, opts);
  if (ok) *ok = st.has_value();
  std::fclose(in);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

class Repl : public ::testing::Test {
 protected:
  // Must stay declared before child: members are initialised in declaration order, and child's
  // initialiser calls bin.add.
  testing::FakeBin bin;
  std::filesystem::path child = bin.add("tamrow", kChild);
};

TEST_F(Repl, AnswersEachRequestLineInTurn) {
  // One answer per expected output line, without its newline. An empty list means the loop must
  // write nothing at all.
  struct Case {
    std::string input;
    std::vector<std::string> answers;
  };
  // Left open on purpose: each case adds the meta object, with or without an id, and the closing
  // ok member.
  const std::string bye = R"({"data":{"bye":true},)";
  // Requests are objects or arrays in the order command, arguments, id. Blank lines get no answer,
  // and nothing after exit is run. A request id replaces the child's own, so "old" becomes "r1";
  // without one, "old" stays. An array answer has no place for an id, but its keys are still
  // sorted. Rejected requests are answered without their id, even when one was readable, as with
  // "q". Column 26 there is the closing brace, where the missing cmd is noticed.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n   \n\r\n", {}},
      {R"({"cmd":"exit"})" "\n" R"({"cmd":"envelope"})" "\n", {bye + meta_json("repl.exit") + R"(,"ok":true})"}},
      {R"({"cmd":"quit","id":"a","args":["ignored"]})", {bye + meta_json("repl.exit", "a") + R"(,"ok":true})"}},
      {R"({"cmd":"envelope","id":"r1"})" "\r\n",
       {R"({"data":{"a":2,"b":1},"meta":{"command":"x","request_id":"r1"},"ok":true})"}},
      {R"(  {"cmd":"envelope"}  )", {R"({"data":{"a":2,"b":1},"meta":{"command":"x","request_id":"old"},"ok":true})"}},
      {R"(["args", ["list", "--all", "a b"], "x"])", {R"({"argv":"list --all a b","n":3})"}},
      {R"(["args"])", {R"({"argv":"","n":0})"}},
      {R"({"cmd":"array","id":"z"})", {R"([1,{"a":1,"b":0}])"}},
      {R"({"cmd":"human","id":"h"})", {error_answer("E0000", R"("tamrow human text")", "h")}},
      {R"({"cmd":"silent"})", {error_answer("E0000", R"("")")}},
      // A failed command's own report is relayed, its code with it.
      {R"({"cmd":"fail","id":"f"})",
       {R"({"diagnostics":[{"code":"E3001","message":"no key k"}],"meta":{"command":"cite","request_id":"f"},"ok":false})"}},
      {R"({"cmd":"halfway"})", {error_answer("E0000", R"("{\"ok\":false}")")}},
      {R"({"cmd":"EXIT"})", {error_answer("E0000", R"("unknown command EXIT")")}},
      {R"({"args":["list"],"id":"q"})", {error_answer("E1002", R"("invalid request: missing field `cmd` at line 1 column 26")")}},
      {R"({"cmd":"a","cmd":"b"})", {error_answer("E1002", R"("invalid request: duplicate field `cmd` at line 1 column 16")")}},
      {R"({"cmd":"envelope","args":["show","k"],"id":7})",
       {error_answer("E1002", R"("invalid request: invalid type: integer `7`, expected a string at line 1 column 44")")}},
      {R"(["envelope", [], null, 4])",
       {error_answer("E1002", R"("invalid request: invalid length 4, expected fewer elements in array")")}},
      {R"({"cmd":"envelope"} {"cmd":"envelope"})",
       {error_answer("E1002", R"("invalid request: trailing characters at line 1 column 20")")}},
      {"{\"cmd\":\"envelope\"}\n\xff\n{\"cmd\":\"envelope\"}\n",
       {R"({"data":{"a":2,"b":1},"meta":{"command":"x","request_id":"old"},"ok":true})",
        error_answer("E2005", R"("stdin read: stream did not contain valid UTF-8")")}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const std::string out = run_loop(c.input, child, &ok);
    // Bad requests, failed commands and even invalid UTF-8 are reported as answers, so the loop
    // itself still returns success. The invalid bytes do end it: the request after them gets no
    // answer.
    EXPECT_TRUE(ok) << c.input;
    std::string want;
    for (const auto& a : c.answers) want += a + "\n";
    EXPECT_EQ(out, want) << c.input;
  }
}

TEST_F(Repl, ChildThatCannotStartIsAnsweredAndTheLoopGoesOn) {
  testing::TempDir dir;
  // The exit request comes second, so its answer shows that the loop survived the failed start.
  const std::string out =
      run_loop(R"({"cmd":"envelope","id":"s"})" "\n" R"({"cmd":"exit"})" "\n", dir / "no-such-program");
  // Only the first line is searched, so that the code and the id are known to belong to the same
  // answer. The message is matched up to its prefix because the rest depends on the system.
  const auto first_line = out.substr(0, out.find('\n'));
  EXPECT_NE(first_line.find(R"("code":"E9002","message":"spawn subprocess: )"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find(R"("request_id":"s")"), std::string::npos) << first_line;
  EXPECT_NE(out.find(R"({"data":{"bye":true})"), std::string::npos) << out;
}

TEST_F(Repl, FailedAnswerWriteEndsTheLoopWithAnError) {
  const std::string input = R"({"cmd":"exit"})" "\n";
  std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  // /dev/full opens normally but fails every write with "no space left". Stdio buffers output, so
  // the loop has to flush and check before it returns for the error to show in st; the results of
  // the fclose calls are not looked at.
  std::FILE* out = std::fopen("/dev/full", "w");
  ASSERT_NE(out, nullptr);
  auto st = run_repl_loop(in, out, ReplOptions{child, meta});
  std::fclose(in);
  std::fclose(out);
  EXPECT_FALSE(st.has_value());
}

TEST(WriteReplEvent, ErrorAnswerCarriesTheIdOnlyWhenGiven) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  // The number 9002 is written as "E9002", and the plain message is quoted by the writer. Both
  // events go to one stream, which also checks that each ends in its own newline.
  ASSERT_TRUE(write_repl_event(out, "id-1", 9002, "spawn subprocess: denied", meta).has_value());
  ASSERT_TRUE(write_repl_event(out, std::nullopt, 1002, "bad", meta).has_value());
  std::fclose(out);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text, error_answer("E9002", R"("spawn subprocess: denied")", "id-1") + "\n" +
                      error_answer("E1002", R"("bad")") + "\n");
}

}  // namespace
}  // namespace tamrow::cli::commands
