// One version of an e-print as numbered objects: fetched (or taken from the
// cache) by the e-print fetcher, its main file found, its sources read.
#include "fidelity-runner/run.hpp"

#include "base/text.hpp"
#include "latex-bridge/bundle.hpp"

#include <fmt/format.h>

namespace tamrow::fidelity_runner {

namespace pe = public_apis::eprint;

// Turns each way a fetch can end into either a snapshot or a failure whose text starts from or
// contains a label such as "2301.00001v2". The flag in SnapshotFailure separates a fetch that got
// no usable reply (HTTP error, unknown state, rate limit: true) from one whose reply settles the
// matter (false).
std::variant<VersionSnapshot, SnapshotFailure> snapshot_version(pe::EprintFetcher& fetcher, const std::string& id,
                                                               std::uint32_t version) {
  const std::string label = fmt::format("{}v{}", id, version);
  auto answered = [](std::string text) { return SnapshotFailure{std::move(text), false}; };
  auto unanswered = [](std::string text) { return SnapshotFailure{std::move(text), true}; };
  auto got = pe::fetch_eprint_bundle(fetcher, id, version);
  if (!got) {
    const std::string text = fmt::format("fetch {}: {}", label, got.error().message());
    // Only the HTTP kind of fetch error counts as unanswered; the others will be reported as
    // settled.
    return got.error().kind == pe::FetchError::Kind::Http ? unanswered(text) : answered(text);
  }
  using K = pe::FetchOutcome::Kind;
  switch (got->kind) {
    case K::NotFound: return answered(label + ": not found");
    case K::PdfOnly: return answered(label + ": pdf-only");
    case K::Withdrawn: return answered(label + ": withdrawn");
    case K::Empty: return answered(label + ": empty bundle");
    case K::Unknown: return unanswered(fmt::format("{}: unknown ({})", label, got->unknown));
    case K::RateLimited: return unanswered(fmt::format("{}: rate-limited (wait {}s)", label, got->retry_after_secs));
    case K::Fetched:
    case K::Cached: break;
  }
  // Fetched and Cached both arrive here, and the bundle is still optional, so it is tested before
  // it is dereferenced.
  if (!got->bundle) return answered(label + ": no main .tex in bundle");
  const pe::FetchedBundle& b = *got->bundle;
  const auto* latex = std::get_if<pe::LatexSource>(&b.kind);
  if (latex == nullptr || !latex->main_tex) return answered(label + ": no main .tex in bundle");
  std::filesystem::path main(*latex->main_tex);
  // The extractor gets the main file relative to the root: root "/d/x" and main "/d/x/src/a.tex"
  // give "src/a.tex". A path that is outside the root, or that cannot be made relative to it, is
  // passed on as it stands.
  const auto rel = main.lexically_relative(b.root);
  if (!rel.empty() && *rel.begin() != "..") main = rel;
  auto extracted = latex_bridge::extract_latex_objects(b.root, text::from_utf8_lossy(main.string()),
                                                       eprint_diff::eprint_extraction_limits());
  if (!extracted) return answered(fmt::format("extract {}: {}", label, extracted.error().message()));
  return VersionSnapshot{eprint_diff::objects_from_bundle(*extracted), b.root};
}

}  // namespace tamrow::fidelity_runner
