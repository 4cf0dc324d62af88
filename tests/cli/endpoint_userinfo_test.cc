#include "cli/endpoint_userinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EndpointUserinfo, IsLeftOutOfRequestsAndMaskedWhereShown) {
  struct Case {
    const char* typed;
    const char* for_requests;
    const char* shown;
    bool ambiguous;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "http://127.0.0.1:9000", false},
      {"http://user:pw@127.0.0.1:9000", "http://127.0.0.1:9000", "http://user:***@127.0.0.1:9000",
       false},
      {"https://u:p@ss:w@rd@host/prefix/", "https://host/prefix/", "https://u:***@host/prefix/",
       false},
      {"http://user@host", "http://host", "http://user@host", false},  // a name alone is no secret
      {"http://u:@host", "http://host", "http://u:***@host", false},
      {"http://:pw@[::1]:80", "http://[::1]:80", "http://:***@[::1]:80", false},
      {"u:pw@host:9000", "host:9000", "u:***@host:9000", false},  // no scheme: taken as https later
      {"http://host:9000/path", "http://host:9000/path", "http://host:9000/path", false},
      {"http://h/a?x=b:c@d", "http://h/a?x=b:c@d", "http://h/a?x=b:***@d", true},
      // A raw "/" or "#" in a password: a parser would end the host there, so the run is refused,
      // and everything up to the last "@" is masked meanwhile.
      {"http://u:p/w@host", "http://u:p/w@host", "http://u:***@host", true},
      {"http://u:p#w@host", "http://u:p#w@host", "http://u:***@host", true},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(endpointWithoutUserinfo(c.typed), c.for_requests);
    EXPECT_EQ(endpointShown(c.typed), c.shown);
    EXPECT_EQ(endpointUserinfoIsAmbiguous(c.typed), c.ambiguous);
  }
}

TEST(EndpointUserinfo, PasswordBytesAreTheOnesMasked) {
  const std::string url = "http://user:s3cr@t@host:9000";
  const auto bytes = endpointPasswordBytes(url);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(url.substr(bytes->first, bytes->second - bytes->first), "s3cr@t");
  EXPECT_FALSE(endpointPasswordBytes("http://user@host").has_value());
  EXPECT_FALSE(endpointPasswordBytes("http://host:9000").has_value());
}

}  // namespace
