#pragma once
// The seam between the credential store and the library that speaks to the
// desktop's Secret Service (keyring_secret.cpp, built as its own shared
// object on libsecret and opened on first use). GLib, GIO and libsecret run
// set-up code when they are loaded; a program that linked them would pay
// that on every start, even for commands that never touch a credential.
//
// Both sides are built from this header in one build, so standard-library
// types cross safely; `kVersion` guards against a stale library beside a
// newer program.

#include <string>
#include <string_view>

namespace tamrow::credentials::keyring {

inline constexpr int kVersion = 1;

// The file name of the loadable library.
inline constexpr std::string_view kLibraryName = "libtamrow_keyring.so";
// Its entry point: `const Api* tamrow_keyring_backend()`, with C linkage.
inline constexpr const char* kEntryPoint = "tamrow_keyring_backend";

enum class Status {
  Ok,
  NoEntry,      // the keychain answered: no such item
  Unreachable,  // no session bus, no Secret Service on it, or no answer in time
  Refused,      // the keychain answered and said no (locked, denied, not text)
};

struct Reply {
  Status status = Status::Unreachable;
  std::string secret;  // lookups that found an item
  std::string detail;  // why, for every status but Ok and NoEntry; never secret
};

// One item, named by its two attributes; a call that gets no answer within
// `timeout_ms` is abandoned as Unreachable.
struct Call {
  std::string_view service;
  std::string_view account;
  long timeout_ms = 5000;
  // Whether a locked keychain may be unlocked by asking the person at the
  // desktop. A background program never asks.
  bool allow_prompt = false;
};

struct Api {
  int version;
  Reply (*lookup)(const Call& call);
  Reply (*store)(const Call& call, std::string_view label, std::string_view secret);
  // Ok when an item was removed, NoEntry when there was none.
  Reply (*clear)(const Call& call);
};

}  // namespace tamrow::credentials::keyring
