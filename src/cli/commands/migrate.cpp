/*
 * Carries out an installation's migration in three stages: files, PATH, then the MCP client.
 * run_migrate_command gathers the executable's directory, the data root, HOME and PATH into a
 * MigrateSettings, and migrate_install works from that alone, which lets tests drive it. The
 * install kind decides whether files are copied and which directory goes on PATH. Each stage
 * appends steps and notes to one MigrateReport, which is then rendered as text or as a JSON
 * envelope. Paths are checked for shell safety before the first write, because the later stages
 * put them into files that shells execute.
 */
#include "cli/commands/migrate.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/support/routines.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace tamrow::cli::commands {

namespace {

namespace stdfs = std::filesystem;
using paths::InstallMethod;

// Built on first use: a global would be constructed at every start of the
// program, whatever the command.
const std::vector<std::string>& top_level_files() {
  static const std::vector<std::string> files = {"tamrow", "tamrow-daemon", "libonnxruntime.so.1", "manifest.json",
                                                 "AGENTS.md"};
  return files;
}
constexpr std::array<std::string_view, 2> kWorkerDirs = {"tamrow-ocr-worker", "tamrow-ml-worker"};
// Candidates only: hook_profiles changes those that exist and creates none.
constexpr std::array<std::string_view, 4> kProfiles = {".profile", ".bashrc", ".bash_profile", ".zshenv"};
constexpr std::string_view kEnvHeader = "# Tamrow environment. Written by `tamrow migrate`; edits are overwritten.\n";
// Shown to the user when registration fails. It spells out the same arguments register_client
// passes to `claude mcp add`, so the two have to change together.
constexpr std::string_view kRegisterByHand = "claude mcp add -s user tamrow -- tamrow-daemon --mcp";
constexpr std::string_view kClientTarget = "tamrow at user scope";
// The copies go to the disk in batches of about this many bytes: one sync
// for many small worker files, each streamed from its source.
constexpr std::size_t kCopyBatchBytes = std::size_t{64} << 20;

// For messages and reports only. Text that goes into a shell file uses raw() instead, since it
// must name the path byte for byte.
std::string shown(const stdfs::path& p) { return fs::display(p); }

// A path as it is written into the environment files: its bytes, which
// check_shell_safe_path has found to be UTF-8 text of ordinary characters.
std::string raw(const stdfs::path& p) { return p.native(); }

// Returns the bare unexpected value, so functions returning a Status and functions returning a Res
// can both pass it straight on.
tl::unexpected<Error> step_failed(Error cause, std::string step) {
  return tl::unexpected(std::move(cause.context(std::move(step))));
}

// Copies `files` (relative to `from`) under `to`, each through a fresh
// temporary beside its destination and a rename, with the source's
// permission bits.
tamrow::Status copy_files(const stdfs::path& from, const stdfs::path& to, const std::vector<stdfs::path>& files) {
  std::vector<fs::BatchFile> batch;
  std::size_t bytes = 0;
  auto flush = [&]() -> tamrow::Status {
    // Must not run on an empty batch: the size() - 1 below would wrap around. Both callers make
    // sure of that, one by having just pushed an entry and the other by testing first.
    const fs::BatchWriteResult r = fs::write_files_atomic(batch);
    if (!r.status) {
      // The count of files already replaced is also the index of the first one that was not. With
      // three files and one replaced, batch[1] is named; if all three were replaced and the
      // failure came afterwards, the cap names batch[2].
      const std::size_t failed = std::min(r.replaced, batch.size() - 1);
      return step_failed(r.status.error(), fmt::format("copying {}", shown(batch[failed].target)));
    }
    batch.clear();
    bytes = 0;
    return {};
  };
  for (const auto& rel : files) {
    const stdfs::path dest = to / rel;
    if (auto made = fs::create_dirs(dest.parent_path()); !made)
      return step_failed(made.error(), fmt::format("creating {}", shown(dest.parent_path())));
    auto st = fs::stat_of(from / rel);
    if (!st) return step_failed(st.error(), fmt::format("copying {}", shown(dest)));
    // Streamed from the source: a program file may be larger than any
    // whole-file read allows.
    bytes += static_cast<std::size_t>(st->st_size);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100755 becomes 0755. The empty second member is the content, left blank because the
    // last member names the source to stream from.
    batch.push_back({dest, {}, static_cast<mode_t>(st->st_mode & 07777), from / rel});
    // Tested after the file is added, so a batch can pass the limit by up to one file: 60 MiB
    // waiting plus a 30 MiB file is flushed as 90 MiB.
    if (bytes >= kCopyBatchBytes)
      if (auto f = flush(); !f) return f;
  }
  // Whatever stayed under the limit is still unwritten here; returning without this flush would
  // lose the last files.
  if (!batch.empty()) return flush();
  return {};
}

// Writes one environment file, replacing any earlier one.
tamrow::Status write_env_file(const stdfs::path& target, const std::string& text) {
  if (auto w = fs::write_file_atomic(target, text); !w)
    return step_failed(w.error(), fmt::format("writing {}", shown(target)));
  return {};
}

// Adds the hook line to each existing profile that lacks it; answers the
// names of those changed. A profile that is a link is rewritten at its
// target, keeping that file's permission bits.
Res<std::vector<std::string>> hook_profiles(const stdfs::path& home, const std::string& hook,
                                            std::vector<std::string>& notes) {
  std::vector<std::string> changed;
  for (const std::string_view name : kProfiles) {
    const stdfs::path profile = home / name;
    // A missing profile is passed over, not created.
    if (!fs::is_file(profile)) continue;
    auto text = fs::read_file(profile);
    if (!text) return step_failed(text.error(), fmt::format("writing {}", shown(profile)));
    if (!text::is_valid_utf8(*text)) {
      notes.push_back(fmt::format("{} is not UTF-8 text, so it was left alone; add the line `{}` to it by hand",
                                  shown(profile), hook));
      continue;
    }
    // A plain substring search for the exact line is what keeps a second run from adding it again.
    // If the wording of profile_hook_line changes, profiles holding the old line will get the new
    // one as well.
    if (text->find(hook) != std::string::npos) continue;
    std::error_code ec;
    // Resolved first because the atomic write renames over its target: given the link's own path,
    // it would replace the link with a regular file.
    const stdfs::path target = stdfs::canonical(profile, ec);
    if (ec) return step_failed(Error(ec.message(), ec.value()), fmt::format("writing {}", shown(profile)));
    fs::AtomicWriteOptions keep;
    keep.keep_existing_mode = true;
    // The leading newline keeps the hook on a line of its own when the profile does not end in
    // one: `a` becomes `a`, then the hook. A profile that does end in a newline gets a blank line
    // before it.
    if (auto w = fs::write_file_atomic(target, *text + "\n" + hook + "\n", keep); !w)
      return step_failed(w.error(), fmt::format("writing {}", shown(profile)));
    changed.emplace_back(name);
  }
  return changed;
}

// Runs `claude` with `args`, standard input on /dev/null, within the limit.
Result<proc::RunResult, proc::RunError> run_claude(const stdfs::path& claude, std::vector<std::string> args,
                                                   std::chrono::milliseconds limit) {
  proc::RunOptions o;
  // The full path found by the search is run, so PATH is not consulted a second time.
  o.argv = {claude.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = proc::Input::Null;
  o.timeout = limit;
  o.max_output = 1 << 20;
  o.own_process_group = true;
  return proc::run(o);
}

// Returns nothing on purpose of its contract: each outcome, failure included, becomes a step, so
// trouble with `claude` does not turn a migration whose files and PATH are already done into an
// error.
void register_client(const MigrateArgs& args, const MigrateSettings& s, MigrateReport& report) {
  if (args.no_client) {
    report.steps.push_back({"skip client", "--no-client", std::nullopt});
    return;
  }
  // Only absolute PATH entries: a relative one would run whatever `claude`
  // the current directory holds.
  std::optional<stdfs::path> claude;
  // With PATH unset the search is skipped and `claude` stays empty, which is reported like a
  // program that was not found.
  if (s.path_value) claude = proc::find_program_on_path("claude", proc::absolute_path_entries(*s.path_value));
  if (!claude) {
    report.steps.push_back({"skip client", "no `claude` on PATH", std::nullopt});
    return;
  }
  // Placed after the search, so that a dry run also tells when `claude` is missing, and before the
  // removals, which change the user's configuration.
  if (args.dry_run) {
    report.steps.push_back({"register", "tamrow at user scope, replacing any existing entry", std::nullopt});
    return;
  }
  // Whatever was registered before goes first; these may well find nothing.
  (void)run_claude(*claude, {"mcp", "remove", "tamrow", "-s", "user"}, s.client_timeout);
  (void)run_claude(*claude, {"mcp", "remove", "tamrow", "-s", "local"}, s.client_timeout);
  auto added = run_claude(*claude, {"mcp", "add", "-s", "user", "tamrow", "--", "tamrow-daemon", "--mcp"},
                          s.client_timeout);
  // No result came back from the run at all; a `claude` that ran and reported failure is handled
  // below. Earlier entries may already be removed by now, so both branches leave a note with the
  // command to type.
  if (!added) {
    report.steps.push_back({"skip register", std::string(kClientTarget), added.error().message()});
    report.notes.push_back(fmt::format("register the MCP server by hand: `{}`", kRegisterByHand));
    return;
  }
  if (!added->success()) {
    std::string why(text::trim(text::from_utf8_lossy(added->err)));
    // Standard error alone is enough when there is an exit code and some text. With no text the
    // description of the result stands in, and with text but no exit code the description goes in
    // front, as "description: text".
    if (why.empty() || !added->exit_code) why = why.empty() ? added->describe() : added->describe() + ": " + why;
    report.steps.push_back({"skip register", std::string(kClientTarget), why});
    report.notes.push_back(fmt::format("register the MCP server by hand: `{}`", kRegisterByHand));
    return;
  }
  report.steps.push_back({"register", std::string(kClientTarget), std::nullopt});
}

}  // namespace

std::string_view install_kind_reason(InstallMethod m) {
  switch (m) {
    case InstallMethod::Managed: return "already at the managed prefix";
    case InstallMethod::Homebrew: return "installed by Homebrew, which owns these files and updates them itself";
    case InstallMethod::Scoop: return "installed by Scoop, which owns these files and updates them itself";
    case InstallMethod::Cargo: return "built by `cargo install`, which owns these files";
    case InstallMethod::Unpacked: return "an unpacked tarball";
  }
  // The switch has no default, so a compiler can warn about a kind that lacks a case; this return
  // serves values outside the enumeration.
  return "an unpacked tarball";
}

tamrow::Status list_files_for_migration(const stdfs::path& base, const stdfs::path& dir, std::vector<stdfs::path>& out) {
  auto names = fs::list_dir(dir);
  if (!names) return step_failed(names.error(), fmt::format("reading {}", shown(dir)));
  for (const auto& name : *names) {
    const stdfs::path p = dir / name;
    // lstat reports a link as a link, so it matches neither branch below. Following links could
    // copy files from outside the tree or recurse forever through a link to a parent.
    auto st = fs::lstat_of(p);
    if (!st) return tl::unexpected(std::move(st.error()));
    if (S_ISDIR(st->st_mode)) {
      // A `.venv` is left out of the copy because migrate_install moves it whole with a rename;
      // `__pycache__` holds only bytecode that Python can regenerate.
      if (name == "__pycache__" || name == ".venv") continue;
      if (auto r = list_files_for_migration(base, p, out); !r) return r;
    } else if (S_ISREG(st->st_mode)) {
      // `base` stays the same through the recursion while `dir` descends, so with base `/a` the
      // file `/a/w/x.py` is recorded as `w/x.py`, which copy_files can join to either root.
      out.push_back(p.lexically_relative(base));
    }
  }
  return {};
}

tamrow::Status check_shell_safe_path(const stdfs::path& path) {
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes))
    return failf("{} is not UTF-8 text, and a shell start file cannot name it safely", shown(path));
  // The bytes are read as unsigned: with a signed char, the bytes of a non-ASCII letter, such as
  // 0xC3, would be negative and fall under the `< 0x20` test as control characters.
  for (const unsigned char c : bytes) {
    std::string what;
    if (c == '"') what = "a double quote";
    else if (c == '$') what = "a `$`";
    else if (c == '`') what = "a backquote";
    else if (c == '\\') what = "a backslash";
    else if (c < 0x20 || c == 0x7f) what = "a control character";
    if (!what.empty())
      return failf(
          "{} holds {}, which a shell reading its start files would take as code; use a TAMROW_ROOT (or install "
          "folder) without `\"`, `$`, backquotes, backslashes or control characters, or pass --no-modify-path",
          text::escape_controls(shown(path)), what);
  }
  return {};
}

