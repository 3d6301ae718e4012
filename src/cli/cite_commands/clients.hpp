#pragma once
// The registry clients of one `cite` run, built once from the global
// configuration: its contact addresses, and its optional `[endpoints]`
// table, which lets a deployment or a test point a registry at another
// server.

#include "cite/audit/arxiv.hpp"
#include "cite/audit/chains.hpp"
#include "cite/audit/retraction.hpp"
#include "cite/config/global_config.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/library/cite_http.hpp"
#include "cli/cite_commands/cite_commands.hpp"

#include <memory>
#include <optional>

namespace tamrow::cli::cite_cmd {

struct RegistryClients {
  cite::config::GlobalConfig config;
  // Shared: a batch hands them to lookups that run side by side.
  std::shared_ptr<const cite::audit::DoiChain> doi;
  std::shared_ptr<const cite::audit::ArxivClient> arxiv;
  std::shared_ptr<const cite::audit::IsbnChain> isbn;
  std::optional<cite::ingest::UnpaywallClient> unpaywall;
  std::optional<cite::audit::CrossrefClient> crossref;  // the per-entry audit
  std::optional<cite::audit::CrossrefRetractionApi> retraction;
  std::optional<cite::CiteHttpClient> arxiv_versions;
};

// Resolves and loads the global configuration; a failure to read it is
// "read global config: {}".
Result<cite::config::GlobalConfig, CommandError> load_cite_global_config();

// load_cite_global_config, then builds every client.
Result<RegistryClients, CommandError> build_registry_clients();

}  // namespace tamrow::cli::cite_cmd
