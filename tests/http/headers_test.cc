#include "http/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(HeaderSetTest, CanonicalNames) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"content-md5", "Content-Md5"},
      {"Content-MD5", "Content-Md5"},
      {"X-AMZ-DATE", "X-Amz-Date"},
      {"x-amz-meta-b", "X-Amz-Meta-B"},
      {"Content-Length", "Content-Length"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"x_y.z", "X_y.z"},
      {"1st-try", "1st-Try"},
      {"x-amz-!#$%&'*+.^_`|~", "X-Amz-!#$%&'*+.^_`|~"},
      {"", ""},
      // Any byte outside the token set leaves the whole name as it is.
      {"x-amz bad", "x-amz bad"},
      {"x-amz:colon", "x-amz:colon"},
      {"content-\xc3\xa9", "content-\xc3\xa9"},
      {"x-amz\tdate", "x-amz\tdate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderSet::canonicalName(c.name), c.canonical);
  }
  // Longer than the inline buffer of a lookup.
  const std::string long_name = "x-" + std::string(100, 'a');
  EXPECT_EQ(HeaderSet::canonicalName(long_name), "X-A" + std::string(99, 'a'));
}

TEST(HeaderSetTest, SetAddGetAndRemoveGoByCanonicalName) {
  HeaderSet headers;
  headers.set("content-md5", "first");
  headers.add("CONTENT-MD5", "second");
  EXPECT_EQ(headers.get("Content-Md5"), "first");
  ASSERT_NE(headers.values("content-Md5"), nullptr);
  EXPECT_EQ(*headers.values("content-md5"), (std::vector<std::string>{"first", "second"}));

  headers.set("Content-MD5", "only");
  EXPECT_EQ(*headers.values("Content-Md5"), std::vector<std::string>{"only"});

  headers.add("x-amz-date", "d");
  headers.set("Authorization", "a");
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Md5", "X-Amz-Date"}));

  EXPECT_EQ(headers.get("Absent"), "");
  EXPECT_EQ(headers.values("Absent"), nullptr);
  EXPECT_FALSE(headers.has("absent"));
  headers.remove("AUTHORIZATION");
  EXPECT_FALSE(headers.has("Authorization"));
  EXPECT_EQ(headers.size(), 2u);
  headers.remove("never-there");
  EXPECT_EQ(headers.size(), 2u);
}

// A cleared set reuses the storage of its old entries; nothing of their names or values may show.
TEST(HeaderSetTest, ClearedSetStartsEmptyAgain) {
  HeaderSet headers;
  headers.add("X-Many", "one");
  headers.add("X-Many", "two");
  headers.add("X-Many", "three");
  headers.set("Content-Length", "12");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    headers.clear();
    EXPECT_TRUE(headers.empty());
    EXPECT_FALSE(headers.has("X-Many"));
    headers.set("Zeta", "z");
    headers.add("alpha", "a");
    headers.remove("Zeta");
    headers.set("Middle", "m");
    std::vector<std::pair<std::string, std::vector<std::string>>> seen(headers.begin(),
                                                                       headers.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                        {"Alpha", {"a"}}, {"Middle", {"m"}}}));
  }
}

// Past a handful of names the lookups take another path; order and contents must not change.
TEST(HeaderSetTest, ManyNamesStayInOrderThroughAddsAndRemoves) {
  HeaderSet headers;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("X-H" + std::to_string(i * 7919 % 40));
  for (const std::string& name : names) headers.add(name, name + "-value");
  for (int i = 0; i < 40; i += 3) headers.remove("x-h" + std::to_string(i));
  headers.add("X-H1", "again");
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 != 0) want.push_back("X-H" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> seen;
  for (const auto& [name, values] : headers) {
    seen.push_back(name);
    EXPECT_EQ(values.front(), name + "-value");
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(*headers.values("x-h1"), (std::vector<std::string>{"X-H1-value", "again"}));
  EXPECT_FALSE(headers.has("X-H3"));
  EXPECT_EQ(headers.get("X-H38"), "X-H38-value");
}

}  // namespace
