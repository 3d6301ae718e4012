/*
 * Computes and stores embeddings for the chosen library entries. The run settles its list of keys
 * under the library lock, obtains one embedder for all of them, then loads, embeds and writes back
 * one entry at a time. An error ends the run at that key, with no rollback here of the entries
 * written before it.
 */
#include "cli/cite_commands/embed_search.hpp"

#include "cite/embeddings/embeddings.hpp"
#include "cite/ingest/summary.hpp"
#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/support/progress.hpp"
#include "ml/embedder_select.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

namespace {

CmdStatus embed_fail(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }

}  // namespace

CmdStatus run_cite_embed(const Path& library, const args::cite::Embed& a, const CiteIo& io) {
  // A missing selection is a slip on the command line, like any other
  // missing argument.
  if (a.keys.empty() && !a.all)
    return tl::unexpected(coded(errors::CodedKind::InvalidArgument, "pass --all or list keys positionally"));
  // Taken before the keys are listed and held until the function returns, so the listing and every
  // load, embed and write below fall under one lock.
  auto locked = wait_for_locked_library(library, io);
  if (!locked) return tl::unexpected(locked.error());

  std::vector<std::string> keys = a.keys;
  // Typed keys win: with both keys and --all, only the typed ones are embedded.
  if (keys.empty()) {
    auto all = cite::list_entry_keys(library);
    if (!all) return tl::unexpected(cite_failure("list", all.error()));
    keys = std::move(*all);
  }
  std::optional<Path> summaries;
  if (a.project) summaries = *a.project / "summaries";

  auto embedder = ml::embedder_from_env();
  if (!embedder) {
    // The error need not be a Download, and a Download need not carry a transport; both cases pass
    // a null pointer on.
    const auto* d = embedder.error().as<ml::worker_error::Download>();
    return tl::unexpected(errors::model_fetch_failure("embedder", embedder.error().message(),
                                                      d && d->transport ? &*d->transport : nullptr));
  }

  std::uint64_t embedded = 0;
  std::uint64_t skipped = 0;
  support::Progress progress("embed", keys.size(), io.progress);
  for (const std::string& key : keys) {
    progress.step();
    auto entry = cite::load_entry(library, key);
    if (!entry) return tl::unexpected(key_failure(library, key, fmt::format("read {}", key), entry.error()));
    // A missing or unreadable summary contributes no text.
    const std::string summary = summaries ? cite::entry_embedding_text(*summaries / (key + ".md")) : std::string();
    auto stamp = cite::ingest::embed_library_entry(library, *entry, summary, **embedder);
    if (!stamp) return embed_fail(fmt::format("embed {}: {}", key, stamp.error().message()));
    // An unchanged stamp means no write. With five keys of which two get a new stamp, the run
    // reports 2 embedded and 3 already current.
    if (*stamp == entry->embeddings) {
      ++skipped;
      continue;
    }
    entry->embeddings = *stamp;
    if (auto w = cite::write_entry(library, *entry); !w)
      return tl::unexpected(cite_failure(fmt::format("write {}", key), w.error()));
    ++embedded;
  }
  progress.finish(fmt::format("{} embedded, {} already current", embedded, skipped));
  if (auto st = io.out(fmt::format("embedded: {}  skipped (already current): {}\n", embedded, skipped)); !st) {
    return tl::unexpected(CommandError(st.error()));
  }
  return {};
}

}  // namespace tamrow::cli::cite_cmd
