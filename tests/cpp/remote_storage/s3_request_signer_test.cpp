/*
 * Checks S3RequestSigner against stored answers, stage by stage: the canonical request, the string
 * to sign, then the Authorization header. One table of requests is signed with a fixed clock, so
 * the results are constant, and it runs twice: under the locale the process has and under an
 * ISO-8859-1 locale built for the purpose. The second run shows that signing does not depend on
 * the C library's character classes. The functions that encode URI parts and the query are also
 * tested directly.
 */
#include "remote_storage/s3_request_signer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::S3CanonicalQuery;
using internal::backing_store::S3Credentials;
using internal::backing_store::S3RequestSigner;
using internal::backing_store::S3Sha256Hex;
using internal::backing_store::S3SignableRequest;
using internal::backing_store::S3SignedRequest;
using internal::backing_store::S3UriEncode;

// 2026-12-12 21:30:05 UTC
std::chrono::system_clock::time_point FixedTime() {
  // The time enters the signature as a full timestamp and again as the day in the credential
  // scope, so another value here invalidates every expected text below.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797111005));
}

// Names are compared exactly, case included. A missing header gives "(absent)" and not an empty
// string, so a header left out can be told from one sent without a value.
std::string HeaderOf(const S3SignedRequest& signed_request, const std::string& name) {
  for (const auto& [header, value] : signed_request.headers) {
    if (header == name) return value;
  }
  return "(absent)";
}

