// The DynamoDB store against a loopback recording server that answers as DynamoDB
// documents it: key schemas and items that a real table (or dynalite) will not hold,
// error answers, pages and corrupt bodies.
#include "vimra-table/dynamodb_manifest_store.h"

#include <gtest/gtest.h>

#include "platform/objstore/cloud/tests/recording_server.h"

namespace vimra::table_format {
namespace {

using objstore::testing::Recorded;
using objstore::testing::RecordingServer;

// The header reads like "DynamoDB_20120810.Query", and the part after the dot, "Query", is what
// the handlers branch on. Without a dot, npos + 1 wraps to 0 and the whole value comes back.
std::string target_of(const Recorded& r) {
  std::string t = r.header("X-Amz-Target");
  return t.substr(t.find('.') + 1);
}

// Builds a signed client for one recording server. The client is given nothing but the server's
// URL, so the server has to stay up for as long as requests are made.
cloud::DynamoDbClientRef client_for(const RecordingServer& server) {
  cloud::DynamoDbConfig c;
  c.region = "eu-west-1";
  c.endpoint = server.url();
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"AKID", "s3cr3t", "tok3n"});
  // With no retries an error answer is final. The tests below count recorded requests and read the
  // last one, which repeated attempts would upset.
  c.retry.max_retries = 0;
  return std::make_shared<const cloud::DynamoDbClient>(std::move(c));
}

std::string text_of(const VimraError& e) { return e.to_string(); }

