/*
 * Tests where a device token is kept, how its stored text is written and parsed, and which
 * credential an API call ends up with. The store tests build a Fixture, whose store() gives the
 * CredentialStore a scripted keychain, a map in place of the process environment and a file path
 * under a temporary directory. Those seams point back into the fixture, so a test can change the
 * switch, the keychain's answers or the data root after a store is built. For the same reason a
 * fixture has to outlive its stores. The tests then compare what the store returns with what the
 * keychain and the file really hold.
 */
#include "credentials/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace tamrow::credentials {
namespace {

// A keychain that answers as scripted and remembers what it holds.
class FakeKeychain final : public Keychain {
 public:
  // Looked at before held in every method, so a failing call neither shows nor changes what is
  // stored.
  Status reach = Status::Ok;  // Unreachable or Refused to fail every call
  // Kept as raw text without parsing, which lets a test plant a secret that is not valid JSON.
  std::optional<std::string> held;
  // Goes up before reach is looked at, so failed calls count too.
  int calls = 0;

  Reply get() override {
    ++calls;
    // This text shows up inside the store's own error messages, which some tests compare word for
    // word.
    if (reach != Status::Ok) return {reach, {}, "keychain says no"};
    if (!held) return {Status::NoEntry, {}, {}};
    return {Status::Ok, *held, {}};
  }
  Reply set(std::string_view secret) override {
    ++calls;
    if (reach != Status::Ok) return {reach, {}, "keychain says no"};
    held = std::string(secret);
    return {Status::Ok, {}, {}};
  }
  Reply remove() override {
    ++calls;
    if (reach != Status::Ok) return {reach, {}, "keychain says no"};
    // Has to be read before the reset, which leaves held empty either way: a first removal answers
    // Ok, a second one NoEntry.
    const bool had = held.has_value();
    held.reset();
    return {had ? Status::Ok : Status::NoEntry, {}, {}};
  }
};

struct Fixture {
  testing::TempDir dir;
  FakeKeychain keychain;
  std::map<std::string, std::string> env;
  // Read when the path lambda runs, not when store() is called, so it can be flipped between two
  // operations.
  bool no_root = false;

