// The root command, its global options and the top-level command list.
#include "cli/grammar/cite_relations.hpp"
#include <cstdio>
#include <cstdlib>

#include "cli/grammar/families.hpp"
#include "cli/grammar/grammar.hpp"

namespace tamrow::cli {
namespace grammar {

const Matches& chosen(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) {
    std::fprintf(stderr, "fatal: '%s' was parsed without its required subcommand\n",
                 m.command().name.c_str());
    std::abort();
  }
  return *sub;
}

namespace {

struct TopLevel {
  Command (*build)();
  CliCommand (*fill)(const Matches&);
};

template <auto Fill>
CliCommand record(const Matches& m) {
  return CliCommand{Fill(m)};
}

template <class Unit>
CliCommand unit(const Matches&) {
  return CliCommand{Unit{}};
}

// Declaration order is help order and the order of CliCommand's alternatives.
const TopLevel kTopLevel[] = {
    {init_command, record<fill_init>},
    {check_command, record<fill_check>},
    {build_command, unit<Build>},
    {status_command, unit<Status>},
    {doctor_command, unit<Doctor>},
    {verify_command, record<fill_verify>},
    {formalize_command, record<fill_formalize>},
    {numerics_command, unit<Numerics>},
    {trace_command, record<fill_trace>},
    {coverage_command, unit<Coverage>},
    {stale_summaries_command, unit<StaleSummaries>},
    {materialize_command, unit<Materialize>},
    {compose_command, record<fill_compose>},
    {claim_command, record<fill_claim>},
    {cite_command, record<fill_cite>},
    {rag_command, record<fill_rag>},
    {results_command, record<fill_results>},
    {login_command, record<fill_login>},
    {logout_command, unit<Logout>},
    {whoami_command, unit<Whoami>},
    {rust_command, record<fill_rust>},
    {migrate_command, record<fill_migrate>},
    {claude_plugin_path_command, unit<ClaudePluginPath>},
    {daemon_command, record<fill_daemon>},
    {update_command, record<fill_update>},
    {reception_command, record<fill_reception>},
    {extract_command, record<fill_extract>},
    {explain_command, record<fill_explain>},
    {feedback_command, record<fill_feedback>},
    {fleet_command, record<fill_fleet>},
    {schema_command, unit<Schema>},
    {completions_command, record<fill_completions>},
    {repl_command, unit<Repl>},
    {pdf_ml_command, record<fill_pdf_ml>},
    {gpu_command, record<fill_gpu>},
};

static_assert(std::size(kTopLevel) == std::variant_size_v<CliCommand>);

Command root_table() {
  Command root = command("tamrow", "Tamrow: knowledge-CI for rigor-bearing technical writing")
             .arg(option("socket")
                      .glob()
                      .def("daemon.sock")
                      .about("Path to the daemon's Unix socket.  Absolute paths are used as-is; "
                             "relative paths are resolved under the Tamrow data directory"))
             .arg(option("format").glob().about(
                 "Output format. `human` (default on TTY), `json` (default when piped), or "
                 "`ndjson` for streaming commands. Overridden by `TAMROW_FORMAT` when no flag is "
                 "given"))
             .arg(flag("quiet").letter('q').glob().about(
                 "Suppress all non-error log output. Wins over `--verbose`"))
             .arg(counter("verbose").letter('v').glob().about(
                 "Increase log verbosity. Repeat for more (`-v` debug, `-vv` trace)"))
             .needs_subcommand();
  root.version = kVersion;
  for (const TopLevel& t : kTopLevel) root.subcommands.push_back(t.build());
  return root;
}

Cli fill_cli(const Matches& m) {
  const Matches& sub = grammar::chosen(m);
  const auto& subs = m.command().subcommands;
  for (std::size_t i = 0; i < std::size(kTopLevel) && i < subs.size(); ++i) {
    if (subs[i].name != sub.command().name) continue;
    return Cli{m.text("socket"), m.opt_text("format"), m.flag("quiet"), m.count("verbose"),
               kTopLevel[i].fill(sub)};
  }
  std::fprintf(stderr, "fatal: no fill function for '%s'\n", sub.command().name.c_str());
  std::abort();
}

}  // namespace
}  // namespace grammar

grammar::Command build_root_command() {
  grammar::Command root = grammar::root_table();
  grammar::add_generated(root);
  return root;
}

CliParse parse_args(const std::vector<std::string>& argv) {
  const grammar::Command root = build_root_command();
  auto result = grammar::parse_matches(root, argv);
  if (auto* exit = std::get_if<ParseExit>(&result)) return std::move(*exit);
  const auto& matches = std::get<grammar::Matches>(result);
  // Requires/conflicts rules between cite options are checked before any
  // record is filled, so a broken line ends like every other usage error.
  if (auto broken = grammar::cite_relation_error(matches, argv.empty() ? std::string("tamrow") : argv[0]))
    return std::move(*broken);
  return grammar::fill_cli(matches);
}

CliParse parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return parse_args(args);
}

Cli parse_cli_or_exit(int argc, char** argv) {
  CliParse parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    std::fflush(exit->to_stderr ? stderr : stdout);
    std::exit(exit->status);
  }
  return std::get<Cli>(std::move(parsed));
}

}  // namespace tamrow::cli
