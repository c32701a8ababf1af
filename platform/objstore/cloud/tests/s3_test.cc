// The S3 client's wire behaviour where s3rver cannot show it: a recording server checks
// the request and answers as the service documents.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/cloud/crypto.h"
#include "platform/objstore/cloud/s3.h"
#include "platform/objstore/cloud/tests/recording_server.h"

namespace objstore {
namespace {

using testing::Recorded;
using testing::RecordingServer;

// Overwrites the bucket, endpoint, credentials and retry settings of the config passed in, so a
// test sets only the fields it varies, such as conditional_put. Retries stay on, with a sleep that
// returns at once, so a test that provokes them does not wait out the backoff.
std::shared_ptr<S3Store> store_on(const RecordingServer& server, S3Config c = {}) {
  c.bucket = "bkt";
  c.endpoint = server.url();
  c.client.allow_http = true;
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"AKID", "SECRET", "TOKEN"});
  c.retry.max_retries = 3;
  c.retry.sleep = [](std::chrono::milliseconds) {};
  return S3Store::make(std::move(c));
}

// S3 gives an object from a plain single PUT its MD5 in lowercase hex, inside double quotes, as
// its ETag. The quotes are part of the value, so comparisons here include them.
std::string quoted_md5(std::string_view body) { return "\"" + cloud::hex_lower(cloud::md5(body)) + "\""; }

const char* kPreconditionFailed =
    "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you specified did not "
    "hold</Message></Error>";

// A create is "If-None-Match: *" with the body's MD5; the service's 412 is AlreadyExists.
TEST(S3Wire, CreatePutSendsConditionAndDigest) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.status = 412;
    res.set_content(kPreconditionFailed, "application/xml");
  });
  auto store = store_on(server);
  auto r = store->put_opts(Path::from("v/1.manifest"), Bytes::copy_of("body"), {PutMode::create()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_NE(r.error().to_string().find("PreconditionFailed"), std::string::npos);
  auto seen = server.seen();
  // One request although the store may retry three times: a 412 is a final answer.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/bkt/v/1.manifest");
  EXPECT_EQ(seen[0].header("If-None-Match"), "*");
  // Content-MD5 is the base64 of the raw digest bytes, unlike the ETag, which holds the same
  // digest in hex.
  EXPECT_EQ(seen[0].header("Content-MD5"), cloud::base64(cloud::md5("body")));
  // Temporary credentials need their session token sent beside the signature.
  EXPECT_EQ(seen[0].header("x-amz-security-token"), "TOKEN");
  EXPECT_NE(seen[0].header("Authorization").find("Credential=AKID/"), std::string::npos);

  // Update puts carry If-Match and fail as Precondition; "disabled" sends nothing.
  auto upd = store->put_opts(Path::from("o"), Bytes::copy_of("x"), {PutMode::update_of({"\"e1\"", {}})});
  // The server still answers 412. The put mode decides what that means: AlreadyExists for the
  // create above, Precondition for this update.
  EXPECT_EQ(upd.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(server.seen().back().header("If-Match"), "\"e1\"");
  S3Config off;
  off.conditional_put = S3Config::ConditionalPut::Disabled;
  auto disabled = store_on(server, off)->put_opts(Path::from("o"), Bytes::copy_of("x"), {PutMode::create()});
  EXPECT_EQ(disabled.error().kind(), ErrorKind::NotSupported);
  // The create and the update make two; the disabled store was refused before it reached the
  // server.
  EXPECT_EQ(server.seen().size(), 2u);
}

// A create whose first attempt landed but answered 500 is retried and meets its own
// object: that is success when the stored digest is ours, and only then. (Reporting it as
// "exists" made the winner of a commit race retry its commit and apply it twice.)
TEST(S3Wire, CreatePutRetriedAfterItsFirstAttemptLanded) {
  struct Case {
    std::string name;
    std::string stored_by_other;  // empty: our first attempt lands the object
    bool first_answer_fails;
    ErrorKind want;  // NotFound stands for success
  };
  // In the first case attempt one stores "ours" and answers 500, attempt two meets 412, and a read
  // of the object then shows the digest of "ours", so the put succeeds. In the other two the
  // stored digest is that of "theirs", so the 412 stands, whether or not an answer was lost before
  // it.
  const Case cases[] = {
      {"ours landed, answer lost", "", true, ErrorKind::NotFound},
      {"someone else's object", "theirs", false, ErrorKind::AlreadyExists},
      {"someone else's object after a lost answer", "theirs", true, ErrorKind::AlreadyExists},
  };
  for (const auto& c : cases) {
    // The handler runs on the server's threads, so the lock keeps the check of the stored object
    // and its change in one step.
    std::mutex mu;
    std::optional<std::string> stored;
    if (!c.stored_by_other.empty()) stored = c.stored_by_other;
    std::atomic<int> puts{0};
    RecordingServer server([&](const Recorded& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (req.method == "PUT") {
        int n = puts++;
        if (c.first_answer_fails && n == 0) {
          // Even the failing attempt respects the condition: with "theirs" already stored, the 500
          // hides a refusal and not a write.
          if (!stored) stored = req.body;
          res.status = 500;
          return;
        }
        if (stored) {
          res.status = 412;
          res.set_content(kPreconditionFailed, "application/xml");
          return;
        }
        stored = req.body;
        res.set_header("ETag", quoted_md5(req.body));
        return;
      }
      // Whatever is not a PUT reads the object. The library routes HEAD to the GET handler, so
      // this branch serves both.
      if (!stored) {
        res.status = 404;
        return;
      }
      // The digest is taken from what is stored, not from what was sent, which is what lets the
      // client tell its own object from another's.
      res.set_header("ETag", quoted_md5(*stored));
      res.set_header("Last-Modified", "Fri, 24 May 2013 00:00:00 GMT");
      res.set_content(*stored, "application/octet-stream");
    });
    auto r = store_on(server)->put_opts(Path::from("v/7.manifest"), Bytes::copy_of("ours"), {PutMode::create()});
    if (c.want == ErrorKind::NotFound) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      // Neither PUT answer in this case carries an ETag, so the result has to get it some other
      // way and still match the body.
      EXPECT_EQ(r->e_tag, quoted_md5("ours")) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), c.want) << c.name;
    }
  }
}

