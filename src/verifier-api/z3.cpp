/*
 * Checks a z3 problem file against the answer the file itself announces in a comment. The verify
 * method locates and reads the file, takes the expected answer from its text, runs z3 on it and
 * compares that with the first non-blank line z3 prints. A file that announces nothing is still
 * run, but its record is Failed. Both answers also go into the text handed on for the output hash.
 */
#include "base/files.hpp"
#include "base/text.hpp"
#include "verifier-api/backends.hpp"

#include <fmt/core.h>

namespace tamrow::verifier {

namespace {

// Lines end at a line feed, one carriage return before it dropped; a last
// line without one counts.
template <class F>
void for_each_line(std::string_view s, F&& f) {
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

// The first usable announcement wins: "; expect: unsat" yields "unsat". One with nothing after the
// colon is passed over and the search goes on, and since a single semicolon is removed, ";;
// expect: sat" does not count.
std::optional<std::string> z3_expectation(std::string_view problem) {
  std::optional<std::string> found;
  for_each_line(problem, [&](std::string_view line) {
    std::string_view t = text::trim(line);
    if (!t.starts_with(';')) return false;
    t = text::trim(t.substr(1));
    if (!t.starts_with("expect:")) return false;
    t = text::trim(t.substr(7));
    if (t.empty()) return false;
    found = std::string(t);
    return true;
  });
  return found;
}

// Later lines are ignored, and output with no text gives an empty answer, which can match no
// expectation because those are never empty.
std::string z3_answer(std::string_view output) {
  std::string answer;
  for_each_line(output, [&](std::string_view line) {
    const std::string_view t = text::trim(line);
    if (t.empty()) return false;
    answer = std::string(t);
    return true;
  });
  return answer;
}

// Expecting unsat and getting sat gives expected=Some("unsat"); got=sat. A missing expectation is
// a bare None, distinct from Some("None").
std::string z3_hashed_text(const std::optional<std::string>& expected, std::string_view answer) {
  const std::string slot = expected ? fmt::format("Some({})", quoted_debug(*expected)) : std::string("None");
  return fmt::format("expected={}; got={}", slot, answer);
}

VResult<std::string> Z3Verifier::version() const {
  return probe_version({z3_, "--version"}, "z3 --version failed", settings_);
}

VResult<VerificationRecord> Z3Verifier::verify(const std::filesystem::path& root,
                                               const VerificationRequest& request) const {
  auto path = locate_artefact(root, request);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto problem = fs::read_file(*path);
  if (!problem) {
    // Without a system error number the reader's own message is kept.
    const int err = problem.error().sys_errno();
    return tl::unexpected(verifier_error(
        VerifierErrorKind::Io, err != 0 ? Error::from_errno(err, fs::display(*path)).message() : problem.error().message()));
  }
  if (!text::is_valid_utf8(*problem))
    return tl::unexpected(verifier_error(VerifierErrorKind::Io,
                                         fmt::format("{}: stream did not contain valid UTF-8", fs::display(*path))));
  const auto expected = z3_expectation(*problem);

  // z3 takes any argument holding "=" for a parameter setting ("unknown
  // parameter"), so such a path goes in z3's own file form.
  std::string file = path->string();
  if (file.find('=') != std::string::npos) file = "-file:" + file;
  std::vector<std::string> argv{z3_, std::move(file)};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  auto ran = run_tool(std::move(argv), settings_);
  if (!ran) return tl::unexpected(std::move(ran.error()));

  // The answer is an owned copy, so the output can be moved into the record below.
  const std::string answer = z3_answer(ran->out);
  // z3's exit status is not consulted: it exits non-zero on some answers it
  // prints in full. A stopped run never verifies.
  const bool agrees = expected && *expected == answer && !ran->stopped;
  const auto status = agrees ? VerificationStatus::Verified : VerificationStatus::Failed;
  return finish_record(*this, request, status, z3_hashed_text(expected, answer), std::move(ran->out),
                       std::move(ran->err), ran->runtime_ms);
}

}  // namespace tamrow::verifier
