#pragma once
// The user's global config.toml: contact addresses for the public scholarly
// services and the user-wide defaults of the reference audit and the Zotero
// push. Every key has a default; the first load on a machine writes the file
// with all of them so users find every setting spelled out.

#include "cite/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::config {

struct EmailOverrides {
  // An empty text means "not set"; the key is `default` in the file.
  std::string default_;
  std::string crossref;
  std::string openalex;
  std::string arxiv;
  std::string unpaywall;
  std::string zotero;
  std::string openlibrary;
  std::string google_books;
  friend bool operator==(const EmailOverrides&, const EmailOverrides&) = default;
};

struct Defaults {
  bool auto_push_agent_finds_to_zotero = false;
  std::vector<std::string> audit_required_sources{"crossref"};
  std::uint32_t audit_freshness_window_days = 90;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

struct User {
  std::string name;
  EmailOverrides email;
  Defaults defaults;
  friend bool operator==(const User&, const User&) = default;
};

// Where each public service is reached. Unset means the service's public API
// root (each client keeps its own default); a set value points the client
// elsewhere, e.g. at a mirror or at a test server on 127.0.0.1. The table is
// optional and never written into a new file.
struct Endpoints {
  std::optional<std::string> crossref;
  std::optional<std::string> datacite;
  std::optional<std::string> arxiv;
  std::optional<std::string> openlibrary;
  std::optional<std::string> google_books;
  std::optional<std::string> openalex;
  std::optional<std::string> unpaywall;
  std::optional<std::string> orcid;
  // The open-access acquisition's PubMed Central id converter, its OA web
  // service and the DOI resolver that leads to preprint landing pages.
  std::optional<std::string> pmc_idconv;
  std::optional<std::string> pmc_oa;
  std::optional<std::string> doi_resolver;
  // The legal databases: US court opinions, the Federal Register, the
  // human-rights court's case law, the EU-law portal.
  std::optional<std::string> courtlistener;
  std::optional<std::string> federal_register;
  std::optional<std::string> hudoc;
  std::optional<std::string> eurlex;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct GlobalConfig {
  std::uint32_t schema_version = 1;
  User user;
  Endpoints endpoints;
  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

enum class EndpointService {
  Crossref, Datacite, Arxiv, Openlibrary, GoogleBooks, Openalex, Unpaywall, Orcid, PmcIdconv, PmcOa, DoiResolver,
  Courtlistener, FederalRegister, Hudoc, Eurlex
};

// The configured base URL of a service (trailing '/' removed), or
// `fallback` (the client's public default) when none is set.
std::string service_base_url(const GlobalConfig& config, EndpointService service,
                             std::string_view fallback);

// The services that take a contact address (every entry but `default`).
enum class EmailService { Crossref, Openalex, Arxiv, Unpaywall, Zotero, Openlibrary, GoogleBooks };

// Reads the file at `path` (never searched for). When it does not exist,
// writes the default document there (parents created) and returns the
// defaults; an existing file is never rewritten.
CiteResult<GlobalConfig> load_global_config(const std::filesystem::path& path);

// A key of the file that no setting reads (a misspelt service under
// [endpoints], say): its dotted name, its line, and the keys its table
// does know.
struct UnknownConfigKey {
  std::string name;  // "endpoints.crosref"
  std::uint32_t line = 0;
  std::vector<std::string> known;  // the table's own keys, in declaration order
  friend bool operator==(const UnknownConfigKey&, const UnknownConfigKey&) = default;
};

// The keys of the document at `path` that loading it passes over, in
// document order. A file that does not exist or does not parse has none to
// report here (loading it reports the rest).
std::vector<UnknownConfigKey> unknown_global_config_keys(const std::filesystem::path& path);

// The service's own address, else `default`, else none (the client then
// uses its placeholder contact).
std::optional<std::string> contact_email_for(const GlobalConfig& config, EmailService service);

// The document text of a configuration, tables as headers.
CiteResult<std::string> render_global_config(const GlobalConfig& config);

}  // namespace tamrow::cite::config
