#include "netx/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace larkspire::netx {
namespace {

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The proxy the rule picks for a URL, as text; "direct" for none.
std::string Pick(const ProxyRule& rule, const std::string& url) {
  auto target = ParseURL(url);
  EXPECT_TRUE(target);
  auto p = rule.For(*target);
  if (!p) return "error: " + p.error().message();
  return *p ? (*p)->String() : "direct";
}

TEST(ProxyFunc, RefusesBadExplicitProxies) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"ftp://proxy.example.com:21",
       "proxy_url scheme \"ftp\" is not supported, use http, https or socks5"},
      {"proxy.example.com:3128",
       "proxy_url proxy.example.com:3128 is not a valid URL with a host, such as "
       "http://proxy.example.com:3128"},
      {"http://user:pw@:3128",
       "proxy_url http://user:xxxxx@:3128 is not a valid URL with a host, such as "
       "http://proxy.example.com:3128"},
      {"http://[::1",
       "proxy_url (unparseable proxy URL) is not a valid URL with a host, such as "
       "http://proxy.example.com:3128"},
      // Could not be written into config.json as typed.
      {"http://pr\xf6xy.example.com:3128",
       "proxy_url (unparseable proxy URL) is not a valid URL with a host, such as "
       "http://proxy.example.com:3128"},
  };
  for (const auto& [url, want] : cases) {
    auto rule = ProxyFunc(url, Env({}));
    ASSERT_FALSE(rule) << url;
    EXPECT_EQ(rule.error().message(), want);
  }
}

TEST(ProxyFunc, ExplicitProxyCarriesEverything) {
  auto rule = ProxyFunc("socks5://127.0.0.1:1080", Env({{"NO_PROXY", "*"}}));
  ASSERT_TRUE(rule);
  for (const char* url : {"https://api.example.com/x", "http://localhost/", "wss://a.b/agent/v1"}) {
    EXPECT_EQ(Pick(*rule, url), "socks5://127.0.0.1:1080") << url;
  }
}

TEST(ProxyFunc, EnvironmentRule) {
  const struct {
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://up:3128"}, {"https_proxy", "http://low:3128"}},
       "https://api.example.com/",
       "http://up:3128"},
      {{{"https_proxy", "http://low:3128"}}, "wss://api.example.com/agent/v1", "http://low:3128"},
      {{{"HTTPS_PROXY", "http://up:3128"}}, "http://api.example.com/", "direct"},
      {{{"HTTP_PROXY", "proxy.local:8080"}}, "http://api.example.com/", "http://proxy.local:8080"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://api.example.com/",
       "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3/", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example.com:8443"}},
       "https://api.example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://anything/", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}},
       "https://localhost:9/",
       "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:9/", "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:9/", "direct"},
  };
  for (const auto& [env, url, want] : cases) {
    auto rule = ProxyFunc("", Env(env));
    ASSERT_TRUE(rule);
    EXPECT_EQ(Pick(*rule, url), want) << url;
  }
}

TEST(ProxyFunc, NoProxyEntriesThatNameNoHostOrRangeAreIgnored) {
  const struct {
    const char* no_proxy;
    const char* url;
    const char* want;
  } cases[] = {
      {":8080", "https://api.example.com:8080/", "http://p:1"},
      {":443", "https://api.example.com/", "http://p:1"},
      {":", "https://api.example.com/", "http://p:1"},
      {",:8080,", "https://api.example.com:8080/", "http://p:1"},
      {" :443 , api.example.com", "https://api.example.com/", "direct"},
      {"api.example.com:", "https://api.example.com/", "direct"},
      {"10.0.0.0/", "https://10.1.2.3/", "http://p:1"},
      {"10.0.0.0/8x", "https://10.1.2.3/", "http://p:1"},
      {"10.0.0.0/-8", "https://10.1.2.3/", "http://p:1"},
      {"10.0.0.0/99999999999999999999", "https://10.1.2.3/", "http://p:1"},
      {"10.0.0.0/33,10.1.0.0/16", "https://10.1.2.3/", "direct"},
  };
  for (const auto& [no_proxy, url, want] : cases) {
    auto rule = ProxyFunc("", Env({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", no_proxy}}));
    ASSERT_TRUE(rule);
    EXPECT_EQ(Pick(*rule, url), want) << no_proxy;
  }
}

TEST(ProxyFunc, MalformedEnvironmentProxyFailsTheRequestNotTheRule) {
  auto rule = ProxyFunc("", Env({{"HTTPS_PROXY", "http://%zz"}}));
  ASSERT_TRUE(rule);
  EXPECT_EQ(Pick(*rule, "https://api.example.com/").rfind("error: ", 0), 0u);
}

TEST(Redact, HidesPasswords) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://alice:s3cret@proxy.example.com:3128", "http://alice:xxxxx@proxy.example.com:3128"},
      {"http://alice@proxy.example.com:3128", "http://alice@proxy.example.com:3128"},
      {"socks5://proxy.example.com:1080", "socks5://proxy.example.com:1080"},
      {"http://[::1", "(unparseable proxy URL)"},
      {"http://proxy.example.com/path@secret", "(proxy URL hidden)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
}

}  // namespace
}  // namespace larkspire::netx