// Opens the store once per schema shape, then opens some of the names again to show what the check
// remembers. A table that has passed is remembered across clients, so the tests that follow use
// table names of their own.
TEST(DynamoDBStore, KeySchemaCheck) {
  // The table name picks the DescribeTable answer.
  const std::map<std::string, std::string> answers = {
      {"ok", R"({"Table":{"KeySchema":[{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}]}})"},
      {"reversed", R"({"Table":{"KeySchema":[{"AttributeName":"version","KeyType":"RANGE"},{"AttributeName":"base_uri","KeyType":"HASH"}]}})"},
      {"three", R"({"Table":{"KeySchema":[{"AttributeName":"x","KeyType":"WEIRD"},{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}]}})"},
      {"swapped", R"({"Table":{"KeySchema":[{"AttributeName":"version","KeyType":"HASH"},{"AttributeName":"base_uri","KeyType":"RANGE"}]}})"},
      {"twice", R"({"Table":{"KeySchema":[{"AttributeName":"version","KeyType":"RANGE"},{"AttributeName":"version","KeyType":"RANGE"}]}})"},
      {"single-other", R"({"Table":{"KeySchema":[{"AttributeName":"id","KeyType":"HASH"}]}})"},
      {"empty", R"({"Table":{"KeySchema":[]}})"},
      {"no-schema", R"({"Table":{"TableName":"no-schema"}})"},
      {"no-table", R"({})"},
  };
  RecordingServer server([&](const Recorded& r, httplib::Response& res) {
    std::string body = r.body;
    // The name is searched with its quotes, so a body of {"TableName":"ok"} matches `ok` and not
    // some longer name that contains it. The order of the map therefore does not matter.
    for (const auto& [name, answer] : answers) {
      if (body.find("\"" + name + "\"") != std::string::npos) {
        res.set_content(answer, "application/x-amz-json-1.0");
        return;
      }
    }
    res.status = 400;
    res.set_content(R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"gone"})",
                    "application/x-amz-json-1.0");
  });
  auto client = client_for(server);
  const std::string pid = std::to_string(::getpid());
  // The error is looked up as a part of the full text. The shorter message of `empty` would thus
  // also match the longer one of `twice`, which goes on to name the two columns.
  struct Case {
    const char* table;
    std::string error;  // "{}" stands for the table name; empty: passes
  };
  // `reversed` and `three` pass: the order of the entries is free and an extra entry of an unknown
  // key type is passed over. In `swapped` both names are known but each has the other's key type,
  // and the message names base_uri, the second entry. `twice` has two entries yet no HASH key
  // among them.
  const Case cases[] = {
      {"ok", ""},
      {"reversed", ""},
      {"three", ""},
      {"swapped", "dynamodb table: {} unknown key type encountered name:base_uri"},
      {"twice", "dynamodb table: {} must have HASH and RANGE keys, named `base_uri` and `version` respectively"},
      {"single-other", "dynamodb table: {} unknown key type encountered name:id"},
      {"empty", "dynamodb table: {} must have HASH and RANGE keys"},
      {"no-schema", "dynamodb table: {} does not have a key schema"},
      {"no-table", "dynamodb table: {} does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto opened = DynamoDBExternalManifestStore::open(client, c.table, "vimradb");
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), VimraError::Kind::IO);
    std::string want = c.error;
    // Fills in the table name. A text without the "{}" mark would make find return npos and
    // replace throw, so each non-empty error in the list needs it.
    want.replace(want.find("{}"), 2, c.table);
    EXPECT_NE(text_of(opened.error()).find(want), std::string::npos) << opened.error();
  }
  // One request per table until it passes, none after.
  const size_t sent = server.seen().size();
  // `ok` has passed and is opened without a request; `twice` was refused, so it is asked about
  // again. Together they add exactly one request.
  ASSERT_TRUE(DynamoDBExternalManifestStore::open(client, "ok", "vimradb"));
  ASSERT_FALSE(DynamoDBExternalManifestStore::open(client, "twice", "vimradb"));
  EXPECT_EQ(server.seen().size(), sent + 1);
  // The table name alone is the key: a client of another region and endpoint sends nothing
  // for a checked table, and asks for one that is not.
  RecordingServer elsewhere([](const Recorded&, httplib::Response& res) {
    res.set_content(R"({"Table":{"KeySchema":[]}})", "application/x-amz-json-1.0");
  });
  // Differs from the first client in region, endpoint and credentials, so nothing but the table
  // name is shared between the two.
  cloud::DynamoDbConfig other;
  other.region = "us-east-2";
  other.endpoint = elsewhere.url();
  other.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"OTHER", "key", {}});
  other.retry.max_retries = 0;
  auto other_client = std::make_shared<const cloud::DynamoDbClient>(std::move(other));
  // Had this open asked its own server, the answer would have been an empty key schema and a
  // failure. Success shows that the earlier result for `ok` was used.
  EXPECT_TRUE(DynamoDBExternalManifestStore::open(other_client, "ok", "vimradb"));
  EXPECT_TRUE(elsewhere.seen().empty());
  // `fresh` has not been checked before, so the second server is asked and its empty key schema
  // refuses the table.
  EXPECT_FALSE(DynamoDBExternalManifestStore::open(other_client, "fresh", "vimradb"));
  EXPECT_EQ(elsewhere.seen().size(), 1u);

  // The request as DynamoDB wants it: signed for the region, the token sent.
  const auto all_seen = server.seen();
  // The first recorded request belongs to `ok`, the first case. The reference points into
  // all_seen, which must stay in scope while it is used.
  const Recorded& first = all_seen.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("X-Amz-Target"), "DynamoDB_20120810.DescribeTable");
  EXPECT_EQ(first.header("Content-Type"), "application/x-amz-json-1.0");
  // The credential scope has the form key/date/region/service/aws4_request. The date changes from
  // day to day, so the parts before and after it are checked separately.
  EXPECT_TRUE(first.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_NE(first.header("Authorization").find("/eu-west-1/dynamodb/aws4_request"), std::string::npos);
  EXPECT_EQ(first.header("X-Amz-Security-Token"), "tok3n");
  EXPECT_EQ(first.body, R"({"TableName":"ok"})");
}

