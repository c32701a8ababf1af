/*
 * Builds an S3 store from a location and its options. new_store fills gaps in the options from the
 * environment, then settles the region, the credentials and the client configuration, in that
 * order, because each step reads what the one before left. Finding the region may send one request
 * to S3. The helpers keep no state; what they read from outside comes through AwsProviderSettings.
 */
#include "vimra-io/providers/aws.h"

#include <fmt/format.h>

#include "platform/http/request.h"
#include "platform/objstore/cloud/s3.h"
#include "platform/utf8/ascii.h"
#include "platform/utf8/utf8.h"
#include "vimra-io/providers/config_keys.h"
#include "vimra-io/providers/store_start.h"

namespace vimra::io {
namespace {

// An empty value counts as present; only a missing key gives nullopt.
std::optional<std::string> get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

VimraError s3_generic(const std::string& message) {
  return VimraError::from_object_store_error(objstore::Error::generic("S3", message));
}

}  // namespace

objstore::Error aws_credentials_failure(const objstore::Error& chain_error) {
  return objstore::Error::generic_from(
      "N/A", VimraError::internal(fmt::format("Failed to get AWS credentials: {}", chain_error.to_string())));
}

namespace {

// Without fixed settings each call reads the process again, which new_store can cause up to three
// times: for the environment, the default region and the credential chain.
cloud::AwsChainSettings chain_of(const AwsProviderSettings& s) {
  return s.chain ? *s.chain : cloud::AwsChainSettings::from_process();
}

// The S3 client from its option map, or the reason a value is refused.
std::expected<objstore::S3Config, std::string> s3_config_from(const std::map<std::string, std::string>& m,
                                                              const Url& url) {
  objstore::S3Config c;
  // Tested for emptiness only after the loop, so a refused option value is reported ahead of a
  // missing bucket.
  c.bucket = url.host();
  for (const auto& [key, value] : m) {
    // Client keys such as timeouts are handed over first and do not reach the S3 comparisons
    // below.
    if (http::ClientOptions::is_client_key(key)) {
      VIMRA_TRY(c.client.apply(key, value));
      continue;
    }
    auto flag = [&](bool& out) -> std::expected<void, std::string> {
      auto v = http::parse_flag(value);
      // The parse error does not know which option it came from, so the key is added here.
      if (!v) return std::unexpected(v.error() + " for " + key);
      out = *v;
      return {};
    };
    if (key == "aws_endpoint") {
      c.endpoint = value;
    } else if (key == "aws_region") {
      // new_store replaces this with the region it settled on.
      c.region = value;
    } else if (key == "aws_virtual_hosted_style_request") {
      VIMRA_TRY(flag(c.virtual_hosted_style));
    } else if (key == "aws_skip_signature") {
      VIMRA_TRY(flag(c.skip_signature));
    } else if (key == "aws_conditional_put") {
      if (value == "etag") {
        c.conditional_put = objstore::S3Config::ConditionalPut::ETag;
      } else if (value == "disabled") {
        c.conditional_put = objstore::S3Config::ConditionalPut::Disabled;
      } else {
        return std::unexpected("Unknown aws_conditional_put \"" + value + "\"");
      }
    } else if (key == "aws_copy_if_not_exists") {
      // "header: <name>: <value>"
      std::string_view v = value;
      if (!v.starts_with("header:")) return std::unexpected("Unknown aws_copy_if_not_exists \"" + value + "\"");
      // Seven is the length of "header:".
      v.remove_prefix(7);
      // Splits at the first colon, so the header's value may hold more of them: "header: x-copy:
      // a:b" gives the name "x-copy" and the value "a:b".
      size_t colon = v.find(':');
      if (colon == std::string_view::npos)
        return std::unexpected("Unknown aws_copy_if_not_exists \"" + value + "\"");
      auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return std::string(s);
      };
      c.copy_if_not_exists_header = std::pair{trim(v.substr(0, colon)), trim(v.substr(colon + 1))};
    }
    // Every other key is the client's to know; this client has no use for it.
  }
  if (c.bucket.empty()) return std::unexpected(std::string("Missing bucket name"));
  return c;
}

}  // namespace

void merge_s3_environment(StorageOptions& options, const cloud::EnvBlock& env) {
  for (const auto& [name, value] : env) {
    // A pair that is not valid UTF-8 is passed over rather than failing the whole merge.
    if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
    // Lowered first, so AWS_REGION is looked up as aws_region. Variables that are no S3 key are
    // skipped.
    auto canonical = parse_s3_config_key(utf8::lower_ascii(name));
    if (!canonical) continue;
    options.try_emplace(*canonical, value);
  }
}

