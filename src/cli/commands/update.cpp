/*
 * Shows update settings, looks for a newer release and installs one, with a check as the default
 * when no subcommand is given. Installing goes through fixed gates: the installed components are
 * compared with their manifest, a release is looked up, a major version needs consent, the tarball
 * is downloaded and verified, and only then is anything replaced. Each gate returns early, so a
 * refusal leaves the installation as it was. Progress is written as plain lines on stdout, and a
 * failed write ends the command like any other error. A failed component comparison is the
 * exception: it prints its own report and yields an exit code.
 */
#include "cli/commands/update.hpp"

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "cli/errors/codes.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "daemon/update/install.hpp"
#include "daemon/update/updater.hpp"
#include "paths/built_in_keys.hpp"
#include "paths/components.hpp"
#include "paths/install.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tamrow::cli::commands {

namespace {

using errors::CommandError;
using support::Paint;
using support::paint;

// Reinstalling comes first because preflight stops run_apply before an updater is even built:
// running the command again over the same missing or altered file would only end in the same
// refusal.
constexpr const char* kRemedy = "run `tamrow update` again after reinstalling, or reinstall from a fresh tarball";

tl::unexpected<CommandError> failed(Error e) { return tl::unexpected(CommandError(std::move(e))); }

// One line of text and its newline.
tamrow::Status line(std::string_view text) { return output::write_stdout_line(std::string(text) + "\n"); }

// Writes each line in turn; the first failed write is the command's error.
template <class... Lines>
tamrow::Status lines(const Lines&... ls) {
  // The views point into the caller's arguments, temporaries from fmt::format included. Those live
  // until the full call expression ends, so they outlast the loop; keeping a view beyond this
  // function would leave it dangling.
  for (const std::string_view l : {std::string_view(ls)...})
    if (auto st = line(l); !st) return st;
  return {};
}

// Keeps only the message, so the kind of update failure can't be told apart after this point.
// Callers add the failed step with context().
Error update_error(const update::UpdateError& e) { return Error(e.message()); }

update::UpdateResult<update::Updater> build_updater() { return update::resolve_update_url(); }

Res<update::Updater> updater_or_error() {
  auto u = build_updater();
  if (!u) return tl::unexpected(update_error(u.error()).context("failed to construct updater"));
  return std::move(*u);
}

std::string bump_text(update::UpdateBump bump, bool styled) {
  switch (bump) {
    case update::UpdateBump::Patch: return paint("patch", Paint::Green, styled);
    case update::UpdateBump::Minor: return paint("minor", Paint::Yellow, styled);
    case update::UpdateBump::Major: return paint("major", Paint::BoldRed, styled);
  }
  // Reached only by a value outside the three enumerators; it gives the function a result on that
  // path too, unstyled.
  return "patch";
}

// No updater is built here, so a problem in constructing one does not stop the settings from being
// shown. All the text is formatted before the first line is written.
Result<std::uint8_t, CommandError> run_info() {
  const bool styled = support::styling_enabled();
  const std::string channel = update::manifest_url(update::update_base_url());
  auto st = lines(paint("tamrow update info", Paint::Bold, styled), "",
                  fmt::format("  Current version  : {}", paint(kProgramVersion, Paint::BoldGreen, styled)),
                  fmt::format("  Update pubkey    : {}", paint(update_key_fingerprint(), Paint::Dim, styled)),
                  fmt::format("  Target triple    : {}", paint(update::kTargetTriple, Paint::Dim, styled)),
                  fmt::format("  Update channel   : {}", paint(text::escape_controls(channel), Paint::Dim, styled)),
                  "  Auto-update      : patch + minor (major requires --allow-major)",
                  "  Check frequency  : daily (on daemon refresh tick)",
                  "  Kill-switch      : signed minimum_version manifest (stale-tolerant)");
  if (!st) return failed(std::move(st.error()));
  return 0;
}

Result<std::uint8_t, CommandError> run_check() {
  const bool styled = support::styling_enabled();
  auto updater = updater_or_error();
  if (!updater) return failed(std::move(updater.error()));
  if (auto st = line("Checking for updates\u2026"); !st) return failed(std::move(st.error()));
  auto found = update::check_for_update(*updater);
  // Two layers are unpacked in turn: the outer result says whether the check worked, the inner one
  // whether it found a release. An empty inner value therefore means up to date, not failure.
  if (!found) {
    // Flushing pushes out whatever stdio still holds for stdout, so that the progress text comes
    // before the stderr message when both go to one terminal.
    std::fflush(stdout);
    std::fputs(fmt::format("{} {}\n", paint("Update check failed:", Paint::BoldRed, support::styling_enabled()),
                           found.error().message())
                   .c_str(),
               stderr);
    return failed(Error(fmt::format("update check failed: {}", found.error().message())));
  }
  tamrow::Status st;
  if (!*found) {
    st = line(fmt::format("{} {} is the latest version.", paint("Up-to-date:", Paint::BoldGreen, styled), kProgramVersion));
  } else {
    const update::UpdateInfo& info = **found;
    // The last argument wraps its literal in std::string because both arms of the conditional
    // should have one type, the one fmt::format returns. The URLs come from the release
    // information, so their control characters are escaped before they reach the terminal.
    st = lines(fmt::format("{} {} \u2192 {}  ({})", paint("Update available:", Paint::Bold, styled),
                           paint(kProgramVersion, Paint::Dim, styled),
                           paint(info.version.text(), Paint::BoldGreen, styled), bump_text(info.bump, styled)),
               fmt::format("  Artefact : {}", paint(text::escape_controls(info.tarball_url), Paint::Dim, styled)),
               fmt::format("  Signature: {}", paint(text::escape_controls(info.sig_url), Paint::Dim, styled)), "",
               info.bump == update::UpdateBump::Major
                   ? fmt::format("{}  Major-version upgrades require `tamrow update apply --allow-major`.",
                                 paint("!", Paint::BoldRed, styled))
                   : std::string("Run `tamrow update apply` to install."));
  }
  if (!st) return failed(std::move(st.error()));
  return 0;
}

// The first component of the installed manifest whose file is missing or
// differs from its digest.
std::optional<PreflightFailure> preflight(const paths::Manifest& manifest, const fs::Path& install_dir) {
  for (const auto& c : manifest.components) {
    auto checked = paths::check_component_file(c, install_dir);
    if (checked) continue;
    const auto& e = checked.error();
    // Only the Missing kind is reported as "missing"; any other kind becomes "hash_mismatch". The
    // path is the one the check itself looked at, taken from its error.
    return PreflightFailure{c.name, fs::display(e.path),
                            e.kind == paths::ComponentCheckError::Kind::Missing ? "missing" : "hash_mismatch", kRemedy};
  }
  return std::nullopt;
}

Result<std::uint8_t, CommandError> run_apply(bool allow_major) {
  const bool styled = support::styling_enabled();
  const auto exe = paths::current_exe();
  if (!exe) return failed(Error("could not determine path to current executable"));
  const auto manifest = paths::load_component_manifest(exe);
  // An executable path without a directory part, such as a bare `tamrow`, has an empty parent; "."
  // makes the component paths resolve against the current directory in that case.
  const fs::Path install_dir = exe->has_parent_path() ? exe->parent_path() : fs::Path(".");

  // Without a readable manifest there is nothing to compare against, so the comparison is skipped
  // and the update goes on.
  if (manifest) {
    if (auto failure = preflight(*manifest, install_dir)) {
      print_preflight_failure(*failure);
      // Returned as a value and not through failed(): the report has just been printed, and an
      // error would carry a second message for the same problem.
      return static_cast<std::uint8_t>(errors::ExitCode::ComponentMissing);
    }
  }

  auto updater = updater_or_error();
  if (!updater) return failed(std::move(updater.error()));
  if (auto st = line("Checking for updates\u2026"); !st) return failed(std::move(st.error()));
  auto found = update::check_for_update(*updater);
  if (!found) return failed(update_error(found.error()));
  if (!*found) {
    auto st = line(fmt::format("{} {} is already the latest version.", paint("Up-to-date:", Paint::BoldGreen, styled),
                               kProgramVersion));
    if (!st) return failed(std::move(st.error()));
    return 0;
  }
  const update::UpdateInfo& info = **found;
  // Asked before the download, so a refused major version costs no transfer and changes nothing on
  // disk.
  if (info.bump == update::UpdateBump::Major && !allow_major)
    return failed(Error(fmt::format("version {} is a major-version upgrade; re-run with --allow-major to proceed",
                                    info.version.text())));
  if (auto st = lines(fmt::format("{} {} \u2192 {}", paint("Installing:", Paint::Bold, styled), kProgramVersion,
                                  paint(info.version.text(), Paint::BoldGreen, styled)),
                      "  Downloading artefact and verifying Ed25519 signature\u2026");
      !st)
    return failed(std::move(st.error()));
  // The installer below is handed this result, so it must stay behind the error check: a tarball
  // that failed download or verification never gets as far as install_for_program.
  auto tarball = update::download_and_verify(*updater, info);
  if (!tarball) return failed(update_error(tarball.error()).context("download/verify artefact"));

  if (auto st = line("  Applying update\u2026"); !st) return failed(std::move(st.error()));
  auto installed = update::install_for_program(*exe, *tarball, info.version, updater->current_version);
  if (!installed) return failed(update_error(installed.error()).context("apply update"));
  const update::TargetPlan& plan = installed->plan;
  // Points into `installed`, as `plan` does; both are valid only while that result lives, which
  // here is to the end of the function.
  const update::ApplyReport* applied = &installed->report;

  // The installation is complete by now, so an error returned from here on concerns the output
  // alone.
  std::vector<std::string> out;
  out.push_back(fmt::format("{} Update to {} applied.", paint("Done:", Paint::BoldGreen, styled), info.version.text()));
  for (const auto& t : applied->replaced)
    out.push_back(fmt::format("  {}  {}", t.name, paint(text::escape_controls(fs::display(t.path)), Paint::Dim, styled)));
  for (const auto& s : plan.skipped)
    out.push_back(fmt::format("  {} {} ({})", paint("Not replaced:", Paint::BoldYellow, styled),
                              text::escape_controls(fs::display(s.path)), s.reason));
  bool any_changed = false;
  for (const auto& tree : applied->trees) {
    // Counts this tree's files in the report. With 12 files of which 3 changed the line reads "3
    // of 12 file(s) replaced"; with none changed it reads "12 file(s), unchanged by this release";
    // with no files at all the tree was not in the tarball.
    std::size_t total = 0, changed = 0;
    for (const auto& f : applied->files) {
      if (f.tree != tree) continue;
      ++total;
      changed += f.changed ? 1 : 0;
    }
    // Sticky across trees: one changed file in one tree is enough for the provisioning hint, while
    // replaced programs alone do not bring it up.
    any_changed = any_changed || changed > 0;
    if (total == 0) {
      out.push_back(fmt::format("  {} {} was not in this release's tarball, so it still holds its previous files.",
                                paint("Skipped:", Paint::BoldYellow, styled), tree));
    } else if (changed > 0) {
      out.push_back(fmt::format("  {}  {}", tree,
                                paint(fmt::format("{} of {} file(s) replaced", changed, total), Paint::Dim, styled)));
    } else {
      out.push_back(fmt::format("  {}  {}", tree,
                                paint(fmt::format("{} file(s), unchanged by this release", total), Paint::Dim, styled)));
    }
  }
  if (any_changed)
    out.push_back("  A worker whose dependencies changed re-provisions on its next run (`tamrow pdf-ml provision`).");
  out.push_back("  Please restart the Tamrow daemon to activate the new version.");
  out.push_back(fmt::format("  {}", "(On Linux: `systemctl --user restart tamrow-daemon`)"));
  for (const auto& l : out)
    if (auto st = line(l); !st) return failed(std::move(st.error()));
  return 0;
}

}  // namespace