// The server chooses its answer by the condition header it receives, so each error kind also shows
// which header went out: If-Match meets 412, If-None-Match meets 304, and a plain get meets 404.
TEST(S3Wire, GetConditions) {
  RecordingServer server([](const Recorded& req, httplib::Response& res) {
    if (!req.header("If-Match").empty()) {
      res.status = 412;
      res.set_content(kPreconditionFailed, "application/xml");
    } else if (!req.header("If-None-Match").empty()) {
      // A 304 has no body, so there is no error code to parse and the status alone must give
      // NotModified.
      res.status = 304;
    } else {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
                      "application/xml");
    }
  });
  auto store = store_on(server);
  GetOptions m;
  m.if_match = "\"x\"";
  EXPECT_EQ(store->get_opts(Path::from("o"), m).error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(server.seen().back().header("If-Match"), "\"x\"");
  GetOptions n;
  n.if_none_match = "\"x\"";
  EXPECT_EQ(store->get_opts(Path::from("o"), n).error().kind(), ErrorKind::NotModified);
  auto missing = store->get(Path::from("o"));
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The service's own code stays in the text, beside the mapped kind.
  EXPECT_NE(missing.error().to_string().find("NoSuchKey"), std::string::npos);
}

// A ranged answer must be the range asked for: a 206 whose Content-Range matches, or a
// 200 of the whole object, cut here. Anything else is an error, never wrong bytes.
TEST(S3Wire, RangedAnswers) {
  struct Case {
    std::string name;
    GetRange range;
    int status;
    std::string content_range;
    std::string body;
    std::optional<std::string> want;  // nullopt: an error
    uint64_t want_start = 0;
  };
  // Each digit equals its offset, so a slice taken from the wrong place shows in the bytes.
  const std::string whole = "0123456789";
  // GetRange::bounded excludes its end while Content-Range includes it: bounded(2, 5) is bytes 2,
  // 3 and 4, answered as "bytes 2-4/10". An end past the object is cut, so bounded(8, 100) yields
  // 8-9. suffix(3) of 10 bytes must start at 10 - 3 = 7, which is why an answer of 0-2 is refused
  // although its length is right.
  const Case cases[] = {
      {"matching 206", GetRange::bounded(2, 5), 206, "bytes 2-4/10", "234", "234", 2},
      {"206 cut at the end", GetRange::bounded(8, 100), 206, "bytes 8-9/10", "89", "89", 8},
      {"206 suffix", GetRange::suffix(3), 206, "bytes 7-9/10", "789", "789", 7},
      {"206 offset", GetRange::offset(6), 206, "bytes 6-9/10", "6789", "6789", 6},
      {"whole object cut locally", GetRange::bounded(2, 5), 200, "", whole, "234", 2},
      {"whole object, suffix", GetRange::suffix(3), 200, "", whole, "789", 7},
      {"206 of another range", GetRange::bounded(2, 5), 206, "bytes 0-2/10", "012", std::nullopt},
      {"206 suffix served from the start", GetRange::suffix(3), 206, "bytes 0-2/10", "012", std::nullopt},
      {"206 without Content-Range", GetRange::bounded(2, 5), 206, "", "234", std::nullopt},
      {"206 short body", GetRange::bounded(2, 5), 206, "bytes 2-4/10", "23", std::nullopt},
      {"206 reversed range", GetRange::bounded(2, 5), 206, "bytes 4-2/10", "234", std::nullopt},
      {"206 past its total", GetRange::bounded(2, 5), 206, "bytes 2-4/3", "234", std::nullopt},
      {"206 garbage", GetRange::bounded(2, 5), 206, "bytes x-y/z", "234", std::nullopt},
      {"whole object shorter than the range start", GetRange::bounded(20, 25), 200, "", whole, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingServer server([&](const Recorded&, httplib::Response& res) {
      res.status = c.status;
      if (!c.content_range.empty()) res.set_header("Content-Range", c.content_range);
      res.set_content(c.body, "application/octet-stream");
    });
    GetOptions o;
    o.range = c.range;
    auto r = store_on(server)->get_opts(Path::from("o"), o);
    // Only failure is required here, not a particular error kind.
    if (!c.want) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->bytes()->to_string(), *c.want) << c.name;
    // The start is reported as an absolute offset in the object: suffix(3) gives 7, even when the
    // client cut the slice from a full 200 body.
    EXPECT_EQ(r->range_start(), c.want_start) << c.name;
    // The size is that of the whole object and not of the slice. For "bytes 2-4/10" it comes from
    // the total after the slash, as the body has only 3 bytes.
    EXPECT_EQ(r->meta().size, 10u) << c.name;
  }
}

