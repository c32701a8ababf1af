/*
 * Walks the AWS credential sources in a fixed order and returns the first that yields keys; the
 * default region is looked up in a similar way. AwsDefaultChain::fetch() drives the walk. A source
 * helper returns nullopt when its source is not set up, which lets the walk go on, while an error
 * from web identity or the container endpoint ends it. The JSON and XML parsers turn endpoint
 * answers into an ExpiringCredential. Inputs come from one AwsChainSettings, and the http clients
 * are function-local statics shared between calls.
 */
#include "platform/cloud/aws_chain.h"
#include "platform/cloud/url.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/http/request.h"
#include "platform/rt/try.h"

namespace cloud {
namespace {

// The casts to unsigned char matter: isspace is undefined for negative values, which bytes above
// 0x7F have where char is signed. Blank input gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Gives nullopt both for a file that cannot be opened and for one over 1 MiB, so callers cannot
// tell the two apart. The web identity token is read through here too.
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

// Scans line by line and returns the first match in file order. Keys from the file are lowered
// before the comparison but the key argument is not, so it has to be passed in lower case. Profile
// names are compared with their case. An empty value comes back as an empty string, not as
// nullopt.
std::optional<std::string> profile_value(const std::string& text, const std::string& profile, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // An unclosed header such as "[default" ends the current section, so the keys after it are
      // not credited to the previous profile. The check also ensures at least two characters for
      // the substr below.
      if (t.back() != ']') {
        inside = false;
        continue;
      }
      std::string name = trim(std::string_view(t).substr(1, t.size() - 2));
      // "[profile dev]" and "[dev]" both name dev, so the same scan serves the config file and the
      // credentials file.
      if (name.rfind("profile ", 0) == 0) name = trim(std::string_view(name).substr(8));
      inside = name == profile;
      continue;
    }
    if (!inside) continue;
    // Splits at the first '=' only, so a value keeps its own: "aws_session_token = ab==" gives
    // "ab==".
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

namespace {

// Uses no network, which lets from_web_identity choose its STS endpoint without waiting on the
// metadata service. Empty values count as unset and the search moves on.
std::optional<std::string> aws_default_region_without_imds(const AwsChainSettings& s) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto v = env_lookup(s.env, name); v && !v->empty()) return v;
  }
  if (auto text = read_file(config_path(s))) {
    if (auto r = profile_value(*text, profile_name(s), "region"); r && !r->empty()) return r;
  }
  return std::nullopt;
}

// A region name is short and plain; anything else from the peer is not one.
bool is_region_name(std::string_view r) {
  // Letters must be lower case: "us-east-1" passes, while "US-East-1" or an HTML page does not.
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
      return false;
    }
  }
  return true;
}

// Declared ahead because aws_default_region calls it, while its definition needs link_client and
// imds_session from further down.
std::optional<std::string> imds_region(const AwsChainSettings& s);

}  // namespace

std::optional<std::string> aws_default_region(const AwsChainSettings& s) {
  if (auto r = aws_default_region_without_imds(s)) return r;
  return imds_region(s);
}