std::string update_key_fingerprint() {
  // The digest is taken over the decoded key bytes, not the base64 text. Its first 8 bytes become
  // two hex digits each, joined by 7 colons, so the fingerprint is 23 characters long.
  auto key = base64::decode(paths::kReleasePublicKeyBase64);
  if (!key) return "invalid key";
  const auto digest = hash::sha512(*key);
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out += ':';
    out += hash::to_hex(hash::ByteView(digest.data() + i, 1));
  }
  return out;
}

void print_preflight_failure(const PreflightFailure& f) {
  // The context may be null, and then the human form is used. The machine form goes to stdout as a
  // single envelope line; the human form goes to stderr.
  const output::OutputCtx* ctx = output::try_ctx();
  if (ctx != nullptr && ctx->machine()) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("ok").boolean(false);
    w.key("data").begin_object();
    w.key("component").string(f.component);
    w.key("path").string(f.path);
    w.key("reason").string(f.reason);
    w.key("remedy").string(f.remedy);
    w.end_object();
    // `data` has to be closed before this call so that the meta field lands beside it in the outer
    // object and not inside it.
    output::write_meta_field(w, output::new_envelope_meta("update.apply"));
    w.end_object();
    out += '\n';
    (void)output::write_stdout_line(out);
    return;
  }
  const bool styled = support::styling_enabled();
  std::fflush(stdout);
  std::fputs(fmt::format("{} component `{}` {}: {}\n  remedy: {}\n", paint("Preflight failed:", Paint::BoldRed, styled),
                         f.component, f.reason, text::escape_controls(f.path), f.remedy)
                 .c_str(),
             stderr);
}

Result<std::uint8_t, CommandError> run_update_command(const Update& args) {
  if (!args.command) return run_check();
  return std::visit(
      [](const auto& sub) -> Result<std::uint8_t, CommandError> {
        using T = std::decay_t<decltype(sub)>;
        // The branches must be `if constexpr`: `sub.allow_major` is compiled only for the
        // remaining alternative, so Info and Check need no such member.
        if constexpr (std::is_same_v<T, args::update::Info>) return run_info();
        else if constexpr (std::is_same_v<T, args::update::Check>) return run_check();
        else return run_apply(sub.allow_major);
      },
      *args.command);
}

}  // namespace tamrow::cli::commands
