#pragma once
// The registry clients of one `cite` run, built once from the global
// configuration (contact addresses) and the base-URL settings, which let a
// deployment or a test point every registry at another server.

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

// The settings, each an environment variable; unset or empty means the
// public service.
inline constexpr const char* kCrossrefUrlEnv = "TAMROW_CROSSREF_BASE_URL";
inline constexpr const char* kDataciteUrlEnv = "TAMROW_DATACITE_BASE_URL";
inline constexpr const char* kArxivUrlEnv = "TAMROW_ARXIV_BASE_URL";
inline constexpr const char* kOpenLibraryUrlEnv = "TAMROW_OPENLIBRARY_BASE_URL";
inline constexpr const char* kGoogleBooksUrlEnv = "TAMROW_GOOGLE_BOOKS_BASE_URL";
inline constexpr const char* kUnpaywallUrlEnv = "TAMROW_UNPAYWALL_BASE_URL";

struct RegistryClients {
  cite::config::GlobalConfig config;
  std::unique_ptr<cite::audit::DoiChain> doi;
  std::unique_ptr<cite::audit::ArxivClient> arxiv;
  std::unique_ptr<cite::audit::IsbnChain> isbn;
  std::optional<cite::ingest::UnpaywallClient> unpaywall;
  std::optional<cite::audit::CrossrefClient> crossref;  // the per-entry audit
  std::optional<cite::audit::CrossrefRetractionApi> retraction;
  std::optional<cite::CiteHttpClient> arxiv_versions;
};

// Resolves and loads the global configuration ("read global config: {}"),
// then builds every client.
Result<RegistryClients, CommandError> build_registry_clients(const CiteIo& io);

}  // namespace tamrow::cli::cite_cmd
