// The `daemon`, `pdf-ml` and `gpu` families.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command daemon_command() {
  return command("daemon", "Manage the Tamrow background daemon (install, start, stop, \u2026)")
      .needs_subcommand()
      .sub(command("install", "Register the daemon with the OS service manager (idempotent)")
               .long_text("Register the daemon with the OS service manager (idempotent).\n\n"
                          "macOS:   writes ~/Library/LaunchAgents/dev.tamrow.daemon.plist and "
                          "bootstraps it into the current GUI session. Linux:   writes "
                          "~/.config/systemd/user/tamrow-daemon.service and runs `systemctl --user "
                          "daemon-reload`. Falls back to a detached-process model on non-systemd "
                          "distros. Windows: registers a user-mode Windows Service via the SCM."))
      .sub(command("start", "Start the daemon (idempotent)"))
      .sub(command("stop", "Stop the running daemon (idempotent)"))
      .sub(command("restart", "Restart the daemon (stop then start)"))
      .sub(command("status", "Print the daemon's current status and log path"))
      .sub(command("uninstall", "Remove the OS service registration")
               .long_text("Remove the OS service registration.\n\n"
                          "Does NOT delete user data under ~/.tamrow/ or %LOCALAPPDATA%\\tamrow\\."))
      .sub(command("logs", "Show recent daemon log lines")
               .arg(flag("follow").letter('f').about(
                   "Stream new log lines as they arrive (like `tail -f`)")));
}

DaemonCommand fill_daemon(const Matches& m) {
  namespace d = args::daemon;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "install") return d::Install{};
  if (name == "start") return d::Start{};
  if (name == "stop") return d::Stop{};
  if (name == "restart") return d::Restart{};
  if (name == "status") return d::Status{};
  if (name == "uninstall") return d::Uninstall{};
  return d::Logs{s.flag("follow")};
}

Command pdf_ml_command() {
  return command("pdf-ml", "Provision and run the PDF\u2192MD/LaTeX ML worker")
      .needs_subcommand()
      .sub(command("setup", "Download + install the ML stack and model weights for a backend")
               .arg(option("backend").def("mineru")))
      .sub(command("status", "Report whether a backend is provisioned and ready")
               .arg(option("backend").def("mineru")))
      .sub(command("ingest", "Ingest a PDF into a workspace via the ML backend")
               .arg(option("workspace").req())
               .arg(positional("file").path().req())
               .arg(option("backend").def("mineru")));
}

PdfMl fill_pdf_ml(const Matches& m) {
  namespace p = args::pdf_ml;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "setup") return PdfMl{p::Setup{s.text("backend")}};
  if (name == "status") return PdfMl{p::Status{s.text("backend")}};
  return PdfMl{p::Ingest{s.text("workspace"), s.path("file"), s.text("backend")}};
}

Command gpu_command() {
  return command("gpu",
                 "Control where the reranker lives. Use `release --hold` before a job that needs "
                 "the GPU")
      .needs_subcommand()
      .sub(command("release", "Drop the GPU-resident reranker")
               .arg(flag("hold").about(
                   "Keep the reranker off the GPU until `tamrow gpu resume`. Without this flag it "
                   "reloads on the next rerank")))
      .sub(command("resume", "Allow GPU loading again after a held release"))
      .sub(command("status", "Report what is resident, where, and for how long it has been idle"));
}

Gpu fill_gpu(const Matches& m) {
  namespace g = args::gpu;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "release") return Gpu{g::Release{s.flag("hold")}};
  if (name == "resume") return Gpu{g::Resume{}};
  return Gpu{g::Status{}};
}

}  // namespace tamrow::cli::grammar
