#include "cli/commands/repl.hpp"

#include "base/json_value.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/errors/codes.hpp"
#include "output/meta_value.hpp"
#include "cli/support/records.hpp"
#include "paths/install.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tamrow::cli::commands {

namespace {

using errors::ErrorCode;
using errors::code_number;

tamrow::Status write_answer(std::FILE* out, const json::json& value) {
  const std::string line = json::write(value) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
    return fail_errno(errno ? errno : EIO, "write answer");
  return {};
}

void set_request_id(json::json& envelope, const std::optional<std::string>& id) {
  if (!id || !envelope.is_object()) return;
  auto meta = envelope.find("meta");
  if (meta == envelope.end() || !meta->is_object()) return;
  (*meta)["request_id"] = *id;
}

tamrow::Status write_exit(std::FILE* out, const std::optional<std::string>& id, const ReplMetaFactory& make_meta) {
  json::json answer = json::json::object();
  answer["data"] = {{"bye", true}};
  answer["meta"] = output::meta_to_value(make_meta("repl.exit"));
  answer["ok"] = true;
  set_request_id(answer, id);
  return write_answer(out, answer);
}

// What the loop says when the child's standard output is not one JSON value:
// that text and, since a failing command reports on its standard error, the
// child's standard error text too, so the agent sees why it failed.
std::string non_json_message(std::string_view out, std::string_view err) {
  const std::string out_text(text::trim(text::from_utf8_lossy(out)));
  const std::string err_text(text::trim(text::from_utf8_lossy(err)));
  if (out_text.empty()) return err_text;
  if (err_text.empty()) return out_text;
  return out_text + "\n" + err_text;
}

// The failure envelope a child that failed wrote as the last line of its
// standard error (in JSON mode the failure report goes there), when that
// line is one: its code and message are the child's own.
std::optional<json::json> failure_envelope(std::string_view err) {
  std::string_view rest = text::trim(err);
  const auto nl = rest.rfind('\n');
  if (nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  auto value = json::parse_sorted(rest);
  if (!value || !value->is_object()) return std::nullopt;
  const auto ok = value->find("ok");
  const auto diagnostics = value->find("diagnostics");
  if (ok == value->end() || *ok != false || diagnostics == value->end() || !diagnostics->is_array() ||
      diagnostics->empty())
    return std::nullopt;
  return std::move(*value);
}

// The next line with its "\n" (none at end of input), or the read error.
struct LineRead {
  bool eof = false;
  std::string line;
  std::optional<std::string> error;
};

LineRead read_line(std::FILE* in) {
  LineRead r;
  char* buf = nullptr;
  std::size_t cap = 0;
  errno = 0;
  const ssize_t n = ::getline(&buf, &cap, in);
  if (n < 0) {
    if (std::ferror(in)) {
      r.error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
    } else {
      r.eof = true;
    }
  } else {
    r.line.assign(buf, static_cast<std::size_t>(n));
  }
  std::free(buf);
  if (!r.eof && !r.error && !text::is_valid_utf8(r.line)) r.error = "stream did not contain valid UTF-8";
  return r;
}

}  // namespace

tamrow::Status write_repl_event(std::FILE* out, const std::optional<std::string>& request_id, std::uint32_t code,
                        std::string_view message, const ReplMetaFactory& make_meta) {
  output::Envelope<output::NoData> env;
  env.ok = false;
  env.diagnostics.push_back({std::nullopt, output::DiagnosticSeverity::Error, code, "repl", std::string(message), {}});
  env.meta = make_meta("repl");
  auto value = json::parse_sorted(output::envelope_line(env));
  if (!value) return tl::unexpected(json::to_error(value.error()));
  set_request_id(*value, request_id);
  return write_answer(out, *value);
}

tamrow::Status run_repl_loop(std::FILE* in, std::FILE* out, const ReplOptions& opts) {
  for (;;) {
    auto read = read_line(in);
    if (read.eof) return {};
    if (read.error) return write_repl_event(out, std::nullopt, code_number(ErrorCode::E2005),
                                            "stdin read: " + *read.error, opts.make_meta);
    std::string_view line = read.line;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    line = text::trim(line);
    if (line.empty()) continue;

    auto request = records::parse_repl_request(line);
    if (!request) {
      if (auto w = write_repl_event(out, std::nullopt, code_number(ErrorCode::E1002),
                                    "invalid request: " + request.error().message(), opts.make_meta);
          !w)
        return w;
      continue;
    }
    if (request->cmd == "exit" || request->cmd == "quit") return write_exit(out, request->id, opts.make_meta);

    proc::RunOptions run;
    run.argv = {opts.program.string(), "--format", "json", request->cmd};
    run.argv.insert(run.argv.end(), request->args.begin(), request->args.end());
    run.stdin_mode = proc::Input::Null;
    run.stdout_mode = proc::Output::Capture;
    run.stderr_mode = proc::Output::Capture;
    auto child = proc::run(run);
    if (!child) {
      if (auto w = write_repl_event(out, request->id, code_number(ErrorCode::E9002),
                                    "spawn subprocess: " + child.error().message(), opts.make_meta);
          !w)
        return w;
      continue;
    }

    tamrow::Status written;
    if (auto value = json::parse_sorted(child->out)) {
      set_request_id(*value, request->id);
      written = write_answer(out, *value);
    } else if (auto failure = failure_envelope(child->err)) {
      // A command that failed is relayed as it reported itself, so its
      // E-code reaches the agent.
      set_request_id(*failure, request->id);
      written = write_answer(out, *failure);
    } else {
      written = write_repl_event(out, request->id, 0, non_json_message(child->out, child->err), opts.make_meta);
    }
    if (!written) return written;
  }
}

errors::CmdStatus run_repl() {
  const auto program = paths::current_exe();
  if (!program) return tl::unexpected(errors::CommandError(Error("cannot determine the path of the running program")));
  // The answers own standard output for the whole loop; standard input is
  // read by the loop alone.
  std::lock_guard<std::recursive_mutex> hold(output::stdout_lock());
  ReplOptions opts;
  opts.program = *program;
  if (auto st = run_repl_loop(stdin, stdout, opts); !st) return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
