#pragma once
// The account credential of this machine: the device token that sign-in
// obtains, kept in the desktop's keychain when one answers and otherwise in
// an owner-only `credentials.json` under the data root. Both programs find
// the credential a request carries through resolve_api_credential; only
// `tamrow` stores or removes it. Nothing is cached: each call asks the
// keychain and the file afresh.
//
// No error, log line or message here quotes a token or the content of the
// file or the keychain secret: a malformed one is described by its kind and
// position only.

#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tamrow::credentials {

struct DeviceToken {
  std::string token;   // the bearer token account requests carry
  std::string key_id;  // the service's name for it, to revoke it
  bool operator==(const DeviceToken&) const = default;
};

// The keychain item: service and account attributes.
inline constexpr std::string_view kKeychainService = "dev.tamrow.device-token";
inline constexpr std::string_view kKeychainAccount = "default";

// {"token":"…","key_id":"…"}: compact, these two members in this order.
std::string stored_form(const DeviceToken& t);

// Reads the stored form: an object with both members as strings (any order,
// other members ignored, a repeated member refused) or an array of exactly
// two strings, token first; only white space may follow. The error says
// what was wrong and where ("expected a JSON value at line 1 column 1"),
// never what the text held.
Result<DeviceToken, std::string> parse_stored_form(std::string_view text);

// The rule for on/off environment variables: absent, or (trimmed of white
// space) empty, "0", "no" or "false" in any ASCII case is off; anything else
// is on.
bool env_flag_enabled(const std::optional<std::string>& value);

enum class CredentialStoreKind { Keychain, File };
std::string_view kind_text(CredentialStoreKind k);  // "keychain", "file"

enum class CredentialSource { DeviceLogin, Environment };
std::string_view source_text(CredentialSource s);  // "device-login", "environment"

struct CredentialStoreError {
  enum class Kind { Store, Load, Delete };
  Kind kind = Kind::Load;
  std::string message;
  // "Keychain store failed: …", "Keychain load failed: …", "Keychain delete failed: …".
  std::string display() const;
};

// ---- the keychain ------------------------------------------------------------

class Keychain {
 public:
  enum class Status {
    Ok,
    NoEntry,      // reached; no such item
    Unreachable,  // no keychain to ask: no library, no bus, no service, no answer in time
    Refused,      // reached, and it said no
  };
  struct Reply {
    Status status = Status::Unreachable;
    std::string secret;
    std::string detail;  // why; never the secret
  };
  virtual ~Keychain() = default;
  virtual Reply get() = 0;
  virtual Reply set(std::string_view secret) = 0;
  virtual Reply remove() = 0;
};

struct SystemKeychainOptions {
  // How long one keychain call may take before it counts as unreachable.
  std::chrono::milliseconds timeout{5000};
  // Whether a locked keychain may ask the person at the desktop to unlock
  // it. The daemon never asks.
  bool allow_prompt = false;
};

// The desktop's Secret Service, reached through the keychain library that
// is opened on first call; its item is kKeychainService / kKeychainAccount.
std::unique_ptr<Keychain> system_keychain(SystemKeychainOptions options);

// The time limit of a keychain call from TAMROW_KEYCHAIN_TIMEOUT_MS
// (milliseconds, 1 to 600000), 5 s when unset or unusable.
std::chrono::milliseconds keychain_timeout_setting();

// ---- the store -------------------------------------------------------------------

using EnvGet = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env_get(const char* name);

struct StoreSeams {
  Keychain* keychain = nullptr;  // required
  EnvGet env = process_env_get;
  // Where credentials.json is; fails when the data root cannot be found.
  std::function<Res<std::filesystem::path>()> credentials_path;
};

class CredentialStore {
 public:
  explicit CredentialStore(StoreSeams seams);

  // The stored token, none when nothing is stored, or Load. The keychain
  // comes first (unless TAMROW_NO_KEYCHAIN is on); a keychain that cannot
  // answer sends the read to the file; a keychain secret that does not
  // parse is an error, not a reason to read the file.
  Result<std::optional<DeviceToken>, CredentialStoreError> read();
  // Stores in the keychain, else (TAMROW_NO_KEYCHAIN, or the keychain would
  // not take it) in the file, written whole through a fresh 0600 temporary
  // and a rename, so a reader never sees half of it.
  Result<CredentialStoreKind, CredentialStoreError> store(const DeviceToken& t);
  // Removes it from the keychain and the file; what is not there is no
  // failure, nor is a keychain that cannot be reached.
  Result<void, CredentialStoreError> remove();
  // The credential a request carries: the stored token when it is not
  // empty, else TAMROW_API_KEY when set and not empty. Failures read as
  // nothing stored.
  std::optional<std::pair<CredentialSource, std::string>> resolve_api_credential();

 private:
  bool keychain_skipped() const;
  StoreSeams seams_;
};

// The store of this process: the system keychain (time limit from the
// setting), the process environment and the data root's credentials.json.
// The command line may let the keychain ask to be unlocked; the daemon does
// not.
CredentialStore system_credential_store(bool allow_prompt);

// What both programs call: system_credential_store(false).resolve_api_credential().
std::optional<std::pair<CredentialSource, std::string>> resolve_api_credential();

// Writes `data` to `path` readable by its owner only (created 0600, never
// through a symlink, replacing the old file whole), creating missing parent
// directories. The error is the system's description.
Result<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tamrow::credentials
