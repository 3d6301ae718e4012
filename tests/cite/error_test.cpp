/*
 * Pins down the exact text and structure that CiteError gives its callers: the message, the
 * optional cause, the debug form and the kind. Errors are built either through the factory
 * functions or by wrapping one variant alternative with make(). The strings are compared in full,
 * so a change of wording must be made here too; the arXiv pin and batch tests also expect some of
 * these messages.
 */
#include "cite/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamrow::cite {
namespace {

namespace ce = cite_error;

// Lets a case name just the alternative, such as ce::EntryExists, which converts to the variant on
// the way in.
CiteError make(CiteError::Value v) { return CiteError{std::move(v)}; }

struct MessageCase {
  const char* name;
  CiteError error;
  std::string message;
};

// Some cases fix how awkward input is shown. The byte 0xFF in a path is not valid UTF-8 and
// becomes the replacement character, EF BF BD. A raw arXiv id is quoted and escaped, so its
// newline prints as a backslash and n, while the reason keeps its real newline. The one number in
// ArxivRateLimited fills two places: 9 gives both "3 req/9s" and "wait 9s".
TEST(CiteErrorTest, MessagesFillTheirFieldsInOrder) {
  const std::vector<MessageCase> cases = {
      {"io", CiteError::io_errno(ENOENT), "library I/O error: No such file or directory"},
      {"toml parse, bad path bytes",
       CiteError::toml_parse(std::filesystem::path("/lib/\xff.toml"), "line 1\nmissing field `a`\n"),
       "TOML parse error in /lib/\xEF\xBF\xBD.toml: line 1\nmissing field `a`\n"},
      {"serialise", CiteError::toml_serialise("path contains invalid UTF-8 characters"),
       "TOML serialise error: path contains invalid UTF-8 characters"},
      {"exists", make(ce::EntryExists{"k"}), "entry already exists: k (use reconciliation policy)"},
      {"supplement", make(ce::SupplementAlreadyAttached{"k", "data.csv"}),
       "entry k already has a supplement named data.csv (re-run with --force to overwrite)"},
      {"one attempt, no plural", make(ce::UpstreamUnavailable{"crossref", "10.1/x", 1, "503"}),
       "crossref upstream unavailable for 10.1/x after 1 attempt(s): 503"},
      {"arxiv rate limit", make(ce::ArxivRateLimited{9}),
       "arXiv rate-limited the request (no Retry-After sent by arXiv; respect the 3 req/9s "
       "polite-pool \u2014 wait 9s and retry)"},
      {"credentials: key var, id var, path",
       make(ce::ZoteroCredentialsMissing{"MY_KEY", "MY_ID", "/r/secrets.toml"}),
       "Zotero credentials missing. Checked env vars MY_KEY and MY_ID, and secrets file "
       "/r/secrets.toml. Run `tamrow cite zotero login` to set them, or export the env vars."},
      {"arxiv raw quoted, reason verbatim", make(ce::InvalidArxivId{"a\nb\"", "bad\nform"}),
       "unparseable arXiv identifier \"a\\nb\\\"\": bad\nform"},
      {"arxiv raw empty", make(ce::InvalidArxivId{"", "empty"}), "unparseable arXiv identifier \"\": empty"},
      {"locked, holder unknown", make(ce::LibraryLocked{}),
       "library is locked by another process; retry when it has finished"},
      {"locked names its holder", make(ce::LibraryLocked{"pid 42: tamrow cite verify --all"}),
       "library is locked by another process (pid 42: tamrow cite verify --all); retry when it has finished"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.name;
}

// Http and Io wrap another error and expose its text as the cause; the two plain variants checked
// here return an empty optional. The HTTP text is compared with herr.message(), so this test does
// not depend on its wording.
TEST(CiteErrorTest, OnlyWrappingVariantsHaveACause) {
  http::HttpError herr;
  herr.kind = http::HttpErrorKind::Timeout;
  herr.detail = "slow";
  const CiteError http = make(ce::Http{"fetch crossref", herr});
  ASSERT_TRUE(http.cause().has_value());
  EXPECT_EQ(*http.cause(), herr.message());
  EXPECT_EQ(http.message(), "HTTP error during fetch crossref: " + herr.message());

  EXPECT_EQ(CiteError::io_errno(EISDIR).cause(), std::optional<std::string>("Is a directory"));
  EXPECT_FALSE(make(ce::EntryNotFound{"k"}).cause().has_value());
  EXPECT_FALSE(make(ce::ZoteroCredentialsMissing{"a", "b", "c"}).cause().has_value());
}

// The context given to from_errno contains a path, which must not reach the user. Only the errno
// is carried over, and the message is made from it.
TEST(CiteErrorTest, IoFromKitErrorDropsThePath) {
  const CiteError e = CiteError::io(Error::from_errno(ENOTDIR, "read /secret/place/x"));
  EXPECT_EQ(e.kind(), CiteErrorKind::Io);
  EXPECT_EQ(e.message(), "library I/O error: Not a directory");
  EXPECT_EQ(e.as<ce::Io>()->code, ENOTDIR);
}

// Strings are quoted and escaped, and numbers are bare. LibraryLocked without a holder prints its
// name alone, with no empty braces.
TEST(CiteErrorTest, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(make(ce::LibraryLocked{}).debug(), "LibraryLocked");
  EXPECT_EQ(make(ce::SupplementAlreadyAttached{"k", "a\tb"}).debug(),
            "SupplementAlreadyAttached { key: \"k\", filename: \"a\\tb\" }");
  EXPECT_EQ(make(ce::ZoteroConflict{42}).debug(), "ZoteroConflict { server_version: 42 }");
  EXPECT_EQ(CiteError::io_errno(ENOENT).debug(),
            "Io(Os { code: 2, message: \"No such file or directory\" })");
  EXPECT_EQ(kind_name(CiteErrorKind::InvalidArxivId), "InvalidArxivId");
}

}  // namespace
}  // namespace tamrow::cite
