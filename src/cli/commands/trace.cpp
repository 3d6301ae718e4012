/*
 * Turns one claim into a text tree, its id and text first, then a line for each outgoing edge with
 * that edge's attestations beneath it, looking the claim up from the current directory.
 */
#include "cli/commands/trace.hpp"

#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"

#include <fmt/core.h>

#include <system_error>

namespace tamrow::cli::commands {

std::string render_claim_trace(const project::ClaimTrace& t, bool styled) {
  using support::Paint;
  using support::paint;
  std::string out = fmt::format("{} {}\n  {}\n", paint(paint("claim", Paint::Cyan, styled), Paint::Bold, styled),
                                paint(t.claim_id, Paint::Bold, styled), t.text);
  // A claim without edges keeps its two heading lines, so it reads differently from a failed
  // lookup, which run_trace returns as an error before anything is rendered.
  if (t.branches.empty()) return out + fmt::format("  {}\n", paint("(no outgoing edges)", Paint::Yellow, styled));
  for (const auto& b : t.branches) {
    out += fmt::format("  {} {} -> {}\n", paint("├", Paint::Dim, styled), paint(b.kind, Paint::Green, styled),
                       paint(b.target, Paint::Dim, styled));
    for (const auto& a : b.attestations) {
      const std::string status = a.status.value_or("?");
      // `verified` is green and `failed` red; any other text, including the "?" that replaces an
      // absent status, is yellow.
      const Paint colour = status == "verified" ? Paint::Green : status == "failed" ? Paint::Red : Paint::Yellow;
      out += fmt::format("  {}   {} {} ({}) [{}]\n", paint("│", Paint::Dim, styled), paint("•", Paint::Dim, styled),
                         a.variant, a.verifier.value_or("?"),
                         paint(paint(status, colour, styled), Paint::Bold, styled));
    }
  }
  return out;
}

errors::CmdStatus run_trace(const Trace& args) {
  std::error_code ec;
  // The error_code overload reports a failure through `ec` and not as a filesystem exception, so
  // it leaves as a CommandError.
  const auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  auto t = project::trace_claim(root, args.claim_id);
  if (!t) return tl::unexpected(errors::CommandError(std::move(t.error())));
  // Plain text in every format: the tree has no envelope.
  (void)output::write_stdout_line(render_claim_trace(*t, support::styling_enabled()));  // best effort
  return {};
}

}  // namespace tamrow::cli::commands
