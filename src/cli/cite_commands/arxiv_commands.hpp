#pragma once
// The arXiv e-print commands: the e-print step after `cite add`, and
// `cite arxiv-fetch`, `arxiv-build`, `arxiv-diff` and
// `migrate-arxiv-version`. All of them talk to the arXiv export service
// named by the global configuration's endpoints (API and e-print store
// alike) and keep bundles in the cache under the data root.

#include "base/json.hpp"
#include "cite/config/global_config.hpp"
#include "cite/eprint/flow.hpp"
#include "cli/cite_commands/cite_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::cite_cmd {

// The flow's seams from the handler's surroundings.
cite::eprint::EprintSeams eprint_seams(const CiteIo& io);

// The e-print step of `cite add` for one entry: nothing under --no-eprint
// or for a work that is not an arXiv e-print; otherwise the flow, its
// progress printed in human mode. Never fails: problems are printed and
// give no result. An entry whose pinned version is cached and whose PDF is
// there (or not wanted) is answered from the cache without any request.
std::optional<cite::eprint::EprintFetchSummary> fetch_eprints_for_entry(const Path& library, std::string_view key,
                                                                        std::string_view identifier,
                                                                        const args::cite::Add& a,
                                                                        const cite::config::GlobalConfig& config,
                                                                        const CiteIo& io);

// {arxiv_id, failed, fetched, no_source, pdf, versions}.
void write_arxiv_versions_json(json::Writer& w, const cite::eprint::EprintFetchSummary& s);

// One work by its id, or with --all every work the library names by an arXiv
// id. Without an entry naming the work, one is filed from the arXiv record.
// Status 1 when a version (or, with --all, a whole work) could not be fetched.
CmdExit run_cite_arxiv_fetch(const Path& library, const args::cite::ArxivFetch& a, const CiteIo& io);
CmdStatus run_cite_arxiv_build(const Path& library, const args::cite::ArxivBuild& a, const CiteIo& io);
CmdStatus run_cite_arxiv_diff(const Path& library, const args::cite::ArxivDiff& a, const CiteIo& io);
CmdStatus run_cite_migrate_arxiv_version(const Path& library, const args::cite::MigrateArxivVersion& a,
                                         const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