std::string posix_env_text(const stdfs::path& prefix) {
  const std::string p = raw(prefix);
  // PATH is wrapped in colons so that only a whole entry matches: `/a/bin` is found in
  // `:/a/bin:/usr/bin:` but not in `:/a/bin2:`. Quoting the prefix inside the pattern makes
  // characters such as `*` literal. The doubled braces are fmt's escape for single ones.
  return fmt::format("#!/bin/sh\n{}case \":${{PATH}}:\" in\n    *:\"{}\":*) ;;\n    *) export PATH=\"{}:$PATH\" ;;\nesac\n",
                     kEnvHeader, p, p);
}

std::string fish_env_text(const stdfs::path& prefix) {
  const std::string p = raw(prefix);
  // PATH is a list in fish, so `contains` compares whole entries and needs no colons; `--` ends
  // the options.
  return fmt::format("{}if not contains -- \"{}\" $PATH\n    set -gx PATH \"{}\" $PATH\nend\n", kEnvHeader, p, p);
}

std::string profile_hook_line(const stdfs::path& env_file) {
  const std::string p = raw(env_file);
  // The `-f` test keeps shell start-up quiet if the environment file is later deleted.
  return fmt::format("if [ -f \"{}\" ]; then . \"{}\"; fi", p, p);
}

