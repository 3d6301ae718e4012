/*
 * Locates and runs external build and indexing programs, and converts SCIP occurrences into code
 * records. A run resolves the program first, captures its output under the given limits, reduces
 * the outcome to one phrase and logs the end of each stream. An empty phrase means success;
 * otherwise the same phrase goes into both the log and the returned error.
 */
#include "code-index/indexer.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tamrow::code_index {
namespace {

constexpr const char* kTarget = "tamrow::code_index::deep";
// How much of each captured stream the log keeps: the end, where a failing
// build says why.
constexpr std::size_t kLogTailBytes = 8192;

std::string tail(const std::string& s) {
  // The lossy conversion also copes with the cut below, which can fall inside a multi-byte
  // character.
  if (s.size() <= kLogTailBytes) return text::from_utf8_lossy(s);
  return "..." + text::from_utf8_lossy(std::string_view(s).substr(s.size() - kLogTailBytes));
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string tool_text(const IndexerTool& tool) {
  std::string out = tool.program;
  for (const auto& a : tool.args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(name), ec);
    if (ec || !is_executable_file(abs)) return std::nullopt;
    return abs;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return proc::find_program_on_path(name, path);
}

Status spawn_indexer_tool(const IndexerTool& tool, const fs::Path& cwd, const ToolLimits& limits) {
  auto found = find_on_path(tool.program);
  if (!found) return failf("required tool `{}` is not installed or not on PATH", tool.program);
  const std::string command = tool_text(tool);
  log::info(kTarget, "running build or indexer tool", {{"command", command}, {"cwd", fs::display(cwd)}});

  proc::RunOptions o;
  o.argv.reserve(tool.args.size() + 1);
  // The resolved path is run, while messages keep the name as configured.
  o.argv.push_back(found->string());
  o.argv.insert(o.argv.end(), tool.args.begin(), tool.args.end());
  o.cwd = cwd;
  o.stdin_mode = proc::Input::Null;
  o.stdout_mode = proc::Output::Capture;
  o.stderr_mode = proc::Output::Capture;
  o.timeout = limits.time_limit;
  o.max_output = limits.max_output;
  o.own_process_group = true;
  o.cancel = limits.cancel;
  auto r = proc::run(o);
  if (!r) return tl::unexpected(std::move(r.error().error).context(fmt::format("spawning `{}`", command)));

  // The limits are tested before the exit code, so a tool stopped by one is reported with that
  // cause and not with the status its killing left.
  std::string how;
  if (r->timed_out) how = fmt::format("time limit of {} ms passed", limits.time_limit.count());
  else if (r->cancelled) how = "cancelled";
  else if (r->output_capped) how = fmt::format("output over {} bytes", limits.max_output);
  else if (r->exit_code != 0) how = proc::exit_status_text(*r);

  std::vector<log::Field> fields = {{"command", command}, {"cwd", fs::display(cwd)}};
  if (!r->out.empty()) fields.push_back({"stdout", tail(r->out)});
  if (!r->err.empty()) fields.push_back({"stderr", tail(r->err)});
  if (how.empty()) {
    log::info(kTarget, "tool finished", std::move(fields));
    return {};
  }
  fields.push_back({"status", how});
  log::warn(kTarget, "tool failed", std::move(fields));
  return failf("`{}` failed with {}", command, how);
}

CodeGraph scip_index_to_nodes(const std::vector<scip::ScipOccurrence>& occurrences) {
  CodeGraph out;
  for (const auto& o : occurrences) {
    if (o.is_definition) {
      std::string lang = "scip";
      std::size_t n = 0;
      // Returning true goes on to the next word, false stops. "scip-python python tamrow 0" gives
      // "python"; a symbol of a single word keeps "scip".
      text::for_each_word(o.symbol, [&](std::string_view word) {
        if (++n < 2) return true;
        lang = std::string(word);
        return false;
      });
      // The syntax type stays empty for semantic symbols.
      out.symbols.push_back(CodeSymbol{o.symbol, o.name, std::move(lang), o.file, "", o.line, CodeTier::Semantic});
    } else {
      out.references.push_back(CodeReference{o.file, o.symbol, o.line, CodeTier::Semantic, true});
    }
  }
  return out;
}

}  // namespace tamrow::code_index
