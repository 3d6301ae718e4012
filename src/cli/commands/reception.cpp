/*
 * Fetches one work's reception record and prints it. Both subcommands end in
 * run_reception_command, which builds a fetcher, applies any base URL override, fetches the blob
 * and writes either its JSON or the summary. Refresh only adds a step before that: it deletes the
 * cached file for the identifier, so the fetch that follows cannot be answered from that copy.
 * Failures travel back as CommandError values, and text taken from the record or the user is
 * escaped before it goes into a summary or a fetch error.
 */
#include "cli/commands/reception.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "cli/support/contexts.hpp"
#include "cli/support/terminal_style.hpp"
#include "daemon/reception/lookup.hpp"
#include "daemon/reception/record.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tamrow::cli::commands {

namespace {

namespace rc = daemon::reception;
using errors::CommandError;
using support::Paint;
using support::paint;

constexpr std::size_t kShownCitations = 5;
constexpr std::size_t kSentenceChars = 100;

// The first 100 characters and "…" when the sentence holds more.
std::string cut_sentence(std::string_view s) {
  // pos counts bytes and count counts decoded characters, so the cut falls between characters and
  // never inside a multi-byte sequence.
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < s.size() && count < kSentenceChars) {
    pos += text::decode_next(s, pos).length;
    ++count;
  }
  // A sentence of exactly 100 characters ends with pos at its size and comes back whole, without
  // the ellipsis.
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "\xE2\x80\xA6";
}

Error fetch_error(std::string_view canonical_id, const rc::ReceptionError& e) {
  return support::step_error("fetch reception for {}: {}", text::escape_controls(canonical_id), e.message());
}

tl::unexpected<CommandError> failed(Error e) { return tl::unexpected(CommandError(std::move(e))); }

errors::CmdStatus write_out(std::string_view text) {
  if (auto st = output::write_stdout_line(text); !st) return failed(std::move(st.error()));
  return {};
}

errors::CmdStatus run_refresh(const args::reception::Refresh& r) {
  // Nothing is removed for an identifier the lookup would refuse.
  if (auto problem = rc::identifier_problem(r.canonical_id)) {
    // Built by hand in the lookup's own error type, so a refused identifier is reported through
    // the same fetch_error wording as a failed fetch.
    rc::ReceptionError e;
    e.kind = rc::ReceptionError::Kind::InvalidIdentifier;
    e.canonical_id = r.canonical_id;
    e.detail = *problem;
    return failed(fetch_error(r.canonical_id, e));
  }
  auto root = paths::resolve_data_root();
  if (!root) return failed(support::step_error(support::kCannotDetermineCacheDir, root.error().message()));
  const fs::Path path = rc::reception_cache_path(*root / "cache" / "reception", r.canonical_id);
  if (!fs::stat_of(path)) {
    if (auto st = write_out("(no cached blob to drop)\n"); !st) return st;
  } else {
    std::error_code ec;
    // With the error_code overload, a file that vanished since the check above is not an error:
    // remove returns false and leaves ec clear. A real failure stops the refresh before the lookup
    // runs.
    std::filesystem::remove(path, ec);
    if (ec) return failed(support::context_layer("remove stale cache file", Error(ec.message(), ec.value())));
    if (auto st = write_out(fmt::format("Dropped cache: {}\n", fs::display(path))); !st) return st;
  }
  // The false selects the summary, as refresh has no JSON form.
  return run_reception_command(r.canonical_id, false, r.base_url);
}

}  // namespace

std::string reception_summary(const rc::ReceptionBlob& b, bool styled) {
  const auto esc = [](std::string_view t) { return text::escape_controls(t); };
  std::string out;
  out += fmt::format("{} {} ({} citations)\n", paint("Reception", Paint::Bold, styled),
                     paint(esc(b.subject.id), Paint::BoldCyan, styled), b.totals.citing_papers);
  out += fmt::format("  as of:    {}\n", esc(b.as_of));
  out += fmt::format("  ingest:   {}\n", esc(b.ingest_run));
  out += fmt::format("  corpus:   {}\n", esc(b.corpus_snapshot));
  out += fmt::format("  classifier: tier1={}", esc(b.classifier.tier1));
  if (b.classifier.tier3) out += fmt::format(" tier3={}", esc(*b.classifier.tier3));
  if (b.classifier.tier2) out += fmt::format(" tier2={}", esc(*b.classifier.tier2));
  out += "\n\n";
  out += fmt::format("{}\n", paint("Function distribution", Paint::Bold, styled));
  out += fmt::format("  supporting   {}\n", b.totals.supporting);
  out += fmt::format("  mentioning   {}\n", b.totals.mentioning);
  out += fmt::format("  contrasting  {}\n", b.totals.contrasting);
  out += fmt::format("  background   {}\n", b.totals.background);
  out += "\n";
  // With 8 citations, shown is 5 and the closing line says "... and 3 more"; with 3, all are
  // listed and that line is left out.
  const std::size_t shown = std::min(b.citations.size(), kShownCitations);
  out += fmt::format("{} (showing first {})\n", paint("Citing extracts", Paint::Bold, styled), shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const rc::Citation& c = b.citations[i];
    // The label is right-aligned to 11 columns, the length of "contrasting", to line up the ids.
    // The sentence is cut before it is escaped, so no escape sequence is split, though the printed
    // text can exceed 100 characters.
    out += fmt::format("  - [{:>11}] {} \"{}\"\n", rc::function_text(c.classification.function),
                       paint(esc(c.citing_id), Paint::Dim, styled),
                       esc(cut_sentence(c.context.sentence)));
  }
  if (b.citations.size() > kShownCitations)
    out += fmt::format("  ... and {} more\n", b.citations.size() - kShownCitations);
  return out;
}

errors::CmdStatus run_reception_command(const std::string& canonical_id, bool json,
                                        const std::optional<std::string>& base_url) {
  auto fetcher = rc::new_reception_fetcher(kReceptionDefaultBaseUrl);
  if (!fetcher)
    return failed(support::context_layer(support::kBuildReceptionFetcher, Error(fetcher.error().message())));
  // Must come before the fetch, which reads its address from the fetcher.
  if (base_url) fetcher->base_url = *base_url;
  auto blob = rc::fetch_reception_blob(*fetcher, canonical_id);
  if (!blob) return failed(fetch_error(canonical_id, blob.error()));
  if (json) return write_out(rc::reception_blob_json(*blob));
  return write_out(reception_summary(*blob, support::styling_enabled()));
}

errors::CmdStatus run_reception(const ReceptionCommand& cmd) {
  if (const auto* lookup = std::get_if<args::reception::Lookup>(&cmd))
    return run_reception_command(lookup->canonical_id, lookup->json, lookup->base_url);
  return run_refresh(std::get<args::reception::Refresh>(cmd));
}

}  // namespace tamrow::cli::commands