// Follows two uploads: one aborted after a part, and one completed too early, then properly, then
// against a server that reports failure. The handler tells the steps apart by method and query.
TEST(S3Wire, MultipartAbortAndCompletionErrors) {
  std::atomic<bool> fail_complete{false};
  RecordingServer server([&](const Recorded& req, httplib::Response& res) {
    // This test must come before the plain POST branch, which would otherwise take the start of an
    // upload for a completion. A completion's query begins with "?uploadId=", which does not
    // contain "?uploads".
    if (req.method == "POST" && req.target.find("?uploads") != std::string::npos) {
      // The space in the upload id is deliberate input: it has to be percent-encoded when it comes
      // back in a query.
      res.set_content("<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>o</Key><UploadId>up 1</UploadId>"
                      "</InitiateMultipartUploadResult>",
                      "application/xml");
    } else if (req.method == "PUT") {
      res.set_header("ETag", "\"p\"");
    } else if (req.method == "POST") {
      // The service may fail a completion after its 200, in the body.
      res.set_content(fail_complete ? "<Error><Code>InternalError</Code><Message>try again</Message></Error>"
                                    : "<CompleteMultipartUploadResult><ETag>\"done-1\"</ETag>"
                                      "</CompleteMultipartUploadResult>",
                      "application/xml");
    } else if (req.method == "DELETE") {
      res.status = 204;
    }
  });
  auto store = store_on(server);
  auto up = store->put_multipart(Path::from("o"));
  ASSERT_TRUE(up);
  // put_part only hands back a callable; the second pair of parentheses runs the transfer.
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("x"))());
  ASSERT_TRUE((*up)->abort());
  EXPECT_EQ(server.seen().back().method, "DELETE");
  // The id "up 1" read from the XML returns as up%201.
  EXPECT_EQ(server.seen().back().target, "/bkt/o?uploadId=up%201");

  auto up2 = store->put_multipart(Path::from("o"));
  auto part = (*up2)->put_part(Bytes::copy_of("x"));
  auto unfinished = (*up2)->complete();
  ASSERT_FALSE(unfinished);  // the part's transfer never ran
  // The refused completion leaves the upload usable: the part can still be sent and the completion
  // asked for again.
  ASSERT_TRUE(part());
  auto done = (*up2)->complete();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->e_tag, "\"done-1\"");
  // Part numbers start at 1, and the quotes that belong to the ETag are escaped as &quot; inside
  // the XML.
  EXPECT_NE(server.seen().back().body.find("<PartNumber>1</PartNumber><ETag>&quot;p&quot;</ETag>"),
            std::string::npos);
  fail_complete = true;
  // Completing the same upload again sends another POST, which now gets the error body under a
  // success status, so the client must read the body to notice.
  auto failed = (*up2)->complete();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("InternalError"), std::string::npos);
}

