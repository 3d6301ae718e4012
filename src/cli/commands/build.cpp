// `tamrow build`: the style checks as a gate, the LaTeX passes, and the
// checks again on the fresh log.
#include "cli/commands/build.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "check/build.hpp"
#include "check/run.hpp"
#include "cli/commands/check.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tamrow::cli::commands {
namespace {

// The data of the build envelope: whether a PDF was made, and where, and the
// findings of the checks before and after the passes (none after when the
// passes did not run).
struct BuildData {
  // Both "built" and "pdf" in the JSON come from this one field, so they cannot disagree.
  std::optional<std::string> pdf;
  // Borrowed from the caller and dereferenced without a null check when written, so it must be set
  // before encoding.
  const std::vector<style::StyleFinding>* pre_build = nullptr;
  // Null here means the passes did not run and is written as JSON null; an empty vector means they
  // ran and the second check found nothing.
  const std::vector<style::StyleFinding>* post_build = nullptr;
};

}  // namespace
}  // namespace tamrow::cli::commands

// The specialization has to sit in a namespace enclosing the primary template, hence the break in
// the unnamed namespace, and it must come before the first use that encodes a BuildData.
template <>
struct tamrow::json::Encode<tamrow::cli::commands::BuildData> {
  static void write(Writer& w, const tamrow::cli::commands::BuildData& d) {
    w.begin_object();
    w.key("built").boolean(d.pdf.has_value());
    w.key("pdf");
    tamrow::json::encode(w, d.pdf);
    w.key("pre_build");
    tamrow::cli::commands::write_style_findings_data(w, *d.pre_build);
    w.key("post_build");
    if (d.post_build != nullptr) tamrow::cli::commands::write_style_findings_data(w, *d.post_build);
    else w.null();
    w.end_object();
  }
};

