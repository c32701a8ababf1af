#include "platform/cloud/aws_chain.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/http/request.h"

namespace cloud {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Profile files are small; a huge one is not a profile file.
  std::string text = ss.str();
  if (text.size() > (1u << 20)) return std::nullopt;
  return text;
}

std::string profile_name(const AwsChainSettings& s) {
  return env_lookup(s.env, "AWS_PROFILE").value_or("default");
}

std::string config_path(const AwsChainSettings& s) {
  if (auto p = env_lookup(s.env, "AWS_CONFIG_FILE")) return *p;
  return s.home + "/.aws/config";
}

std::string credentials_path(const AwsChainSettings& s) {
  if (auto p = env_lookup(s.env, "AWS_SHARED_CREDENTIALS_FILE")) return *p;
  return s.home + "/.aws/credentials";
}

}  // namespace

std::optional<std::string> profile_value(const std::string& text, const std::string& profile, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      if (t.back() != ']') {
        inside = false;
        continue;
      }
      std::string name = trim(std::string_view(t).substr(1, t.size() - 2));
      if (name.rfind("profile ", 0) == 0) name = trim(std::string_view(name).substr(8));
      inside = name == profile;
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(std::string_view(t).substr(0, eq));
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == key) return trim(std::string_view(t).substr(eq + 1));
  }
  return std::nullopt;
}

AwsChainSettings AwsChainSettings::from_process() {
  AwsChainSettings s;
  s.env = process_env_block();
  s.home = env_lookup(s.env, "HOME").value_or("");
  return s;
}

std::optional<std::string> aws_default_region(const AwsChainSettings& s) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto v = env_lookup(s.env, name); v && !v->empty()) return v;
  }
  if (auto text = read_file(config_path(s))) {
    if (auto r = profile_value(*text, profile_name(s), "region"); r && !r->empty()) return r;
  }
  return std::nullopt;
}

objstore::Result<ExpiringCredential> parse_credential_json(std::string_view body) {
  auto fail = [](const std::string& why) {
    return std::unexpected(objstore::Error::generic("S3", "bad credentials answer: " + why));
  };
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty()) return fail("AccessKeyId or SecretAccessKey missing");
  ExpiringCredential out{{*id, *secret, text("Token")}, std::nullopt};
  if (doc.contains("Expiration")) {
    auto e = text("Expiration");
    std::tm tm{};
    const char* end = e ? strptime(e->c_str(), "%Y-%m-%dT%H:%M:%S", &tm) : nullptr;
    if (end == nullptr || (std::string_view(end) != "Z" && std::string_view(end) != "+00:00"))
      return fail("bad Expiration");
    out.expiry = std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return out;
}

namespace {

// A short wait: these endpoints answer at once where they exist, and elsewhere the chain
// must not hold a store's first request for long.
http::Client& link_client() {
  static http::Client client([] {
    http::ClientOptions o;
    o.allow_http = true;
    o.connect_timeout = std::chrono::milliseconds(1000);
    o.timeout = std::chrono::milliseconds(2000);
    return o;
  }());
  return client;
}

std::optional<objstore::Result<ExpiringCredential>> from_container(const AwsChainSettings& s) {
  std::string url;
  if (auto rel = env_lookup(s.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = s.container_endpoint + *rel;
  } else if (auto full = env_lookup(s.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
  } else {
    return std::nullopt;
  }
  http::Headers headers;
  if (auto token = env_lookup(s.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) headers.emplace_back("Authorization", *token);
  auto r = link_client().send({"GET", url, headers, {}});
  if (!r || !r->success() || r->body_error)
    return std::unexpected(objstore::Error::generic("S3", "the container credentials endpoint did not answer"));
  return parse_credential_json(r->body);
}

std::optional<ExpiringCredential> from_imds(const AwsChainSettings& s) {
  if (env_lookup(s.env, "AWS_EC2_METADATA_DISABLED") == std::optional<std::string>("true")) return std::nullopt;
  std::string base = env_lookup(s.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(s.imds_endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto token = link_client().send(
      {"PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, {}});
  if (!token || !token->success() || token->body_error) return std::nullopt;
  http::Headers auth{{"X-aws-ec2-metadata-token", token->body}};
  const std::string creds = base + "/latest/meta-data/iam/security-credentials/";
  auto role = link_client().send({"GET", creds, auth, {}});
  if (!role || !role->success() || role->body_error) return std::nullopt;
  std::string name = role->body.substr(0, role->body.find('\n'));
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto answer = link_client().send({"GET", creds + name, auth, {}});
  if (!answer || !answer->success() || answer->body_error) return std::nullopt;
  auto parsed = parse_credential_json(answer->body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

objstore::Result<ExpiringCredential> AwsDefaultChain::fetch() {
  auto id = env_lookup(settings_.env, "AWS_ACCESS_KEY_ID");
  auto secret = env_lookup(settings_.env, "AWS_SECRET_ACCESS_KEY");
  if (id && secret && !id->empty() && !secret->empty()) {
    return ExpiringCredential{{*id, *secret, env_lookup(settings_.env, "AWS_SESSION_TOKEN")}, std::nullopt};
  }
  const std::string profile = profile_name(settings_);
  for (const std::string& path : {credentials_path(settings_), config_path(settings_)}) {
    auto text = read_file(path);
    if (!text) continue;
    auto fid = profile_value(*text, profile, "aws_access_key_id");
    auto fsecret = profile_value(*text, profile, "aws_secret_access_key");
    if (fid && fsecret)
      return ExpiringCredential{{*fid, *fsecret, profile_value(*text, profile, "aws_session_token")}, std::nullopt};
  }
  if (auto container = from_container(settings_)) return *container;
  if (auto imds = from_imds(settings_)) return *imds;
  return std::unexpected(objstore::Error::generic(
      "S3", "no AWS credentials found in the environment, the profile files (profile \"" + profile +
                "\"), the container endpoint or the instance metadata service"));
}

objstore::Result<AwsCredential> AwsDefaultChain::get_credential() {
  auto c = fetch();
  if (!c) return std::unexpected(c.error());
  return c->credential;
}

}  // namespace cloud
