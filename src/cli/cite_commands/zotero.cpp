// The Zotero commands: `cite sync-zotero` and the credential commands
// `cite zotero login|logout|status`.
//
// The API key is a credential: it is written only to the 0600 secrets
// file, and no line, envelope or error of these commands holds it.

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/config/secrets.hpp"
#include "cite/config/workspace_config.hpp"
#include "cite/ingest/zotero_import.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "cite/zotero/zotero_push.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/library_upkeep.hpp"
#include "cli/grammar/cite_secret_input.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace tamrow::cli::cite_cmd {

namespace {

// The [zotero] section of the workspace around the current directory, when
// there is one; it may name other variables for the credentials.
std::optional<cite::config::ZoteroSection> workspace_zotero_section() {
  // The error_code overload reports a current directory that cannot be read through ec instead of
  // throwing, and that case counts as no workspace.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto config = cite::config::load_workspace_config(cwd);
  // A config that fails to load ends the same way as an absent one: login never asks for it, and
  // status and sync go on without a section.
  if (!config) return std::nullopt;
  return config->zotero;
}

// Turns a failed path lookup into a command error with its reason, so login, logout, status and
// sync can hand the error straight back to their own callers.
Result<Path, CommandError> secrets_path() {
  auto p = paths::secrets_file_path();
  if (!p) return tl::unexpected(plain(fmt::format("locate secrets file: {}", p.error().message())));
  return *p;
}

// One line typed on the terminal, echoed or not. None at end of input.
std::optional<std::string> prompt_line(const char* prompt, bool echo) {
  // The prompt goes to standard error, which keeps standard output free for the result or the
  // envelope.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  // hide is true only when echo is unwanted and the terminal settings could be read. The later
  // restore depends on it, because saved holds real settings only in that case.
  const bool hide = !echo && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    // Only the echo bit is cleared on a copy, so line editing keeps working while the key is
    // typed. TCSAFLUSH also drops input typed before the switch.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = read_input_line(line);
  // The settings are restored before the result is looked at, so end of input leaves the terminal
  // echoing again too.
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // With echo off the user's Enter does not show either, so the line break is written here.
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // One trailing carriage return is dropped: "abc\r" becomes "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The arguments come in by value because the key and the user id are filled in on this copy, first
// from the named source and then from prompts. Nothing is written until both have passed the empty
// check.
CmdStatus zotero_login(args::cite::zotero::Login login, const CiteIo& io) {
  const SecretSources sources = process_secret_sources();
  if (auto taken = take_login_api_key(login, sources); !taken)
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "zotero login: " + taken.error()));
  // Without a key source the key is typed, never echoed; a pipe cannot be
  // prompted, so it has to be named as the source.
  if (!login.api_key) {
    // Tested before prompting, so a script gets an error that names the flags instead of having
    // its piped data read as a key.
    if (!sources.in_is_terminal)
      return tl::unexpected(coded(errors::CodedKind::InvalidArgument,
                                  "zotero login: no API key given; pipe it with --api-key-stdin or name a "
                                  "variable with --api-key-env"));
    login.api_key = prompt_line("Zotero API key: ", false);
  }
  // Off a terminal no prompt is made, and a missing id falls through to the --user-id error below.
  if (!login.user_id && sources.in_is_terminal) login.user_id = prompt_line("Zotero user id: ", true);
  // End of input at a prompt leaves the optional empty. value_or and trim turn that, a blank line
  // and a line of spaces into the same empty string, so one check covers all three.
  const std::string api_key(text::trim(login.api_key.value_or("")));
  const std::string user_id(text::trim(login.user_id.value_or("")));
  if (api_key.empty()) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "zotero login: the API key is empty"));
  if (user_id.empty())
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "zotero login: no user id given; pass --user-id"));

  auto path = secrets_path();
  if (!path) return tl::unexpected(path.error());
  // The file is read, changed and written back whole, so whatever else load_secrets returns is
  // passed on to save_secrets. Key and id are replaced together, which keeps an old id from
  // staying beside a new key.
  auto secrets = cite::config::load_secrets(*path);
  if (!secrets) return tl::unexpected(cite_failure("read secrets", secrets.error()));
  secrets->zotero = cite::config::ZoteroSecret{api_key, user_id};
  if (auto saved = cite::config::save_secrets(*path, *secrets); !saved)
    return tl::unexpected(plain(fmt::format("write secrets {}: {}", fs::display(*path), saved.error().message())));

  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("path").string(path->string()).key("user_id").string(user_id).end_object();
    return emit(io, envelope_with_data("cite.zotero.login", data, io.deterministic));
  }
  return emit(io, fmt::format("Zotero credentials saved to {} (user {})\n", fs::display(*path), user_id));
}

