#pragma once
// The user's secrets.toml under the data root: the Zotero API key and user
// id. A credential store: written 0600 through a temporary sibling, a
// warning when group or others may read it, and no value of it ever in a
// log line, a message or an error (TOML reports leave the offending line
// out for this file).

#include "base/result.hpp"
#include "cite/config/workspace_config.hpp"
#include "cite/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cite::config {

struct ZoteroSecret {
  std::string api_key;
  std::string user_id;
  friend bool operator==(const ZoteroSecret&, const ZoteroSecret&) = default;
};

struct Secrets {
  std::uint32_t schema_version = 1;  // written back as read
  std::optional<ZoteroSecret> zotero;
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

struct ZoteroCredentials {
  std::string api_key;
  std::string user_id;
};

// The log target of the permission warning.
inline constexpr std::string_view kSecretsLogTarget = "tamrow::cite::config::secrets";
inline constexpr std::string_view kSecretsModeWarning =
    "secrets file is more permissive than 0600; consider `chmod 0600`";

// No file (or no metadata): the default Secrets. Group or other permission
// bits draw a warning event (fields `path` and octal `mode`) and reading
// goes on.
CiteResult<Secrets> load_secrets(const std::filesystem::path& path);

// Each credential from its environment variable (names from `section`, else
// ZOTERO_API_KEY and ZOTERO_USER_ID; set, UTF-8 and non-empty to count),
// else from the file's [zotero] table. The file is always read, so a broken
// file fails even when the environment has both.
CiteResult<ZoteroCredentials> resolve_zotero_credentials(const std::filesystem::path& secrets_path,
                                                         const std::optional<ZoteroSection>& section);

// Where each credential would come from right now, by the same rules as
// resolve_zotero_credentials, without holding either value.
enum class CredentialSource { environment, secrets_file, missing };
std::string_view name_of(CredentialSource s);

struct ZoteroCredentialSources {
  CredentialSource api_key = CredentialSource::missing;
  CredentialSource user_id = CredentialSource::missing;
  std::string api_key_env;  // the variables consulted
  std::string user_id_env;
};

CiteResult<ZoteroCredentialSources> zotero_credential_sources(const std::filesystem::path& secrets_path,
                                                              const std::optional<ZoteroSection>& section);

// Replaces the file whole: parents created, a 0600 temporary sibling of a
// fresh name created exclusively (never through a link), then renamed.
Status save_secrets(const std::filesystem::path& path, const Secrets& secrets);

}  // namespace tamrow::cite::config
