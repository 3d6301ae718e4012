// The stored device token over any bytes, as the keychain secret and as
// the credentials file. A form that reads writes back (through the
// owner-only file) to one that reads equal; one that does not read is
// refused, by the file and the keychain alike, with a message that
// describes what was wrong and where but never what the text held: it is
// the same message once every letter and digit of the text's string values
// is changed.

#include "credentials/store.hpp"
#include "fuzz_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cred = tamrow::credentials;
namespace sfs = std::filesystem;

namespace {

// A keychain that answers with one secret, or cannot be reached.
class OneSecret final : public cred::Keychain {
 public:
  std::optional<std::string> secret;
  Reply get() override {
    if (!secret) return {Status::Unreachable, "", "no keychain here"};
    return {Status::Ok, *secret, ""};
  }
  Reply set(std::string_view) override { return {Status::Unreachable, "", "no keychain here"}; }
  Reply remove() override { return {Status::NoEntry, "", ""}; }
};

// A private folder for the credentials file, removed when the run ends.
struct Folder {
  sfs::path path;
  Folder() {
    std::string t = (sfs::temp_directory_path() / "tamrow-fuzz-cred-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Folder() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
};

const sfs::path& credentials_file() {
  static Folder folder;
  static const sfs::path file = folder.path / "data" / "credentials.json";
  return file;
}

// The text with every ASCII letter and digit inside a string value (not a
// member name, not an escape) replaced by another of its class. A string
// is a member name where it opens an object's member: inside an object,
// after its `{` or a `,`.
std::string scramble_values(std::string_view text) {
  std::string out(text);
  std::vector<char> open;  // the containers around, innermost last
  char last = 0;           // the last character outside strings that is not white space
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c != '"') {
      if (c == '{' || c == '[') open.push_back(c);
      if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
      ++i;
      continue;
    }
    const bool member_name = !open.empty() && open.back() == '{' && (last == '{' || last == ',');
    std::vector<std::size_t> plain;  // positions of the string's own characters
    for (++i; i < out.size() && out[i] != '"';) {
      if (out[i] == '\\') {
        i += i + 1 < out.size() && out[i + 1] == 'u' ? 6 : 2;
      } else {
        plain.push_back(i++);
      }
    }
    if (!member_name) {
      for (const std::size_t k : plain) {
        char& ch = out[k];
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>('a' + (ch - 'a' + 7) % 26);
        else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>('A' + (ch - 'A' + 7) % 26);
        else if (ch >= '0' && ch <= '9') ch = static_cast<char>('0' + (ch - '0' + 3) % 10);
      }
    }
    last = '"';
    ++i;
  }
  return out;
}

cred::CredentialStore store_with(OneSecret& keychain, bool skip_keychain) {
  cred::StoreSeams seams;
  seams.keychain = &keychain;
  seams.env = [skip_keychain](const char* name) -> std::optional<std::string> {
    if (skip_keychain && std::string_view(name) == "TAMROW_NO_KEYCHAIN") return "1";
    return std::nullopt;
  };
  seams.credentials_path = [] { return tamrow::Res<sfs::path>(credentials_file()); };
  return cred::CredentialStore(std::move(seams));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto parsed = cred::parse_stored_form(text);

  const std::string scrambled = scramble_values(text);
  const auto other = cred::parse_stored_form(scrambled);
  FUZZ_CHECK(other.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    FUZZ_CHECK(other.error() == parsed.error());
  }

  // The keychain's secret reads as the stored form does.
  OneSecret keychain;
  keychain.secret = std::string(text);
  auto from_keychain = store_with(keychain, false).read();
  FUZZ_CHECK(from_keychain.has_value() == parsed.has_value());
  if (parsed) FUZZ_CHECK(*from_keychain && **from_keychain == *parsed);

  // So does the file, when the keychain cannot be reached.
  keychain.secret.reset();
  {
    std::error_code ec;
    sfs::create_directories(credentials_file().parent_path(), ec);
    std::ofstream out(credentials_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto from_file = store_with(keychain, false).read();
  if (parsed) {
    FUZZ_CHECK(from_file && *from_file && **from_file == *parsed);
  } else {
    FUZZ_CHECK(!from_file && !from_file.error().message.empty());
  }
  if (!parsed) return 0;

  // Written back, the form is the compact one and reads equal, and the file
  // is its owner's alone.
  const std::string form = cred::stored_form(*parsed);
  FUZZ_CHECK(form.starts_with("{\"token\":"));
  auto reread = cred::parse_stored_form(form);
  FUZZ_CHECK(reread && *reread == *parsed);
  auto stored = store_with(keychain, true).store(*parsed);
  FUZZ_CHECK(stored && *stored == cred::CredentialStoreKind::File);
  struct stat st {};
  FUZZ_CHECK(::stat(credentials_file().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
  auto back = store_with(keychain, true).read();
  FUZZ_CHECK(back && *back && **back == *parsed);
  return 0;
}
