/*
 * Loads and saves the Zotero credentials and works out which source supplies each of them.
 * Resolving the values and reporting their sources both go through credential_env and
 * load_secrets, so the two answers follow the same precedence: environment first, then file.
 * Errors raised while parsing the file pass through describe_without_values before they leave,
 * because a normal TOML report could quote a credential.
 */
#include "cite/config/secrets.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "cite/config/file_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tamrow::cite::config {

namespace {

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct SecretsRecords {
  // Both keys are required once the [zotero] table is there. zotero_credential_sources relies on
  // this: it looks only at whether the table exists and takes that to mean the file can supply
  // either credential.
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
};

const SecretsRecords& secrets_records() {
  static const SecretsRecords r;
  return r;
}

// Unset, empty and non-UTF-8 all give none, so an exported but blank variable does not hide the
// value in the file. The text is copied at once because a later change to the environment may
// invalidate the pointer from getenv.
std::optional<std::string> credential_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// A read error of the secrets file told without anything read from it: the
// offending line, a value quoted in the cause ("invalid type: string ...")
// or a stray key could each be a credential. Only the position, the
// expected shape and the names this program defines are kept.
std::string describe_without_values(const toml::ReadError& e) {
  std::string cause;
  const std::string& m = e.message;
  if (m.starts_with("missing field `") || m.starts_with("duplicate field `")) {
    cause = m;  // names from the schema above, never from the file
  } else if (auto at = m.rfind(", expected "); at != std::string::npos && m.starts_with("invalid ")) {
    // Keeps the text from the last ", expected " onwards and drops what stands before it, where
    // the value is quoted. A cause of the form "invalid type: string "abc", expected u32" becomes
    // "invalid value, expected u32".
    cause = "invalid value" + m.substr(at);
  } else {
    cause = "not a valid secrets file here (the content is not repeated)";
  }
  std::string out;
  if (e.span.known()) out = fmt::format("at line {}, column {}: ", e.span.begin.line, e.span.begin.column);
  out += cause;
  if (!e.keys.empty()) out += fmt::format(" in `{}`", fmt::join(e.keys, "."));
  return out + "\n";
}

}  // namespace

CiteResult<Secrets> load_secrets(const std::filesystem::path& path) {
  if (!fs::path_exists(path)) return Secrets{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cite_fail(CiteError::io_errno(errno));
  // Only the nine permission bits are kept. With 0644 the test below leaves 0044 and the warning
  // is logged with mode "644"; 0600 and 0400 leave 0 and stay silent. stat follows links, so the
  // mode is that of the target.
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 0077) != 0)
    log::warn(kSecretsLogTarget, kSecretsModeWarning,
              {{"path", fs::display(path)}, {"mode", fmt::format("{:o}", mode)}});
  auto text = detail::read_utf8(path);
  if (!text) return cite_fail(std::move(text.error()));
  auto secrets = toml::read_document(*text, [](const toml::Value& root) {
    return toml::read_record(root, secrets_records().kSecrets);
  });
  if (!secrets) return cite_fail(CiteError::toml_parse(path, describe_without_values(secrets.error())));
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
    // The file fills just the gaps the environment left, each on its own, so the key may come from
    // a variable and the user id from the file.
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
  // Reached only by a value outside the enumeration. The switch has no default branch, which lets
  // compilers warn when a new enumerator lacks its case.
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
    if (auto made = fs::create_private_dirs(path.parent_path()); !made) return made;
  // The document is built from the struct alone, so comments and unknown keys in an existing file
  // do not survive a save, and an unset `zotero` removes the table.
  toml::Table root;
  root.set("schema_version", secrets.schema_version);
  if (secrets.zotero) {
    toml::Table z;
    z.set("api_key", secrets.zotero->api_key).set("user_id", secrets.zotero->user_id);
    root.set("zotero", std::move(z));
  }
  fs::AtomicWriteOptions opts;
  // The mode goes along with the write and is not set afterwards, so the new file does not stand
  // open to others in between.
  opts.mode = 0600;
  return fs::write_file_atomic(path, toml::to_toml(root), opts);
}

}  // namespace tamrow::cite::config
