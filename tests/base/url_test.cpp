/*
 * Pins how a URL's host is cut out and classified: `host` keeps an IPv6 literal's brackets and
 * yields nullopt when the host is missing, `bare_host` strips the brackets, and `is_loopback_host`
 * accepts the bracketed form.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamrow::url {
namespace {

TEST(UrlHost, HostWithoutUserInformationOrPort) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/api/query?x=1", "127.0.0.1"},
      {"https://export.arxiv.org", "export.arxiv.org"},
      {"https://user:pw@api.crossref.org/works", "api.crossref.org"},
      {"https://a@b@example.org/", "example.org"},  // the last '@' ends the user part
      {"https://[::1]:9/x", "[::1]"},
      {"https://[::1", "[::1"},                       // unclosed literal: taken as it stands
      {"https://example.org?q=a:b", "example.org"},
      {"https://example.org#frag@x", "example.org"},  // '@' after the authority is not user info
      {"not a url", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://:80/", std::nullopt},
      {"", std::nullopt},
  };
  // All cases share this line, so the streamed URL tells which one failed; EXPECT lets the rest
  // still run.
  for (const auto& c : cases) EXPECT_EQ(host(c.url), c.host) << c.url;
}

TEST(UrlHost, BareHostDropsTheBracketsOfAnIpv6Literal) {
  EXPECT_EQ(bare_host("[::1]"), "::1");
  EXPECT_EQ(bare_host("localhost"), "localhost");
  // Brackets go only as a pair, so an unclosed literal, which `host` can return, stays whole.
  EXPECT_EQ(bare_host("[::1"), "[::1");
  EXPECT_EQ(bare_host("[]"), "");
}

TEST(Url, LoopbackHosts) {
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.255.3.4"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("127.0.0"));
  // 256 exceeds an octet's maximum of 255, so matching the "127." prefix is not enough.
  EXPECT_FALSE(is_loopback_host("127.0.0.256"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_FALSE(is_loopback_host("localhost.example"));
}

}  // namespace
}  // namespace tamrow::url
