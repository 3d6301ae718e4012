/*
 * Checks, shows and signs off the bindings between LaTeX statements and Lean declarations for the
 * workspace in the current directory. run_formalize_command locates the Lean project, has
 * evaluate_bindings produce one FormalReport and hands it to the chosen subcommand, so table, gate
 * and receipt within a run rest on the same evaluation. Of the subcommands here only approve saves
 * the lock file, and it does so after the receipt was printed and the sign-off was confirmed by
 * --yes or by an answer on the terminal.
 */
#include "cli/commands/formalize.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/toml.hpp"
#include "cite/config/project_meta.hpp"
#include "cli/grammar/cite_secret_input.hpp"
#include "compose/formal/evaluate.hpp"
#include "compose/formal/lock.hpp"
#include "compose/formal/receipt.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

namespace tamrow::cli::commands {

namespace {

namespace formal = compose::formal;
namespace f = args::formalize;
using formal::visible_text;

// `root` is the directory that holds lakefile.toml, and `module` is the top-level `name` from that
// file.
struct LeanProject {
  std::filesystem::path root;
  std::string module;
};

// Plain text, whatever the output format: this command writes no envelope.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once, so that a prompt without a newline is visible before the answer is read, and
  // output to stdout and stderr keeps its order on a shared terminal. Write errors are not
  // returned; a caller that cares asks ferror.
  std::fflush(stdout);
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The first source that is set decides: the flag, then the project file, then <workspace>/lean. If
// the chosen directory has no lakefile the search ends, and `label` tells the user which source
// named it.
Res<LeanProject> find_lean_project(const std::filesystem::path& workspace,
                                   const std::optional<std::filesystem::path>& flag) {
  std::filesystem::path chosen;
  std::string label;
  if (flag) {
    chosen = *flag;
    label = "--lean-root";
  } else {
    // The project file is loaded only without the flag, so --lean-root also works when
    // .tamrow.toml cannot be read.
    auto meta = cite::config::load_project_meta(workspace);
    if (!meta) return tl::unexpected(std::move(meta.error()));
    if (*meta && (*meta)->formalize.lean_root) {
      chosen = *(*meta)->formalize.lean_root;
      label = "[formalize].lean_root in .tamrow.toml";
    } else {
      chosen = "lean";
      label = "the default <workspace>/lean";
    }
  }
  // A relative choice is taken from the workspace: in /w, "lean" becomes /w/lean, while "/opt/p"
  // stays as it is.
  const std::filesystem::path root = chosen.string().rfind('/', 0) == 0 ? chosen : workspace / chosen;
  const std::filesystem::path lakefile = root / "lakefile.toml";
  // Tested apart from the read below, so that a project in the wrong place gets the hint about
  // --lean-root and not a bare read error.
  if (auto st = fs::stat_of(lakefile); !st) {
    return failf(
        "no lakefile.toml under {} ({}); pass --lean-root <PATH>, or set [formalize].lean_root in .tamrow.toml, "
        "naming the Lean project root",
        fs::display(root), label);
  }
  auto text = fs::read_file(lakefile);
  if (!text) return failf("reading {}: {}", fs::display(lakefile), text.error().message());
  if (!text::is_valid_utf8(*text)) {
    return failf("reading {}: stream did not contain valid UTF-8", fs::display(lakefile));
  }
  auto doc = toml::parse(*text);
  if (!doc) return tl::unexpected(doc.error().to_error());
  // Only the root table is searched; a `name` inside a nested table does not count.
  const toml::Value* name = doc->root.as_table().find("name");
  if (name == nullptr || !name->is_string()) return fail("lakefile.toml has no top-level `name`");
  return LeanProject{root, name->as_string()};
}

// "[\"a\", \"b\"]": each id quoted with backslash escapes.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ", ";
    s += json::debug_quoted(ids[i]);
  }
  return s + "]";
}

void print_status_table(const formal::FormalReport& r) {
  std::string text;
  for (const auto& [id, status] : r.statuses) {
    // The loop does not stop at a match, so if several rows carry the id, the last one supplies
    // the declaration.
    const formal::BindingRow* last = nullptr;
    for (const auto& row : r.rows) {
      if (row.binding_id == id) last = &row;
    }
    // Having no row and having no facts both end as the end iterator, so one test covers them, and
    // the line is printed without a trust level.
    const auto facts = last == nullptr ? r.facts.end() : r.facts.find(last->lean_decl);
    if (facts != r.facts.end()) {
      text += fmt::format("  {}: {}  [{}]\n", visible_text(id), formal::binding_status_name(status),
                          formal::trust_level(facts->second));
    } else {
      text += fmt::format("  {}: {}\n", visible_text(id), formal::binding_status_name(status));
    }
  }
  text += fmt::format("  coverage: live {} pending {} stale {} broken {} | fully-formalized {}\n", r.live, r.pending,
                      r.stale, r.broken, r.fully_formalized.size());
  out(text);
  // Collected apart and sent to stderr, so a redirected table holds no warnings.
  std::string warnings;
  for (const auto& [id, used] : r.claimed_unused) {
    warnings += fmt::format("  warn claimed-but-unused: {} -> {}\n", visible_text(id), visible_text(used));
  }
  for (const auto& [id, decl] : r.used_undeclared) {
    warnings += fmt::format("  warn used-but-undeclared: {} -> {}\n", visible_text(id), visible_text(decl));
  }
  err(warnings);
}

