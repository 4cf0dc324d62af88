#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string>* lookup_table = nullptr;

const char* tableLookup(const char* name) {
  auto it = lookup_table->find(name);
  return it == lookup_table->end() ? nullptr : it->second.c_str();
}

TEST(ProxyEnvironmentTest, UpperCaseWinsWhenNonEmpty) {
  struct Case {
    std::map<std::string, std::string> vars;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "upper"}, {"http_proxy", "lower"}}, {"", "upper", "", false}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "lower"}}, {"", "lower", "", false}},
      {{{"https_proxy", "s"}, {"NO_PROXY", "n"}, {"no_proxy", "m"}}, {"s", "", "n", false}},
      {{{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
      {{{"REQUEST_METHOD", ""}}, {"", "", "", false}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = c.vars;
    lookup_table = &vars;
    const ProxyEnvironment env = readProxyEnvironment(tableLookup);
    EXPECT_EQ(env.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(env.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(env.no_proxy, c.expected.no_proxy);
    EXPECT_EQ(env.cgi, c.expected.cgi);
  }
  lookup_table = nullptr;
}

constexpr const char* kDirect = "direct";
constexpr const char* kCgiError =
    "refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD is set)";

TEST(ProxyRulesTest, ChoosesTheRoute) {
  struct Case {
    const char* https_proxy;
    const char* http_proxy;
    const char* no_proxy;
    bool cgi;
    const char* target;
    const char* expected;  // the proxy URL, kDirect, or the error text
  };
  const Case cases[] = {
      {"", "", "", false, "http://bucket.test/x", kDirect},
      {"", "http://proxy:3128", "", false, "http://bucket.test/x", "http://proxy:3128"},
      // An https target falls back to the HTTP pair when the HTTPS pair is empty.
      {"", "http://proxy:3128", "", false, "https://bucket.test/", "http://proxy:3128"},
      {"https://secure:8443", "http://proxy:3128", "", false, "https://bucket.test/",
       "https://secure:8443"},
      {"https://secure:8443", "http://proxy:3128", "", false, "http://bucket.test/",
       "http://proxy:3128"},
      {"https://secure:8443", "", "", false, "http://bucket.test/", kDirect},
      // A value without a scheme is read as an http proxy.
      {"", "proxy.test:8080", "", false, "http://bucket.test/", "http://proxy.test:8080"},
      {"", "u:p@proxy.test", "", false, "http://bucket.test/", "http://proxy.test:80"},
      {"", "ftp://proxy.test", "", false, "http://bucket.test/",
       "invalid proxy address \"ftp://proxy.test\": unsupported proxy scheme \"ftp\""},
      // The port is always written out.
      {"", "http://proxy", "", false, "http://bucket.test/", "http://proxy:80"},
      {"https://proxy", "", "", false, "https://bucket.test/", "https://proxy:443"},
      {"", "socks5://proxy", "", false, "http://bucket.test/", "socks5://proxy:1080"},
      {"", "http://[::1]:3128", "", false, "http://bucket.test/", "http://[::1]:3128"},
      // Loopback targets never go through a proxy.
      {"", "http://proxy:3128", "", false, "http://localhost:9000/", kDirect},
      {"", "http://proxy:3128", "", false, "http://127.0.0.1:9000/", kDirect},
      {"", "http://proxy:3128", "", false, "http://127.3.2.1/", kDirect},
      {"", "http://proxy:3128", "", false, "http://[::1]:9000/", kDirect},
      {"", "http://proxy:3128", "", false, "http://[::ffff:127.0.0.1]/", kDirect},
      {"", "http://proxy:3128", "", false, "http://localhost.test/", "http://proxy:3128"},
      {"", "http://proxy:3128", "", false, "http://128.0.0.1/", "http://proxy:3128"},
      // NO_PROXY.
      {"", "http://proxy:3128", "*", false, "http://bucket.test/", kDirect},
      {"", "http://proxy:3128", " * ", false, "http://bucket.test/", kDirect},
      {"", "http://proxy:3128", "example.com", false, "http://example.com/", kDirect},
      {"", "http://proxy:3128", "example.com", false, "http://a.b.example.com/", kDirect},
      {"", "http://proxy:3128", "example.com", false, "http://badexample.com/",
       "http://proxy:3128"},
      {"", "http://proxy:3128", ".example.com", false, "http://a.example.com/", kDirect},
      {"", "http://proxy:3128", ".example.com", false, "http://example.com/", kDirect},
      {"", "http://proxy:3128", ".example.com", false, "http://badexample.com/",
       "http://proxy:3128"},
      {"", "http://proxy:3128", " other.test , Foo.TEST:8080 ,,", false, "http://foo.test:9000/",
       kDirect},
      {"", "http://proxy:3128", "other.test,foo.test", false, "http://bar.test/",
       "http://proxy:3128"},
      {"", "http://proxy:3128", "[2001:db8::2]:80", false, "http://[2001:db8::2]/", kDirect},
      {"", "http://proxy:3128", "2001:db8::2", false, "http://[2001:db8::2]/", kDirect},
      {"", "http://proxy:3128", "10.1.2.3", false, "http://10.1.2.3:9000/", kDirect},
      // The CGI rule comes before every other rule, loopback included.
      {"", "http://proxy:3128", "", true, "http://bucket.test/", kCgiError},
      {"", "http://proxy:3128", "", true, "https://bucket.test/", kCgiError},
      {"", "http://proxy:3128", "*", true, "http://localhost/", kCgiError},
      {"https://secure:8443", "http://proxy:3128", "", true, "https://bucket.test/",
       "https://secure:8443"},
      {"https://secure:8443", "http://proxy:3128", "", true, "http://bucket.test/", kCgiError},
      {"", "", "", true, "http://bucket.test/", kDirect},
      // A value that is no address fails the request, unless the target goes direct anyway.
      {"", "http://proxy:99999", "", false, "http://bucket.test/",
       "invalid proxy address \"http://proxy:99999\": invalid port \":99999\" after host"},
      {"", "http://user:s3cret@proxy:x", "", false, "http://bucket.test/",
       "invalid proxy address \"http://user:***@proxy:x\": invalid port \":x\" after host"},
      {"", "http://", "", false, "http://bucket.test/",
       "invalid proxy address \"http://\": missing host"},
      {"", "http://proxy:99999", "", false, "http://127.0.0.1/", kDirect},
      // A password holding '/' or '#' ends the address early; the reason must not quote it.
      {"", "http://user:s3/cret@proxy:3128", "", false, "http://bucket.test/",
       "invalid proxy address \"http://user:***@proxy:3128\": invalid userinfo"},
      {"", "user:s3cret#@proxy:x", "", false, "http://bucket.test/",
       "invalid proxy address \"user:***@proxy:x\": invalid port \":x\" after host"},
      // A bracketed value that is no IPv6 address gave a route that named another host.
      {"", "[proxy.test]:3128", "", false, "http://bucket.test/",
       "invalid proxy address \"[proxy.test]:3128\": invalid IPv6 address \"proxy.test\" in "
       "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " https_proxy=" + c.https_proxy +
                 " http_proxy=" + c.http_proxy + " no_proxy=" + c.no_proxy + (c.cgi ? " cgi" : ""));
    const ProxyRules rules({c.https_proxy, c.http_proxy, c.no_proxy, c.cgi});
    std::string error;
    const ProxyRoute* route = rules.choose(*Url::parse(c.target), &error);
    if (route == nullptr) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_EQ(route->url.empty() ? kDirect : route->url, c.expected);
    }
  }
}

TEST(ProxyRulesTest, CredentialsLeaveTheProxyUrl) {
  const ProxyRules rules(
      {"socks5://sock%40s:p%3Aw@127.0.0.1:1081", "http://user@proxy:3128", "", false});
  std::string error;
  const ProxyRoute* https = rules.choose(*Url::parse("https://bucket.test/"), &error);
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->url, "socks5://127.0.0.1:1081");
  EXPECT_EQ(https->scheme, "socks5");
  EXPECT_TRUE(https->has_user);
  EXPECT_EQ(https->user, "sock@s");
  EXPECT_EQ(https->password, "p:w");
  const ProxyRoute* http = rules.choose(*Url::parse("http://bucket.test/"), &error);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->url, "http://proxy:3128");
  EXPECT_TRUE(http->has_user);
  EXPECT_EQ(http->user, "user");
  EXPECT_EQ(http->password, "");
}

TEST(ProxyRulesTest, MasksPasswords) {
  struct Case {
    const char* value;
    const char* masked;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
      {"user:secret@proxy:3128", "user:***@proxy:3128"},
      {"http://user:se/cr@et@proxy", "http://user:***@proxy"},
      {"http://user:@proxy", "http://user:***@proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(maskProxyPassword(c.value), c.masked);
  }
}

}  // namespace
