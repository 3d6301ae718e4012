// One version of an e-print as numbered objects: fetched (or taken from the
// cache) by the e-print fetcher, its main file found, its sources read.
#include "fidelity-runner/run.hpp"

#include "base/text.hpp"
#include "latex-bridge/bundle.hpp"

#include <fmt/format.h>

namespace tamrow::fidelity_runner {

namespace pe = public_apis::eprint;

std::variant<VersionSnapshot, std::string> snapshot_version(pe::EprintFetcher& fetcher, const std::string& id,
                                                           std::uint32_t version) {
  const std::string label = fmt::format("{}v{}", id, version);
  auto got = pe::fetch_eprint_bundle(fetcher, id, version);
  if (!got) return fmt::format("fetch {}: {}", label, got.error().message());
  using K = pe::FetchOutcome::Kind;
  switch (got->kind) {
    case K::NotFound: return label + ": not found";
    case K::PdfOnly: return label + ": pdf-only";
    case K::Withdrawn: return label + ": withdrawn";
    case K::Empty: return label + ": empty bundle";
    case K::Unknown: return fmt::format("{}: unknown ({})", label, got->unknown);
    case K::RateLimited: return fmt::format("{}: rate-limited (wait {}s)", label, got->retry_after_secs);
    case K::Fetched:
    case K::Cached: break;
  }
  if (!got->bundle) return label + ": no main .tex in bundle";
  const pe::FetchedBundle& b = *got->bundle;
  const auto* latex = std::get_if<pe::LatexSource>(&b.kind);
  if (latex == nullptr || !latex->main_tex) return label + ": no main .tex in bundle";
  std::filesystem::path main(*latex->main_tex);
  const auto rel = main.lexically_relative(b.root);
  if (!rel.empty() && *rel.begin() != "..") main = rel;
  auto extracted = latex_bridge::extract_latex_objects(b.root, text::from_utf8_lossy(main.string()),
                                                       eprint_diff::eprint_extraction_limits());
  if (!extracted) return fmt::format("extract {}: {}", label, extracted.error().message());
  return VersionSnapshot{eprint_diff::objects_from_bundle(*extracted), b.root};
}

}  // namespace tamrow::fidelity_runner