namespace {

// "2030-01-02T03:04:05Z" (fractions of a second allowed), UTC only.
std::optional<std::chrono::system_clock::time_point> parse_utc_time(const std::string& text) {
  std::tm tm{};
  // strptime returns the first character it did not use, so the fraction and the zone are checked
  // by hand. For "2030-01-02T03:04:05.25Z" the rest is ".25Z"; the digits are dropped, "Z" remains
  // and the expiry falls on the whole second.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  std::string_view rest(end);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads the fields as UTC. mktime would apply the local time zone and shift the expiry.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

objstore::Result<ExpiringCredential> parse_sts_credentials(std::string_view xml) {
  auto fail = [](const std::string& why) {
    return std::unexpected(objstore::Error::generic("S3", "bad STS answer: " + why));
  };
  pugi::xml_document doc;
  // Plain elements only: no DOCTYPE, so no entities to expand.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype)) return fail("not XML");
  // pugixml gives a null node for a missing child, and child() on a null node is null again, so
  // one test after the chain covers all three levels.
  auto creds = doc.child("AssumeRoleWithWebIdentityResponse")
                   .child("AssumeRoleWithWebIdentityResult")
                   .child("Credentials");
  if (!creds) return fail("no Credentials");
  // An absent element and an empty one both give nullopt, so the single check below covers both.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto node = creds.child(name);
    if (!node) return std::nullopt;
    std::string v = node.text().as_string();
    if (v.empty()) return std::nullopt;
    return v;
  };
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  auto token = text("SessionToken");
  auto expiration = text("Expiration");
  if (!id || !secret || !token || !expiration) return fail("a member of Credentials is missing");
  auto expiry = parse_utc_time(*expiration);
  if (!expiry) return fail("bad Expiration");
  return ExpiringCredential{{*id, *secret, *token}, *expiry};
}

objstore::Result<ExpiringCredential> parse_credential_json(std::string_view body) {
  auto fail = [](const std::string& why) {
    return std::unexpected(objstore::Error::generic("S3", "bad credentials answer: " + why));
  };
  // With exceptions off, malformed JSON gives a discarded value, which the next line turns into an
  // error result.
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
  // The session token may be absent, and without an Expiration the credential carries no expiry.
  // Once Expiration is present it must be a valid time: null or a number fails, instead of passing
  // as a credential that does not expire.
  ExpiringCredential out{{*id, *secret, text("Token")}, std::nullopt};
  if (doc.contains("Expiration")) {
    auto e = text("Expiration");
    auto when = e ? parse_utc_time(*e) : std::nullopt;
    if (!when) return fail("bad Expiration");
    out.expiry = *when;
  }
  return out;
}

namespace {

// A short wait: these endpoints answer at once where they exist, and elsewhere the chain
// must not hold a store's first request for long.
http::Client& link_client() {
  // Built on first use and shared by the container and metadata requests; C++ makes the
  // initialisation of a local static thread-safe. Plain http is allowed because the default
  // endpoints are http addresses.
  static http::Client client([] {
    http::ClientOptions o;
    o.allow_http = true;
    o.connect_timeout = std::chrono::milliseconds(1000);
    o.timeout = std::chrono::milliseconds(2000);
    return o;
  }());
  return client;
}

// Gives nullopt when neither URI variable is set, an error when one is set but the endpoint fails,
// and otherwise the parsed answer. Setting either variable therefore keeps the chain from reaching
// the metadata service. The relative form wins when both are set.
std::optional<objstore::Result<ExpiringCredential>> from_container(const AwsChainSettings& s) {
  std::string url;
  if (auto rel = env_lookup(s.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = s.container_endpoint + *rel;
  } else if (auto full = env_lookup(s.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
  } else {
    return std::nullopt;
  }
  http::Headers headers{{"Connection", "close"}};
  if (auto token = env_lookup(s.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) headers.emplace_back("Authorization", *token);
  auto r = link_client().send({"GET", url, headers, {}});
  if (!r || !r->success() || r->body_error)
    return std::unexpected(objstore::Error::generic("S3", "the container credentials endpoint did not answer"));
  return parse_credential_json(r->body);
}

// The metadata service's base URL and a session token for it; none when it is switched
// off or does not answer.
std::optional<std::pair<std::string, http::Headers>> imds_session(const AwsChainSettings& s) {
  if (env_lookup(s.env, "AWS_EC2_METADATA_DISABLED") == std::optional<std::string>("true")) return std::nullopt;
  // The environment variable wins over the settings. Trailing slashes are cut because the paths
  // appended to the base start with one.
  std::string base = env_lookup(s.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(s.imds_endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The PUT has to come first: its answer is the session token that the later GET requests carry
  // in a header. The lifetime asked for, 21600 seconds, is six hours.
  auto token = link_client().send({"PUT",
                                    base + "/latest/api/token",
                                    {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}, {"Connection", "close"}},
                                    {}});
  if (!token || !token->success() || token->body_error) return std::nullopt;
  // These answers come once per credential lifetime: no connection is kept for them.
  return std::make_pair(base, http::Headers{{"X-aws-ec2-metadata-token", token->body}, {"Connection", "close"}});
}

std::optional<std::string> imds_region(const AwsChainSettings& s) {
  auto session = imds_session(s);
  if (!session) return std::nullopt;
  auto r = link_client().send({"GET", session->first + "/latest/meta-data/placement/region", session->second, {}});
  if (!r || !r->success() || r->body_error) return std::nullopt;
  // Trimmed before the check, since a trailing newline would fail is_region_name.
  std::string region = trim(r->body);
  if (!is_region_name(region)) return std::nullopt;
  return region;
}

// STS answers within seconds; plain http only for an endpoint a test gives.
http::Client& sts_client(bool allow_http) {
  // allow_http is fixed when a client is built, so two clients are kept and the argument only
  // chooses between them. Both are created on the first call.
  static auto make = [](bool http_ok) {
    http::ClientOptions o;
    o.allow_http = http_ok;
    o.connect_timeout = std::chrono::milliseconds(3000);
    o.timeout = std::chrono::milliseconds(10000);
    return o;
  };
  static http::Client https_only(make(false));
  static http::Client any(make(true));
  return allow_http ? any : https_only;
}

// Reports each failure as nullopt, even a malformed credential answer, so fetch() then ends in its
// general message naming the sources it tried.
std::optional<ExpiringCredential> from_imds(const AwsChainSettings& s) {
  auto session = imds_session(s);
  if (!session) return std::nullopt;
  const auto& [base, auth] = *session;
  const std::string creds = base + "/latest/meta-data/iam/security-credentials/";
  auto role = link_client().send({"GET", creds, auth, {}});
  if (!role || !role->success() || role->body_error) return std::nullopt;
  // Only the first line of the role listing is used. Without a newline find gives npos, and substr
  // keeps the whole body.
  std::string name = role->body.substr(0, role->body.find('\n'));
  // The name is appended to the URL as one path segment, so an empty name or one with a slash is
  // refused.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto answer = link_client().send({"GET", creds + name, auth, {}});
  if (!answer || !answer->success() || answer->body_error) return std::nullopt;
  auto parsed = parse_credential_json(answer->body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string form_encode(std::string_view v) { return uri_encode(v, /*keep_slash=*/false); }

// A web identity token traded for temporary credentials of a role. The request itself is
// unsigned: the token is the proof.
std::optional<objstore::Result<ExpiringCredential>> from_web_identity(const AwsChainSettings& s,
                                                                      const std::optional<std::string>& config_text,
                                                                      const std::string& profile) {
  auto token_file = env_lookup(s.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role = env_lookup(s.env, "AWS_ROLE_ARN");
  auto session = env_lookup(s.env, "AWS_ROLE_SESSION_NAME");
  // The environment counts only as a pair. If either variable is missing, both values are replaced
  // from the profile, so a token file from one place is not joined with a role from the other. The
  // session name is separate and keeps its environment value.
  if ((!token_file || !role) && config_text) {
    token_file = profile_value(*config_text, profile, "web_identity_token_file");
    role = profile_value(*config_text, profile, "role_arn");
    if (!session) session = profile_value(*config_text, profile, "role_session_name");
  }
  // Up to here a missing setting means the source is not in use and the chain goes on. Past this
  // point each failure is an error that ends the chain.
  if (!token_file || !role || token_file->empty() || role->empty()) return std::nullopt;
  auto fail = [](const std::string& why) {
    return std::unexpected(objstore::Error::generic("S3", "web identity credentials: " + why));
  };
  // Read on each call, so a token file rewritten between fetches is picked up.
  auto token = read_file(*token_file);
  if (!token || trim(*token).empty()) return fail("cannot read the token file " + *token_file);
  std::string endpoint;
  if (s.sts_endpoint) {
    endpoint = *s.sts_endpoint;
  } else if (auto region = aws_default_region_without_imds(s)) {
    endpoint = "https://sts." + *region + kStsDomainSuffix;
  } else {
    endpoint = kStsGlobalEndpoint;
  }
  // The values are encoded because a '&' or '=' inside one would split the form. The token is
  // trimmed so that the file's final newline is not sent as part of it.
  const std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + form_encode(*role) +
                           "&RoleSessionName=" + form_encode(session.value_or("sorvi-session")) +
                           "&WebIdentityToken=" + form_encode(trim(*token));
  http::Request req{"POST", endpoint + "/", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Connection", "close"}}, body};
  // Plain http is permitted only when the endpoint itself starts with it; the regional and global
  // endpoints chosen above use https.
  auto r = sts_client(endpoint.starts_with("http://")).send(req, {1 << 20, std::chrono::milliseconds(10000)});
  if (!r) return fail("STS did not answer: " + r.error().to_string());
  if (r->body_error) return fail("STS answer broke off");
  if (!r->success()) {
    // The error document only adds detail. If it is not XML or has no Code, the code stays empty
    // and the message holds the status alone.
    pugi::xml_document doc;
    std::string code;
    if (doc.load_buffer(r->body.data(), r->body.size(), pugi::parse_default & ~pugi::parse_doctype)) {
      code = doc.child("ErrorResponse").child("Error").child("Code").text().as_string();
    }
    return fail("STS answered " + std::to_string(r->status) + (code.empty() ? "" : ": " + code));
  }
  return parse_sts_credentials(r->body);
}

}  // namespace

objstore::Result<ExpiringCredential> AwsDefaultChain::fetch() {
  auto id = env_lookup(settings_.env, "AWS_ACCESS_KEY_ID");
  auto secret = env_lookup(settings_.env, "AWS_SECRET_ACCESS_KEY");
  // Both keys must be set and non-empty; a lone AWS_ACCESS_KEY_ID is passed over and the profile
  // files are tried.
  if (id && secret && !id->empty() && !secret->empty()) {
    return ExpiringCredential{{*id, *secret, env_lookup(settings_.env, "AWS_SESSION_TOKEN")}, std::nullopt};
  }
  const std::string profile = profile_name(settings_);
  // The credentials file is read before the config file. Both keys have to come from the same
  // file: an id in one and a secret in the other are not combined.
  for (const std::string& path : {credentials_path(settings_), config_path(settings_)}) {
    auto text = read_file(path);
    if (!text) continue;
    auto fid = profile_value(*text, profile, "aws_access_key_id");
    auto fsecret = profile_value(*text, profile, "aws_secret_access_key");
    if (fid && fsecret)
      return ExpiringCredential{{*fid, *fsecret, profile_value(*text, profile, "aws_session_token")}, std::nullopt};
  }
  // The outer optional says whether the source applies. Its content may itself be an error, which
  // is returned as it is.
  if (auto web = from_web_identity(settings_, read_file(config_path(settings_)), profile)) return *web;
  if (auto container = from_container(settings_)) return *container;
  if (auto imds = from_imds(settings_)) return *imds;
  return std::unexpected(objstore::Error::generic(
      "S3", "no AWS credentials found in the environment, the profile files (profile \"" + profile +
                "\"), the container endpoint or the instance metadata service"));
}

// Drops the expiry, so a caller that keeps the credential for later needs fetch() instead.
objstore::Result<AwsCredential> AwsDefaultChain::get_credential() {
  auto c = VIMRA_TRY(fetch());
  return c.credential;
}

}  // namespace cloud
