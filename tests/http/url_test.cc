#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlTest, ParsesTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* raw_path;
    const char* query;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/bucket/Object-1", "http", "", "", "127.0.0.1", "9000",
       "/bucket/Object-1", "/bucket/Object-1", ""},
      {"HTTPS://S3.Example.COM", "https", "", "", "s3.example.com", "", "", "", ""},
      {"http://u%40x:p%3Aw@proxy:3128/", "http", "u@x", "p:w", "proxy", "3128", "/", "/", ""},
      {"http://[::1]:8080/a%20b?list-type=2&x", "http", "", "", "::1", "8080", "/a b", "/a%20b",
       "list-type=2&x"},
      {"http://[fe80::1%25eth0]/", "http", "", "", "fe80::1%eth0", "", "/", "/", ""},
      {"http://h/p#fragment?not-a-query", "http", "", "", "h", "", "/p", "/p", ""},
      {"http://h:/p", "http", "", "", "h", "", "/p", "/p", ""},
      {"socks5://s", "socks5", "", "", "s", "", "", "", ""},
      // No "://": an empty scheme, which the transport then refuses.
      {"127.0.0.1:9000/bucket", "", "", "", "", "", "127.0.0.1:9000/bucket",
       "127.0.0.1:9000/bucket", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<Url> url = Url::parse(c.text, &error);
    ASSERT_TRUE(url.has_value()) << error;
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_path, c.raw_path);
    EXPECT_EQ(url->raw_query, c.query);
  }
  EXPECT_TRUE(Url::parse("http://h/p?")->has_query);
  EXPECT_FALSE(Url::parse("http://h/p")->has_query);
  EXPECT_TRUE(Url::parse("http://u@h/")->has_user);
  EXPECT_FALSE(Url::parse("http://u@h/")->has_password);
}

