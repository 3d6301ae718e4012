/*
 * Finds, saves and deletes one device token in two places: the keychain reached through `seams_`
 * and a JSON file. Both hold the same text, so one parser serves both. Reading and storing try the
 * keychain first and turn to the file when it does not deliver, while removal goes to both. The
 * free functions at the end wire a store to the real process, and request code gets its credential
 * there, with an environment key as the last resort. Failures carry a kind and a message that
 * leaves out the stored content.
 */
#include "credentials/store.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/setting.hpp"
#include "credentials/account.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tamrow::credentials {

// Found by the JSON kit through the record's namespace.
const json::Record<DeviceToken>& json_record(json::Tag<DeviceToken>) {
  // Built on the first call and shared afterwards. The member names are the stored format itself:
  // changing one would make tokens already in a keychain or file fail to parse.
  static const auto r = json::Record<DeviceToken>("DeviceToken")
                            .field("token", &DeviceToken::token)
                            .field("key_id", &DeviceToken::key_id);
  return r;
}

namespace {

constexpr const char* kNoKeychainEnv = "TAMROW_NO_KEYCHAIN";
constexpr const char* kApiKeyEnv = "TAMROW_API_KEY";
// Far above any token; a file beyond it is not ours.
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

tl::unexpected<CredentialStoreError> store_fail(CredentialStoreError::Kind kind, std::string message) {
  return tl::unexpected(CredentialStoreError{kind, std::move(message)});
}

}  // namespace

std::string stored_form(const DeviceToken& t) { return json::to_text(t); }

Result<DeviceToken, std::string> parse_stored_form(std::string_view text) {
  auto t = json::from_text<DeviceToken>(text);
  // The parse error is passed on only after this filter, because callers place the text in
  // messages that may be shown or logged.
  if (!t) return tl::unexpected(json_error_without_content(t.error()));
  return std::move(*t);
}

bool env_flag_enabled(const std::optional<std::string>& value) { return paths::env_flag_enabled(value); }

std::string_view kind_text(CredentialStoreKind k) { return k == CredentialStoreKind::Keychain ? "keychain" : "file"; }

std::string_view source_text(CredentialSource s) {
  return s == CredentialSource::DeviceLogin ? "device-login" : "environment";
}

std::string CredentialStoreError::display() const {
  switch (kind) {
    case Kind::Store: return "Keychain store failed: " + message;
    case Kind::Load: return "Keychain load failed: " + message;
    case Kind::Delete: return "Keychain delete failed: " + message;
  }
  // Reached only if `kind` holds a value outside the three enumerators.
  return message;
}

std::optional<std::string> process_env_get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 counts as unset, so such bytes in the API key variable yield
  // no key, and in the no-keychain variable leave the keychain in use.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::chrono::milliseconds keychain_timeout_setting() {
  constexpr std::chrono::milliseconds kDefault{5000};
  const auto v = process_env_get("TAMROW_KEYCHAIN_TIMEOUT_MS");
  if (!v) return kDefault;
  const auto n = setting::parse_unsigned(text::trim(*v));
  // An out-of-range number is not clamped: 600000 is accepted, but 600001 gives the default 5000,
  // as do 0 and text that is no number.
  if (!n || *n < 1 || *n > 600000) return kDefault;
  return std::chrono::milliseconds(*n);
}

Result<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view data) {
  // A bare file name such as `credentials.json` has no parent, so there is no directory to create.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = fs::create_private_dirs(path.parent_path()); !made) {
      // An errno of 0 means there is no system error to describe, so the error's own message is
      // used instead; the write below follows the same rule.
      const int e = made.error().sys_errno();
      return tl::unexpected(e != 0 ? std::string(std::strerror(e)) : made.error().message());
    }
  }
  auto written = fs::write_file_atomic(path, data, fs::AtomicWriteOptions{0600, false});
  if (!written) {
    const int e = written.error().sys_errno();
    return tl::unexpected(e != 0 ? std::string(std::strerror(e)) : written.error().message());
  }
  return {};
}

// ---- the store -------------------------------------------------------------------

CredentialStore::CredentialStore(StoreSeams seams) : seams_(std::move(seams)) {
  // A caller may pass an empty function, and calling one would throw, so both get a working
  // default. The keychain has no such default: it must be non-null and outlive this store, which
  // only borrows it.
  if (!seams_.env) seams_.env = process_env_get;
  if (!seams_.credentials_path) seams_.credentials_path = [] { return paths::credentials_file_path(); };
}

bool CredentialStore::keychain_skipped() const { return env_flag_enabled(seams_.env(kNoKeychainEnv)); }

