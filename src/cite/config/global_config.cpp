/*
 * Reads, writes and queries the user-wide TOML settings. Loading hands the document to a tree of
 * records that pair each TOML key with a struct member and a reader, and the report of unknown
 * keys takes its key lists from the same records, so the two agree on what a known key is. Writing
 * goes through to_table, which spells out the keys a second time, so a new setting has to be added
 * in both places. The two lookups at the end work on a GlobalConfig already in memory and touch no
 * file.
 */
#include "cite/config/global_config.hpp"

#include "base/files.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/config/file_text.hpp"

#include <algorithm>
#include <map>

namespace tamrow::cite::config {

namespace {

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records {
  // Inner records stand before the ones that use them: members are initialised in declaration
  // order, and kUser and kGlobal pass the earlier records to toml::record_of while they are being
  // built themselves. Moving kUser above kEmail would hand over a record that does not exist yet.
  const toml::Record<EmailOverrides> kEmail{
      "struct EmailOverrides",
      {
          toml::dflt("default", &EmailOverrides::default_, toml::read_string),
          toml::dflt("crossref", &EmailOverrides::crossref, toml::read_string),
          toml::dflt("openalex", &EmailOverrides::openalex, toml::read_string),
          toml::dflt("arxiv", &EmailOverrides::arxiv, toml::read_string),
          toml::dflt("unpaywall", &EmailOverrides::unpaywall, toml::read_string),
          toml::dflt("zotero", &EmailOverrides::zotero, toml::read_string),
          toml::dflt("openlibrary", &EmailOverrides::openlibrary, toml::read_string),
          toml::dflt("google_books", &EmailOverrides::google_books, toml::read_string),
      }};

  const toml::Record<Defaults> kDefaults{
      "struct Defaults",
      {
          toml::dflt("auto_push_agent_finds_to_zotero", &Defaults::auto_push_agent_finds_to_zotero,
                     toml::read_bool),
          toml::dflt("audit_required_sources", &Defaults::audit_required_sources,
                     toml::seq_of(toml::read_string)),
          toml::dflt("audit_freshness_window_days", &Defaults::audit_freshness_window_days,
                     toml::read_u32),
      }};

  const toml::Record<User> kUser{"struct User",
                                 {
                                     toml::dflt("name", &User::name, toml::read_string),
                                     toml::dflt("email", &User::email, toml::record_of(kEmail)),
                                     toml::dflt("defaults", &User::defaults, toml::record_of(kDefaults)),
                                 }};

  // Optional members rather than defaulted ones, so that "not configured" stays visible after
  // loading: to_table compares the whole struct with Endpoints{} to decide whether the table is
  // written at all.
  const toml::Record<Endpoints> kEndpoints{
      "struct Endpoints",
      {
          toml::opt("crossref", &Endpoints::crossref, toml::read_string),
          toml::opt("datacite", &Endpoints::datacite, toml::read_string),
          toml::opt("arxiv", &Endpoints::arxiv, toml::read_string),
          toml::opt("openlibrary", &Endpoints::openlibrary, toml::read_string),
          toml::opt("google_books", &Endpoints::google_books, toml::read_string),
          toml::opt("openalex", &Endpoints::openalex, toml::read_string),
          toml::opt("unpaywall", &Endpoints::unpaywall, toml::read_string),
          toml::opt("orcid", &Endpoints::orcid, toml::read_string),
          toml::opt("pmc_idconv", &Endpoints::pmc_idconv, toml::read_string),
          toml::opt("pmc_oa", &Endpoints::pmc_oa, toml::read_string),
          toml::opt("doi_resolver", &Endpoints::doi_resolver, toml::read_string),
          toml::opt("courtlistener", &Endpoints::courtlistener, toml::read_string),
          toml::opt("federal_register", &Endpoints::federal_register, toml::read_string),
          toml::opt("hudoc", &Endpoints::hudoc, toml::read_string),
          toml::opt("eurlex", &Endpoints::eurlex, toml::read_string),
      }};

  const toml::Record<GlobalConfig> kGlobal{
      "struct GlobalConfig",
      {
          toml::dflt("schema_version", &GlobalConfig::schema_version, toml::read_u32),
          toml::dflt("user", &GlobalConfig::user, toml::record_of(kUser)),
          toml::dflt("endpoints", &GlobalConfig::endpoints, toml::record_of(kEndpoints)),
      }};
};

const Records& records() {
  // A function-local static is built once, by the first caller, even when several threads arrive
  // together. Both the loader and known_tables read this one instance.
  static const Records r;
  return r;
}

// Builds the document from the inside out: each inner table is filled first and then moved into
// its parent, so it must not be used after that. The key texts have to match those in Records, or
// a written file would hold keys that the next load passes over.
toml::Table to_table(const GlobalConfig& c) {
  const auto& e = c.user.email;
  toml::Table email;
  email.set("default", e.default_)
      .set("crossref", e.crossref)
      .set("openalex", e.openalex)
      .set("arxiv", e.arxiv)
      .set("unpaywall", e.unpaywall)
      .set("zotero", e.zotero)
      .set("openlibrary", e.openlibrary)
      .set("google_books", e.google_books);
  toml::Array sources;
  for (const auto& s : c.user.defaults.audit_required_sources) sources.emplace_back(s);
  toml::Table defaults;
  defaults.set("auto_push_agent_finds_to_zotero", c.user.defaults.auto_push_agent_finds_to_zotero)
      .set("audit_required_sources", std::move(sources))
      .set("audit_freshness_window_days", c.user.defaults.audit_freshness_window_days);
  toml::Table user;
  user.set("name", c.user.name).set("email", std::move(email)).set("defaults", std::move(defaults));
  toml::Table root;
  root.set("schema_version", c.schema_version).set("user", std::move(user));
  // Only a configuration that names an endpoint carries the table, so the
  // default document keeps its fixed layout.
  if (c.endpoints != Endpoints{}) {
    const auto& p = c.endpoints;
    toml::Table endpoints;
    endpoints.set_opt("crossref", p.crossref)
        .set_opt("datacite", p.datacite)
        .set_opt("arxiv", p.arxiv)
        .set_opt("openlibrary", p.openlibrary)
        .set_opt("google_books", p.google_books)
        .set_opt("openalex", p.openalex)
        .set_opt("unpaywall", p.unpaywall)
        .set_opt("orcid", p.orcid)
        .set_opt("pmc_idconv", p.pmc_idconv)
        .set_opt("pmc_oa", p.pmc_oa)
        .set_opt("doi_resolver", p.doi_resolver)
        .set_opt("courtlistener", p.courtlistener)
        .set_opt("federal_register", p.federal_register)
        .set_opt("hudoc", p.hudoc)
        .set_opt("eurlex", p.eurlex);
    root.set("endpoints", std::move(endpoints));
  }
  return root;
}

// Keeps the order in which the record lists its fields; UnknownConfigKey::known promises that
// order to its readers.
template <class T>
std::vector<std::string> field_names(const toml::Record<T>& rec) {
  std::vector<std::string> out;
  for (const auto& f : rec.fields) out.push_back(f.name);
  return out;
}

// The tables of the file and the keys each one knows; a table not listed
// here (a value, or a table read whole) is not looked into.
struct KnownTable {
  std::vector<std::string> keys;
  // Holds an entry just for those keys whose value is a table to descend into; the same key must
  // also stand in `keys`, or collect_unknown reports it before it gets here.
  std::map<std::string, KnownTable> tables;
};

// The key lists come from the records, but the nesting is written out by hand. A new sub-table
// therefore needs its own entry here; without one its name is known while the keys inside it go
// unchecked.
const KnownTable& known_tables() {
  static const KnownTable t = [] {
    const Records& r = records();
    KnownTable user{field_names(r.kUser), {{"email", {field_names(r.kEmail), {}}},
                                           {"defaults", {field_names(r.kDefaults), {}}}}};
    return KnownTable{field_names(r.kGlobal), {{"user", user}, {"endpoints", {field_names(r.kEndpoints), {}}}}};
  }();
  return t;
}

// Walks the document and the known tables side by side, carrying the dotted path in `prefix`. For
// a misspelt `crosref` under [endpoints], the root call finds `endpoints` known and descends with
// prefix "endpoints"; there `crosref` is not in the list and is recorded as "endpoints.crosref".
void collect_unknown(const toml::Table& table, const KnownTable& known, const std::string& prefix,
                     std::vector<UnknownConfigKey>& out) {
  for (const auto& m : table.members()) {
    const std::string name = prefix.empty() ? m.key : prefix + "." + m.key;
    if (std::find(known.keys.begin(), known.keys.end(), m.key) == known.keys.end()) {
      // The key's own position is preferred; where the parser recorded none, the line on which the
      // value begins stands in for it.
      const std::uint32_t line = m.key_span.known() ? m.key_span.begin.line : m.value.span.begin.line;
      out.push_back({name, line, known.keys});
      // An unknown table is reported once, by its own name. Its contents are not visited, since
      // there is no key list to hold them against.
      continue;
    }
    // A known table name that carries some other value, such as `user = 3`, adds nothing to the
    // list: its key is right, and the type of its value is not judged here.
    if (auto sub = known.tables.find(m.key); sub != known.tables.end() && m.value.is_table())
      collect_unknown(m.value.as_table(), sub->second, name, out);
  }
}

}  // namespace

// Works on the parsed tree and not on a GlobalConfig, so a document that is valid TOML but holds a
// value of the wrong type still gets its unknown keys listed. An empty result does not prove that
// the file was readable.
std::vector<UnknownConfigKey> unknown_global_config_keys(const std::filesystem::path& path) {
  std::vector<UnknownConfigKey> out;
  auto text = detail::read_utf8(path);
  if (!text) return out;
  auto doc = toml::parse(*text);
  if (!doc || !doc->root.is_table()) return out;
  collect_unknown(doc->root.as_table(), known_tables(), "", out);
  return out;
}

CiteResult<std::string> render_global_config(const GlobalConfig& config) {
  return toml::to_toml(to_table(config));
}

// The first run returns the defaults it has just written without reading them back. What to_table
// writes must therefore load to the same values, or the second run would start with other settings
// than the first.
CiteResult<GlobalConfig> load_global_config(const std::filesystem::path& path) {
  if (!fs::path_exists(path)) {
    GlobalConfig defaults;
    // A bare file name such as "config.toml" has no parent part, and then there is no directory to
    // create.
    if (path.has_parent_path())
      if (auto made = fs::create_private_dirs(path.parent_path()); !made)
        return cite_fail(CiteError::io(made.error()));
    auto text = render_global_config(defaults);
    if (!text) return cite_fail(std::move(text.error()));
    // Replaced whole through a temporary: an interrupted first run must not
    // leave a truncated file that every later load would fail on.
    if (auto written = fs::write_file_atomic(path, *text); !written)
      return cite_fail(CiteError::io(written.error()));
    return defaults;
  }
  auto text = detail::read_utf8(path);
  if (!text) return cite_fail(std::move(text.error()));
  auto cfg = toml::read_document(*text, [](const toml::Value& root) {
    return toml::read_record(root, records().kGlobal);
  });
  // The path is added here because the reader sees only the text and can report no more than a
  // position within it.
  if (!cfg) return cite_fail(CiteError::toml_parse(path, cfg.error().render()));
  return std::move(*cfg);
}

std::optional<std::string> contact_email_for(const GlobalConfig& config, EmailService service) {
  const auto& e = config.user.email;
  // Stays null when `service` holds a value outside the enumeration; the lookup then goes on to
  // the shared default address.
  const std::string* own = nullptr;
  switch (service) {
    case EmailService::Crossref: own = &e.crossref; break;
    case EmailService::Openalex: own = &e.openalex; break;
    case EmailService::Arxiv: own = &e.arxiv; break;
    case EmailService::Unpaywall: own = &e.unpaywall; break;
    case EmailService::Zotero: own = &e.zotero; break;
    case EmailService::Openlibrary: own = &e.openlibrary; break;
    case EmailService::GoogleBooks: own = &e.google_books; break;
  }
  // An empty text counts as not set at both steps. With `crossref` empty and `default` filled,
  // Crossref gets the default address; with both empty the result is none.
  if (own != nullptr && !own->empty()) return *own;
  if (!e.default_.empty()) return e.default_;
  return std::nullopt;
}

std::string service_base_url(const GlobalConfig& config, EndpointService service,
                             std::string_view fallback) {
  const auto& p = config.endpoints;
  const std::optional<std::string>* set = nullptr;
  switch (service) {
    case EndpointService::Crossref: set = &p.crossref; break;
    case EndpointService::Datacite: set = &p.datacite; break;
    case EndpointService::Arxiv: set = &p.arxiv; break;
    case EndpointService::Openlibrary: set = &p.openlibrary; break;
    case EndpointService::GoogleBooks: set = &p.google_books; break;
    case EndpointService::Openalex: set = &p.openalex; break;
    case EndpointService::Unpaywall: set = &p.unpaywall; break;
    case EndpointService::Orcid: set = &p.orcid; break;
    case EndpointService::PmcIdconv: set = &p.pmc_idconv; break;
    case EndpointService::PmcOa: set = &p.pmc_oa; break;
    case EndpointService::DoiResolver: set = &p.doi_resolver; break;
    case EndpointService::Courtlistener: set = &p.courtlistener; break;
    case EndpointService::FederalRegister: set = &p.federal_register; break;
    case EndpointService::Hudoc: set = &p.hudoc; break;
    case EndpointService::Eurlex: set = &p.eurlex; break;
  }
  // Null pointer, unset optional and empty text all lead to the fallback, and they are tested in
  // that order because each test relies on the one before. The slashes are then stripped from
  // whichever text was chosen, the fallback included, and not just one of them: "base//" becomes
  // "base".
  std::string url = (set != nullptr && *set && !(*set)->empty()) ? **set : std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tamrow::cite::config
