#include "bucket/s3_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ObjectIdentifier id(std::string key, std::optional<std::string> version = std::nullopt) {
  return ObjectIdentifier{std::move(key), std::move(version)};
}

TEST(S3XmlTest, ListVersionsResult) {
  struct Case {
    const char* name;
    const char* xml;
    ListVersionsPage want;
  };
  const Case cases[] = {
      {"empty bucket",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Name>b</Name><Prefix></Prefix><KeyMarker></KeyMarker><MaxKeys>1000</MaxKeys>"
       "<IsTruncated>false</IsTruncated></ListVersionsResult>",
       {}},
      {"versions and markers interleaved keep their own order; unknown elements are skipped",
       "<ListVersionsResult><Version><Key>a</Key><VersionId>v2</VersionId><IsLatest>true"
       "</IsLatest><Owner><ID>o</ID></Owner><Size>3</Size></Version>"
       "<DeleteMarker><Key>a</Key><VersionId>m1</VersionId></DeleteMarker>"
       "<Version><Key>a</Key><VersionId>v1</VersionId></Version>"
       "<Future><Key>zz</Key></Future>"
       "<DeleteMarker><Key>b</Key><VersionId>m2</VersionId></DeleteMarker>"
       "<IsTruncated>true</IsTruncated><NextKeyMarker>b</NextKeyMarker>"
       "<NextVersionIdMarker>m2</NextVersionIdMarker></ListVersionsResult>",
       {{id("a", "v2"), id("a", "v1")}, {id("a", "m1"), id("b", "m2")}, true, "b", "m2"}},
      {"absent VersionId stays absent, \"null\" stays \"null\", empty stays empty",
       "<ListVersionsResult><Version><Key>x</Key></Version>"
       "<Version><Key>y</Key><VersionId>null</VersionId></Version>"
       "<Version><Key>z</Key><VersionId></VersionId></Version></ListVersionsResult>",
       {{id("x"), id("y", "null"), id("z", "")}, {}, false, std::nullopt, std::nullopt}},
      {"entities, CDATA and blank keys decoded as written",
       "<ListVersionsResult><Version><Key>a&amp;b &lt;c&gt; &quot;&apos;&#13;&#x20AC;</Key>"
       "<VersionId>v</VersionId></Version><Version><Key>  </Key></Version>"
       "<Version><Key>p<![CDATA[<q>]]></Key></Version></ListVersionsResult>",
       {{id("a&b <c> \"'\r\xE2\x82\xAC", "v"), id("  "), id("p<q>")}, {}, false, {}, {}}},
      {"truncated with empty markers: present, not absent",
       "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker></NextKeyMarker>"
       "<NextVersionIdMarker/></ListVersionsResult>",
       {{}, {}, true, "", ""}},
      {"truncated without markers",
       "<ListVersionsResult><IsTruncated>true</IsTruncated></ListVersionsResult>",
       {{}, {}, true, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListVersionsPage page;
    page.is_truncated = !c.want.is_truncated;  // stale content must not survive
    std::string error;
    ASSERT_TRUE(parseListVersionsResult(c.xml, &page, &error)) << error;
    EXPECT_EQ(page.versions, c.want.versions);
    EXPECT_EQ(page.delete_markers, c.want.delete_markers);
    EXPECT_EQ(page.is_truncated, c.want.is_truncated);
    EXPECT_EQ(page.next_key_marker, c.want.next_key_marker);
    EXPECT_EQ(page.next_version_id_marker, c.want.next_version_id_marker);
  }
}

TEST(S3XmlTest, ListVersionsResultRejectsOtherDocuments) {
  for (const char* body :
       {"", "<ListVersionsResult><Version>", "<html><body>hi</body></html>", "not xml at all"}) {
    SCOPED_TRACE(body);
    ListVersionsPage page;
    std::string error;
    EXPECT_FALSE(parseListVersionsResult(body, &page, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(S3XmlTest, DeleteDocumentRoundTripsEveryKey) {
  const std::vector<ObjectIdentifier> objects = {id("plain", "v1"), id("a&b<c>\"'"),
                                                 id("line\r\nfeed\ttab", "null"), id("  "),
                                                 id("\xE2\x82\xAC/x", "")};
  const std::string doc = buildDeleteDocument(objects, true);
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(doc.find("<Object><Key>plain</Key><VersionId>v1</VersionId></Object>"),
            std::string::npos);
  EXPECT_NE(doc.find("<Key>a&amp;b&lt;c&gt;&quot;&apos;</Key></Object>"), std::string::npos);
  EXPECT_NE(doc.find("<Key>line&#13;&#10;feed&#9;tab</Key>"), std::string::npos);
  EXPECT_NE(doc.find("<Quiet>true</Quiet></Delete>"), std::string::npos);
  EXPECT_NE(buildDeleteDocument({}, false).find("<Quiet>false</Quiet>"), std::string::npos);

  // Read back as a store would: the same Object elements in the same order.
  std::string as_listing = doc;
  as_listing.replace(as_listing.find("<Delete "), 7, "<ListVersionsResult ");
  as_listing.replace(as_listing.find("</Delete>"), 9, "</ListVersionsResult>");
  for (size_t at; (at = as_listing.find("Object>")) != std::string::npos;) {
    as_listing.replace(at, 7, "Version>");
  }
  ListVersionsPage page;
  std::string error;
  ASSERT_TRUE(parseListVersionsResult(as_listing, &page, &error)) << error;
  EXPECT_EQ(page.versions, objects);
}

TEST(S3XmlTest, ErrorDocument) {
  struct Case {
    const char* body;
    bool ok;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket "
       "does not exist</Message><BucketName>b</BucketName><RequestId>r</RequestId></Error>",
       true, "NoSuchBucket", "The specified bucket does not exist"},
      {"<Error><Code>A&amp;B</Code></Error>", true, "A&B", ""},
      {"<ErrorResponse><Error><Code>Throttling</Code><Message>slow</Message></Error>"
       "</ErrorResponse>",
       true, "Throttling", "slow"},
      {"", true, "", ""},
      {" \r\n", true, "", ""},
      {"Service down", true, "", ""},
      {"<html><body>Bad Gateway</body></html>", true, "", ""},
      {"<Error><Code>Broken", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    S3ErrorDocument doc{"stale", "stale"};
    std::string error;
    EXPECT_EQ(parseErrorDocument(c.body, &doc, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(doc.code, c.code);
      EXPECT_EQ(doc.message, c.message);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(S3XmlTest, DeleteResultErrors) {
  struct Case {
    const char* name;
    const char* xml;
    std::vector<DeleteError> want;
  };
  const Case cases[] = {
      {"all deleted", "<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>", {}},
      {"namespaced",
       "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Error><Key>a</Key>"
       "<VersionId>v</VersionId><Code>AccessDenied</Code><Message>no</Message></Error>"
       "</DeleteResult>",
       {{id("a", "v"), "AccessDenied", "no"}}},
      // A prefixed element is still an Error: its key must reach the warning.
      {"prefixed",
       "<s3:DeleteResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Error>"
       "<s3:Key>b</s3:Key><s3:Code>InternalError</s3:Code></s3:Error></s3:DeleteResult>",
       {{id("b"), "InternalError", ""}}},
      {"empty error element", "<DeleteResult>Error><Error/></DeleteResult>", {{id(""), "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeleteError> errors{{id("stale"), "", ""}};
    std::string error;
    ASSERT_TRUE(parseDeleteResult(c.xml, &errors, &error)) << error;
    EXPECT_EQ(errors, c.want);
  }
  std::vector<DeleteError> errors;
  std::string error;
  EXPECT_FALSE(parseDeleteResult("<Error><Code>AccessDenied</Code></Error>", &errors, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