// Without a configured header the copy is refused locally, since sending it plain could overwrite
// the target. With one, the header goes out as given and a 412 means the target exists.
TEST(S3Wire, CopyIfNotExists) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.status = 412;
    res.set_content(kPreconditionFailed, "application/xml");
  });
  auto plain = store_on(server)->copy_if_not_exists(Path::from("a"), Path::from("b"));
  EXPECT_EQ(plain.error().kind(), ErrorKind::NotSupported);
  EXPECT_TRUE(server.seen().empty());
  S3Config c;
  c.copy_if_not_exists_header = {"x-amz-copy-source-if-none-match", "*"};
  auto r = store_on(server, c)->copy_if_not_exists(Path::from("a b"), Path::from("b"));
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header("x-amz-copy-source"), "/bkt/a b");  // sent as a%20b, decoded by the server
  EXPECT_EQ(server.seen()[0].header("x-amz-copy-source-if-none-match"), "*");
}

// Listing answers are peer bytes: every cut and every missing member is an error.
TEST(S3Wire, CorruptListingsAreErrors) {
  // Holds one object and one common prefix, so the same text serves both the flat and the
  // delimited listing. The corrupt variants below are each derived from it by one change.
  const std::string good =
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a/b</Key>"
      "<LastModified>2024-01-02T03:04:05.678Z</LastModified><ETag>\"e\"</ETag><Size>12</Size></Contents>"
      "<CommonPrefixes><Prefix>a/c/</Prefix></CommonPrefixes></ListBucketResult>";
  std::string body;
  // The test thread replaces the body while server threads read it, so both sides take this lock.
  std::mutex mu;
  RecordingServer server([&](const Recorded&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(body, "application/xml");
  });
  auto store = store_on(server);
  {
    // The lock lives in its own block because it must be released before the listing call: the
    // handler takes the same lock, and would otherwise wait for a test thread that is waiting for
    // its answer.
    std::lock_guard lock(mu);
    body = good;
  }
  auto ok = store->list(std::nullopt).collect();
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The common prefix a/c/ is not counted as an object.
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].size, 12u);
  EXPECT_EQ((*ok)[0].location.as_str(), "a/b");
  std::vector<std::string> bad;
  // Cuts at 0, 7, 14 and so on, starting with an empty body. The bound keeps the complete text out
  // of the bad set.
  for (size_t cut = 0; cut < good.size(); cut += 7) bad.push_back(good.substr(0, cut));
  // The ETag is not among the members whose absence must fail the listing.
  for (std::string member : {"<Key>a/b</Key>", "<Size>12</Size>", "<LastModified>2024-01-02T03:04:05.678Z</LastModified>"}) {
    std::string b = good;
    // Each member must appear in the good text exactly as written here: erase throws when find
    // returns npos.
    b.erase(b.find(member), member.size());
    bad.push_back(b);
  }
  std::string b = good;
  // 8 is the length of "<Size>12", so the closing tag stays and the member reads
  // "<Size>-1</Size>": well-formed XML with a value no object can have.
  b.replace(b.find("<Size>12"), 8, "<Size>-1");
  bad.push_back(b);
  b = good;
  // 5 is the length of "false". A page that claims to have a successor but gives no token cannot
  // be followed, and ending there would pass off a partial listing as complete.
  b.replace(b.find("false"), 5, "true");  // truncated without a token
  bad.push_back(b);
  for (const auto& text : bad) {
    {
      std::lock_guard lock(mu);
      body = text;
    }
    EXPECT_FALSE(store->list(std::nullopt).collect()) << text;
    EXPECT_FALSE(store->list_with_delimiter(std::nullopt)) << text;
  }
  // Declared entities are never expanded: no file is read on a peer's say-so.
  {
    std::lock_guard lock(mu);
    body = "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + good;
    // Replaces only the 3 characters of "a/b", leaving the closing tag, so the key consists of the
    // entity reference alone.
    body.replace(body.find("a/b</Key>"), 3, "&e;");
  }
  auto entity = store->list(std::nullopt).collect();
  // An error or an empty listing passes as well. If an object is returned, its key must not
  // contain "root", a name found in that file on Unix systems.
  if (entity && !entity->empty()) {
    EXPECT_EQ((*entity)[0].location.as_str().find("root"), std::string::npos);
  }
}