// The status table's order is byte order of the ids, and so is this list's.
errors::CmdStatus check_gate(const formal::FormalReport& r, bool fail_on_dag) {
  // All offending ids are gathered before failing, so one run names them all: with "a" live and
  // "b" pending the list is ["b"]. A report without bindings passes.
  std::vector<std::string> non_live;
  for (const auto& [id, status] : r.statuses) {
    if (status != formal::BindingStatus::Live) non_live.push_back(id);
  }
  if (!non_live.empty()) return failf("formal CI failed: non-live bindings: {}", quoted_list(non_live));
  // Looked at only when every binding is live. Without the flag the discrepancies remain the
  // warnings that print_status_table has already written.
  if (fail_on_dag && (!r.claimed_unused.empty() || !r.used_undeclared.empty())) {
    return fail("formal CI failed: DAG discrepancies present");
  }
  return {};
}

// Both pointers lead into the FormalReport, which has to outlive this value and stay unchanged.
struct Shown {
  const formal::BindingRow* row;
  const formal::FormalFacts* facts;
};

// Prints the binding's receipt; the row and facts it was drawn from.
Res<Shown> show_receipt(const formal::FormalReport& r, const std::string& id) {
  const formal::BindingRow* row = nullptr;
  for (const auto& candidate : r.rows) {
    if (candidate.binding_id == id) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return failf("no binding '{}'", visible_text(id));
  const auto facts = r.facts.find(row->lean_decl);
  // A binding without facts gets no receipt, and because approve starts with show_receipt, it
  // cannot be signed off either.
  if (facts == r.facts.end()) {
    return failf("no Lean facts for {} (pending or unresolved?)", visible_text(row->lean_decl));
  }
  const auto st = r.statuses.find(id);
  formal::ReceiptInput in;
  in.binding_id = id;
  in.row = row;
  in.facts = &facts->second;
  // A binding missing from the status map is shown as Broken, so the receipt never claims more
  // than the report says.
  in.status = st == r.statuses.end() ? formal::BindingStatus::Broken : st->second;
  in.claimed_unused = &r.claimed_unused;
  if (const auto statement = r.statements.find(id); statement != r.statements.end()) in.statement = statement->second;
  in.standard_axioms = &formal::default_allowed_axioms();
  out(formal::render_signoff_receipt(in));
  return Shown{row, &facts->second};
}

// The approver's name goes into the lock as it is; a name that is empty or
// carries control characters would record no one, or hide who it was.
tamrow::Status check_approver(const std::string& by) {
  if (text::trim(by).empty()) return fail("--by must name the approver; the value is empty");
  for (std::size_t i = 0; i < by.size();) {
    const auto d = text::decode_next(by, i);
    if (!d.valid) return fail("--by must name the approver; the value is not valid UTF-8");
    // Refuses code points below 0x20 and from 0x7F to 0x9F. A tab (0x09) inside the name fails,
    // while "é" (0xE9) passes.
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) {
      return failf("--by must name the approver; the value holds a control character: {}", json::debug_quoted(by));
    }
    i += d.length;
  }
  return {};
}

