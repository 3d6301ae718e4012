#pragma once
// The registry clients of one citation run (a `cite` command, or the MCP
// server for its life), built once from the global configuration: its
// contact addresses, and its optional `[endpoints]` table, which lets a
// deployment or a test point a registry at another server.

#include "base/result.hpp"
#include "cite/audit/arxiv.hpp"
#include "cite/audit/chains.hpp"
#include "cite/audit/retraction.hpp"
#include "cite/config/global_config.hpp"
#include "cite/ingest/doi.hpp"
#include "cite/library/cite_http.hpp"

#include <memory>
#include <optional>

namespace tamrow::cite::clients {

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
Res<cite::config::GlobalConfig> load_cite_global_config();

// load_cite_global_config, then builds every client.
Res<RegistryClients> build_registry_clients();

}  // namespace tamrow::cite::clients