TEST(UrlTest, RejectsWhatIsNoUrl) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"http://h/a%zzb", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h:port/", "invalid port \":port\" after host"},
      {"http://h:65536/", "invalid port \":65536\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      // Between brackets only an IPv6 address and its zone: anything else was taken as the host
      // and then written out unbracketed, naming another host or none (found by fuzzing).
      {"http://[example.com]/", "invalid IPv6 address \"example.com\" in host"},
      {"http://[::1<x]/", "invalid IPv6 address \"::1<x\" in host"},
      {"http://[a%40b:1]/", "invalid IPv6 address \"a%40b:1\" in host"},
      {"http://[fe80::1%25]/", "invalid IPv6 address \"fe80::1%25\" in host"},
      {"http://[fe80::1%25%2F]/", "invalid IPv6 address \"fe80::1%25%2F\" in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"://h/", "missing protocol scheme"},
      {"1http://h/", "invalid scheme \"1http\""},
      {"http://h/a\nb", "invalid control character in URL"},
      // The reason never quotes the user information: it may hold a password.
      {"http://u:p%zz@h/", "invalid userinfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(Url::parse(c.text, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

TEST(UrlTest, EscapedPathAndRequestTarget) {
  struct Case {
    const char* text;
    const char* escaped_path;
    const char* request_target;
  };
  const Case cases[] = {
      {"http://h/bucket/Object-7", "/bucket/Object-7", "/bucket/Object-7"},
      {"http://h/my bucket/Object-1", "/my%20bucket/Object-1", "/my%20bucket/Object-1"},
      {"http://h/my!bucket/Object-1", "/my!bucket/Object-1", "/my!bucket/Object-1"},
      // A valid written encoding is kept even where the escaping would write it otherwise.
      {"http://h/a%20b", "/a%20b", "/a%20b"},
      {"http://h/a%2Fb", "/a%2Fb", "/a%2Fb"},
      {"http://h/%41%2a", "/%41%2a", "/%41%2a"},
      {"http://h/(x)*'[y]", "/(x)*'[y]", "/(x)*'[y]"},
      {"http://h/$&+,:;=@", "/$&+,:;=@", "/$&+,:;=@"},
      // Not valid as written: the decoded path is escaped.
      {"http://h/a b%20c", "/a%20b%20c", "/a%20b%20c"},
      {"http://h/\xc3\xa9\"^`{|}", "/%C3%A9%22%5E%60%7B%7C%7D", "/%C3%A9%22%5E%60%7B%7C%7D"},
      {"http://h", "", "/"},
      {"http://h?x=1", "", "/?x=1"},
      {"http://h/p?", "/p", "/p?"},
      {"http://h/p?a=b c", "/p", "/p?a=b c"},
      {"http://h/./a/../b", "/./a/../b", "/./a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->escapedPath(), c.escaped_path);
    EXPECT_EQ(url->requestTarget(), c.request_target);
  }
  Url star;
  star.path = "*";
  EXPECT_EQ(star.escapedPath(), "*");
  // A path changed after parsing no longer matches its written form, which is then not used.
  Url changed = *Url::parse("http://h/old");
  changed.path = "/new name";
  EXPECT_EQ(changed.escapedPath(), "/new%20name");
}

TEST(UrlTest, HostPortAndEffectivePort) {
  struct Case {
    const char* text;
    const char* host_port;
    int port;
  };
  const Case cases[] = {
      {"http://h/", "h", 80},
      {"https://h/", "h", 443},
      {"socks5://h", "h", 1080},
      {"http://h:80/", "h:80", 80},
      {"http://[::1]:9000/", "[::1]:9000", 9000},
      {"https://[fe80::1%25eth0]/", "[fe80::1%25eth0]", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->hostPort(), c.host_port);
    EXPECT_EQ(url->effectivePort(), c.port);
  }
}

// RFC 3986 section 5.4, and the forms a "Location" header takes in practice.
TEST(UrlTest, ResolvesReferences) {
  const Url base = *Url::parse("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* resolved;
  };
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../y?z", "https://other:8443/y?z"},
      {"HTTP://Other/Path", "http://other/Path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    Url out;
    std::string error;
    ASSERT_TRUE(resolveReference(base, c.reference, &out, &error)) << error;
    EXPECT_EQ(out.scheme + "://" + out.hostPort() + out.requestTarget(), c.resolved);
  }
  Url out;
  std::string error;
  EXPECT_FALSE(resolveReference(base, "http://a:x/", &out, &error));
  EXPECT_EQ(error, "invalid port \":x\" after host");
}

TEST(UrlTest, PercentHelpers) {
  std::string out;
  EXPECT_TRUE(percentDecode("a%20b+c%2F", &out));
  EXPECT_EQ(out, "a b+c/");
  EXPECT_FALSE(percentDecode("%g0", &out));
  EXPECT_EQ(percentEncodeStrict("Az09-._~ /+=&\xff"), "Az09-._~%20%2F%2B%3D%26%FF");
}

// Appending to the path must give what parsing the longer text gives, or change nothing.
TEST(UrlTest, AppendToPathMatchesAParseOfTheLongerText) {
  struct Case {
    const char* text;
    const char* plain;
    bool appended;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/b/Object-", "123", true},
      {"https://user:pw@[::1]/b%20c/Object-", "7", true},
      {"http://h/b/Object-", "a.b_c~d-9", true},
      {"http://h/b/Object-", "1/2", false},  // a new segment is no plain text
      {"http://h/b/Object-", "%41", false},
      {"http://h/b/Object-?versions", "1", false},
      {"http://h", "1", false},  // no path: the digits would join the host
      {"http://h/b/Object-#part", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " + " + c.plain);
    std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url);
    const Url before = *url;
    EXPECT_EQ(url->appendToPath(c.plain), c.appended);
    if (!c.appended) {
      EXPECT_EQ(url->text, before.text);
      EXPECT_EQ(url->path, before.path);
      EXPECT_EQ(url->raw_path, before.raw_path);
      continue;
    }
    const std::optional<Url> parsed = Url::parse(std::string(c.text) + c.plain);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(url->text, parsed->text);
    EXPECT_EQ(url->path, parsed->path);
    EXPECT_EQ(url->raw_path, parsed->raw_path);
    EXPECT_EQ(url->requestTarget(), parsed->requestTarget());
    EXPECT_EQ(url->hostPort(), parsed->hostPort());
  }
}

}  // namespace
