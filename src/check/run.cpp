#include "check/run.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "check/baseline.hpp"
#include "check/fix.hpp"
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/project.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace tamrow::check {
namespace {

bool is_below(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

namespace {

// A finding that stands in for a line's findings past the cap counts for
// all of them.
void count_one(StyleCheckCounts& c, style::StyleSeverity s, std::uint32_t weight) {
  switch (s) {
    case style::StyleSeverity::Error: c.errors += weight; break;
    case style::StyleSeverity::Warn: c.warnings += weight; break;
    case style::StyleSeverity::Info: c.infos += weight; break;
  }
}

}  // namespace

StyleCheckCounts count_style_findings(const style::FindingTable& findings) {
  StyleCheckCounts c;
  findings.each_row(0, findings.size(),
                    [&](std::size_t, const style::FindingRow& r) { count_one(c, r.severity, r.weight); });
  return c;
}

StyleCheckCounts count_style_findings(const std::vector<style::StyleFinding>& findings) {
  StyleCheckCounts c;
  for (const auto& f : findings) count_one(c, f.severity, f.weight);
  return c;
}


namespace {

// The rules named in `only` (every rule when it is empty), in registry
// order, and whether any of them reads the sources.
struct ChosenChecks {
  std::vector<style::StyleCheckPtr> all;
  std::vector<const style::StyleCheck*> chosen;
  bool reads_sources = false;
};

ChosenChecks choose_checks(const std::vector<std::string>& only) {
  ChosenChecks c;
  c.all = style::all_style_checks();
  for (const auto& check : c.all) {
    if (!only.empty() && std::find(only.begin(), only.end(), check->name()) == only.end()) continue;
    c.chosen.push_back(check.get());
    if (check->scope() != style::CheckScope::Project) c.reads_sources = true;
  }
  return c;
}

// A worker per quarter megabyte of source at most: about what one core
// checks in the time it takes to start a thread a few times over.
constexpr std::size_t kBytesPerWorker = std::size_t{256} << 10;

// The includes of one source that the manuscript's walk passes over.
void judge_source_includes(const std::filesystem::path& latex_root, const std::filesystem::path& canonical_root,
                           const style::Path& path, std::string_view text, std::vector<SkippedInclude>& out) {
  if (text.find("\\input") == std::string_view::npos && text.find("\\include") == std::string_view::npos) return;
  const std::string from = path.lexically_relative(latex_root).generic_string();
  for (auto& rec : latex_bridge::judge_includes(latex_root, canonical_root, from, text)) {
    if (rec.outcome != latex_bridge::IncludeOutcome::Skipped) continue;
    out.push_back(SkippedInclude{path, std::move(rec.target), std::move(rec.reason)});
  }
}

// The rules' findings and the skipped includes from one reading of the
// sources when the rules read them.
style::FindingTable check_styles_and_includes(const std::filesystem::path& project_root,
                                              const std::vector<std::string>& only,
                                              std::vector<SkippedInclude>& skipped,
                                              std::vector<style::SkippedSource>& skipped_sources) {
  const auto checks = choose_checks(only);
  if (!checks.reads_sources) {
    skipped = skipped_includes(project_root);
    return style::check_style(checks.chosen, project_root, proc::usable_cores(), kBytesPerWorker);
  }
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(latex_root, ec);
  // One list per source and piece (a large source is heard piece by
  // piece), filled by whichever worker reads it, joined in source order and
  // piece order.
  std::mutex per_source_mutex;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<SkippedInclude>> per_source;
  auto table = style::check_style(
      checks.chosen, project_root, proc::usable_cores(), kBytesPerWorker,
      [&](std::size_t index, std::size_t piece, const style::Path& path, std::string_view text) {
        std::vector<SkippedInclude> found;
        judge_source_includes(latex_root, canonical_root, path, text, found);
        if (found.empty()) return;
        std::lock_guard lock(per_source_mutex);
        per_source[{index, piece}] = std::move(found);
      },
      &skipped_sources);
  skipped.clear();
  for (auto& [at, list] : per_source)
    skipped.insert(skipped.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return table;
}

}  // namespace

style::FindingTable check_all_styles(const std::filesystem::path& project_root,
                                     const std::vector<std::string>& only) {
  // Only the asked-for rules run: a rule whose findings would be thrown
  // away costs nothing.
  return style::check_style(choose_checks(only).chosen, project_root, proc::usable_cores(), kBytesPerWorker);
}

std::vector<style::StyleFinding> run_all_style_checks(const std::filesystem::path& project_root,
                                                      const std::vector<std::string>& only) {
  return style::to_findings(check_all_styles(project_root, only));
}

std::vector<std::string> unknown_check_names(const std::vector<std::string>& names) {
  const auto known = style::style_check_names();
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
  return out;
}

std::string unknown_check_message(const std::vector<std::string>& unknown) {
  const auto known = style::style_check_names();
  return fmt::format("unknown check '{}' (valid checks: {})", unknown.empty() ? "" : unknown.front(),
                     fmt::join(known, ", "));
}

namespace {

// A main document at the top of the project, the usual layout when there is
// no latex/ folder.
std::optional<std::string> main_document_at_top(const std::filesystem::path& project_root) {
  auto names = fs::list_dir(project_root);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    if (latex_bridge::file_extension(n) != "tex") continue;
    auto body = style::read_text(project_root / n);
    if (body && style::is_main_document(*body)) return n;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The check behind require_latex_sources, with "does the root hold a .tex
// file" asked of `has_sources` only once the root is known to be a
// directory, so that a caller that has walked the tree already need not
// walk it again.
// "<problem>; where the checks look[ (hint)]".
Error sources_problem(const std::filesystem::path& project_root, std::string problem) {
  const char* env = std::getenv("TAMROW_LATEX_ROOT");
  const bool from_env = env != nullptr && *env != '\0';
  std::string where =
      from_env ? "the checks read the .tex files below the directory that TAMROW_LATEX_ROOT names"
               : "the checks read the .tex files below latex/ in the project directory, or below "
                 "the directory that TAMROW_LATEX_ROOT names";
  std::string hint;
  if (!from_env) {
    if (auto top = main_document_at_top(project_root))
      hint = fmt::format(" ({} is at the top of the project: run with TAMROW_LATEX_ROOT=.)", *top);
  }
  return Error(fmt::format("{}; {}{}", problem, where, hint));
}

Status require_sources(const std::filesystem::path& project_root,
                       const std::filesystem::path& latex_root,
                       const std::function<bool()>& has_sources) {
  if (auto missing = missing_latex_root(project_root)) return tl::unexpected(std::move(*missing));
  if (!has_sources())
    return tl::unexpected(
        sources_problem(project_root, fmt::format("no LaTeX sources found: {} holds no .tex file", latex_root.string())));
  return {};
}

}  // namespace

std::optional<Error> missing_latex_root(const std::filesystem::path& project_root) {
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  if (fs::is_dir(latex_root)) return std::nullopt;
  return sources_problem(project_root, fmt::format("no LaTeX root found: {} is not a directory", latex_root.string()));
}

Status require_latex_sources(const std::filesystem::path& project_root) {
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  return require_sources(project_root, latex_root,
                         [&] { return !style::tex_source_paths(latex_root).empty(); });
}

std::vector<SkippedInclude> skipped_includes(const std::filesystem::path& project_root) {
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(latex_root, ec);
  std::vector<SkippedInclude> out;
  style::walk_tex_sources(latex_root, [&](const style::Path& path, std::string_view text) {
    judge_source_includes(latex_root, canonical_root, path, text, out);
  });
  return out;
}

Res<StyleCheckTableRun> run_style_check_table(const StyleCheckRequest& request,
                                             const std::filesystem::path& project_root,
                                             const std::function<void(std::size_t)>& after_fix) {
  if (auto unknown = unknown_check_names(request.checks); !unknown.empty())
    return fail(unknown_check_message(unknown));
  StyleCheckTableRun run;
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  // The checks pass over what they cannot read without a word; the run
  // says it once, so that a clean answer is never silently partial. When
  // the LaTeX root is the project itself, the same walk says whether there
  // is a source at all, and nothing is fixed in between to change that.
  std::optional<std::vector<style::Path>> project_entries;
  const bool same_root =
      latex_root.lexically_normal().lexically_relative(project_root.lexically_normal()) == ".";
  if (same_root && !request.fix) project_entries = style::walk_entries(project_root, &run.skipped);
  auto has_sources = [&] {
    if (!project_entries) return !style::tex_source_paths(latex_root).empty();
    if (project_entries->empty()) return false;
    // The first entry is the root itself, which the sources never include.
    return std::any_of(std::next(project_entries->begin()), project_entries->end(), [](const style::Path& p) {
      return latex_bridge::file_extension(p.filename().native()) == "tex";
    });
  };
  if (auto ok = require_sources(project_root, latex_root, has_sources); !ok)
    return tl::unexpected(std::move(ok.error()));
  if (request.fix) {
    auto fixed = apply_style_fixes(project_root);
    if (!fixed) return tl::unexpected(std::move(fixed.error()));
    run.not_fixed = std::move(fixed->not_fixed);
    if (after_fix) after_fix(fixed->fixes);
  }

  if (!project_entries) (void)style::walk_entries(project_root, &run.skipped);
  if (!is_below(latex_root, project_root)) (void)style::walk_entries(latex_root, &run.skipped);
  // Includes the manuscript's walk passes over because of where they point
  // are never read, rightly; the run names them so that "clean" never hides
  // a chapter that was not looked at.
  // So are the sources the rules could not read: a Latin-1 chapter is named
  // with why, and the run is not called clean.
  run.findings = check_styles_and_includes(project_root, request.checks, run.skipped_includes,
                                           run.skipped_sources);
  if (request.baseline) {
    auto baseline = read_style_baseline(*request.baseline);
    if (!baseline) return tl::unexpected(std::move(baseline.error()));
    run.findings.keep_if([&](const style::FindingView& f) {
      return is_outside_baseline(*baseline, f, project_root);
    });
  }
  if (request.write_baseline) {
    std::size_t keys = 0;
    auto text = render_style_baseline(run.findings, project_root, &keys);
    auto written = fs::write_file_atomic(*request.write_baseline, text);
    if (!written)
      return tl::unexpected(std::move(written.error().context(
          fmt::format("writing baseline {}", request.write_baseline->string()))));
    run.baseline_entries = keys;
  }
  return run;
}

Res<StyleCheckRun> run_style_check(const StyleCheckRequest& request,
                                   const std::filesystem::path& project_root,
                                   const std::function<void(std::size_t)>& after_fix) {
  auto table = run_style_check_table(request, project_root, after_fix);
  if (!table) return tl::unexpected(std::move(table.error()));
  return StyleCheckRun{style::to_findings(table->findings), table->baseline_entries,
                       std::move(table->skipped), std::move(table->skipped_includes),
                       std::move(table->skipped_sources), std::move(table->not_fixed)};
}

}  // namespace tamrow::check
