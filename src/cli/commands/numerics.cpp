/*
 * Runs the numeric checks that a compiled LaTeX project declares and prints each result. The
 * checks are gathered from the .aux files, and two passes over the whole list refuse scripts with
 * no runner or outside the project before the first script starts. The checks then run in record
 * order, and each result is printed, counted as failed unless its status is Verified, and saved as
 * graph nodes when a workspace was opened. A failed check does not stop the later ones, but the
 * command ends in an error if there was one.
 */
#include "cli/commands/numerics.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "cli/support/verifier_run.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "check/run.hpp"
#include "latex-bridge/project.hpp"
#include "latex-bridge/tex_scanner.hpp"
#include "paths/paths.hpp"
#include "paths/workspace.hpp"
#include "project/workspace_ops.hpp"
#include "verifier-api/numerics.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <variant>

namespace tamrow::cli::commands {

namespace {

namespace stdfs = std::filesystem;
using support::Paint;
using support::paint;
using verifier::VerificationStatus;

// One declared check. It is filled by position from the three strings of the marker, so the order
// of these members matters.
struct NumverifyRecord {
  std::string id, script, prose;
};

// The \numverify records the LaTeX run left in the .aux files, files in
// walk order and records in line order. The .tex sources are not read: a
// check counts once the manuscript that declares it was compiled.
std::vector<NumverifyRecord> numverify_records(const stdfs::path& root) {
  std::vector<NumverifyRecord> out;
  for (const auto& file : latex_bridge::list_files_recursive(latex_bridge::resolve_latex_root(root))) {
    if (latex_bridge::file_extension(file.filename().native()) != "aux") continue;
    auto text = fs::read_regular_file(file, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
    // An unreadable file is skipped silently here. That is why run_numerics calls
    // load_latex_project_checked before it asks for the records.
    if (!text) continue;
    for (auto& m : latex_bridge::scan_aux_file(text::from_utf8_lossy(*text))) {
      // Other kinds of marker are ignored. Records are not compared with each other, so a check
      // that appears in two .aux files is run twice.
      if (auto* n = std::get_if<latex_bridge::marker::NumVerify>(&m))
        out.push_back({std::move(n->first), std::move(n->second), std::move(n->third)});
    }
  }
  return out;
}

void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void out_line(const std::string& line) { (void)output::write_stdout_line(line); }  // terminal text is best effort

// One version text per launcher, the same for every check of the run.
std::string runner_versions(const verifier::NumericsRunner& r, const verifier::VerifierSettings& settings) {
  // Gets one entry for each program, found or missing, in the order of the loop. The fixed indexes
  // 0 to 3 in the final format rely on that.
  std::vector<std::string> parts;
  for (const auto& program : {r.python_program, r.rust_program, r.julia_program, r.wolfram_program}) {
    proc::RunOptions o;
    o.argv = {program, "--version"};
    // The limit keeps a launcher that hangs on --version from holding up the command.
    o.timeout = settings.probe_limit;
    o.max_output = settings.max_output;
    auto ran = proc::run(o);
    // A launcher that cannot be started and one that exits with an error both end up as missing;
    // neither stops the run.
    if (ran && ran->success()) parts.emplace_back(text::trim(text::from_utf8_lossy(ran->out)));
    else parts.push_back(fmt::format("{} missing", program));
  }
  return fmt::format("numerics ({}; {}; {}; {})", parts[0], parts[1], parts[2], parts[3]);
}

// Builds two nodes, one for the claim and one for the script, and an attestation edge that carries
// the outcome, then hands all three to one save call. The status is written as it came, so failed
// runs are recorded as well as verified ones.
tamrow::Status record_run(paths::Workspace& ws, const NumverifyRecord& rec, std::string_view runner,
                  const verifier::NumericsRun& run, const std::string& version) {
  const auto agent = project::new_command_agent("tamrow numerics command");
  const std::string& wsid = ws.metadata.id;
  // The payload gets a new ULID each time, so running the same check again yields a different
  // theorem payload.
  const auto theorem = core::new_core_node(
      wsid, agent.id, core::TheoremPayload{rec.id, rec.prose, ids::Ulid::generate().to_string()},
      {"mvp3", "numverify"});
  const auto script = core::new_core_node(
      wsid, agent.id, core::NumericalScriptPayload{rec.id, rec.script, std::string(runner), run.output_hash}, {"mvp3"});
  // The edge is tied to script.id, so the script node has to exist before it.
  const auto edge = core::new_runtime_attestation(wsid, script.id, "numerics", version, rec.script, std::string(runner),
                                                  std::string(verifier::status_name(run.status)), run.output_hash,
                                                  run.runtime_ms, core::now_unix_time());
  return support::save_attested_run(ws, {theorem, script}, edge);
}

}  // namespace

errors::CmdStatus run_numerics() {
  std::error_code ec;
  const auto root = stdfs::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  const bool styled = support::styling_enabled();

  // A project that cannot be read is an error, never "no records": an
  // unreadable .aux would otherwise pass for a manuscript without checks.
  if (auto missing = check::missing_latex_root(root))
    return tl::unexpected(errors::CommandError::of_kind(errors::CodedKind::DirectoryNotFound, std::move(*missing)));
  if (auto project = latex_bridge::load_latex_project_checked(root); !project)
    return tl::unexpected(errors::CommandError(std::move(project.error()).context("scanning latex project")));
  const auto records = numverify_records(root);
  // A manuscript without checks is a success with a hint, not an error.
  if (records.empty()) {
    out_line("[tamrow] no \\numverify aux records found; run xelatex first or add \\numverify in your tex.\n");
    return {};
  }
  const std::string registered = verifier::describe_registered_runners();
  out_line(fmt::format("[tamrow] runners: {}\n", registered));

  // Runs parallel to records: languages[i] belongs to records[i]. This holds only because any
  // unclaimed script ends the command below. With three records and the second unclaimed,
  // languages would have two entries and languages[1] would belong to the third record.
  std::vector<verifier::RunnerLanguage> languages;
  std::size_t unclaimed = 0;
  for (const auto& r : records) {
    auto lang = verifier::detect_runner_language(root, r.script);
    if (!lang) {
      ++unclaimed;
      err_line(fmt::format("  no runner for [{}] {}\n", r.id, r.script));
      continue;
    }
    languages.push_back(*lang);
  }
  // Tested after the loop, so every unclaimed script has been listed by then, not just the first.
  if (unclaimed > 0)
    return tl::unexpected(errors::CommandError(
        Error(fmt::format("{} of {} numverify entries name a script no runner claims; registered: {}. Nothing was run "
                          "and no results were recorded.",
                          unclaimed, records.size(), registered))));

  // The records come from whatever was compiled, a co-author's chapter
  // included: a script outside the project would run any file on the
  // machine, so such records are refused before anything runs.
  std::size_t outside = 0;
  for (const auto& r : records) {
    if (verifier::script_inside_root(root, r.script)) continue;
    ++outside;
    err_line(fmt::format("  script outside the project for [{}] {}\n", r.id, r.script));
  }
  if (outside > 0)
    return tl::unexpected(errors::CommandError(
        Error(fmt::format("{} of {} numverify entries name a script outside the project root. Nothing was run and no "
                          "results were recorded.",
                          outside, records.size()))));

  out_line(fmt::format("[tamrow] running {} numverify entries\n", records.size()));
  std::optional<paths::Workspace> ws;
  // Without a workspace directory the checks still run and simply are not recorded. One that
  // exists but does not open earns a warning, and the run goes on.
  if (fs::link_exists(paths::resolve_workspace_dir(root))) {
    auto opened = paths::open_workspace(root);
    if (opened) ws = std::move(*opened);
    else err_line(fmt::format("  warning: workspace not opened, runs are not recorded: {}\n", opened.error().text()));
  }

  const auto settings = verifier::verifier_settings_from_env();
  std::optional<std::string> version;  // probed once, at the first check
  std::size_t failed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& rec = records[i];
    // A new runner for each check, so the expected hash of one script cannot carry over to the
    // next.
    auto runner = verifier::default_numerics_runner();
    runner.expected_hash = verifier::read_expected_hash(root, rec.script);
    auto run = verifier::run_numerics_script(runner, root, rec.script, languages[i], settings);
    // This is a script that could not be run, as opposed to one that ran and did not verify. It
    // ends the command at once: later records are not run, while earlier results are already
    // printed and saved.
    if (!run)
      return tl::unexpected(errors::CommandError(Error(run.error().message()).context(fmt::format("running {}", rec.script))));
    if (!version) version = runner_versions(runner, settings);

    // A stop note takes precedence; the missing .assert is mentioned only when there is no stop
    // note.
    std::string note;
    if (!run->stop_note.empty()) note = fmt::format("({})", run->stop_note);
    else if (!runner.expected_hash) note = "(no .assert; output_hash recorded)";
    // An empty note bypasses paint, so no styling is wrapped around nothing.
    out_line(fmt::format("{} [{}] {} ({}ms) {}\n", support::verification_label(run->status, styled), rec.id,
                         rec.script, run->runtime_ms, note.empty() ? note : paint(note, Paint::Yellow, styled)));
    out_line(fmt::format("  prose:       {}\n", rec.prose));
    out_line(fmt::format("  output_hash: {}\n", run->output_hash));
    if (run->status != VerificationStatus::Verified) {
      ++failed;
      // A failing script can write a great deal; its first lines say why.
      std::string block;
      support::append_block(block, "stderr", run->stderr_text, 20);
      if (!block.empty()) out_line(block);
    }
    // A result that cannot be saved gives a warning and does not add to failed.
    if (ws) {
      if (auto ok = record_run(*ws, rec, verifier::runner_name(languages[i]), *run, *version); !ok)
        support::warn_attestation_not_saved(ok.error().message());
    }
  }
  if (failed > 0) return tl::unexpected(errors::CommandError(Error(fmt::format("{} numerics run(s) failed", failed))));
  return {};
}

}  // namespace tamrow::cli::commands
