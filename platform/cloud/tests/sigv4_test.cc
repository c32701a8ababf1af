#include "platform/cloud/sigv4.h"

#include <gtest/gtest.h>

#include "platform/cloud/crypto.h"
#include "platform/cloud/oss_sign.h"

namespace cloud {
namespace {

// 2013-05-24T00:00:00Z, the time of the published examples.
std::chrono::system_clock::time_point example_time() { return std::chrono::system_clock::from_time_t(1369353600); }

const AwsCredential kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signature examples AWS publishes for S3 (bucket examplebucket, us-east-1): a ranged
// GET, a PUT whose key needs encoding, a sub-resource and a listing query.
TEST(SigV4, PublishedS3Examples) {
  struct Case {
    std::string name, method, path;
    http::Headers headers;
    std::string body;
    std::string signed_headers, signature;
  };
  const std::string body = "Welcome to Amazon S3.";
  const Case cases[] = {
      {"get object", "GET", "/test.txt", {{"Range", "bytes=0-9"}}, "", "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object", "PUT", "/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, body,
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get lifecycle", "GET", "/?lifecycle", {}, "", "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", "GET", "/?max-keys=2&prefix=J", {}, "", "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    http::Request req{c.method, "https://examplebucket.s3.amazonaws.com" + c.path, c.headers, c.body};
    auto parts = sign_v4(req, kExampleKey, {"us-east-1", "s3", example_time(), hex_lower(sha256(c.body))});
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(parts->signature, c.signature) << c.name << "\n" << parts->canonical_request;
    EXPECT_EQ(req.headers.back().second,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

// A request signed twice (a retry) carries one set of signing headers, and a session
// token is signed with it.
TEST(SigV4, ResigningReplacesAndTokenIsSigned) {
  AwsCredential with_token = kExampleKey;
  with_token.token = "session-token";
  http::Request req{"GET", "http://127.0.0.1:9000/bucket/a%20b?list-type=2&prefix=a%2Fb", {}, ""};
  auto first = sign_v4(req, with_token, {"us-east-1", "s3", example_time(), kEmptySha});
  ASSERT_TRUE(first);
  auto second = sign_v4(req, with_token, {"us-east-1", "s3", example_time() + std::chrono::seconds(5), kEmptySha});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->signed_headers, "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  int auth = 0;
  for (const auto& [k, v] : req.headers) auth += k == "Authorization";
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(req.headers.size(), 4u);
  EXPECT_NE(second->canonical_request.find("\n/bucket/a%20b\nlist-type=2&prefix=a%2Fb\nhost:127.0.0.1:9000\n"),
            std::string::npos)
      << second->canonical_request;
  EXPECT_NE(first->signature, second->signature);
}

TEST(SigV4, SecretsStayOutOfText) {
  AwsCredential c{"AKID", "very-secret", "tok-secret"};
  std::string text = c.debug_string() + StaticCredentialProvider(c).debug_string();
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  EXPECT_NE(text.find("AKID"), std::string::npos);
  EXPECT_NE(text.find("*****"), std::string::npos);
}

}  // namespace
}  // namespace cloud

namespace cloud {
namespace {

// Golden vectors made with ali-oss 6.22.0 (signUtils.buildCanonicalString and
// authorization) on these requests: the documentation's PUT example, a multipart part with
// a session token, and a listing.
TEST(OssV1, MatchesAliOss) {
  const AwsCredential key{"44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", std::nullopt};
  AwsCredential with_token = key;
  with_token.token = "tok";
  const std::string date = "Fri, 18 Dec 2026 03:00:00 GMT";
  const auto at = std::chrono::system_clock::from_time_t(1797562800);  // that date
  struct Case {
    std::string name;
    http::Request req;
    AwsCredential cred;
    std::string resource, canonical, authorization;
  };
  const Case cases[] = {
      {"documentation example",
       {"PUT", "https://examplebucket.oss-cn-hangzhou.aliyuncs.com/nelson",
        {{"Content-MD5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
         {"Content-Type", "text/html"},
         {"x-oss-date", "Thu, 17 Nov 2005 18:49:58 GMT"},
         {"X-OSS-Meta-Author", "foo@example.com"},
         {"X-OSS-Magic", "abracadabra"}},
        ""},
       key, "/examplebucket/nelson",
       "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
       "x-oss-date:Thu, 17 Nov 2005 18:49:58 GMT\nx-oss-magic:abracadabra\nx-oss-meta-author:foo@example.com\n"
       "/examplebucket/nelson",
       "OSS 44CF9590006BF252F707:yi19K0kfdKvhbSLOVi8JYh/zlfA="},
      {"part with token",
       {"PUT", "https://b.oss.example/k?uploadId=u1&partNumber=3", {}, ""},
       with_token, "/b/k",
       "PUT\n\n\n" + date + "\nx-oss-date:" + date + "\nx-oss-security-token:tok\n/b/k?partNumber=3&uploadId=u1",
       "OSS 44CF9590006BF252F707:4hLJrwTqdoMLV001qlyQbj/ZPvQ="},
      {"listing, unsigned parameters left out",
       {"GET", "https://b.oss.example/?list-type=2&prefix=a%2F", {}, ""},
       key, "/b/", "GET\n\n\n" + date + "\nx-oss-date:" + date + "\n/b/",
       "OSS 44CF9590006BF252F707:NFMGUs4/teXip+hgEb7Gwf7jh6I="},
  };
  for (const auto& c : cases) {
    http::Request req = c.req;
    sign_oss_v1(req, c.cred, c.resource, at);
    EXPECT_EQ(oss_string_to_sign(req, c.resource), c.canonical) << c.name;
    EXPECT_EQ(req.headers.back().second, c.authorization) << c.name;
  }
}

}  // namespace
}  // namespace cloud