  // Nothing in the fixture creates the root directory until write_file is called, so a test that
  // stores without it also needs the store to make the directory.
  std::filesystem::path file() const { return dir.path() / "root" / "credentials.json"; }
  CredentialStore store() {
    StoreSeams s;
    s.keychain = &keychain;
    // Captures the fixture's address and searches the map on each call. Copying or moving a
    // fixture would leave stores that were already made pointing at the old one.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.credentials_path = [this]() -> Res<std::filesystem::path> {
      if (no_root) return fail("cannot determine the tamrow base directory; set TAMROW_ROOT to an explicit path.");
      return file();
    };
    return CredentialStore(std::move(s));
  }
  // The mode is set with chmod after writing, because the permissions of a file that ofstream
  // creates depend on the umask.
  void write_file(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(file().parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes.
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  // Gives 0 for a missing file, which cannot pass for 0600. The mask drops the file type bits, so
  // a regular file's 0100600 becomes 0600. stat follows symlinks, so a link has to be checked for
  // separately.
  mode_t file_mode() const {
    struct stat st {};
    if (::stat(file().c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
};

const DeviceToken kToken{"tok-secret-1", "key-1"};

TEST(EnvFlag, OnAndOffValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Surrounding space is dropped, Unicode spaces such as U+00A0 and U+2003 included, and letter
  // case is ignored. What is left is compared as a word, not as a number, so 0 is off but 00 is
  // on. The lone byte 0xff is not valid UTF-8 and reads as off, although other unknown words read
  // as on.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},      {"no", false},      {"false", false},
      {" FALSE ", false},   {"No", false},  {"\u00a0no\u2003", false},            {"1", true},
      {" Yes ", true},      {"on", true},   {"anything", true}, {"00", true},       {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(env_flag_enabled(c.value), c.on) << (c.value ? *c.value : "<unset>");
}

TEST(StoredForm, WritesCompactTwoMembers) {
  EXPECT_EQ(stored_form(kToken), R"({"token":"tok-secret-1","key_id":"key-1"})");
  // The input holds one real newline byte; in the raw string the same spot is a backslash followed
  // by n, the JSON escape.
  EXPECT_EQ(stored_form({"a\"b\\c\n", "k"}), R"({"token":"a\"b\\c\n","key_id":"k"})");
}

TEST(StoredForm, ReadsEveryAcceptedShapeAndRefusesTheRest) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<DeviceToken> token;
    // Compared only for refused texts. Each string starts with the empty prefix, so a case that
    // leaves it empty checks the refusal but not the wording.
    const char* error_starts = "";
  };
  // An object may list its members in either order and carry unknown ones, while an array must
  // hold exactly the token and then the key id. A repeated member is refused instead of letting
  // the last one win.
  const Case cases[] = {
      {R"({"token":"t","key_id":"k"})", DeviceToken{"t", "k"}},
      {R"( {"key_id":"k","extra":[1,{}],"token":"t"} )", DeviceToken{"t", "k"}},
      {"[\"t\",\"k\"]\n", DeviceToken{"t", "k"}},
      {R"(["t"])", std::nullopt, "invalid length 1"},
      {R"(["t","k","x"])", std::nullopt, ""},
      {R"({"token":"t","token":"u","key_id":"k"})", std::nullopt, "duplicate field `token`"},
      {R"({"token":"t"})", std::nullopt, "missing field `key_id`"},
      {R"({"token":"t","key_id":"k"} x)", std::nullopt, "trailing characters at line 1"},
      {R"({"token":7,"key_id":"k"})", std::nullopt, "invalid type"},
      {"", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_stored_form(c.text);
    if (c.token) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.token) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(got.error().starts_with(c.error_starts)) << c.text << " -> " << got.error();
    }
  }
}

TEST(StoredForm, ErrorsNeverQuoteTheContent) {
  // The secret sits somewhere different in each text: inside a value of the wrong type, before a
  // bad key id, in an array, as a bare string, in an object cut short, and as text that is not
  // JSON at all.
  for (const char* text : {R"({"token":["tok-secret-9"],"key_id":"k"})", R"({"token":"tok-secret-9","key_id":5})",
                           R"(["tok-secret-9", 5])", R"("tok-secret-9")", R"({"token":"tok-secret-9","key_id":"k")",
                           "tok-secret-9"}) {
    auto got = parse_stored_form(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().find("tok-secret"), std::string::npos) << got.error();
    // With the content left out, the position is what a user has to find the mistake by.
    EXPECT_NE(got.error().find("line 1 column"), std::string::npos) << got.error();
  }
}

TEST(CredentialStore, StoreReadDeleteInEachPlace) {
  struct Case {
    const char* name;
    bool no_keychain_env;
    Keychain::Status reach;
    CredentialStoreKind expected;
  };
  const Case cases[] = {
      {"keychain only", false, Keychain::Status::Ok, CredentialStoreKind::Keychain},
      {"file because the keychain is off", true, Keychain::Status::Ok, CredentialStoreKind::File},
      {"file because no keychain answers", false, Keychain::Status::Unreachable, CredentialStoreKind::File},
      {"file because the keychain refuses", false, Keychain::Status::Refused, CredentialStoreKind::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The spaces and the capital also show that the store reads this switch through the same
    // lenient rules as env_flag_enabled.
    if (c.no_keychain_env) f.env["TAMROW_NO_KEYCHAIN"] = " Yes ";
    f.keychain.reach = c.reach;
    auto store = f.store();
    auto kind = store.store(kToken);
    ASSERT_TRUE(kind.has_value()) << kind.error().display();
    EXPECT_EQ(*kind, c.expected);
    if (c.expected == CredentialStoreKind::File) {
      EXPECT_EQ(f.dir.read("root/credentials.json"), stored_form(kToken));
      EXPECT_EQ(f.file_mode(), 0600u);
      EXPECT_FALSE(f.keychain.held.has_value());
      EXPECT_EQ(f.dir.names("root"), std::vector<std::string>{"credentials.json"});  // no temporary left
    } else {
      EXPECT_EQ(f.keychain.held, stored_form(kToken));
      EXPECT_FALSE(std::filesystem::exists(f.file()));
    }
    auto read = store.read();
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // The result wraps an optional, so this fails for an empty answer as well as for a different
    // token.
    EXPECT_EQ(*read, kToken);
    auto resolved = store.resolve_api_credential();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->first, CredentialSource::DeviceLogin);
    EXPECT_EQ(resolved->second, kToken.token);

    // A keychain that refuses every call fails the removal too, but only
    // after the file is gone.
    auto removed = store.remove();
    EXPECT_EQ(removed.has_value(), c.reach != Keychain::Status::Refused);
    EXPECT_FALSE(std::filesystem::exists(f.file()));
    EXPECT_FALSE(f.keychain.held.has_value());
    auto after = store.read();
    ASSERT_TRUE(after.has_value());
    // The outer value says that reading worked, the inner one that nothing is stored. In the
    // refusing case this also shows that read() passes over a keychain refusal instead of
    // reporting it.
    EXPECT_FALSE(after->has_value());
  }
}

TEST(CredentialStore, BothPlacesHoldATokenTheKeychainWinsAndRemovalClearsBoth) {
  Fixture f;
  // The two places hold different tokens, so the text that comes back tells which one answered.
  f.keychain.held = stored_form({"from-keychain", "k1"});
  f.write_file(stored_form({"from-file", "k2"}));
  auto store = f.store();
  EXPECT_EQ(store.read()->value().token, "from-keychain");
  // Set after the store was built; the same store must notice it on its next read.
  f.env["TAMROW_NO_KEYCHAIN"] = "1";
  EXPECT_EQ(store.read()->value().token, "from-file");
  EXPECT_EQ(f.keychain.calls, 1);  // the switched-off keychain is not asked
  // Removal does not look at the switch.
  ASSERT_TRUE(store.remove().has_value());
  EXPECT_FALSE(f.keychain.held.has_value());
  EXPECT_FALSE(std::filesystem::exists(f.file()));
}

TEST(CredentialStore, ReadFailures) {
  {
    SCOPED_TRACE("a keychain secret that does not parse is an error, not a reason to use the file");
    Fixture f;
    // Plain text where JSON is expected. The valid file beside it would yield a token if the store
    // moved on to it.
    f.keychain.held = "tok-secret-in-keychain";
    f.write_file(stored_form(kToken));
    auto r = f.store().read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Keychain load failed: malformed stored device token: "))
        << r.error().display();
    EXPECT_EQ(r.error().display().find("tok-secret"), std::string::npos);
  }
  {
    SCOPED_TRACE("a malformed file names the file and where, not what");
    Fixture f;
    // The closing brace is left out, so parsing fails after the token has been read.
    f.write_file(R"({"token":"tok-secret-2")");
    auto r = f.store().read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Keychain load failed: malformed device token in " +
                                                f.file().string() + ": "))
        << r.error().display();
    EXPECT_EQ(r.error().display().find("tok-secret"), std::string::npos);
  }
  {
    SCOPED_TRACE("a file that is not UTF-8");
    Fixture f;
    // Neither byte can occur in UTF-8, and the failure is reported as an unreadable file, not as a
    // malformed token.
    f.write_file("\xff\xfe");
    auto r = f.store().read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Keychain load failed: could not read " + f.file().string() + ": "));
  }
  {
    SCOPED_TRACE("nothing anywhere, or no data root: nothing stored");
    Fixture f;
    EXPECT_FALSE(f.store().read()->has_value());
    // Reading takes an unknown data root as nothing stored, whereas storing reports it as an error
    // when the keychain fails too.
    f.no_root = true;
    EXPECT_FALSE(f.store().read()->has_value());
  }
}