// Expected values come from botocore's S3 signer (s3_signer_known_answers.py in this folder
// prints them), signing the same requests with the same keys, region and time.
void ExpectSignaturesOfAnIndependentSigner() {
  const std::string empty_hash = S3Sha256Hex("");
  const std::string delete_body = "<Delete><Object><Key>a</Key></Object></Delete>";
  // The length is given because the text starts with a zero byte: built from the pointer alone,
  // the string would end there and be empty. Two raw bytes and the seven letters of "payload" make
  // 9.
  const std::string put_body("\x00\x01payload", 9);
  // The first key keeps "../" as it stands, because S3 keys are not normalised as paths. The
  // listing gives its query parameters unsorted and expects continuation-token first. The delete
  // parameter has no value yet keeps its "=", and the padded Content-Type is expected without its
  // outer spaces.
  const struct {
    const char* name;
    std::string token;
    S3SignableRequest request;
    // Holds the method, encoded path, query, one lower-case name:value line per header sorted by
    // name, an empty line, the signed header names and the payload hash. An empty query keeps its
    // line, so in the first case an empty line stands between the path and host.
    std::string canonical;
    std::string string_to_sign;
    std::string authorization;
  } cases[] = {
      {"key with spaces, reserved characters, UTF-8 and ../", "",
       {"GET", "127.0.0.1:9000", "/bucket/dir/my key?+&=\xC3\xA9/../x~y", {}, {}, empty_hash},
       "GET\n/bucket/dir/my%20key%3F%2B%26%3D%C3%A9/../x~y\n\nhost:127.0.0.1:9000\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20261212T213005Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20261212T213005Z\n20261212/eu-west-1/s3/aws4_request\n"
       "9f20f43b3dba8e8a16eaca4553325202564848ff3acb1537e89058a5dfe24088",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261212/eu-west-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=3609538c34299e3fc5e3d1b2f52842076e2ae0127309885e9153226e905c8b00"},
      {"listing page with a continuation token holding + / =", "",
       {"GET",
        "127.0.0.1:9000",
        "/bucket",
        {{"list-type", "2"}, {"prefix", "p/x y"}, {"continuation-token", "1/ab+cd=/ef=="}, {"max-keys", "1000"}},
        {},
        empty_hash},
       "GET\n/bucket\ncontinuation-token=1%2Fab%2Bcd%3D%2Fef%3D%3D&list-type=2&max-keys=1000&prefix=p%2Fx%20y\n"
       "host:127.0.0.1:9000\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20261212T213005Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20261212T213005Z\n20261212/eu-west-1/s3/aws4_request\n"
       "9af53c1381db2063d74eb33389d72d30486c7dfa2324142b41e50cbc13677c64",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261212/eu-west-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=cce2e6e24fbef2ef83011ce88aa058fa57c20b9a0006b8919faf2bfeb0b39835"},
      {"multi-object delete with a body and delete=", "",
       {"POST",
        "bucket.s3.eu-west-1.amazonaws.com",
        "/",
        {{"delete", ""}},
        {{"Content-Type", "application/xml"}},
        S3Sha256Hex(delete_body)},
       "POST\n/\ndelete=\ncontent-type:application/xml\nhost:bucket.s3.eu-west-1.amazonaws.com\n"
       "x-amz-content-sha256:6fda9f92224f87b6295e51cec05730af3c03847e6f3dc23bf2ff4de1b15bbb81\n"
       "x-amz-date:20261212T213005Z\n\ncontent-type;host;x-amz-content-sha256;x-amz-date\n"
       "6fda9f92224f87b6295e51cec05730af3c03847e6f3dc23bf2ff4de1b15bbb81",
       "AWS4-HMAC-SHA256\n20261212T213005Z\n20261212/eu-west-1/s3/aws4_request\n"
       "e75e21e0cee00c605c85ed499be9c2fdd9bf4ec11fb3f143bfa9a195b6465cf3",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261212/eu-west-1/s3/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=8cb3242b92c10f86f5975b5778ae33d7bdd1707c09d6fa095d19768a966abbae"},
      {"conditional put with a session token and padded header", "SESSION/TOKEN+==",
       {"PUT",
        "127.0.0.1:9000",
        "/bucket/maps/7",
        {},
        {{"If-None-Match", "*"}, {"Content-Type", "  binary/octet-stream  "}},
        S3Sha256Hex(put_body)},
       "PUT\n/bucket/maps/7\n\ncontent-type:binary/octet-stream\nhost:127.0.0.1:9000\nif-none-match:*\n"
       "x-amz-content-sha256:1664049fab4656a7ef2c0128fdde8179c10a4ec37937851a7f295baf24305cac\n"
       "x-amz-date:20261212T213005Z\nx-amz-security-token:SESSION/TOKEN+==\n\n"
       "content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"
       "1664049fab4656a7ef2c0128fdde8179c10a4ec37937851a7f295baf24305cac",
       "AWS4-HMAC-SHA256\n20261212T213005Z\n20261212/eu-west-1/s3/aws4_request\n"
       "1bb24198b5689d2ef42bb147f0cc6d01f3755ddf4f3d2e15dff8151576a3f65f",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261212/eu-west-1/s3/aws4_request, "
       "SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=e5fbe5ade0ebfdba4f14df44f8b78f02f2e5bc1745d9ee708cf1f8897d31811a"},
      {"head bucket", "",
       {"HEAD", "127.0.0.1:9000", "/bucket", {}, {}, empty_hash},
       "HEAD\n/bucket\n\nhost:127.0.0.1:9000\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20261212T213005Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20261212T213005Z\n20261212/eu-west-1/s3/aws4_request\n"
       "132a37a81e345658e2d49ee26cd9e01b4d8e407faef60ed74c002e8a1ca49a04",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261212/eu-west-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=f5e839112a5f6db78aadb293b587098594370cfc4ae9658f3f3d5154dff14b28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session token belongs to the credentials, so a signer is built for each case.
    const S3RequestSigner signer(S3Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token},
                                 "eu-west-1", &FixedTime);
    const S3SignedRequest signed_request = signer.Sign(c.request);
    // Compared in the order they are derived: if the canonical request differs, the later
    // mismatches merely follow from it, so the first failure reported is the one to look at.
    EXPECT_EQ(signed_request.canonical_request, c.canonical);
    EXPECT_EQ(signed_request.string_to_sign, c.string_to_sign);
    EXPECT_EQ(HeaderOf(signed_request, "Authorization"), c.authorization);
    EXPECT_EQ(HeaderOf(signed_request, "x-amz-date"), "20261212T213005Z");
    EXPECT_EQ(HeaderOf(signed_request, "x-amz-content-sha256"), c.request.payload_sha256);
    EXPECT_EQ(HeaderOf(signed_request, "x-amz-security-token"), c.token.empty() ? "(absent)" : c.token);
  }
}

TEST(S3RequestSignerTest, MatchesAnIndependentSigner) { ExpectSignaturesOfAnIndependentSigner(); }

// Python sets the C library's character classes from the environment; under a single-byte
// locale they take bytes above 0x7F for letters and white space.
class Latin1CharacterClasses {
 public:
  // The process id in the folder name keeps test processes that run at the same time from building
  // or deleting each other's locale.
  Latin1CharacterClasses() : folder_(std::filesystem::temp_directory_path() / ("latin1-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(folder_);
    // localedef also fails for mere warnings; whether the locale loads is what counts.
    const std::string command = "localedef -i en_US -f ISO-8859-1 '" + (folder_ / "en_US.ISO-8859-1").string() +
                                "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    // A null locale argument only queries. The name is copied into a string because a later
    // setlocale call may overwrite the buffer it points to.
    previous_ = std::setlocale(LC_CTYPE, nullptr);
    // glibc looks in LOCPATH for locale folders, so it has to be set before setlocale is asked for
    // the locale built above.
    setenv("LOCPATH", folder_.c_str(), 1);
    active_ = std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
  }
  ~Latin1CharacterClasses() {
    // The old locale comes back before the folder that holds the other one is removed. Being in a
    // destructor, this also happens when the test skips or a fatal assertion returns early.
    if (!previous_.empty()) std::setlocale(LC_CTYPE, previous_.c_str());
    unsetenv("LOCPATH");
    std::filesystem::remove_all(folder_);
  }
  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  std::string previous_;
  bool active_ = false;
};

TEST(S3RequestSignerTest, SignsTheSameUnderASingleByteLocale) {
  const Latin1CharacterClasses latin1;
  if (!latin1.active()) GTEST_SKIP() << "no ISO-8859-1 locale can be made here (localedef and locale sources)";
  ASSERT_NE(std::isalnum(0xE9), 0);  // the locale does count the byte as a letter
  // In ISO-8859-1 these bytes are the letter e with an acute accent and the no-break space. An
  // encoder that asked isalnum would let 0xE9 through unescaped.
  EXPECT_EQ(S3UriEncode("\xE9\xA0", false), "%E9%A0");
  ExpectSignaturesOfAnIndependentSigner();
}

TEST(S3RequestSignerTest, EncodersKeepOnlyUnreservedBytes) {
  // With true the slash stays, as in a path. A space becomes %20 and not "+", the percent sign
  // itself is escaped to %25, and hex digits are upper case.
  EXPECT_EQ(S3UriEncode("aZ09-_.~/ +%\xFF", true), "aZ09-_.~/%20%2B%25%FF");
  EXPECT_EQ(S3UriEncode("a/b", false), "a%2Fb");
  // Sorted by encoded name, then by value, for repeated names.
  EXPECT_EQ(S3CanonicalQuery({{"b", "2"}, {"a", "y"}, {"a", "x"}, {"A", ""}}), "A=&a=x&a=y&b=2");
  EXPECT_EQ(S3CanonicalQuery({}), "");
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
