// The root command, its global options and the top-level command list.
#include "cli/grammar/cite_relations.hpp"
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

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
  std::string_view name;  // the name its table gives it
  Command (*build)();
  CliCommand (*fill)(const Matches&);
  // Builds, of a large family, only what the command line names.
  Command (*build_for)(const std::vector<std::string>& argv) = nullptr;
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
    {"init", init_command, record<fill_init>},
    {"check", check_command, record<fill_check>},
    {"build", build_command, unit<Build>},
    {"status", status_command, unit<Status>},
    {"doctor", doctor_command, unit<Doctor>},
    {"verify", verify_command, record<fill_verify>},
    {"formalize", formalize_command, record<fill_formalize>},
    {"numerics", numerics_command, unit<Numerics>},
    {"trace", trace_command, record<fill_trace>},
    {"coverage", coverage_command, unit<Coverage>},
    {"stale-summaries", stale_summaries_command, unit<StaleSummaries>},
    {"materialize", materialize_command, unit<Materialize>},
    {"compose", compose_command, record<fill_compose>},
    {"claim", claim_command, record<fill_claim>},
    {"cite", cite_command, record<fill_cite>, cite_command_for},
    {"rag", rag_command, record<fill_rag>},
    {"results", results_command, record<fill_results>},
    {"login", login_command, record<fill_login>},
    {"logout", logout_command, unit<Logout>},
    {"whoami", whoami_command, unit<Whoami>},
    {"rust", rust_command, record<fill_rust>},
    {"migrate", migrate_command, record<fill_migrate>},
    {"claude-plugin-path", claude_plugin_path_command, unit<ClaudePluginPath>},
    {"daemon", daemon_command, record<fill_daemon>},
    {"update", update_command, record<fill_update>},
    {"reception", reception_command, record<fill_reception>},
    {"extract", extract_command, record<fill_extract>},
    {"explain", explain_command, record<fill_explain>},
    {"feedback", feedback_command, record<fill_feedback>},
    {"fleet", fleet_command, record<fill_fleet>},
    {"schema", schema_command, unit<Schema>},
    {"completions", completions_command, record<fill_completions>},
    {"repl", repl_command, unit<Repl>},
    {"pdf-ml", pdf_ml_command, record<fill_pdf_ml>},
    {"gpu", gpu_command, record<fill_gpu>},
};

static_assert(std::size(kTopLevel) == std::variant_size_v<CliCommand>);

// The root with its global options and, of the top-level commands, all
// (`only` empty), none (`only` past the end) or the one at index `only`,
// of which only what `argv` names when it is given.
Command root_table(std::optional<std::size_t> only = std::nullopt, const std::vector<std::string>* argv = nullptr) {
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
  for (std::size_t i = 0; i < std::size(kTopLevel); ++i) {
    if (only && *only != i) continue;
    const TopLevel& top = kTopLevel[i];
    root.subcommands.push_back(argv && top.build_for ? top.build_for(*argv) : top.build());
    if (root.subcommands.back().name != kTopLevel[i].name) {
      std::fprintf(stderr, "fatal: the top-level command '%s' is listed as '%.*s'\n",
                   root.subcommands.back().name.c_str(), static_cast<int>(kTopLevel[i].name.size()),
                   kTopLevel[i].name.data());
      std::abort();
    }
  }
  return root;
}

// The index of the top-level command that a word of `argv` names, the
// first such word: the only part of the table a parse that succeeds can
// reach below the root.
std::size_t named_top_level(const std::vector<std::string>& argv) {
  for (std::size_t k = 1; k < argv.size(); ++k)
    for (std::size_t i = 0; i < std::size(kTopLevel); ++i)
      if (argv[k] == kTopLevel[i].name) return i;
  return std::size(kTopLevel);
}

std::size_t top_level_count() { return std::size(kTopLevel); }

Cli fill_cli(const Matches& m) {
  const Matches& sub = grammar::chosen(m);
  for (std::size_t i = 0; i < std::size(kTopLevel); ++i) {
    if (kTopLevel[i].name != sub.command().name) continue;
    return Cli{m.text("socket"), m.opt_text("format"), m.flag("quiet"), m.count("verbose"),
               kTopLevel[i].fill(sub), m.given("socket")};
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

namespace {

// The root with only the top-level command at `only` (none when past the
// end), and of it only what `argv` names, with the generated help and
// version arguments.
grammar::Command pruned_root_command(std::size_t only, const std::vector<std::string>& argv) {
  grammar::Command root = grammar::root_table(only, &argv);
  grammar::add_generated(root);
  return root;
}

}  // namespace

CliParse parse_args(const std::vector<std::string>& argv) {
  // Most command lines reach one top-level command, and building the whole
  // table costs more than the rest of a short command's start. The parse
  // runs first over the root with only the command a word names (or none),
  // and of `cite` only the subcommand a later word names:
  // a line it accepts reaches nothing else, so the answer is the same; a
  // line it refuses, or that asks for help, is parsed again over the whole
  // table, whose messages and help pages name every command. Only the
  // version survives from a parse without commands: nothing before it was
  // a word.
  // The matches point into the table, which lives as long as they do.
  const std::size_t named = grammar::named_top_level(argv);
  grammar::Command root = pruned_root_command(named, argv);
  grammar::MatchResult result = grammar::parse_matches(root, argv);
  const auto* exit = std::get_if<ParseExit>(&result);
  const bool version =
      exit != nullptr && exit->status == 0 && !exit->to_stderr && exit->text == "tamrow " + std::string(kVersion) + "\n";
  const bool reached_a_command = named < grammar::top_level_count() && exit == nullptr;
  if (!version && !reached_a_command) {
    root = build_root_command();
    result = grammar::parse_matches(root, argv);
  }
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
