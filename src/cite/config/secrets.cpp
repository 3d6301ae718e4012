#include "cite/config/secrets.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/config/file_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tamrow::cite::config {

namespace {

const toml::Record<ZoteroSecret> kZoteroSecret{
    "struct ZoteroSecret",
    {
        toml::req("api_key", &ZoteroSecret::api_key, toml::read_string),
        toml::req("user_id", &ZoteroSecret::user_id, toml::read_string),
    }};

const toml::Record<Secrets> kSecrets{
    "struct Secrets",
    {
        toml::req("schema_version", &Secrets::schema_version, toml::read_u32),
        toml::opt("zotero", &Secrets::zotero, toml::record_of(kZoteroSecret)),
    }};

std::optional<std::string> credential_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

CiteResult<Secrets> load_secrets(const std::filesystem::path& path) {
  if (!fs::path_exists(path)) return Secrets{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cite_fail(CiteError::io_errno(errno));
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 0077) != 0)
    log::warn(kSecretsLogTarget, kSecretsModeWarning,
              {{"path", fs::display(path)}, {"mode", fmt::format("{:o}", mode)}});
  auto text = detail::read_utf8(path);
  if (!text) return cite_fail(std::move(text.error()));
  auto secrets = toml::read_document(*text, [](const toml::Value& root) {
    return toml::read_record(root, kSecrets);
  });
  // Without the excerpt: the offending line may hold the key itself.
  if (!secrets) return cite_fail(CiteError::toml_parse(path, secrets.error().render(false)));
  return std::move(*secrets);
}

CiteResult<ZoteroCredentials> resolve_zotero_credentials(const std::filesystem::path& secrets_path,
                                                         const std::optional<ZoteroSection>& section) {
  const std::string key_env = section ? section->api_key_env : "ZOTERO_API_KEY";
  const std::string id_env = section ? section->user_id_env : "ZOTERO_USER_ID";
  auto api_key = credential_env(key_env);
  auto user_id = credential_env(id_env);
  auto file = load_secrets(secrets_path);
  if (!file) return cite_fail(std::move(file.error()));
  if (file->zotero) {
    if (!api_key) api_key = file->zotero->api_key;
    if (!user_id) user_id = file->zotero->user_id;
  }
  if (!api_key || !user_id)
    return cite_fail(cite_error::ZoteroCredentialsMissing{key_env, id_env, secrets_path});
  return ZoteroCredentials{std::move(*api_key), std::move(*user_id)};
}

std::string_view name_of(CredentialSource s) {
  switch (s) {
    case CredentialSource::environment: return "environment";
    case CredentialSource::secrets_file: return "secrets_file";
    case CredentialSource::missing: return "missing";
  }
  return "missing";
}

CiteResult<ZoteroCredentialSources> zotero_credential_sources(const std::filesystem::path& secrets_path,
                                                              const std::optional<ZoteroSection>& section) {
  ZoteroCredentialSources out;
  out.api_key_env = section ? section->api_key_env : "ZOTERO_API_KEY";
  out.user_id_env = section ? section->user_id_env : "ZOTERO_USER_ID";
  auto file = load_secrets(secrets_path);
  if (!file) return cite_fail(std::move(file.error()));
  const bool in_file = file->zotero.has_value();
  auto pick = [&](const std::string& env) {
    if (credential_env(env)) return CredentialSource::environment;
    return in_file ? CredentialSource::secrets_file : CredentialSource::missing;
  };
  out.api_key = pick(out.api_key_env);
  out.user_id = pick(out.user_id_env);
  return out;
}

Status save_secrets(const std::filesystem::path& path, const Secrets& secrets) {
  if (path.has_parent_path())
    if (auto made = fs::create_dirs(path.parent_path()); !made) return made;
  toml::Table root;
  root.set("schema_version", secrets.schema_version);
  if (secrets.zotero) {
    toml::Table z;
    z.set("api_key", secrets.zotero->api_key).set("user_id", secrets.zotero->user_id);
    root.set("zotero", std::move(z));
  }
  fs::AtomicWriteOptions opts;
  opts.mode = 0600;
  return fs::write_file_atomic(path, toml::to_toml(root), opts);
}

}  // namespace tamrow::cite::config