// Errors name the store and never carry a secret or a URL's query.
TEST(S3Wire, ErrorTextsHoldNoSecrets) {
  int dead_port;
  {
    RecordingServer gone([](const Recorded&, httplib::Response&) {});
    dead_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  S3Config c;
  c.bucket = "bkt";
  c.endpoint = "http://127.0.0.1:" + std::to_string(dead_port);
  c.client.allow_http = true;
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"AKID", "SECRET", "TOKEN"});
  c.retry.max_retries = 0;
  auto store = S3Store::make(c);
  GetOptions o;
  // The version travels in the URL's query. Using the same word as the secret key lets one search
  // of the text cover both the credential and the query.
  o.version = "sig=SECRET";
  auto r = store->get_opts(Path::from("o"), o);
  ASSERT_FALSE(r);
  std::string text = r.error().to_string();
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("Generic S3 error: ", 0), 0u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(store->debug_string().find("SECRET"), std::string::npos);
}

// Google's XML API: bearer tokens instead of SigV4, its own create condition, its name in
// errors; the token stays out of every text.
TEST(GcsWire, BearerCreateConditionAndErrors) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.status = 412;
    res.set_content(kPreconditionFailed, "application/xml");
  });
  GcsConfig c;
  c.bucket = "gb";
  c.endpoint = server.url();
  c.client.allow_http = true;
  c.retry.max_retries = 0;
  c.bearer_token = "GTOKENSECRET";
  auto store = GcsStore::make(c);
  auto r = store->put_opts(Path::from("v/1"), Bytes::copy_of("x"), {PutMode::create()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/gb/v/1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer GTOKENSECRET");
  // Generation 0 stands for an object that does not exist, so the condition holds only for a
  // create.
  EXPECT_EQ(seen[0].header("x-goog-if-generation-match"), "0");
  // header() gives an empty string for an absent header. This and the next check show that S3's
  // create condition and SigV4's date are left out, not sent alongside Google's own.
  EXPECT_EQ(seen[0].header("If-None-Match"), "");
  EXPECT_EQ(seen[0].header("x-amz-date"), "");
  // A listing sets no condition, so the same 412 has no special meaning here and becomes a generic
  // error, which carries the store's name.
  auto other = store->list_with_delimiter(std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string().rfind("Generic GCS error: ", 0), 0u) << other.error().to_string();
  std::string text = store->display() + store->debug_string() + r.error().to_string() + other.error().to_string();
  EXPECT_EQ(text.find("GTOKENSECRET"), std::string::npos);
  EXPECT_EQ(store->display(), "GoogleCloudStorage(gb)");
}

// OAuth2 tokens are asked for at each request (the provider caches), and a provider
// that fails stops the request before it is sent.
TEST(GcsWire, TokenProviderSignsEachRequest) {
  RecordingServer server([](const Recorded&, httplib::Response& res) { res.status = 404; });
  struct Tokens final : cloud::TokenProvider {
    // The count goes into the token, so each recorded header shows which get_token call produced
    // it.
    int calls = 0;
    bool fail = false;
    objstore::Result<std::string> get_token() override {
      ++calls;
      if (fail) return std::unexpected(Error::generic("GCS", "metadata server unreachable"));
      return "ya29.token-" + std::to_string(calls);
    }
    std::string debug_string() const override { return "Tokens"; }
  };
  auto tokens = std::make_shared<Tokens>();
  GcsConfig c;
  c.bucket = "gb";
  c.endpoint = server.url();
  c.client.allow_http = true;
  c.retry.max_retries = 0;
  c.token_provider = tokens;
  auto store = GcsStore::make(c);
  (void)store->head(Path::from("a"));
  (void)store->head(Path::from("b"));
  auto seen = server.seen();
  // One request per head: the 404 is not retried, which keeps tokens and requests in step.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ya29.token-1");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer ya29.token-2");
  tokens->fail = true;
  auto refused = store->head(Path::from("c"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("metadata server unreachable"), std::string::npos);
  // Still the two from before: the third head failed while asking for its token.
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ((store->display() + store->debug_string()).find("ya29"), std::string::npos);
}

// OSS on S3's wire form: its own signature, create-only header for puts and copies, its
// copy-source header, and 409 FileAlreadyExists as "exists".
TEST(OssWire, SignatureCreateAndCopy) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.status = 409;
    res.set_content("<Error><Code>FileAlreadyExists</Code><Message>The object you specified already exists and can "
                    "not be overwritten.</Message></Error>",
                    "application/xml");
  });
  OssConfig c;
  c.bucket = "ob";
  c.endpoint = server.url();
  // Keeps the bucket in the path, since the loopback address cannot carry it as a host label.
  c.path_style = true;
  c.client.allow_http = true;
  c.retry.max_retries = 0;
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"OID", "OSSSECRET", "STS"});
  auto store = OssStore::make(c);
  auto put = store->put_opts(Path::from("v/1"), Bytes::copy_of("x"), {PutMode::create()});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::AlreadyExists);
  auto copied = store->copy_if_not_exists(Path::from("a"), Path::from("b"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), ErrorKind::AlreadyExists);
  auto seen = server.seen();
  // One request for the put and one for the copy; the copy is made in a single conditional call,
  // with no lookup of the target first.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/ob/v/1");
  EXPECT_EQ(seen[0].header("x-oss-forbid-overwrite"), "true");
  EXPECT_EQ(seen[0].header("x-oss-security-token"), "STS");
  // The prefix fixes the scheme and the key id; the signature after the colon is not compared with
  // a known value here.
  EXPECT_EQ(seen[0].header("Authorization").rfind("OSS OID:", 0), 0u);
  EXPECT_FALSE(seen[0].header("x-oss-date").empty());
  EXPECT_EQ(seen[1].header("x-oss-copy-source"), "/ob/a");
  // OssConfig has no field for a copy condition, so unlike plain S3 the create-only copy works
  // without the caller naming a header.
  EXPECT_EQ(seen[1].header("x-oss-forbid-overwrite"), "true");
  // The OSS prefix replaces Amazon's; the copy source is not sent under both names.
  EXPECT_EQ(seen[1].header("x-amz-copy-source"), "");
  std::string text = store->debug_string() + put.error().to_string() + copied.error().to_string();
  EXPECT_EQ(text.find("OSSSECRET"), std::string::npos);
}

}  // namespace
}  // namespace objstore