Result<std::optional<DeviceToken>, CredentialStoreError> CredentialStore::read() {
  using K = CredentialStoreError::Kind;
  if (!keychain_skipped()) {
    // Only Ok settles the read here. NoEntry, Unreachable and Refused all go on to the file, which
    // is where a token lands when the keychain would not take it.
    const Keychain::Reply r = seams_.keychain->get();
    if (r.status == Keychain::Status::Ok) {
      auto t = parse_stored_form(r.secret);
      if (!t) return store_fail(K::Load, "malformed stored device token: " + t.error());
      return std::optional<DeviceToken>(std::move(*t));
    }
  }
  auto path = seams_.credentials_path();
  // With no data root there can be no file, which reads as nothing stored, not as a failure.
  if (!path) return std::optional<DeviceToken>();
  auto bytes = fs::read_file(*path, kMaxCredentialsBytes);
  if (!bytes) {
    const int e = bytes.error().sys_errno();
    // A missing file is the normal state before sign-in. Other read errors are reported, so a
    // token that exists but cannot be read is not mistaken for none.
    if (e == ENOENT) return std::optional<DeviceToken>();
    const std::string why = e == EFBIG  ? fmt::format("larger than {} bytes", kMaxCredentialsBytes)
                            : e != 0    ? std::string(std::strerror(e))
                                        : bytes.error().message();
    return store_fail(K::Load, fmt::format("could not read {}: {}", path->string(), why));
  }
  if (!text::is_valid_utf8(*bytes))
    return store_fail(K::Load, fmt::format("could not read {}: stream did not contain valid UTF-8", path->string()));
  auto t = parse_stored_form(*bytes);
  if (!t) return store_fail(K::Load, fmt::format("malformed device token in {}: {}", path->string(), t.error()));
  return std::optional<DeviceToken>(std::move(*t));
}

Result<CredentialStoreKind, CredentialStoreError> CredentialStore::store(const DeviceToken& t) {
  const std::string form = stored_form(t);
  std::string keychain_reason;
  if (keychain_skipped()) {
    keychain_reason = fmt::format("{} is set", kNoKeychainEnv);
  } else {
    const Keychain::Reply r = seams_.keychain->set(form);
    if (r.status == Keychain::Status::Ok) return CredentialStoreKind::Keychain;
    // Kept in case the file write fails too; the final error then gives both reasons.
    keychain_reason = r.detail;
  }
  std::string file_reason;
  auto path = seams_.credentials_path();
  if (!path) {
    file_reason = path.error().message();
  } else {
    auto written = write_private_file(*path, form);
    if (written) return CredentialStoreKind::File;
    file_reason = written.error();
  }
  return store_fail(CredentialStoreError::Kind::Store,
                    fmt::format("the OS keychain refused the token ({}), and the fallback credentials file could "
                                "not be written either ({})",
                                keychain_reason, file_reason));
}

Result<void, CredentialStoreError> CredentialStore::remove() {
  using K = CredentialStoreError::Kind;
  std::optional<CredentialStoreError> keychain_failure;
  // The keychain is asked even when TAMROW_NO_KEYCHAIN is on, so a token stored before the
  // variable was set is removed as well.
  const Keychain::Reply r = seams_.keychain->remove();
  // A refusal is remembered, not returned at once, so the file is still removed.
  if (r.status == Keychain::Status::Refused) keychain_failure = CredentialStoreError{K::Delete, r.detail};

  std::optional<CredentialStoreError> file_failure;
  if (auto path = seams_.credentials_path()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      file_failure = CredentialStoreError{K::Delete, fmt::format("could not remove {}: {}", path->string(),
                                                                 std::strerror(errno))};
  }
  // One error can be returned, and the file's goes first when both removals failed.
  if (file_failure) return tl::unexpected(std::move(*file_failure));
  if (keychain_failure) return tl::unexpected(std::move(*keychain_failure));
  return {};
}

std::optional<std::pair<CredentialSource, std::string>> CredentialStore::resolve_api_credential() {
  auto stored = read();
  const auto env_key = seams_.env(kApiKeyEnv);
  // The order of the tests matters: the result must hold a value before the optional inside it is
  // looked at, and that before the token. A stored empty token with TAMROW_API_KEY set to `abc`
  // gives Environment and `abc`.
  if (stored && *stored && !(*stored)->token.empty())
    return std::make_pair(CredentialSource::DeviceLogin, std::move((*stored)->token));
  if (env_key && !env_key->empty()) return std::make_pair(CredentialSource::Environment, *env_key);
  return std::nullopt;
}

// ---- this process ------------------------------------------------------------------

namespace {
// The store owns its keychain for the life of the process: the library
// behind it stays loaded anyway.
Keychain* process_keychain(bool allow_prompt) {
  static std::unique_ptr<Keychain> prompting;
  static std::unique_ptr<Keychain> silent;
  // Prompting and time limit are fixed when a keychain is created, so each mode has its own. The
  // limit is read when the slot is first filled; later changes to the variable do not affect it.
  auto& slot = allow_prompt ? prompting : silent;
  if (!slot) slot = system_keychain(SystemKeychainOptions{keychain_timeout_setting(), allow_prompt});
  return slot.get();
}
}  // namespace

CredentialStore system_credential_store(bool allow_prompt) {
  StoreSeams s;
  // Only the keychain is set here; the constructor fills in the credentials path. The pointer
  // stays valid after return because a static owns the object.
  s.keychain = process_keychain(allow_prompt);
  return CredentialStore(std::move(s));
}

std::optional<std::pair<CredentialSource, std::string>> resolve_api_credential() {
  return system_credential_store(false).resolve_api_credential();
}

}  // namespace tamrow::credentials