Res<MigrateReport> migrate_install(const MigrateArgs& args, const MigrateSettings& s) {
  const stdfs::path managed = s.data_root / "bin";
  const stdfs::path env_file = s.data_root / "env";
  const stdfs::path fish_file = s.data_root / "env.fish";
  const InstallMethod kind = paths::classify_install_path(s.source_dir, managed);
  // An unpacked install is about to be copied to the managed directory, so PATH points there. The
  // other kinds keep running from where they are.
  const stdfs::path path_prefix = kind == InstallMethod::Unpacked ? managed : s.source_dir;

  MigrateReport report;
  report.dry_run = args.dry_run;
  report.kind = std::string(paths::install_method_name(kind));
  report.reason = std::string(install_kind_reason(kind));
  report.source_prefix = shown(s.source_dir);
  report.managed_prefix = shown(managed);

  // Refused before anything is copied or written, in a dry run too.
  if (!args.no_modify_path) {
    // These are the two paths that end up inside shell text: the prefix in both environment files,
    // and env_file in the profile hook. With --no-modify-path neither is written, so the check is
    // not needed.
    for (const stdfs::path& p : {path_prefix, env_file})
      if (auto ok = check_shell_safe_path(p); !ok) return tl::unexpected(std::move(ok.error()));
  }

  // Files.
  if (kind == InstallMethod::Managed) {
    report.steps.push_back({"skip copy", report.reason, std::nullopt});
  } else if (kind != InstallMethod::Unpacked) {
    report.steps.push_back({"skip copy", report.reason, std::nullopt});
    report.notes.push_back(fmt::format(
        "the binaries stay at {}; `tamrow update apply` and the package manager both keep them current",
        report.source_prefix));
  } else {
    std::vector<stdfs::path> files;
    std::size_t cursor = 0;
    while (auto name = support::find_existing_path(s.source_dir, top_level_files(), cursor)) files.emplace_back(*name);
    for (const std::string_view worker : kWorkerDirs)
      if (fs::is_dir(s.source_dir / worker))
        if (auto r = list_files_for_migration(s.source_dir, s.source_dir / worker, files); !r)
          return tl::unexpected(std::move(r.error()));
    // The list was gathered from several places; sorting gives one fixed copying order.
    std::sort(files.begin(), files.end());
    if (!args.dry_run) {
      if (auto made = fs::create_dirs(managed); !made)
        return step_failed(made.error(), fmt::format("creating {}", shown(managed)));
      if (auto copied = copy_files(s.source_dir, managed, files); !copied)
        return tl::unexpected(std::move(copied.error()));
    }
    report.steps.push_back({"copy", fmt::format("{} file(s) to {}", files.size(), shown(managed)), std::nullopt});
    for (const std::string_view worker : kWorkerDirs) {
      const stdfs::path from = s.source_dir / worker / ".venv";
      const stdfs::path to = managed / worker / ".venv";
      // An environment already present at the destination is kept, so a repeated run does not
      // disturb it.
      if (!fs::is_dir(from) || fs::link_exists(to)) continue;
      if (args.dry_run) {
        report.steps.push_back({"move", shown(to), std::nullopt});
        continue;
      }
      // The copy creates only directories that receive files, and it leaves out `.venv`, so the
      // worker's directory may not exist yet.
      if (auto made = fs::create_dirs(to.parent_path()); !made)
        return step_failed(made.error(), fmt::format("creating {}", shown(to.parent_path())));
      std::error_code ec;
      // A rename cannot cross file systems. That or any other failure is reported with a rebuild
      // hint and the migration goes on, since the programs themselves are already copied.
      stdfs::rename(from, to, ec);
      if (!ec) {
        report.steps.push_back({"move", shown(to), std::nullopt});
        continue;
      }
      report.steps.push_back({"skip move", shown(from), ec.message()});
      report.notes.push_back(
          "the provisioned Python environment stayed at the old prefix; run `tamrow pdf-ml setup --backend mineru` "
          "to rebuild it at the new one");
    }
  }

  // PATH.
  if (args.no_modify_path) {
    report.steps.push_back({"skip PATH", "--no-modify-path", std::nullopt});
  } else if (args.dry_run) {
    report.steps.push_back({"write", shown(env_file), std::nullopt});
    report.steps.push_back({"hook", "the shell profiles that exist", std::nullopt});
  } else {
    // Installs that skipped the copy may have no data root yet, and the environment files are
    // written straight into it.
    if (auto made = fs::create_private_dirs(s.data_root); !made)
      return step_failed(made.error(), fmt::format("creating {}", shown(s.data_root)));
    // Both environment files are in place before any profile is made to refer to one.
    if (auto w = write_env_file(env_file, posix_env_text(path_prefix)); !w) return tl::unexpected(std::move(w.error()));
    if (auto w = write_env_file(fish_file, fish_env_text(path_prefix)); !w) return tl::unexpected(std::move(w.error()));
    report.steps.push_back({"write", shown(env_file), std::nullopt});
    if (!s.home) {
      report.steps.push_back({"skip hook", "HOME is unset", std::nullopt});
    } else {
      auto changed = hook_profiles(*s.home, profile_hook_line(env_file), report.notes);
      if (!changed) return tl::unexpected(std::move(changed.error()));
      std::string names;
      // Joins the names with commas, giving for instance `.profile, .bashrc`.
      for (const auto& n : *changed) names += (names.empty() ? "" : ", ") + n;
      report.steps.push_back({"hook", names.empty() ? "every profile already sources it" : names, std::nullopt});
    }
  }

  // Client.
  register_client(args, s, report);

  // Only an unpacked install leaves its old files behind unused; the other kinds still run from
  // source_prefix.
  if (kind == InstallMethod::Unpacked && !args.dry_run)
    report.notes.push_back(fmt::format(
        "the Tamrow files in {} are unused now. Nothing here removed them, and nothing else in that directory was "
        "read or moved",
        report.source_prefix));
  return report;
}

