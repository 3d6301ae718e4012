/*
 * Turns the global configuration into the set of registry clients for one run.
 * load_cite_global_config finds and reads the file, then warns about keys it does not know;
 * build_registry_clients starts from that result and stops there if it failed. For each service it
 * then looks up a contact address and a base address, which falls back to the registry's public
 * root, and passes both to that client's constructor function.
 */
#include "cite/clients/registry_clients.hpp"

#include "paths/paths.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tamrow::cite::clients {

namespace {

// The returned view points into `keep`, so that string must outlive the view and must not be
// refilled while the view is in use.
std::optional<std::string_view> contact(const cite::config::GlobalConfig& c, cite::config::EmailService s,
                                        std::optional<std::string>& keep) {
  keep = cite::config::contact_email_for(c, s);
  return keep ? std::optional<std::string_view>(*keep) : std::nullopt;
}

// Keys the program does not read are named once per run, so a misspelt
// endpoint is not silently replaced by the public service.
void warn_unknown_keys(const std::filesystem::path& path) {
  // The exchange tests and sets the flag in one step, so only one of several concurrent callers
  // goes on. It is set before the file is looked at, so later loads skip the check even if nothing
  // was found.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  std::string text;
  for (const auto& k : cite::config::unknown_global_config_keys(path))
    text += fmt::format("warning: unknown key `{}` in {}:{} is ignored (this table knows: {})\n", k.name,
                        fs::display(path), k.line, fmt::join(k.known, ", "));
  if (text.empty()) return;
  // The warnings are gathered first and written under the lock in one go, so output from other
  // threads that take this lock cannot fall between the lines.
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Res<cite::config::GlobalConfig> load_cite_global_config() {
  auto path = paths::resolve_config_path();
  if (!path) return tl::unexpected(path.error());
  auto config = cite::config::load_global_config(*path);
  if (!config) return tl::unexpected(Error(fmt::format("read global config: {}", config.error().message())));
  // Reached only after a successful load, so a file that cannot be read gives the error alone.
  warn_unknown_keys(*path);
  return std::move(*config);
}

Res<RegistryClients> build_registry_clients() {
  using cite::config::EmailService;
  using cite::config::EndpointService;
  auto config = load_cite_global_config();
  if (!config) return tl::unexpected(config.error());

  RegistryClients c;
  // Must come before the lookups below: `url` and `contact` both read `c.config`, not the local
  // result.
  c.config = std::move(*config);
  auto url = [&c](EndpointService s, std::string_view fallback) {
    return cite::config::service_base_url(c.config, s, fallback);
  };
  // One string per service, because the contact views point into them; the Crossref one is still
  // in use near the end of the function.
  std::optional<std::string> crossref_mail, arxiv_mail, ol_mail, gb_mail, unpaywall_mail;
  auto crossref_contact = contact(c.config, EmailService::Crossref, crossref_mail);
  // Worked out once and shared by the DOI chain, the per-entry audit and the retraction client, so
  // an endpoint override moves all three together.
  const std::string crossref_url = url(EndpointService::Crossref, cite::audit::kCrossrefApiRoot);
  c.doi = std::make_shared<const cite::audit::DoiChain>(
      cite::audit::new_crossref_audit_client(crossref_contact, crossref_url),
      // DataCite takes the Crossref contact: both serve DOIs to one user.
      cite::audit::new_datacite_client(crossref_contact, url(EndpointService::Datacite, cite::audit::kDataciteApiRoot)));
  const std::string arxiv_url = url(EndpointService::Arxiv, cite::audit::kArxivApiRoot);
  auto arxiv_contact = contact(c.config, EmailService::Arxiv, arxiv_mail);
  c.arxiv = std::make_shared<const cite::audit::ArxivClient>(cite::audit::new_arxiv_audit_client(arxiv_contact, arxiv_url));
  // The two arguments may be evaluated in either order, which is another reason each contact needs
  // its own string.
  c.isbn = std::make_shared<const cite::audit::IsbnChain>(
      std::make_shared<const cite::audit::OpenLibraryClient>(cite::audit::new_openlibrary_client(
          contact(c.config, EmailService::Openlibrary, ol_mail),
          url(EndpointService::Openlibrary, cite::audit::kOpenLibraryApiRoot))),
      std::make_shared<const cite::audit::GoogleBooksClient>(cite::audit::new_google_books_client(
          contact(c.config, EmailService::GoogleBooks, gb_mail),
          url(EndpointService::GoogleBooks, cite::audit::kGoogleBooksApiRoot))));
  auto unpaywall_contact = contact(c.config, EmailService::Unpaywall, unpaywall_mail);
  // Unpaywall is asked only with the user's own contact address, never the
  // placeholder: without one an add simply looks for no open-access PDF.
  if (unpaywall_contact)
    c.unpaywall.emplace(cite::ingest::new_unpaywall_client(*unpaywall_contact,
                                                     url(EndpointService::Unpaywall, cite::ingest::kUnpaywallApiRoot)));
  c.crossref.emplace(cite::audit::new_crossref_audit_client(crossref_contact, crossref_url));
  c.retraction.emplace(cite::audit::new_crossref_retraction_api(crossref_contact, crossref_url));
  c.arxiv_versions.emplace(cite::build_cite_http_client(arxiv_url, arxiv_contact));
  return c;
}

}  // namespace tamrow::cite::clients