CmdStatus zotero_logout(const CiteIo& io) {
  auto path = secrets_path();
  if (!path) return tl::unexpected(path.error());
  auto secrets = cite::config::load_secrets(*path);
  if (!secrets) return tl::unexpected(cite_failure("read secrets", secrets.error()));
  // Noted before the section is reset, since both output forms below report whether there was
  // something to remove.
  const bool had = secrets->zotero.has_value();
  bool deleted = false;
  if (had) {
    secrets->zotero.reset();
    // Nothing else lives in the file yet, so it goes with its last section.
    std::error_code ec;
    // With an error_code, remove does not report a file that is already gone as an error; only a
    // real failure, such as a directory without write permission, ends the command here.
    std::filesystem::remove(*path, ec);
    if (ec) return tl::unexpected(plain(fmt::format("remove {}: {}", fs::display(*path), ec.message())));
    deleted = true;
  }
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object().key("file_deleted").boolean(deleted).key("path").string(path->string());
    w.key("removed").boolean(had).end_object();
    return emit(io, envelope_with_data("cite.zotero.logout", data, io.deterministic));
  }
  // Having nothing stored is a normal outcome, so a repeated logout succeeds and only the wording
  // differs.
  if (!had) return emit(io, fmt::format("no Zotero credentials stored in {}\n", fs::display(*path)));
  return emit(io, fmt::format("Zotero credentials removed; deleted {}\n", fs::display(*path)));
}

// Reports where each credential would come from. Missing credentials are part of the answer, not a
// failure: the command fails only when the path, the secrets or the output fail.
CmdStatus zotero_status(const CiteIo& io) {
  auto path = secrets_path();
  if (!path) return tl::unexpected(path.error());
  auto sources = cite::config::zotero_credential_sources(*path, workspace_zotero_section());
  if (!sources) return tl::unexpected(cite_failure("read secrets", sources.error()));
  // Both halves are needed: a key from the environment with no user id anywhere still gives false.
  const bool resolved = sources->api_key != cite::config::CredentialSource::missing &&
                        sources->user_id != cite::config::CredentialSource::missing;
  // The missing case breaks out of the switch to the last return, which names both places that
  // were checked. The path is captured by reference, so the lambda must not outlive this function.
  auto where = [&](cite::config::CredentialSource s, const std::string& env) -> std::string {
    switch (s) {
      case cite::config::CredentialSource::environment: return "environment variable " + env;
      case cite::config::CredentialSource::secrets_file: return "secrets file " + fs::display(*path);
      case cite::config::CredentialSource::missing: break;
    }
    return "missing (checked " + env + " and " + fs::display(*path) + ")";
  };
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    // Keys are written in alphabetical order at each level, here and in the other envelopes of
    // these commands; put a new key in its sorted place.
    w.begin_object();
    w.key("api_key").begin_object().key("source").string(cite::config::name_of(sources->api_key));
    w.key("variable").string(sources->api_key_env).end_object();
    w.key("resolved").boolean(resolved);
    w.key("secrets_path").string(path->string());
    w.key("user_id").begin_object().key("source").string(cite::config::name_of(sources->user_id));
    w.key("variable").string(sources->user_id_env).end_object();
    w.end_object();
    return emit(io, envelope_with_data("cite.zotero.status", data, io.deterministic));
  }
  std::string out;
  out += "api key: " + where(sources->api_key, sources->api_key_env) + "\n";
  out += "user id: " + where(sources->user_id, sources->user_id_env) + "\n";
  out += resolved ? "Zotero credentials resolve\n" : "Zotero credentials do not resolve; run `tamrow cite zotero login`\n";
  return emit(io, out);
}

}  // namespace

// Picks the handler at compile time from the type held in the variant. The last branch takes
// whatever is neither Login nor Logout, so a new command type needs its own branch or it will run
// as status.
CmdStatus run_cite_zotero(const args::cite::Zotero& a, const CiteIo& io) {
  return std::visit(
      [&](const auto& c) -> CmdStatus {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, args::cite::zotero::Login>) return zotero_login(c, io);
        else if constexpr (std::is_same_v<C, args::cite::zotero::Logout>) return zotero_logout(io);
        else return zotero_status(io);
      },
      a.command);
}

