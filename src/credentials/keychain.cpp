// The system keychain: the Secret Service library, opened on first call.
#include "base/program_library.hpp"
#include "credentials/keyring_backend.hpp"
#include "credentials/store.hpp"

namespace tamrow::credentials {
namespace {

// The load runs once, on the first call, and its outcome is kept for the life of the process. A
// failed load is kept as well, so later calls report the same problem without trying again.
const ProgramApi<keyring::Api>& loaded_keyring() {
  static const auto loaded = [] {
#ifdef TAMROW_KEYRING_BUILD_LIBRARY
    const char* build_path = TAMROW_KEYRING_BUILD_LIBRARY;
#else
    const char* build_path = nullptr;
#endif
    return load_program_api<keyring::Api>(keyring::kLibraryName, keyring::kEntryPoint, build_path,
                                          "the keychain library", keyring::kVersion);
  }();
  return loaded;
}

// Maps the library's status onto the Keychain one by name, so the two enums need not share numeric
// values.
Keychain::Reply from_backend(keyring::Reply r) {
  Keychain::Reply out;
  switch (r.status) {
    case keyring::Status::Ok: out.status = Keychain::Status::Ok; break;
    case keyring::Status::NoEntry: out.status = Keychain::Status::NoEntry; break;
    case keyring::Status::Unreachable: out.status = Keychain::Status::Unreachable; break;
    case keyring::Status::Refused: out.status = Keychain::Status::Refused; break;
  }
  out.secret = std::move(r.secret);
  out.detail = std::move(r.detail);
  return out;
}

// Each operation fetches the library table first and answers Unreachable when there is none, so a
// missing library is an ordinary reply to the caller.
class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(SystemKeychainOptions o) : options_(o) {}

  Reply get() override {
    const auto* api = loaded_keyring().api;
    if (api == nullptr) return unavailable();
    return from_backend(api->lookup(call()));
  }
  Reply set(std::string_view secret) override {
    const auto* api = loaded_keyring().api;
    // Only storing puts a prefix before the load problem; get and remove pass it on bare.
    if (api == nullptr) return unavailable("Keychain store failed: entry creation failed: ");
    return from_backend(api->store(call(), "Tamrow device token", secret));
  }
  Reply remove() override {
    const auto* api = loaded_keyring().api;
    if (api == nullptr) return unavailable();
    return from_backend(api->clear(call()));
  }

 private:
  // All three operations build their call here, so they address the same service and account under
  // the same time limit and prompt setting.
  keyring::Call call() const {
    return keyring::Call{kKeychainService, kKeychainAccount, static_cast<long>(options_.timeout.count()),
                         options_.allow_prompt};
  }
  static Reply unavailable(std::string_view prefix = "") {
    Reply r;
    r.status = Status::Unreachable;
    r.detail = std::string(prefix) + loaded_keyring().problem;
    return r;
  }
  SystemKeychainOptions options_;
};

}  // namespace

// Creating the keychain does not load the library; that waits for the first get, set or remove.
std::unique_ptr<Keychain> system_keychain(SystemKeychainOptions options) {
  return std::make_unique<SecretServiceKeychain>(options);
}

}  // namespace tamrow::credentials
