#include "check/run.hpp"

#include "base/files.hpp"
#include "check/baseline.hpp"
#include "check/fix.hpp"
#include "style-checks/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

namespace tamrow::check {

StyleCheckCounts count_style_findings(const std::vector<style::StyleFinding>& findings) {
  StyleCheckCounts c;
  for (const auto& f : findings) {
    switch (f.severity) {
      case style::StyleSeverity::Error: ++c.errors; break;
      case style::StyleSeverity::Warn: ++c.warnings; break;
      case style::StyleSeverity::Info: ++c.infos; break;
    }
  }
  return c;
}

std::vector<style::StyleFinding> run_all_style_checks(const std::filesystem::path& project_root) {
  const auto checks = style::all_style_checks();
  std::vector<std::vector<style::StyleFinding>> per_check(checks.size());
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, checks.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < checks.size(); i = next++)
      per_check[i] = checks[i]->run(project_root);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<style::StyleFinding> all;
  for (auto& list : per_check)
    std::move(list.begin(), list.end(), std::back_inserter(all));
  return all;
}

Res<StyleCheckRun> run_style_check(const StyleCheckRequest& request,
                                   const std::filesystem::path& project_root,
                                   const std::function<void(std::size_t)>& after_fix) {
  if (request.fix) {
    auto fixed = apply_style_fixes(project_root);
    if (!fixed) return tl::unexpected(std::move(fixed.error()));
    if (after_fix) after_fix(*fixed);
  }

  StyleCheckRun run;
  run.findings = run_all_style_checks(project_root);
  if (!request.checks.empty()) {
    std::erase_if(run.findings, [&](const style::StyleFinding& f) {
      return std::find(request.checks.begin(), request.checks.end(), f.check) ==
             request.checks.end();
    });
  }
  if (request.baseline) {
    auto baseline = read_style_baseline(*request.baseline);
    if (!baseline) return tl::unexpected(std::move(baseline.error()));
    std::erase_if(run.findings, [&](const style::StyleFinding& f) {
      return !is_outside_baseline(*baseline, f);
    });
  }
  if (request.write_baseline) {
    std::size_t keys = 0;
    auto text = render_style_baseline(run.findings, &keys);
    auto written = fs::write_file_atomic(*request.write_baseline, text);
    if (!written)
      return tl::unexpected(std::move(written.error().context(
          fmt::format("writing baseline {}", request.write_baseline->string()))));
    run.baseline_entries = keys;
  }
  return run;
}

}  // namespace tamrow::check