Result<std::optional<std::string>> choose_s3_region(const Url& base, const std::map<std::string, std::string>& s3,
                                                   const AwsProviderSettings& settings) {
  if (auto r = get(s3, "aws_region")) return std::optional<std::string>(*r);
  // An empty optional is not an error: make_s3_credentials then falls back to the default region
  // lookup.
  if (s3.contains("aws_endpoint")) return std::optional<std::string>();
  const std::string& bucket = base.host();
  if (bucket.empty())
    return std::unexpected(VimraError::invalid_input(fmt::format("Could not parse bucket from url: {}", base.to_string())));
  http::ClientOptions options;
  // Set before the loop, so the caller's client options can override both timeouts.
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(5);
  for (const auto& [key, value] : s3) {
    if (!http::ClientOptions::is_client_key(key)) continue;
    if (auto r = options.apply(key, value); !r) return std::unexpected(VimraError::io_from_message(r.error()));
  }
  // Set after the loop, so a plain http scheme in the settings works whatever the options say.
  if (settings.bucket_region_scheme == "http") options.allow_http = true;
  http::Client client(options);
  std::string url = settings.bucket_region_scheme + "://" + bucket + "." + settings.bucket_region_domain;
  auto r = client.send({"HEAD", url, {}, {}});
  if (!r) return std::unexpected(s3_generic(fmt::format("Failed to resolve region for bucket '{}'", bucket)));
  // Only 404 is refused by status. S3 names the region in the header on other answers too, such as
  // 403 for a private bucket, and the request carries no signature.
  if (r->status == 404) return std::unexpected(s3_generic(fmt::format("Bucket '{}' not found", bucket)));
  auto region = r->header("x-amz-bucket-region");
  bool visible = region.has_value();
  if (region) {
    // Accepts printable ASCII and tab. A missing header and one with other characters end in the
    // same error below.
    for (unsigned char c : *region) visible &= (c >= 32 && c <= 126) || c == '\t';
  }
  if (!visible) return std::unexpected(s3_generic(fmt::format("Failed to parse the region for bucket '{}'", bucket)));
  return std::optional<std::string>(*region);
}

std::shared_ptr<cloud::CredentialProvider> static_s3_credentials(const std::map<std::string, std::string>& s3) {
  auto id = get(s3, "aws_access_key_id");
  auto secret = get(s3, "aws_secret_access_key");
  // Null tells make_s3_credentials to go on to the default chain; half a key pair counts as none.
  // The session token is optional.
  if (!id || !secret) return nullptr;
  return std::make_shared<cloud::StaticCredentialProvider>(
      cloud::AwsCredential{*id, *secret, get(s3, "aws_session_token")});
}

S3Credentials make_s3_credentials(std::chrono::nanoseconds refresh_offset,
                                  std::shared_ptr<cloud::CredentialProvider> given,
                                  const std::optional<std::map<std::string, std::string>>& s3,
                                  std::optional<std::string> region, const AwsProviderSettings& settings) {
  S3Credentials out;
  // The region is settled first, also when the caller brings the credentials.
  if (region) {
    out.region = *region;
  } else {
    // Asked only when no region was passed in, which in new_store means a custom endpoint without
    // "aws_region".
    out.region = cloud::aws_default_region(chain_of(settings)).value_or("us-west-2");
  }
  if (given) {
    out.provider = std::move(given);
  } else if (auto fixed = s3 ? static_s3_credentials(*s3) : nullptr) {
    out.provider = std::move(fixed);
  } else {
    // A local copy, so the STS endpoint set below does not leak into the provider's settings and
    // from there into other stores.
    cloud::AwsChainSettings chain = chain_of(settings);
    // The web identity step trades its token at the STS endpoint the options name, if any.
    if (s3) {
      // An empty endpoint is ignored, which leaves the chain's own setting in place.
      if (auto sts = s3->find("aws_endpoint_url_sts"); sts != s3->end() && !sts->second.empty()) {
        chain.sts_endpoint = sts->second;
      }
    }
    out.provider = std::make_shared<cloud::AwsCredentialAdapter>(
        std::make_shared<cloud::AwsDefaultChain>(chain), refresh_offset,
        [] { return std::chrono::system_clock::now(); }, aws_credentials_failure);
  }
  return out;
}

Result<ObjectStoreRef> AwsStoreProvider::new_store(Url base, const ObjectStoreParams& params) {
  CloudStoreStart start = cloud_store_start(params);
  // Must come before select_s3_options, or the region, credentials and client would not see the
  // environment's values.
  merge_s3_environment(start.options, chain_of(settings_).env);
  auto s3 = select_s3_options(start.options);
  auto region = VIMRA_TRY(choose_s3_region(base, s3, settings_));
  auto creds = make_s3_credentials(params.credentials_refresh_offset, params.credential_provider, s3, region,
                                   settings_);
  // A default only: "disabled" given by the caller or the environment stays.
  s3.try_emplace("aws_conditional_put", "etag");
  auto endpoint = get(s3, "aws_endpoint");
  // Looked for anywhere in the endpoint, since an R2 endpoint has an account name in front of the
  // domain.
  const bool constant_parts = endpoint && endpoint->find(kR2StorageDomain) != std::string::npos;
  // Comparing optionals makes a missing key simply unequal. The result also decides whether the
  // store claims sorted listings, which S3 directory buckets do not give.
  bool express = get(s3, "aws_s3_express") == std::optional<std::string>("true");
  // S3 directory bucket names end in "--x-s3", so such a bucket is recognised without the option.
  if (!express && base.authority().ends_with("--x-s3")) {
    s3["aws_s3_express"] = "true";
    express = true;
  }
  // Works on a copy: an "s3+ddb" location becomes plain "s3" and loses its query, and the built
  // store reports that scheme.
  Url url = base;
  url.set_scheme("s3");
  url.set_query(std::nullopt);

  auto config = s3_config_from(s3, url);
  if (!config) return std::unexpected(VimraError::io_from_message(config.error()));
  // Set after the option map has been read, so the settled credentials and region win over
  // anything the map put there.
  config->credentials = creds.provider;
  config->retry = start.retry;
  config->region = creds.region;
  return build_store({.inner = objstore::S3Store::make(std::move(*config)),
                      .scheme = url.scheme(),
                      .block_size = start.block_size,
                      .use_constant_size_upload_parts = constant_parts,
                      .list_is_lexically_ordered = !express,
                      .io_parallelism = 64,
                      .download_retry_count = start.download_retry_count});
}

}  // namespace vimra::io
