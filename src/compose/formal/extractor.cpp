/*
 * Gives a run of `lake env lean --run` the Lean program it needs on disk and turns what that run
 * prints into FormalFacts records. The script is written into a private directory owned by an
 * ExtractorScript, so that object must stay alive until the run has ended. The runner sends a
 * finished run's standard output to the parser, and every failure after the script is written is
 * reported as a VerifierError whose kind picks the message prefix.
 */
#include "compose/formal/extractor.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace tamrow::compose::formal {

// The `extern` matters: a const array at namespace scope would otherwise have internal linkage and
// could not refer to a definition elsewhere. Its size is unknown here, so the view built from it
// ends at the first null byte.
extern const char kLeanExtractorSource[];

std::string VerifierError::message() const {
  switch (kind) {
    case VerifierErrorKind::ToolchainNotFound: return "toolchain not found: " + text;
    case VerifierErrorKind::Encoding: return "encoding error: " + text;
    case VerifierErrorKind::TimedOut: return "timed out: " + text;
  }
  // Reached only if `kind` holds a value outside the enum; the switch returns for each named kind.
  return text;
}

std::string_view lean_extractor_source() { return kLeanExtractorSource; }

// The directory held so far moves into `old`, whose destructor deletes it at the end of the block,
// after the new one is in place. Without that step the old directory would lose its owner and stay
// on disk. The source is left empty, so its destructor removes nothing.
ExtractorScript& ExtractorScript::operator=(ExtractorScript&& o) noexcept {
  if (this != &o) {
    ExtractorScript old(std::move(*this));
    dir_ = std::exchange(o.dir_, {});
  }
  return *this;
}

ExtractorScript::~ExtractorScript() {
  // An empty path marks a default-constructed or moved-from object, which owns no directory.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);  // best effort: a leftover private directory harms no one
}

Res<ExtractorScript> write_lean_extractor() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // mkdtemp needs the six X characters at the very end and overwrites them in place, hence a
  // writable string.
  std::string templ = (base / "tamrow-leanXXXXXX").string();
  // mkdtemp creates the directory with mode 0700 and a name nobody chose before us.
  if (::mkdtemp(templ.data()) == nullptr) {
    return tl::unexpected(Error::from_errno(errno, fmt::format("create directory under {}", base.string())));
  }
  // Ownership starts before the write, so the early return on a failed write also removes the new
  // directory.
  ExtractorScript script{std::filesystem::path(templ)};
  fs::AtomicWriteOptions opts;
  opts.mode = 0600;
  auto wrote = fs::write_file_atomic(script.path(), lean_extractor_source(), opts);
  if (!wrote) return tl::unexpected(std::move(wrote.error()));
  return script;
}

Result<std::vector<FormalFacts>, VerifierError> parse_extractor_output(std::string_view out) {
  // The views below point into `decoded`, so it must outlive the loop.
  const std::string decoded = text::from_utf8_lossy(out);
  std::vector<FormalFacts> facts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still read: for "a\nb" the second pass finds no '\n',
    // takes "b" and leaves `rest` empty.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view body = text::trim_start(line);
    // Other output, such as build messages, is skipped, but one malformed line that does start
    // with a brace fails the whole parse and drops the records read so far.
    if (body.empty() || body.front() != '{') continue;
    auto record = json::from_text<FormalFacts>(line);
    if (!record) {
      return tl::unexpected(VerifierError{VerifierErrorKind::Encoding,
                                          fmt::format("{}: {}", json::to_error(record.error()).message(), line)});
    }
    facts.push_back(std::move(*record));
  }
  return facts;
}

Result<std::vector<FormalFacts>, VerifierError> run_lake_env_lean(
    const std::filesystem::path& project_root, const std::filesystem::path& script,
    std::string_view module, const std::vector<std::string>& decls, const LakeRunOptions& opts) {
  proc::RunOptions run;
  run.argv = {"lake", "env", "lean", "--run", script.string(), std::string(module)};
  run.argv.insert(run.argv.end(), decls.begin(), decls.end());
  run.cwd = project_root;
  // The child gets no input from our terminal, so it cannot stall waiting for someone to type.
  run.stdin_mode = proc::Input::Null;
  run.timeout = opts.time_limit;
  auto ran = proc::run(run);
  if (!ran) {
    return tl::unexpected(VerifierError{VerifierErrorKind::ToolchainNotFound,
                                        fmt::format("lake env lean: {}", ran.error().message())});
  }
  // Tested before the exit status, so a run stopped by the limit is reported as a timeout and not
  // as a failed extractor.
  if (ran->timed_out) {
    const auto ms = opts.time_limit ? opts.time_limit->count() : 0;
    return tl::unexpected(VerifierError{VerifierErrorKind::TimedOut,
                                        fmt::format("lake env lean: no answer within {} ms", ms)});
  }
  // An unsuccessful exit shares the Encoding kind with malformed output; the text carries the
  // standard error so the two can be told apart.
  if (!ran->success()) {
    return tl::unexpected(VerifierError{VerifierErrorKind::Encoding,
                                        fmt::format("extractor failed: {}", text::from_utf8_lossy(ran->err))});
  }
  return parse_extractor_output(ran->out);
}

}  // namespace tamrow::compose::formal
