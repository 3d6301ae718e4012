/*
 * Sends one feedback report to the account service as an authenticated POST and prints the answer.
 * run_feedback_command takes its steps in a fixed order (credential, kind, body, send, status,
 * decode, output), and the first that fails ends the command with its own message.
 * feedback_request_body builds the JSON apart from the sending, so a bad context file is reported
 * before the request goes out. The answer is written as one envelope line or as short styled text.
 */
#include "cli/commands/feedback.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "credentials/account.hpp"
#include "credentials/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tamrow::cli::commands {

namespace {

// Matched byte for byte, so "Bug" is refused. The error text in run_feedback_command spells the
// same list out and has to change with it.
constexpr std::array<std::string_view, 4> kKinds = {"bug", "issue", "feature", "suggestion"};

tl::unexpected<errors::CommandError> plain(std::string message) {
  return tl::unexpected(errors::CommandError(Error(std::move(message))));
}

std::string not_signed_in_text() {
  return fmt::format(
      "Not signed in.\nRun:\n\n    tamrow login\n\nOr set an API key from {}:\n\n    export TAMROW_API_KEY=<your-key>\n",
      credentials::kWebSiteUrl);
}

struct FeedbackResponse {
  std::string id;
  std::string status;
  std::optional<std::string> github_url;
};

const json::Record<FeedbackResponse>& json_record(json::Tag<FeedbackResponse>) {
  static const auto r = json::Record<FeedbackResponse>("FeedbackResponse")
                            .field("id", &FeedbackResponse::id)
                            .field("status", &FeedbackResponse::status)
                            .field("github_url", &FeedbackResponse::github_url);
  return r;
}

}  // namespace

Result<std::string, errors::CommandError> feedback_request_body(const FeedbackCmd& args) {
  json::json context = json::json::object();
  context["tamrow_version"] = kProgramVersion;
  context["os"] = "linux";
  context["arch"] = "x86_64";
  if (args.context_file) {
    // A path may hold arbitrary bytes, so it is made printable once here for the messages below;
    // the file itself is opened by the original path.
    const std::string shown = text::escape_controls(text::from_utf8_lossy(args.context_file->native()));
    const std::string unreadable = fmt::format("could not read context file {}", shown);
    auto bytes = fs::read_file(*args.context_file, kMaxContextFileBytes);
    if (!bytes) return tl::unexpected(errors::CommandError(Error(bytes.error()).context(unreadable)));
    // Checked before parsing, so that wrong encoding is reported as an unreadable file and not as
    // invalid JSON.
    if (!text::is_valid_utf8(*bytes))
      return tl::unexpected(errors::CommandError(Error("stream did not contain valid UTF-8").context(unreadable)));
    auto parsed = json::parse(*bytes);
    if (!parsed)
      return tl::unexpected(errors::CommandError(
          json::to_error(parsed.error()).context(fmt::format("context file {} is not valid JSON", shown))));
    // The merge below needs member names, which only an object has. A file holding [1,2] ends here
    // and is quoted back in the message.
    if (!parsed->is_object())
      return plain(fmt::format("context file {} must be a JSON object (got {})", shown,
                               text::escape_controls(json::write(*parsed))));
    // The merge is shallow: a file with {"os":"other","n":1} gives arch, n, os "other" and
    // tamrow_version, and a nested object is taken over whole.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) context[it.key()] = json::json(it.value());
  }
  // A byte-ordered object: body, context, dedup_key, kind, title, and the
  // context's members (nested ones too) in byte order as well.
  json::json body = json::json::object();
  body["kind"] = args.kind;
  body["title"] = args.title;
  body["body"] = args.body;
  body["context"] = std::move(context);
  // Without a key the member is left out of the body, not sent as null.
  if (args.dedup_key) body["dedup_key"] = *args.dedup_key;
  return json::write(body);
}

errors::CmdStatus run_feedback_command(const FeedbackCmd& args) {
  // Resolved before the arguments are looked at, so a user who is signed out and also gave a wrong
  // kind sees the sign-in text first.
  auto credential = credentials::resolve_api_credential();
  if (!credential) return plain(not_signed_in_text());
  bool known = false;
  for (auto k : kKinds) known = known || k == args.kind;
  if (!known)
    return plain(fmt::format("Invalid kind {}. Must be one of: bug, issue, feature, suggestion",
                             json::debug_quoted(args.kind)));
  auto body = feedback_request_body(args);
  if (!body) return tl::unexpected(std::move(body.error()));

  credentials::AccountClient client = credentials::build_account_client();
  http::Request req = client.bearer_request(http::Method::Post, "/api/feedback", credential->second);
  req.headers.add("Content-Type", "application/json");
  req.body = std::move(*body);
  auto reply = client.send(req);
  if (!reply) return plain("request failed: " + reply.error().message());
  // Tested ahead of the general range check, which would otherwise report a 401 without the hint
  // about the key.
  if (reply->status == 401)
    return plain(fmt::format(
        "Unauthorised (401): check that TAMROW_API_KEY is correct.\nManage your API keys at {}/settings/api-keys",
        credentials::kWebSiteUrl));
  // Success is 200 to 299 only; a 3xx status that reaches this point is a failure too.
  if (reply->status < 200 || reply->status > 299)
    return plain(fmt::format("Server returned {} -- {}", http::status_text(reply->status),
                             credentials::quoted_body(reply->text())));
  auto answer = json::from_text<FeedbackResponse>(reply->body);
  if (!answer)
    return tl::unexpected(errors::CommandError(
        Error(credentials::json_error_without_content(answer.error())).context("failed to parse server response")));

  if (output::ctx().machine()) {
    output::Envelope<FeedbackResponse> env;
    env.ok = true;
    // The envelope borrows the answer by pointer, so `answer` has to stay alive until
    // envelope_line has produced the text.
    env.data = &*answer;
    env.meta = output::new_envelope_meta("feedback");
    if (auto st = output::write_stdout_line(output::envelope_line(env)); !st)
      return tl::unexpected(errors::CommandError(st.error()));
    return {};
  }
  const bool styled = support::styling_enabled();
  std::string out = support::paint("\u2713", support::Paint::BoldGreen, styled) + " Feedback submitted.\n";
  out += fmt::format("  ID     : {}\n", text::escape_controls(answer->id));
  out += fmt::format("  Status : {}\n", text::escape_controls(answer->status));
  // The link is optional in the reply, and its line is dropped when there is none. Escaping comes
  // before painting; the other way round the colour codes themselves would be escaped.
  if (answer->github_url)
    out += fmt::format("  Issue  : {}\n",
                       support::paint(text::escape_controls(*answer->github_url), support::Paint::Cyan, styled));
  if (auto st = output::write_stdout_line(out); !st) return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
