#include "platform/cloud/aws_chain.h"

#include <cctype>
#include <fstream>
#include <sstream>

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

objstore::Result<AwsCredential> AwsDefaultChain::get_credential() {
  auto id = env_lookup(settings_.env, "AWS_ACCESS_KEY_ID");
  auto secret = env_lookup(settings_.env, "AWS_SECRET_ACCESS_KEY");
  if (id && secret && !id->empty() && !secret->empty()) {
    return AwsCredential{*id, *secret, env_lookup(settings_.env, "AWS_SESSION_TOKEN")};
  }
  const std::string profile = profile_name(settings_);
  for (const std::string& path : {credentials_path(settings_), config_path(settings_)}) {
    auto text = read_file(path);
    if (!text) continue;
    auto fid = profile_value(*text, profile, "aws_access_key_id");
    auto fsecret = profile_value(*text, profile, "aws_secret_access_key");
    if (fid && fsecret) return AwsCredential{*fid, *fsecret, profile_value(*text, profile, "aws_session_token")};
  }
  return std::unexpected(objstore::Error::generic(
      "S3", "no AWS credentials found in the environment or the profile files (profile \"" + profile + "\")"));
}

}  // namespace cloud
