/*
 * Runs the S3 XML reader and writer on short documents held in the tests: error bodies, list
 * pages, delete requests and delete results. Wrong input is reported in two ways: the list parser
 * returns a problem text, empty on success, while the other functions return an empty optional.
 */
#include "remote_storage/s3_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvor_encrypted_index::testing_support {
namespace {

using namespace internal::backing_store;

// Starts with a space so that it can follow an element name directly.
constexpr const char* kNamespace = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

TEST(S3XmlTest, ErrorBodiesWithOrWithoutNamespaceAndThingsThatAreNot) {
  const auto plain = ParseS3ErrorBody(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key &amp; more</Message></Error>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->code, "NoSuchKey");
  EXPECT_EQ(plain->message, "The key & more");
  const auto spaced = ParseS3ErrorBody(std::string("<Error") + kNamespace + "><Code>AccessDenied</Code></Error>");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->code, "AccessDenied");
  EXPECT_EQ(spaced->message, "");
  // Nothing at all, plain text, an unclosed root and a different root: none may pass for an S3
  // error.
  for (const char* not_error : {"", "Internal Server Error", "<Error><Code>x</Code>", "<ListBucketResult/>"}) {
    EXPECT_FALSE(ParseS3ErrorBody(not_error)) << not_error;
  }
}

TEST(S3XmlTest, ListPagesDecodeKeysAndRefuseWhatCannotBeFollowed) {
  S3ListPage page;
  // The key is URL-encoded and the token is not: in "a+b%2Bc%25%3F" a bare plus is a space and %2B
  // a real plus, while "t+/=" must come back unchanged.
  const std::string xml = std::string("<ListBucketResult") + kNamespace +
                          "><IsTruncated>true</IsTruncated><NextContinuationToken>t+/=</NextContinuationToken>"
                          "<Contents><Key>a+b%2Bc%25%3F</Key><Size>12</Size><ETag>\"e1\"</ETag></Contents>"
                          "<Contents><Key>z</Key><Size>0</Size><ETag>\"e2\"</ETag></Contents></ListBucketResult>";
  ASSERT_EQ(ParseS3ListPage(xml, page), "");
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "a b+c%?");  // the service writes a space as "+"
  EXPECT_EQ(page.objects[0].size, 12u);
  EXPECT_EQ(page.objects[0].etag, "\"e1\"");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_continuation_token, "t+/=");

  const struct {
    const char* xml;
    const char* problem;
  } refused[] = {
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", "no continuation token"},
      {"<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>", "without a key"},
      {"<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>", "bad size"},
      {"<Error><Code>x</Code></Error>", "not a ListBucketResult"},
      {"<ListBucketResult>", "not a ListBucketResult"},
  };
  for (const auto& c : refused) {
    S3ListPage bad;
    EXPECT_NE(ParseS3ListPage(c.xml, bad).find(c.problem), std::string::npos) << c.xml;
  }
}

TEST(S3XmlTest, DeleteRequestsAndResults) {
  // Raw line ends would not survive, since an XML parser turns CR LF into a single LF; written as
  // character references they keep their values.
  const auto body = S3DeleteRequestBody({"a<&>'\"", "line\r\nend"});
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("<Quiet>true</Quiet>"), std::string::npos);
  EXPECT_NE(body->find("<Key>a&lt;&amp;&gt;&apos;&quot;</Key>"), std::string::npos);
  EXPECT_NE(body->find("<Key>line&#13;&#10;end</Key>"), std::string::npos);
  // XML 1.0 cannot express a zero byte, even as a reference, so one such key refuses the whole
  // batch.
  EXPECT_FALSE(S3DeleteRequestBody({"ok", std::string("nul\0", 4)}));

  const auto failures = ParseS3DeleteFailures(
      std::string("<DeleteResult") + kNamespace +
      "><Deleted><Key>gone</Key></Deleted><Error><Key>k1</Key><Code>AccessDenied</Code><Message>Access Denied"
      "</Message></Error><Error><Key>k2</Key><Code>InternalError</Code><Message>m</Message></Error></DeleteResult>");
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 2u);
  EXPECT_EQ((*failures)[0].key, "k1");
  EXPECT_EQ((*failures)[0].code, "AccessDenied");
  EXPECT_EQ((*failures)[0].message, "Access Denied");
  EXPECT_EQ((*failures)[1].code, "InternalError");
  // A DeleteResult without errors gives an empty list, but another root gives no list, so a
  // refused request is not mistaken for a full success.
  EXPECT_TRUE(ParseS3DeleteFailures("<DeleteResult/>")->empty());
  EXPECT_FALSE(ParseS3DeleteFailures("<Error><Code>x</Code></Error>"));
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