// A server answering the store's Query and GetItem with one fixed item.
struct OneItem {
  std::string item;  // JSON of the item, or "" for none
  // The handler captures `this` and reads the item when a request arrives. The item is declared
  // first so that it exists before the server starts and outlives it; a copied or moved object
  // would leave the handler pointing at the old one.
  RecordingServer server{[this](const Recorded& r, httplib::Response& res) {
    const std::string op = target_of(r);
    if (op == "DescribeTable") {
      res.set_content(
          R"({"Table":{"KeySchema":[{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}]}})",
          "application/x-amz-json-1.0");
    } else if (op == "Query") {
      // The item text is pasted in as it is, so a case has to supply valid JSON even when its
      // content is odd. An empty text becomes an empty result, not an error.
      res.set_content(item.empty() ? R"({"Count":0,"Items":[]})" : R"({"Count":1,"Items":[)" + item + "]}",
                      "application/x-amz-json-1.0");
    } else {
      // Takes every operation other than the two above, and answers in the shape of GetItem.
      res.set_content(item.empty() ? "{}" : R"({"Item":)" + item + "}", "application/x-amz-json-1.0");
    }
  }};
};

// Reads each item twice, through the Query of the latest lookup and through the GetItem of the
// lookup by version. The two need different columns: the second already has version 3 from its
// caller, so it accepts items whose version is missing or malformed.
TEST(DynamoDBStore, ItemsAsStored) {
  const std::string base = "s3://b/ds";
  // The same text is expected when the path has the wrong type, although it speaks of a number.
  const std::string not_number = "dynamodb error: found entries for s3://b/ds but the returned data is not number type";
  struct Case {
    const char* item;
    std::string latest_error;  // empty: reads
    std::string get_error;
  };
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold. An empty path passes the type
  // check and fails later, on the naming scheme. "+3" is read as 3, while a size of "1e3" is not
  // taken as 1000 but dropped.
  const Case cases[] = {
      {R"({"version":{"S":"3"},"path":{"S":"b/ds/_versions/3.manifest"}})", not_number, ""},
      {R"({"version":{"N":"3"},"path":{"N":"3"}})", not_number, "key path is not a string"},
      {R"({"version":{"N":"1.5"},"path":{"S":"b/ds/_versions/3.manifest"}})",
       "dynamodb error: could not parse the version number returned 1.5, error: invalid digit found in string", ""},
      {R"({"version":{"N":""},"path":{"S":"b/ds/_versions/3.manifest"}})",
       "could not parse the version number returned , error: cannot parse integer from empty string", ""},
      {R"({"version":{"N":"18446744073709551616"},"path":{"S":"b/ds/_versions/3.manifest"}})",
       "error: number too large to fit in target type", ""},
      {R"({"path":{"S":"b/ds/_versions/3.manifest"}})",
       "dynamodb error: found entries for s3://b/ds but the returned data does not contain version column", ""},
      {R"({"version":{"N":"3"}})",
       "dynamodb error: found entries for s3://b/ds but the returned data does not contain path column",
       "key path is not present"},
      {R"({"version":{"N":"3"},"path":{"S":""}})", "Path does not follow known manifest naming convention.",
       "Path does not follow known manifest naming convention."},
      // Size and tag are read leniently: a bad one is simply absent.
      {R"({"version":{"N":"+3"},"path":{"S":"b/ds/_versions/3.manifest"},"size":{"S":"12"},"e_tag":{"N":"1"}})", "", ""},
      {R"({"version":{"N":"3"},"path":{"S":"b/ds/_versions/3.manifest"},"size":{"N":"1e3"},"committer":{"BOOL":true}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    OneItem peer{c.item};
    // All cases share the table name `items`. Once it has passed, later opens skip DescribeTable
    // even though each case has a new server.
    auto store = DynamoDBExternalManifestStore::open(client_for(peer.server), "items", "vimradb").value();
    auto latest = store->get_latest_manifest_location(base);
    auto got = store->get_manifest_location(base, 3);
    if (c.latest_error.empty()) {
      ASSERT_TRUE(latest) << latest.error();
      // One star unwraps the Result and the other the optional, which would be empty for a dataset
      // without versions. Size and tag are expected absent in every passing row, because a row
      // either lacks them or holds them in an unusable form.
      EXPECT_EQ(**latest, (ManifestLocation{3, Path::from("b/ds/_versions/3.manifest"), std::nullopt,
                                            ManifestNamingScheme::V1, std::nullopt}));
    } else {
      ASSERT_FALSE(latest);
      EXPECT_NE(text_of(latest.error()).find(c.latest_error), std::string::npos) << latest.error();
    }
    if (c.get_error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(text_of(got.error()).find(c.get_error), std::string::npos) << got.error();
    }
  }
  // A stored path of no naming scheme: get gives the text, the location lookups fail.
  OneItem odd{R"({"version":{"N":"3"},"path":{"S":"b/ds/elsewhere"}})"};
  auto store = DynamoDBExternalManifestStore::open(client_for(odd.server), "items", "vimradb").value();
  EXPECT_EQ(store->get(base, 3).value(), "b/ds/elsewhere");
  // The latest lookup asks for the newest item only, consistently.
  (void)store->get_latest_manifest_location(base);
  const auto seen = odd.server.seen();
  // The last request is the latest lookup's Query; the get before it was a GetItem. A further call
  // on the store placed in between would change what this looks at.
  const Recorded& q = seen.back();
  EXPECT_EQ(target_of(q), "Query");
  // Descending order with a limit of one yields the highest version; ascending order would yield
  // the lowest. A consistent read is needed to see a version committed a moment ago. The parts are
  // searched one by one, so the order of the fields is left open.
  for (const char* part : {R"("ConsistentRead":true)", R"("Limit":1)", R"("ScanIndexForward":false)",
                           R"("KeyConditionExpression":"base_uri = :base_uri")",
                           R"("ExpressionAttributeValues":{":base_uri":{"S":"s3://b/ds"}})"}) {
    EXPECT_NE(q.body.find(part), std::string::npos) << part << " in " << q.body;
  }
}

TEST(DynamoDBStore, PutsAndTheirFailures) {
  // The handler captures these three by reference, so assigning to them decides the next answer.
  // They are declared before the server and so outlive its handler.
  int status = 200;
  std::string answer = "{}";
  http::Headers extra;
  RecordingServer server([&](const Recorded& r, httplib::Response& res) {
    // The schema check gets its good answer before status and headers are applied, so the settings
    // below affect just the item requests.
    if (target_of(r) == "DescribeTable") {
      res.set_content(
          R"({"Table":{"KeySchema":[{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}]}})",
          "application/x-amz-json-1.0");
      return;
    }
    res.status = status;
    for (const auto& [k, v] : extra) res.set_header(k, v);
    res.set_content(answer, "application/x-amz-json-1.0");
  });
  auto store = DynamoDBExternalManifestStore::open(client_for(server), "puts", "vimradb").value();
  // The version is the largest uint64_t. It travels as decimal text, where a detour through a
  // double would round it. A size of 0 must be sent as "0" and not be taken for an unknown size.
  ASSERT_TRUE(store->put_if_not_exists("s3://b/ds", 18446744073709551615ull, "b/ds/_versions/x.manifest", 0, "tag"));
  const std::string put = server.seen().back().body;
  // The last string needs the x delimiter: its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string too early.
  for (const char* part : {R"("version":{"N":"18446744073709551615"})", R"("size":{"N":"0"})",
                           R"("committer":{"S":"vimradb"})", R"("e_tag":{"S":"tag"})",
                           R"x("ConditionExpression":"attribute_not_exists(base_uri) AND attribute_not_exists(version)")x"}) {
    EXPECT_NE(put.find(part), std::string::npos) << part << " in " << put;
  }
  ASSERT_TRUE(store->put_if_exists("s3://b/ds", 0, "p", 1, std::nullopt));
  // Without a tag the attribute is left out altogether, neither empty nor null.
  EXPECT_EQ(server.seen().back().body.find("e_tag"), std::string::npos);
  // This text is no part of the attribute_not_exists condition, so the check does tell the two
  // kinds of put apart.
  EXPECT_NE(server.seen().back().body.find("attribute_exists(base_uri) AND attribute_exists(version)"),
            std::string::npos);

  // A service error names its request id (either header) and keeps the answer.
  status = 400;
  answer = R"({"__type":"com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException","message":"The conditional request failed"})";
  extra = {{"x-amz-request-id", "REQ-123"}};
  auto failed = store->put_if_not_exists("s3://b/ds", 1, "p", 1, std::nullopt);
  ASSERT_FALSE(failed);
  // A refused condition arrives as an ordinary IO error. Callers who need to know the reason have
  // to look at the wrapped service error, as done below.
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::IO);
  std::string text = text_of(failed.error());
  EXPECT_NE(text.find("WrappedSdkError: request_id: REQ-123, service_error: "), std::string::npos) << text;
  EXPECT_NE(text.find("ConditionalCheckFailedException"), std::string::npos) << text;
  // The pointer leads into the error held by `failed`, so that result has to stay alive while it
  // is used.
  auto* wrapped = failed.error().source()->as<WrappedSdkError>();
  ASSERT_NE(wrapped, nullptr);
  // The code is the part after the '#' of the __type value; the namespace in front of it is
  // dropped.
  EXPECT_EQ(wrapped->failure().error_code(), "ConditionalCheckFailedException");
  // With both headers present the id from x-amzn-RequestId is used, AMZN-9 and not REQ-123.
  extra = {{"x-amzn-RequestId", "AMZN-9"}, {"x-amz-request-id", "REQ-123"}};
  EXPECT_NE(text_of(store->put_if_exists("s3://b/ds", 1, "p", 1, std::nullopt).error()).find("request_id: AMZN-9"),
            std::string::npos);
  // An error answer that names no error type is unreadable, and still carries its id.
  status = 500;
  // The headers set for the previous call are still in force, which is why the id expected below
  // is AMZN-9 again.
  answer = "<html>oops</html>";
  auto unreadable = store->get("s3://b/ds", 1);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(text_of(unreadable.error()).find("request_id: AMZN-9, service_error: Response { status: 500"),
            std::string::npos)
      << unreadable.error();
  // No secret reaches any text.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("tok3n"), std::string::npos);
  // A debug string that printed the client's credentials would contain the secret key set in
  // client_for.
  EXPECT_EQ(store->debug_string().find("s3cr3t"), std::string::npos) << store->debug_string();
  EXPECT_EQ(failed.error().debug_string().find("s3cr3t"), std::string::npos);
}

TEST(DynamoDBStore, DeleteWalksPagesAndSkipsOddItems) {
  // The first page holds a numeric version, a version of string type and an item without one, so
  // just version 1 can be deleted from it. Its LastEvaluatedKey leads on to the second page, which
  // has no such key and ends the walk.
  std::vector<std::string> pages = {
      R"({"Items":[{"base_uri":{"S":"u"},"version":{"N":"1"}},{"base_uri":{"S":"u"},"version":{"S":"2"}},{"base_uri":{"S":"u"}}],"LastEvaluatedKey":{"base_uri":{"S":"u"},"version":{"N":"1"}}})",
      R"({"Items":[{"base_uri":{"S":"u"},"version":{"N":"007"}}]})",
  };
  size_t queries = 0;
  bool repeat_key = false;
  RecordingServer server([&](const Recorded& r, httplib::Response& res) {
    const std::string op = target_of(r);
    std::string body = "{}";
    if (op == "DescribeTable") {
      body = R"({"Table":{"KeySchema":[{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}]}})";
    } else if (op == "Query") {
      // Query 0 gets the first page and each later one the second. With repeat_key set it is the
      // first page every time, and with it the same LastEvaluatedKey.
      body = repeat_key ? pages[0] : pages[std::min(queries, pages.size() - 1)];
      ++queries;
    }
    res.set_content(body, "application/x-amz-json-1.0");
  });
  auto store = DynamoDBExternalManifestStore::open(client_for(server), "deletes", "vimradb").value();
  ASSERT_TRUE(store->delete_("u"));
  std::vector<std::string> deleted;
  std::string second_query;
  for (const auto& r : server.seen()) {
    if (target_of(r) == "DeleteItem") deleted.push_back(r.body);
    // The first Query has no start key, so this picks out the request for the second page.
    if (target_of(r) == "Query" && r.body.find("ExclusiveStartKey") != std::string::npos) second_query = r.body;
  }
  // The version text goes back exactly as read.
  EXPECT_EQ(deleted, (std::vector<std::string>{R"({"Key":{"base_uri":{"S":"u"},"version":{"N":"1"}},"TableName":"deletes"})",
                                               R"({"Key":{"base_uri":{"S":"u"},"version":{"N":"007"}},"TableName":"deletes"})"}));
  EXPECT_NE(second_query.find(R"("ExclusiveStartKey":{"base_uri":{"S":"u"},"version":{"N":"1"}})"), std::string::npos)
      << second_query;
  // Unlike the latest lookup, a delete needs all the versions, so it sets no limit.
  EXPECT_EQ(second_query.find("Limit"), std::string::npos);

  // A peer that hands back the same page key for ever is an error, not a hang.
  repeat_key = true;
  // The key of the first answer is sent back and the next answer names it again. A walk that
  // merely continued until the key was missing would never end here.
  auto looping = store->delete_("u");
  ASSERT_FALSE(looping);
  EXPECT_NE(text_of(looping.error()).find("repeated its page key"), std::string::npos) << looping.error();
}

// Whatever bytes come back, each request ends in an answer or an error.
TEST(DynamoDBClient, CorruptAnswersAreErrors) {
  // Each body goes to all three requests, though many are shaped for one of them: Table for
  // DescribeTable, Item for GetItem, Items for Query. The 10000 nested brackets would exhaust the
  // stack of a parser that recursed without a limit. The padded body exceeds 17 MiB, because 17 <<
  // 20 is 17825792 bytes.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      "{\"Table\":",
      R"({"Table":[]})",
      R"({"Table":{"KeySchema":{}}})",
      R"({"Table":{"KeySchema":[1]}})",
      R"({"Table":{"KeySchema":[{"AttributeName":1,"KeyType":"HASH"}]}})",
      R"({"Item":[]})",
      R"({"Item":{"path":{}}})",
      R"({"Item":{"path":{"S":1}}})",
      R"({"Item":{"path":{"S":"a","N":"1"}}})",
      R"({"Items":{}})",
      R"({"Items":[1]})",
      R"({"Items":[{"version":{"N":["1"]}}]})",
      R"({"Items":[],"LastEvaluatedKey":[]})",
      std::string(10000, '[') + std::string(10000, ']'),
      // Larger than any answer of these requests may be.
      R"({"Items":[],"Pad":")" + std::string(size_t{17} << 20, 'x') + R"("})",
  };
  // The handler reads this when a request arrives, so the loop sets it before making its three
  // calls.
  std::string body;
  RecordingServer server([&](const Recorded&, httplib::Response& res) { res.set_content(body, "application/json"); });
  auto client = client_for(server);
  cloud::QueryRequest q;
  q.table_name = "t";
  q.key_condition = "base_uri = :base_uri";
  q.values = {{":base_uri", cloud::AttributeValue::s("u")}};
  for (const auto& b : bodies) {
    // The trace is cut to 60 characters, since two of the bodies are far too long to print.
    SCOPED_TRACE(b.substr(0, 60));
    body = b;
    auto d = client->describe_table("t");
    auto g = client->get_item("t", {{"base_uri", cloud::AttributeValue::s("u")}}, true);
    auto q1 = client->query(q);
    // At least one of them is fed a body it must refuse; none may crash or hang.
    const bool any_error = !d || !g || !q1;
    EXPECT_TRUE(any_error);
    // Successful results become null pointers and are skipped. The others point into d, g and q1,
    // which live until the end of this round.
    for (const cloud::DynamoFailure* f : {d ? nullptr : &d.error(), g ? nullptr : &g.error(), q1 ? nullptr : &q1.error()}) {
      if (f != nullptr) {
        // Unreadable, or (the endless one) cut off on the way in.
        EXPECT_TRUE(f->kind == cloud::DynamoFailure::Kind::Response || f->kind == cloud::DynamoFailure::Kind::Dispatch)
            << f->debug_string();
      }
    }
  }
}

}  // namespace
}  // namespace vimra::table_format