std::string migrate_report_text(const MigrateReport& r) {
  std::string out = r.dry_run ? "tamrow migrate (dry run: nothing was changed)\n" : "tamrow migrate\n";
  out += fmt::format("  install: {} ({})\n\n", r.source_prefix, r.reason);
  for (const auto& step : r.steps) {
    out += fmt::format("  {} {}\n", step.action, step.detail);
    if (step.note) out += fmt::format("      {}\n", *step.note);
  }
  if (!r.notes.empty()) {
    out += "\n";
    for (const auto& n : r.notes) out += fmt::format("  note: {}\n", n);
  }
  out += "\n  next: tamrow doctor\n";
  return out;
}

void write_migrate_report(json::Writer& w, const MigrateReport& r) {
  // Keys are written by hand in ascending order, so a new member belongs at its alphabetical
  // place. A step without a note omits that key instead of writing null.
  w.begin_object();
  w.key("dry_run").boolean(r.dry_run);
  w.key("kind").string(r.kind);
  w.key("managed_prefix").string(r.managed_prefix);
  w.key("notes").begin_array();
  for (const auto& n : r.notes) w.string(n);
  w.end_array();
  w.key("reason").string(r.reason);
  w.key("source_prefix").string(r.source_prefix);
  w.key("steps").begin_array();
  for (const auto& step : r.steps) {
    w.begin_object();
    w.key("action").string(step.action);
    w.key("detail").string(step.detail);
    if (step.note) w.key("note").string(*step.note);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string migrate_envelope_line(const MigrateReport& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok").boolean(true);
  // The key must come directly before the call, because write_migrate_report opens the object that
  // becomes its value.
  w.key("data");
  write_migrate_report(w, r);
  output::write_meta_field(w, output::new_envelope_meta("migrate"));
  w.end_object();
  out += '\n';
  return out;
}

errors::CmdStatus run_migrate_command(const MigrateArgs& args) {
  auto fail_with = [](Error e) { return tl::unexpected(errors::CommandError(std::move(e))); };
  const auto exe = paths::current_exe();
  if (!exe) return fail_with(Error("cannot locate the running executable"));
  // A root path such as `/` counts as having a parent, namely itself, hence the second comparison.
  if (!exe->has_parent_path() || exe->parent_path() == *exe)
    return fail_with(Error("the running executable has no parent directory"));
  auto root = paths::resolve_data_root();
  if (!root) return fail_with(std::move(root.error()));

  MigrateSettings s;
  s.source_dir = exe->parent_path();
  s.data_root = *root;
  // An empty HOME is treated as unset, since joining profile names to it would give paths relative
  // to the current directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') s.home = stdfs::path(home);
  if (const char* path = std::getenv("PATH"); path != nullptr) s.path_value = std::string(path);

  auto report = migrate_install(args, s);
  if (!report) return fail_with(std::move(report.error()));
  const std::string text = output::ctx().machine() ? migrate_envelope_line(*report) : migrate_report_text(*report);
  // By this point the migration is done, so an error here means only that the report could not be
  // printed.
  if (auto st = output::write_stdout_line(text); !st) return fail_with(std::move(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