// The person's answer on a terminal: yes records, anything else does not.
Res<bool> confirm_on_terminal() {
  out("\nDoes the machine prose faithfully state the LaTeX theorem? [y/N] ");
  // If the question could not be written, nobody has seen it, so no answer is read.
  if (std::ferror(stdout) != 0) return fail_errno(errno, "flush standard output");
  std::string line;
  if (!read_input_line(line)) {
    // End of input counts as a no, whereas a failed read is reported as an error.
    if (standard_input().bad()) return fail("read the answer from standard input");
    return false;
  }
  std::string answer(text::trim(line));
  // Only ASCII letters are lowered, which is enough for the two accepted words: " YES " records,
  // "yep" does not.
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

errors::CmdStatus approve(const std::filesystem::path& workspace, const formal::FormalReport& r,
                          const f::Approve& a) {
  // The receipt is printed even with --yes, so the output of the run shows what was signed.
  auto shown = show_receipt(r, a.binding_id);
  if (!shown) return tl::unexpected(std::move(shown.error()));
  const std::string not_recorded = fmt::format("sign-off not recorded for {}", visible_text(a.binding_id));
  if (!a.yes) {
    // Both ends must be a terminal: input to give the answer, output to have seen the receipt.
    // Otherwise the run ends as a failure, so a script cannot mistake the preview for a recorded
    // sign-off.
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
      auto yes = confirm_on_terminal();
      if (!yes) return tl::unexpected(std::move(yes.error()));
      if (!*yes) return fail(not_recorded);
    } else {
      out("\npreview only (no terminal; re-run with --yes to record the sign-off)\n");
      return fail(not_recorded);
    }
  }
  const formal::FormalFacts& facts = *shown->facts;
  const std::string_view trust = formal::trust_level(facts);
  const auto lock_path = formal::formalization_lock_path(workspace);
  // Loaded after the confirmation, so the wait for an answer does not fall between reading and
  // saving. The whole lock is read because the whole lock is written back, and the other bindings'
  // entries have to survive.
  auto lock = formal::load_formalization_lock(lock_path);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  formal::LockEntry e;
  e.lean_decl = shown->row->lean_decl;
  // The type text and the LaTeX hash come from the same report as the printed receipt, so the
  // entry describes the statements the approver was shown.
  e.lean_type_hash = formal::lean_type_hash(facts.type_pp);
  e.latex_statement_hash = shown->row->latex_statement_hash;
  e.axioms = facts.axioms;
  e.approved_by = a.by;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  e.approved_at = now < 0 ? 0 : now;
  e.trust_level = std::string(trust);
  e.glosser_version = facts.glosser_version;
  // The spec members are filled for this trust level only; for a declaration Foo.bar the name
  // becomes Foo.bar_spec.
  if (trust == "kernel-anchored") {
    e.spec_name = shown->row->lean_decl + "_spec";
    e.iff_axioms = facts.spec_axioms;
  }
  // Approving a binding again replaces its earlier entry completely, approver and time included.
  lock->bindings.insert_or_assign(a.binding_id, std::move(e));
  if (auto saved = formal::save_formalization_lock(lock_path, *lock); !saved) {
    return tl::unexpected(std::move(saved.error()));
  }
  out(fmt::format("\nrecorded sign-off for {} ({}) by '{}'\n", visible_text(a.binding_id), trust, a.by));
  return {};
}

errors::CmdStatus receipt(const std::filesystem::path& workspace, const formal::FormalReport& r,
                          const f::Receipt& a) {
  auto shown = show_receipt(r, a.binding_id);
  if (!shown) return tl::unexpected(std::move(shown.error()));
  auto lock = formal::load_formalization_lock(formal::formalization_lock_path(workspace));
  if (!lock) return tl::unexpected(std::move(lock.error()));
  const auto entry = lock->bindings.find(a.binding_id);
  // A binding without a sign-off is a normal answer here, not a failure.
  if (entry == lock->bindings.end()) {
    out("\nnot yet signed off\n");
  } else {
    // The texts are made printable because the lock is a file on disk and may hold a name that
    // never went through check_approver. The time is shown in Unix seconds.
    out(fmt::format("\nrecorded: by '{}' at {} ({})\n", visible_text(entry->second.approved_by),
                    entry->second.approved_at, visible_text(entry->second.trust_level)));
  }
  return {};
}

}  // namespace

errors::CmdStatus run_formalize_command(const FormalizeCommand& cmd) {
  // Needs nothing from the workspace, so a bad name is refused before the evaluation is started.
  if (const auto* a = std::get_if<f::Approve>(&cmd)) {
    if (auto ok = check_approver(a->by); !ok) return tl::unexpected(std::move(ok.error()));
  }
  std::error_code ec;
  const std::filesystem::path workspace = std::filesystem::current_path(ec);
  if (ec) return fail_errno(ec.value(), "find the current directory");
  // The explicit return type makes the lambda hand back a reference into `cmd` and not a copy. It
  // also requires every alternative to have a `lean_root` of this type.
  const auto& flag = std::visit([](const auto& c) -> const std::optional<Path>& { return c.lean_root; }, cmd);
  auto lean = find_lean_project(workspace, flag);
  if (!lean) return tl::unexpected(std::move(lean.error()));

  // approve and receipt narrow the evaluation to their own binding, check to its slice if one was
  // given; status leaves it unset.
  std::optional<std::string> focus;
  if (const auto* c = std::get_if<f::Check>(&cmd)) focus = c->slice;
  if (const auto* a = std::get_if<f::Approve>(&cmd)) focus = a->binding_id;
  if (const auto* r = std::get_if<f::Receipt>(&cmd)) focus = r->binding_id;
  auto report = formal::evaluate_bindings(workspace, lean->root, lean->module, focus);
  if (!report) return tl::unexpected(std::move(report.error()));

  if (const auto* c = std::get_if<f::Check>(&cmd)) {
    // Printed before the gate is tested, so a failing check still shows the table.
    print_status_table(*report);
    return check_gate(*report, c->fail_on_dag);
  }
  if (std::holds_alternative<f::Status>(cmd)) {
    print_status_table(*report);
    return {};
  }
  if (const auto* a = std::get_if<f::Approve>(&cmd)) return approve(workspace, *report, *a);
  // std::get throws for any other alternative, so a new subcommand needs its own branch above this
  // line.
  return receipt(workspace, *report, std::get<f::Receipt>(cmd));
}

}  // namespace tamrow::cli::commands