namespace tamrow::cli::commands {
namespace {

using Status8 = Result<std::uint8_t, errors::CommandError>;

// Progress goes to standard output for people; in the JSON formats standard
// output carries the one envelope only, so progress moves to standard error.
void say(std::FILE* stream, std::string_view line) {
  // Any stream other than stdout takes the stderr lock.
  auto& lock = stream == stdout ? output::stdout_lock() : tamrow::log::stderr_lock();
  (void)output::write_line_locked(stream, lock, fmt::format("{}\n", line));  // progress is best effort
}

// While alive, whatever the process or its children write on descriptor 1
// lands on descriptor 2: the compilers inherit the standard streams and
// would otherwise talk into the envelope's stream.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    // Text still in the stdio buffer was meant for the real standard output; without this flush it
    // would come out on descriptor 2 after the switch.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(saved_);
      // Marks that no redirect is in effect, so the destructor leaves descriptor 1 alone.
      saved_ = -1;
    }
  }
  ~StdoutToStderr() {
    // Text buffered during the redirect must leave while descriptor 1 still points at standard
    // error, or it would land in front of the envelope.
    std::fflush(stdout);
    if (saved_ < 0) return;
    (void)::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

Status8 run_human(const std::filesystem::path& latex) {
  say(stdout, "[tamrow] pre-build checks");
  auto pre = run_style_check_command(StyleCheckOptions{});
  if (!pre) return tl::unexpected(std::move(pre.error()).context("style checks failed before build"));
  // Any nonzero status ends the build here, including the one for sources the rules could not
  // read, not just the one for errors.
  if (*pre != 0) return *pre;

  auto passes =
      check::run_latex_passes(latex, [](std::string_view step) { say(stdout, fmt::format("[tamrow] {}", step)); });
  if (!passes) return tl::unexpected(errors::CommandError(std::move(passes.error())));

  say(stdout, "[tamrow] post-build overfull check");
  auto post = run_style_check_command(StyleCheckOptions{});
  // An error or a nonzero status is passed on unchanged, so the OK line appears only after a zero
  // status.
  if (!post || *post != 0) return post;
  say(stdout, fmt::format("[tamrow] build OK -> {}", fs::display(latex / "main.pdf")));
  return 0;
}

// Returns the findings without printing a report, since the envelope has to carry them; only the
// skipped checks are named, on standard error.
Res<check::StyleCheckRun> quiet_style_check(const std::filesystem::path& project_root) {
  auto run = check::run_style_check(check::StyleCheckRequest{}, project_root);
  if (run) {
    for (const auto& skipped : run->skipped) say(stderr, fmt::format("warning: not checked: {}", skipped));
  }
  return run;
}

std::size_t error_count(const std::vector<style::StyleFinding>& findings) {
  return check::count_style_findings(findings).errors;
}

Status8 run_machine(const std::filesystem::path& cwd, const std::filesystem::path& latex) {
  say(stderr, "[tamrow] pre-build checks");
  auto pre = quiet_style_check(cwd);
  if (!pre) {
    return tl::unexpected(errors::CommandError(std::move(pre.error())).context("style checks failed before build"));
  }
  // Stays empty when the first run has errors, which later tells "passes not run" from "run
  // without findings".
  std::optional<std::vector<style::StyleFinding>> post_findings;
  // Only errors hold the passes back; warnings let them start.
  if (error_count(pre->findings) == 0) {
    {
      // The inner scope ends the redirect before the envelope is written; the early return below
      // restores descriptor 1 too, through the destructor.
      StdoutToStderr redirect;
      auto passes = check::run_latex_passes(
          latex, [](std::string_view step) { say(stderr, fmt::format("[tamrow] {}", step)); });
      if (!passes) return tl::unexpected(errors::CommandError(std::move(passes.error())));
    }
    say(stderr, "[tamrow] post-build overfull check");
    auto post = quiet_style_check(cwd);
    if (!post) return tl::unexpected(errors::CommandError(std::move(post.error())));
    post_findings = std::move(post->findings);
  }
  // The latest run decides the exit status. With 0 errors before and 2 after, `built` is false,
  // the PDF is null and the status is VerifyFlagged.
  const auto& last = post_findings ? *post_findings : pre->findings;
  const bool built = post_findings && error_count(*post_findings) == 0;
  if (built) say(stderr, fmt::format("[tamrow] build OK -> {}", fs::display(latex / "main.pdf")));

  auto text = build_envelope(pre->findings, post_findings,
                             built ? std::optional(latex / "main.pdf") : std::nullopt,
                             output::new_envelope_meta("build"));
  if (auto w = output::write_stdout_line(text); !w) return tl::unexpected(errors::CommandError(std::move(w.error())));
  return error_count(last) > 0 ? static_cast<std::uint8_t>(errors::ExitCode::VerifyFlagged) : 0;
}

}  // namespace

std::string build_envelope(const std::vector<style::StyleFinding>& pre,
                           const std::optional<std::vector<style::StyleFinding>>& post,
                           const std::optional<std::filesystem::path>& pdf, const output::EnvelopeMeta& meta) {
  // The runs are joined without removing duplicates: a warning present in both gives two
  // diagnostics. It also makes the verdict flagged, although the exit status, which counts errors
  // only, stays 0.
  std::vector<style::StyleFinding> all = pre;
  if (post) all.insert(all.end(), post->begin(), post->end());
  const auto c = check::count_style_findings(all);
  // Holds pointers into the caller's vectors, which is fine because the envelope is turned into a
  // string before this function returns.
  const BuildData data{pdf ? std::optional(fs::display(*pdf)) : std::nullopt, &pre, post ? &*post : nullptr};
  return output::envelope_line(output::Envelope<BuildData>{
      .ok = true,
      .verdict = c.errors + c.warnings > 0 ? output::Verdict::flagged() : output::Verdict::clean(),
      .data = &data,
      .diagnostics = style_findings_diagnostics(all),
      .evidence = output::EvidenceStamp{"ci", "style-checks", "v1", std::nullopt},
      .meta = meta});
}

Result<std::uint8_t, errors::CommandError> run_build_command() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  const auto latex = check::latex_build_dir(cwd);
  // Tested before either mode starts, so a missing directory gives this message and no progress
  // lines.
  if (!fs::path_exists(latex))
    return tl::unexpected(errors::CommandError(
        Error(fmt::format("no latex/ directory at {}", text::from_utf8_lossy(cwd.native())))));
  if (output::ctx().machine()) return run_machine(cwd, latex);
  return run_human(latex);
}

}  // namespace tamrow::cli::commands