TEST(CredentialStore, StoreReplacesAForeignFileWhole) {
  Fixture f;
  f.env["TAMROW_NO_KEYCHAIN"] = "1";
  f.write_file("an old and much longer content than the new token will have", 0644);
  // A symlink in its place is replaced, not written through.
  testing::TempDir elsewhere;
  const auto victim = elsewhere.write("victim", "keep me");
  std::filesystem::remove(f.file());
  std::filesystem::create_symlink(victim, f.file());
  ASSERT_TRUE(f.store().store(kToken).has_value());
  // Opening the path for writing would have followed the link and overwritten this file.
  EXPECT_EQ(elsewhere.read("victim"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(f.file()));
  EXPECT_EQ(f.dir.read("root/credentials.json"), stored_form(kToken));
  EXPECT_EQ(f.file_mode(), 0600u);

  // This time an ordinary file is in the way, readable by others. The new token must end up with
  // 0600 and not inherit 0644.
  f.write_file(stored_form({"old", "k0"}), 0644);
  ASSERT_TRUE(f.store().store(kToken).has_value());
  EXPECT_EQ(f.file_mode(), 0600u);
}

TEST(CredentialStore, StoreFailsOnlyWhenNeitherPlaceTakesIt) {
  Fixture f;
  f.keychain.reach = Keychain::Status::Unreachable;
  f.no_root = true;
  auto r = f.store().store(kToken);
  ASSERT_FALSE(r.has_value());
  // The first brackets carry the keychain's message, the second the error from the path seam, so
  // neither cause is lost.
  EXPECT_EQ(r.error().display(),
            "Keychain store failed: the OS keychain refused the token (keychain says no), and the fallback "
            "credentials file could not be written either (cannot determine the tamrow base directory; set "
            "TAMROW_ROOT to an explicit path.)");

  f.no_root = false;
  f.env["TAMROW_NO_KEYCHAIN"] = "on";
  // Written and removed again just to leave an empty root directory behind. Mode 0500 then stops
  // new entries from being created in it.
  f.write_file("x");
  std::filesystem::remove(f.file());
  ::chmod(f.file().parent_path().c_str(), 0500);
  if (::geteuid() != 0) {  // root writes anywhere
    auto ro = f.store().store(kToken);
    ASSERT_FALSE(ro.has_value());
    EXPECT_TRUE(ro.error().display().starts_with(
        "Keychain store failed: the OS keychain refused the token (TAMROW_NO_KEYCHAIN is set), and the fallback "
        "credentials file could not be written either ("))
        << ro.error().display();
  }
  ::chmod(f.file().parent_path().c_str(), 0700);
}

TEST(CredentialStore, RemovalFailures) {
  {
    SCOPED_TRACE("an unreachable keychain is no failure");
    Fixture f;
    f.keychain.reach = Keychain::Status::Unreachable;
    EXPECT_TRUE(f.store().remove().has_value());
  }
  {
    SCOPED_TRACE("a keychain that refuses fails, after the file is gone");
    Fixture f;
    f.keychain.reach = Keychain::Status::Refused;
    f.write_file(stored_form(kToken));
    auto r = f.store().remove();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Keychain delete failed: keychain says no");
    EXPECT_FALSE(std::filesystem::exists(f.file()));
  }
  {
    SCOPED_TRACE("a file that cannot go wins over the keychain's failure");
    Fixture f;
    // Both removals fail here, so the message shows which of the two is reported.
    f.keychain.reach = Keychain::Status::Refused;
    // A directory in its place cannot be unlinked.
    std::filesystem::create_directories(f.file() / "inside");
    auto r = f.store().remove();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Keychain delete failed: could not remove " + f.file().string() + ": "))
        << r.error().display();
  }
}

TEST(ResolveCredential, StoredTokenThenEnvironment) {
  struct Case {
    const char* name;
    // Unset leaves the keychain without an entry, while an empty string stores an entry whose
    // token is empty; both must fall through to the variable.
    std::optional<std::string> stored_token;
    std::optional<std::string> env_key;
    std::optional<std::pair<CredentialSource, std::string>> expected;
  };
  const Case cases[] = {
      {"stored wins over the variable", "tok-a", "env-b", std::make_pair(CredentialSource::DeviceLogin, "tok-a")},
      {"empty stored token falls back", "", "env-b", std::make_pair(CredentialSource::Environment, "env-b")},
      {"variable kept as set", std::nullopt, " env b ", std::make_pair(CredentialSource::Environment, " env b ")},
      {"empty variable is nothing", std::nullopt, "", std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.stored_token) f.keychain.held = stored_form({*c.stored_token, "k"});
    if (c.env_key) f.env["TAMROW_API_KEY"] = *c.env_key;
    // The variable's value comes back with its spaces, unlike the on/off switch, which is trimmed.
    EXPECT_EQ(f.store().resolve_api_credential(), c.expected);
  }
  {
    SCOPED_TRACE("a store that fails reads as nothing stored");
    Fixture f;
    // The same kind of text makes read() fail, but here the failure must not hide a usable
    // variable.
    f.keychain.held = "garbage";
    f.env["TAMROW_API_KEY"] = "env-c";
    EXPECT_EQ(f.store().resolve_api_credential(), std::make_pair(CredentialSource::Environment, std::string("env-c")));
  }
}

}  // namespace
}  // namespace tamrow::credentials
