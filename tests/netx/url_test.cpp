#include "netx/url.h"

#include <gtest/gtest.h>

namespace larkspire::netx {
namespace {

TEST(ParseURL, Forms) {
  const struct {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://proxy.example.com:3128", "http", "proxy.example.com", "3128", ""},
      {"HTTPS://Api.Example.com/api/", "https", "Api.Example.com", "", "/api/"},
      {"socks5://u:p@127.0.0.1:1080", "socks5", "127.0.0.1", "1080", ""},
      {"http://[::1]:8080/x?y=1#f", "http", "::1", "8080", "/x"},
      {"proxy.example.com:3128", "proxy.example.com", "", "", "3128"},  // scheme, no host
      {"/relative/path", "", "", "", "/relative/path"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(ParseURL, Rejects) {
  for (const char* bad : {"http://host:port", "http://[::1", "http://host/%zz", "://x",
                          "http://a b\x01", "http://u%4@host", "http://h\xff/", "http://h/\xe2\x82",
                          // A host that would name another server once written back.
                          "http://h%2Fx/", "http://%40evil.example.com/", "http://h%3A1/",
                          "http://h%C3.example.com/", "http://a]:b:80", "http://a[b/", "//[[j1]"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, StringReadsBackAsTheSameURL) {
  for (const char* in : {"http://u%40x:p%3A@h%C3%BCst:80/p%20q?a=%41#f",
                         "http://[fe80::1%25eth0]:80/", "http://a:b:8080", "http://a@b@host/",
                         "socks5://[::1]", "//h/x", "mailto:x@y", "http://h:/"}) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u) << in << ": " << u.error().message();
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << u->String();
    EXPECT_EQ(*again, *u) << in << " -> " << u->String();
  }
  EXPECT_EQ(ParseURL("http://h%C3%BCst/")->host, "h\xc3\xbcst");
  EXPECT_EQ(ParseURL("http://[fe80::1%25eth0]:80/")->String(), "http://[fe80::1%25eth0]:80/");
}

TEST(URL, StringKeepsUserAndPassword) {
  auto u = ParseURL("http://user:secret@proxy.example.com:3128/p?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->String(), "http://user:secret@proxy.example.com:3128/p?q=1");
  EXPECT_EQ(u->HostPort(), "proxy.example.com:3128");
}

}  // namespace
}  // namespace larkspire::netx