// Runs push, pull or both against one library and returns the exit code. Errors that stop the run
// come back as unexpected; items refused during a push still produce the full report, with exit
// code 1.
CmdExit run_cite_sync_zotero(const Path& library, const args::cite::SyncZotero& a, const CiteIo& io) {
  if (!a.push && !a.pull && !a.both)
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "sync-zotero: pass --push, --pull or --both"));
  // --both is the same as giving --push and --pull together.
  const bool push = a.push || a.both;
  const bool pull = a.pull || a.both;

  auto path = secrets_path();
  if (!path) return tl::unexpected(path.error());
  // Credentials and client are settled before waiting for the library, so a missing key is
  // reported at once and not after the wait.
  auto creds = cite::config::resolve_zotero_credentials(*path, workspace_zotero_section());
  if (!creds) return tl::unexpected(cite_failure("zotero credentials", creds.error()));
  auto client = cite::zotero::new_zotero_client(cite::zotero::zotero_base_url_setting(), creds->user_id, creds->api_key);
  if (!client) return tl::unexpected(cite_failure("zotero client", client.error()));

  // lib is not read again, but it stays in scope until the function returns and so spans push,
  // pull and reindex.
  auto lib = wait_for_locked_library(library, io);
  if (!lib) return tl::unexpected(lib.error());

  // Local edits go out first; the pull then meets them as works the
  // library already holds instead of filing them a second time.
  std::optional<cite::zotero::PushReport> pushed;
  if (push) {
    auto r = cite::zotero::push_zotero_report(library, *client, *io.clock);
    if (!r) {
      // A push that stops partway may already have changed the library, so the index is rebuilt
      // before the error is returned. If the reindex fails too, its error is the one reported.
      if (auto re = reindex_after_change(library); !re) return tl::unexpected(re.error());
      return tl::unexpected(cite_failure("zotero push", r.error()));
    }
    pushed = std::move(*r);
  }
  std::optional<cite::ingest::ZoteroLibraryImport> pulled;
  if (pull) {
    auto r = cite::ingest::import_zotero_library(library, *client, *io.clock);
    if (!r) {
      // Same rule as for a failed push; here the index also has to take in what an earlier
      // successful push changed.
      if (auto re = reindex_after_change(library); !re) return tl::unexpected(re.error());
      return tl::unexpected(cite_failure("zotero pull", r.error()));
    }
    pulled = *r;
  }
  // On success one reindex after both steps covers the changes of each.
  if (auto re = reindex_after_change(library); !re) return tl::unexpected(re.error());

  // Works marked as skipped are not counted as refused. With 2 conflicts and 1 failure this is 3,
  // which gives exit code 1; a run that only pulls gives 0.
  const std::uint64_t refused = pushed ? pushed->stats.conflicts + pushed->failed : 0;
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object();
    // Both keys are present whichever direction ran; the one that did not run is null, which
    // differs from an object full of zeros.
    w.key("pull");
    if (pulled) {
      w.begin_object().key("deduplicated").unsigned_integer(pulled->totals.deduplicated);
      w.key("imported").unsigned_integer(pulled->totals.imported);
      w.key("items").unsigned_integer(pulled->items);
      w.key("library_version").unsigned_integer(pulled->library_version);
      w.key("skipped").unsigned_integer(pulled->totals.skipped).end_object();
    } else {
      w.null();
    }
    w.key("push");
    if (pushed) {
      const auto& s = pushed->stats;
      w.begin_object().key("conflicts").unsigned_integer(s.conflicts).key("created").unsigned_integer(s.created);
      w.key("failed").unsigned_integer(pushed->failed).key("items").begin_array();
      for (const auto& item : pushed->items) {
        w.begin_object().key("detail").string(item.detail).key("item_key").string(item.item_key);
        w.key("key").string(item.key).key("status").string(cite::zotero::name_of(item.status)).end_object();
      }
      w.end_array();
      w.key("skipped").unsigned_integer(s.skipped).key("updated").unsigned_integer(s.updated).end_object();
    } else {
      w.null();
    }
    w.end_object();
    // The last argument is the same condition that decides the exit code, so envelope and exit
    // code agree.
    out = envelope_with_data("cite.sync-zotero", data, io.deterministic, std::nullopt, {}, false, refused > 0);
  } else {
    if (pushed) {
      const auto& s = pushed->stats;
      out += fmt::format("zotero push: created {}, updated {}, conflicts {}, failed {}, not marked for sync {}\n",
                         s.created, s.updated, s.conflicts, pushed->failed, s.skipped);
      for (const auto& item : pushed->items) {
        // The text form lists only conflicts and failures, while the envelope carries every item
        // with its status.
        if (item.status != cite::zotero::PushItemStatus::conflict && item.status != cite::zotero::PushItemStatus::failed)
          continue;
        out += fmt::format("  {} {}{}: {}\n", cite::zotero::name_of(item.status), item.key,
                           item.item_key.empty() ? "" : " (item " + item.item_key + ")", item.detail);
      }
    }
    if (pulled) {
      const auto& t = pulled->totals;
      out += fmt::format("zotero pull: {} items at version {}; imported: {}, deduplicated: {}, skipped: {}\n",
                         pulled->items, pulled->library_version, t.imported, t.deduplicated, t.skipped);
    }
  }
  // A failed write outranks the refused count: the caller gets the error, not exit code 1.
  if (auto r = emit(io, out); !r) return tl::unexpected(r.error());
  return static_cast<std::uint8_t>(refused > 0 ? 1 : 0);
}

}  // namespace tamrow::cli::cite_cmd
