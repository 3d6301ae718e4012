// The `daemon`, `pdf-ml` and `gpu` families.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace daemon_rows {

namespace d = args::daemon;

// The long text opens with the same sentence as the short one, so reword them together. The paths
// and service names in it are plain text here and have to be kept equal to what the installer
// really writes.
Form<d::Install> install_cmd() {
  return Form<d::Install>("install", "Register the daemon with the OS service manager (idempotent)")
      .long_text("Register the daemon with the OS service manager (idempotent).\n\n"
                 "macOS:   writes ~/Library/LaunchAgents/dev.tamrow.daemon.plist and "
                 "bootstraps it into the current GUI session. Linux:   writes "
                 "~/.config/systemd/user/tamrow-daemon.service and runs `systemctl --user "
                 "daemon-reload`. Falls back to a detached-process model on non-systemd "
                 "distros. Windows: registers a user-mode Windows Service via the SCM.");
}
// Forms without arguments skip the `Record` alias, since no FIELD needs it. Adding a flag to one
// of them means adding the alias too.
Form<d::Start> start_cmd() { return Form<d::Start>("start", "Start the daemon (idempotent)"); }
Form<d::Stop> stop_cmd() { return Form<d::Stop>("stop", "Stop the running daemon (idempotent)"); }
Form<d::Restart> restart_cmd() { return Form<d::Restart>("restart", "Restart the daemon (stop then start)"); }
Form<d::Status> status_cmd() { return Form<d::Status>("status", "Print the daemon's current status and log path"); }
// Backslashes are doubled so that the help shows `%LOCALAPPDATA%\tamrow\.`; a single one before
// the `t` would print a tab.
Form<d::Uninstall> uninstall_cmd() {
  return Form<d::Uninstall>("uninstall", "Remove the OS service registration")
      .long_text("Remove the OS service registration.\n\n"
                 "Does NOT delete user data under ~/.tamrow/ or %LOCALAPPDATA%\\tamrow\\.");
}
// The short letter is given explicitly, so `-f` works beside `--follow`, as users of `tail`
// expect.
Form<d::Logs> logs_cmd() {
  using Record = d::Logs;
  return Form<Record>("logs", "Show recent daemon log lines")
      .arg(flag(FIELD(follow)).letter('f').about("Stream new log lines as they arrive (like `tail -f`)"));
}

constexpr Alternative<DaemonCommand> kDaemon[] = {
    alternative<DaemonCommand, install_cmd>(), alternative<DaemonCommand, start_cmd>(),
    alternative<DaemonCommand, stop_cmd>(),    alternative<DaemonCommand, restart_cmd>(),
    alternative<DaemonCommand, status_cmd>(),  alternative<DaemonCommand, uninstall_cmd>(),
    alternative<DaemonCommand, logs_cmd>(),
};
// Seven rows are easy to shuffle when editing, because they are laid out two to a line. This check
// reads the table from left to right and then down, so insert a new row by that order and not by
// column.
static_assert(in_variant_order(kDaemon));

Form<DaemonCommand> daemon_form() {
  return Form<DaemonCommand>("daemon", "Manage the Tamrow background daemon (install, start, stop, \u2026)")
      .subcommands(kDaemon);
}

namespace p = args::pdf_ml;

// The backend is not marked as required here or in the other two forms of this family, so leaving
// it out is accepted by the grammar and the choice then falls to the field's default or to the
// code that runs the command.
Form<p::Setup> setup_cmd() {
  using Record = p::Setup;
  return Form<Record>("setup", "Download + install the ML stack and model weights for a backend")
      .arg(option(FIELD(backend)));
}
// The C++ name carries a prefix because `status_cmd` is already taken in this namespace and
// functions can't be overloaded on return type alone. The user still types plain `status`, which
// comes from the string.
Form<p::Status> pdf_status_cmd() {
  using Record = p::Status;
  return Form<Record>("status", "Report whether a backend is provisioned and ready").arg(option(FIELD(backend)));
}
// Workspace is a named option and the PDF a positional, both required, so a call looks like
// `pdf-ml ingest --workspace W paper.pdf`.
Form<p::Ingest> ingest_cmd() {
  using Record = p::Ingest;
  return Form<Record>("ingest", "Ingest a PDF into a workspace via the ML backend")
      .arg(option(FIELD(workspace)).req())
      .arg(positional(FIELD(file)).req())
      .arg(option(FIELD(backend)));
}

