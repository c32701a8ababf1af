#include "vimra-table/commit_handler_selection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace vimra::table_format {
namespace {

// The lookup owns the map through its capture, so it can be copied and kept after the argument is
// gone, as the namespace-level kEnv does.
io::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const io::EnvLookup kEnv = env_of({{"HOME", "/home/u"}});

TEST(CommitHandlerFromUrl, SchemeTable) {
  struct Case {
    const char* uri;
    const char* handler;
  };
  // A colon alone does not make a scheme: `C:\data` is a drive path and must not be refused as the
  // unknown scheme `C`. Schemes match in either case, so `FILE` equals `file`.
  const Case cases[] = {
      {"C:\\data\\t.vimra", "RenameCommitHandler"},
      {"data\\t.vimra", "RenameCommitHandler"},
      {"data/t.vimra", "RenameCommitHandler"},
      {"/data/t.vimra", "RenameCommitHandler"},
      {"\\\\server\\share\\t.vimra", "RenameCommitHandler"},
      {"~/t.vimra", "RenameCommitHandler"},
      {"file:///data/t.vimra", "RenameCommitHandler"},
      {"FILE:///data/t.vimra", "RenameCommitHandler"},
      {"file-object-store:///data/t.vimra", "RenameCommitHandler"},
      {"s3://bucket/t.vimra", "ConditionalPutCommitHandler"},
      {"gs://bucket/t.vimra", "ConditionalPutCommitHandler"},
      {"az://bucket/t.vimra", "ConditionalPutCommitHandler"},
      {"memory:///t.vimra", "ConditionalPutCommitHandler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto h = commit_handler_from_url(c.uri, std::nullopt, kEnv);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ((*h)->debug_string(), c.handler);
  }
}

// A local path is told by its text alone: with no current folder to resolve it against, a
// relative path still gets the rename handler.
TEST(CommitHandlerFromUrl, ALocalPathNeedsNoCurrentFolder) {
  const std::filesystem::path back = std::filesystem::current_path();
  // The process id keeps two runs of the suite on one machine from removing each other's folder.
  const std::filesystem::path gone = std::filesystem::temp_directory_path() / ("handler-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  // POSIX lets a process remove the folder it stands in. From here on, asking for the current
  // folder fails, so a selection that made the path absolute would return an error or throw.
  std::filesystem::remove(gone);
  auto h = commit_handler_from_url("data/t.vimra", std::nullopt, kEnv);
  // Restored before the first assertion, because a failed ASSERT returns at once and would leave
  // later tests in a folder that no longer exists.
  std::filesystem::current_path(back);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ((*h)->debug_string(), "RenameCommitHandler");
}

TEST(CommitHandlerFromUrl, UnknownSchemesAreNotGivenTheUnsafeHandler) {
  // Two writers under an unsafe handler overwrite each other's versions without notice.
  auto unknown = commit_handler_from_url("xy://bucket/t.vimra", std::nullopt, kEnv);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(unknown.error().to_string().find("`xy`"), std::string::npos) << unknown.error();
  EXPECT_NE(unknown.error().to_string().find("commit handler explicitly"), std::string::npos);

  // OSS claims versions with its create-only put, as S3 does.
  auto oss = commit_handler_from_url("oss://bucket/t.vimra", std::nullopt, kEnv);
  ASSERT_TRUE(oss) << oss.error();
  EXPECT_NE(dynamic_cast<const ConditionalPutCommitHandler*>(oss->get()), nullptr);

  // The caller who wants the unsafe handler passes it.
  auto unsafe = std::make_shared<const UnsafeCommitHandler>();
  // The scheme refused above passes once a handler is given. Comparing the shared pointers proves
  // that the caller's own object comes back, not a new one of the same type.
  EXPECT_EQ(choose_commit_handler("xy://bucket/t.vimra", unsafe, std::nullopt, kEnv).value(), unsafe);
}

TEST(CommitHandlerFromUrl, DdbQuery) {
  const std::string one = "`s3+ddb://` scheme and expects exactly one query `ddbTableName`";
  const std::string empty = "`s3+ddb://` scheme requires non empty dynamodb table name";
  struct Case {
    const char* uri;
    std::string message;  // empty: the query is valid
  };
  // The key is matched by case. `a%2Db` and `a+b` would decode to other texts and are refused,
  // while the plain `my-table` passes. A trailing `&` adds no second query.
  const Case cases[] = {
      {"s3+ddb://bucket/t", one},
      {"s3+ddb://bucket/t?ddbTableName=t&x=1", one},
      {"s3+ddb://bucket/t?ddbtablename=t", one},
      {"s3+ddb://bucket/t?ddbTableName=a%2Db", one},
      {"s3+ddb://bucket/t?ddbTableName=a+b", one},
      {"s3+ddb://bucket/t?ddbTableName=", empty},
      {"s3+ddb://bucket/t?ddbTableName", empty},
      {"s3+ddb://bucket/t?ddbTableName=t&", ""},
      {"s3+ddb://bucket/t?ddbTableName=my-table", ""},
  };
  // A valid query goes on to the table check, here against a closed loopback port.
  io::ObjectStoreParams params;
  params.storage_options = io::StorageOptions{{"dynamodb_endpoint", "http://127.0.0.1:1"},
                                              {"aws_access_key_id", "AKID"},
                                              {"aws_secret_access_key", "not-a-secret"},
                                              {"aws_region", "us-east-1"},
                                              {"client_max_retries", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto h = commit_handler_from_url(c.uri, params, kEnv, cloud::AwsChainSettings{});
    // The valid queries fail as well, since nothing answers at the endpoint. The kind tells how
    // far a case got: InvalidInput means the query was refused, IO means that a request was tried.
    ASSERT_FALSE(h);
    if (c.message.empty()) {
      EXPECT_EQ(h.error().kind(), VimraError::Kind::IO) << h.error();
      EXPECT_NE(h.error().to_string().find("WrappedSdkError: request_id: unknown, no service error"),
                std::string::npos)
          << h.error();
    } else {
      EXPECT_EQ(h.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(h.error().to_string().find(c.message), std::string::npos) << h.error();
    }
  }
  // The nothing between `&&` yields no pair, `+` becomes a space, `%21` becomes `!`, and a key
  // without `=` is still kept.
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=x+y%21&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

TEST(ChooseCommitHandler, CallerRules) {
  auto mine = std::make_shared<const RenameCommitHandler>();
  // The query itself is valid here, so the refusal comes from the combination with a handler.
  auto exclusive = choose_commit_handler("s3+ddb://b/t?ddbTableName=t", mine, std::nullopt, kEnv);
  ASSERT_FALSE(exclusive);
  EXPECT_NE(exclusive.error().to_string().find("`s3+ddb://` scheme and custom commit handler are mutually exclusive"),
            std::string::npos);
  EXPECT_EQ(choose_commit_handler("s3://b/t", mine, std::nullopt, kEnv).value(), mine);

  io::ObjectStoreParams params;
  // The store pointer is null: having given_store set is enough for the refusal, even though
  // `memory` is a scheme that would otherwise select a handler.
  params.given_store = io::GivenStore{nullptr, *io::Url::parse("memory:///")};
  auto custom = choose_commit_handler("memory:///t", nullptr, params, kEnv);
  ASSERT_FALSE(custom);
  EXPECT_NE(custom.error().to_string().find(
                "when creating a dataset with a custom object store the commit_handler must also be specified"),
            std::string::npos);
  // With params present but no given store, the choice falls back to the scheme.
  EXPECT_EQ(choose_commit_handler("memory:///t", nullptr, io::ObjectStoreParams{}, kEnv).value()->debug_string(),
            "ConditionalPutCommitHandler");
}

TEST(ResolveDynamodbEndpoint, OptionWinsOverTheEnvironment) {
  auto env = env_of({{"DYNAMODB_ENDPOINT", "http://env:8000"}});
  EXPECT_EQ(resolve_dynamodb_endpoint({{"dynamodb_endpoint", ""}}, env), "");
  // Option keys are compared by exact case, so this one is passed over and the environment's
  // endpoint is used.
  EXPECT_EQ(resolve_dynamodb_endpoint({{"DynamoDB_Endpoint", "http://opt"}}, env), "http://env:8000");
  EXPECT_EQ(resolve_dynamodb_endpoint({}, env_of({})), std::nullopt);
}

}  // namespace
}  // namespace vimra::table_format