constexpr Alternative<PdfMlCommand> kPdfMl[] = {
    alternative<PdfMlCommand, setup_cmd>(),
    alternative<PdfMlCommand, pdf_status_cmd>(),
    alternative<PdfMlCommand, ingest_cmd>(),
};
static_assert(in_variant_order(kPdfMl));

// Unlike `daemon_form`, whose record is the variant, this one fills a struct and needs the member
// pointer to say where the chosen subcommand is stored.
Form<PdfMl> pdf_ml_form() {
  using Record = PdfMl;
  return Form<Record>("pdf-ml", "Provision and run the PDF\u2192MD/LaTeX ML worker")
      .subcommands(&Record::command, kPdfMl);
}

namespace g = args::gpu;

// The flag decides how long the release lasts. After a plain `release` the next rerank loads the
// model again; after `release --hold` it stays off until `resume` is run, however many reranks
// come in between.
Form<g::Release> release_cmd() {
  using Record = g::Release;
  return Form<Record>("release", "Drop the GPU-resident reranker")
      .arg(flag(FIELD(hold)).about(
          "Keep the reranker off the GPU until `tamrow gpu resume`. Without this flag it "
          "reloads on the next rerank"));
}
Form<g::Resume> resume_cmd() { return Form<g::Resume>("resume", "Allow GPU loading again after a held release"); }
Form<g::Status> gpu_status_cmd() {
  return Form<g::Status>("status", "Report what is resident, where, and for how long it has been idle");
}

constexpr Alternative<GpuCommand> kGpu[] = {
    alternative<GpuCommand, release_cmd>(),
    alternative<GpuCommand, resume_cmd>(),
    alternative<GpuCommand, gpu_status_cmd>(),
};
static_assert(in_variant_order(kGpu));

// The help names `release --hold` and not plain `release`, since a rerank during the job would
// otherwise take GPU memory back.
Form<Gpu> gpu_form() {
  using Record = Gpu;
  return Form<Record>("gpu",
                      "Control where the reranker lives. Use `release --hold` before a job that needs "
                      "the GPU")
      .subcommands(&Record::command, kGpu);
}

}  // namespace daemon_rows

// Each family in this table gets its own pair of functions: one builds the command for the parser,
// the other turns that command's matches into the typed record. Keep the pairs on the same form,
// or values would be looked up under names the parser never declared.
Command daemon_command() { return daemon_rows::daemon_form().build(); }
DaemonCommand fill_daemon(const Matches& m) { return filled<daemon_rows::daemon_form>(m); }
Command pdf_ml_command() { return daemon_rows::pdf_ml_form().build(); }
PdfMl fill_pdf_ml(const Matches& m) { return filled<daemon_rows::pdf_ml_form>(m); }
Command gpu_command() { return daemon_rows::gpu_form().build(); }
Gpu fill_gpu(const Matches& m) { return filled<daemon_rows::gpu_form>(m); }

// Joins the probes of the three forms into one list, in the order daemon, pdf-ml, gpu. A new
// family in this table must be added to this list by hand, as nothing here ties it to the
// functions above.
std::vector<Probe<CliCommand>> daemon_fields() {
  std::vector<Probe<CliCommand>> out;
  // The braces make a list of function pointers, which works because the instantiations share one
  // type. Each returned vector lives until its inner loop ends, so its elements can be moved out.
  for (auto* fields : {fields_of<daemon_rows::daemon_form>,
                       fields_of<daemon_rows::pdf_ml_form>,
                       fields_of<daemon_rows::gpu_form>})
    for (auto& f : fields()) out.push_back(std::move(f));
  return out;
}

}  // namespace tamrow::cli::grammar
