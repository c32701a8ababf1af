/*
 * Speaks the S3 REST protocol for one bucket and, through settings made by OssStore::make and
 * GcsStore::make, serves OSS and GCS with the same code. Operations build URLs on the bucket URL
 * fixed at construction and pass them to send, which authorises by bearer token, OSS signature or
 * SigV4, or not at all, and then runs the retries. Listings follow continuation tokens through
 * parse_list_page. A multipart upload first obtains an upload id, then gathers one ETag per part,
 * and sends these in part order to complete. Differences between services sit in S3Config: header
 * prefix, create condition, signer and store name.
 */
#include "platform/objstore/cloud/s3.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>

#include "platform/cloud/crypto.h"
#include "platform/cloud/oss_sign.h"
#include "platform/cloud/sigv4.h"
#include "platform/cloud/url.h"
#include "platform/objstore/cloud/wire.h"
#include "platform/rt/try.h"

namespace objstore {
std::string s3_bucket_url(const S3Config& c) {
  if (c.endpoint) {
    std::string e = *c.endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    if (!c.virtual_hosted_style) return e + "/" + cloud::uri_encode(c.bucket, false);
    size_t sep = e.find("://");
    if (sep == std::string::npos) return e;
    // sep + 3 steps over "://", so the bucket goes between the scheme and the host.
    return e.substr(0, sep + 3) + c.bucket + "." + e.substr(sep + 3);
  }
  return "https://" + c.bucket + ".s3." + c.region + ".amazonaws.com";
}

// Stores start out owned by a shared_ptr, which shared_from_this in list_impl and
// put_multipart_opts needs.
std::shared_ptr<S3Store> S3Store::make(S3Config config) {
  return std::shared_ptr<S3Store>(new S3Store(std::move(config)));
}

// bucket_url_ and client_ read the member config_, since the parameter is already moved from.
// Members are initialised in declaration order, so config_ has to be declared ahead of both.
S3Store::S3Store(S3Config config)
    : config_(std::move(config)),
      bucket_url_(s3_bucket_url(config_)),
      client_(std::make_shared<http::Client>(config_.client)) {}

std::string S3Store::display() const {
  if (config_.store_name == "GCS") return "GoogleCloudStorage(" + config_.bucket + ")";
  if (config_.store_name == "OSS") return "AlibabaOSS(" + config_.bucket + ")";
  return "AmazonS3(" + config_.bucket + ")";
}

// Maps the OSS settings onto an S3Config, so the result is an ordinary S3Store with another
// signer, header prefix and create condition.
std::shared_ptr<S3Store> OssStore::make(OssConfig o) {
  S3Config c;
  c.bucket = std::move(o.bucket);
  c.endpoint = o.endpoint.find("://") == std::string::npos ? "https://" + o.endpoint : o.endpoint;
  c.virtual_hosted_style = !o.path_style;
  c.credentials = std::move(o.credentials);
  c.skip_signature = o.allow_anonymous;
  c.client = std::move(o.client);
  c.retry = std::move(o.retry);
  c.store_name = "OSS";
  // OSS refuses to overwrite when this header is true. The same header guards both a create put
  // and copy_if_not_exists.
  c.create_condition = {"x-oss-forbid-overwrite", "true"};
  c.copy_if_not_exists_header = std::pair<std::string, std::string>{"x-oss-forbid-overwrite", "true"};
  c.signer = S3Config::Signer::OssV1;
  c.header_prefix = "x-oss-";
  return S3Store::make(std::move(c));
}

// Maps the GCS settings onto an S3Config that authorises with bearer tokens. No credentials are
// set, so the signing branches in send are not meant for this store.
std::shared_ptr<S3Store> GcsStore::make(GcsConfig g) {
  S3Config c;
  c.bucket = std::move(g.bucket);
  c.endpoint = g.endpoint.value_or(kGcsEndpoint);
  // The endpoint is set above, so the region plays no part in the bucket URL.
  c.region = "auto";
  c.bearer_token = std::move(g.bearer_token);
  c.bearer_provider = std::move(g.token_provider);
  // With neither a token nor a provider the store goes anonymous; otherwise send would fail each
  // call for want of credentials.
  c.skip_signature = g.skip_signature || (!c.bearer_token && !c.bearer_provider);
  c.client = std::move(g.client);
  c.retry = std::move(g.retry);
  c.store_name = "GCS";
  // Generation 0 matches only when no live object exists, which makes the put a create.
  c.create_condition = {"x-goog-if-generation-match", "0"};
  return S3Store::make(std::move(c));
}

std::string S3Store::object_url(const Path& location) const {
  return bucket_url_ + "/" + cloud::uri_encode(location.as_str(), true);
}

// An HTTP error status still counts as success here; only a transport or signing failure gives an
// error. Callers may therefore dereference sent.result unchecked but must test the status. The
// body is a view, so its owner has to outlive the call.
Result<http::RetriedResponse> S3Store::send(Call call) const {
  http::Request req{call.method, call.url, std::move(call.headers), call.body};
  // A fixed bearer token comes first, then the provider, then signing with credentials. With none
  // of these in play the request goes out without authorisation.
  if (config_.bearer_token) {
    req.headers.emplace_back("Authorization", "Bearer " + *config_.bearer_token);
  } else if (config_.bearer_provider && !config_.skip_signature) {
    auto token = VIMRA_TRY(config_.bearer_provider->get_token());
    req.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!config_.skip_signature) {
    if (!config_.credentials) return std::unexpected(Error::generic(config_.store_name, "no credentials to sign with"));
    // Asked for on each call, so credentials that the provider renews are picked up by the next
    // request.
    auto cred = VIMRA_TRY(config_.credentials->get_credential());
    if (config_.signer == S3Config::Signer::OssV1) {
      // The signed resource is "/bucket/key", however the URL addresses the bucket.
      auto url = cloud::parse_request_url(req.url);
      if (!url) return std::unexpected(Error::generic(config_.store_name, url.error()));
      // The URL carries the key percent-encoded, while the string to sign is built from the plain
      // key.
      std::string path = objstore::percent_decode(url->path());
      // A virtual-hosted URL has the bucket in the host, so it is put back: bucket b and path /k
      // give /b/k. A path-style URL already has it.
      std::string resource = config_.virtual_hosted_style ? "/" + config_.bucket + path : path;
      // Requests on the bucket itself, such as listings, are signed as "/b/" and not "/b".
      if (resource == "/" + config_.bucket) resource += "/";
      cloud::sign_oss_v1(req, cred, resource, std::chrono::system_clock::now());
      auto out = http::send_with_retry(*client_, req, config_.retry);
      if (!out.result)
        return std::unexpected(Error::generic(config_.store_name, redact_url(out.result.error().to_string())));
      return out;
    }
    // The hash covers the very body that is sent. Only call.headers was moved out above, so
    // call.body is still good to read. Headers and URL must be final at this point, because the
    // signature is made from them.
    auto signed_ = cloud::sign_v4(req, cred,
                                  {config_.region, "s3", std::chrono::system_clock::now(),
                                   cloud::hex_lower(cloud::sha256(call.body))});
    if (!signed_) return std::unexpected(Error::generic(config_.store_name, signed_.error()));
  }
  auto out = http::send_with_retry(*client_, req, config_.retry);
  // The error text can quote the request URL, so it goes through redact_url before it leaves the
  // store.
  if (!out.result)
    return std::unexpected(Error::generic(config_.store_name, redact_url(out.result.error().to_string())));
  return out;
}

Error S3Store::response_error(const Path& location, const http::Response& r, bool create) const {
  return objstore::response_error(config_.store_name, location, r, create);
}

// An overwrite goes out plain. Create adds the store's own condition header and a digest; Update
// adds If-Match with the known e-tag.
Result<PutResult> S3Store::put_opts(const Path& location, Bytes payload, const PutOptions& opts) {
  std::string_view body(reinterpret_cast<const char*>(payload.data()), payload.size());
  http::Headers headers;
  const bool create = opts.mode.kind == PutMode::Kind::Create;
  std::string md5_hex;
  if (opts.mode.kind != PutMode::Kind::Overwrite) {
    // Refused before sending, so that a conditional put is not silently turned into an overwrite.
    if (config_.conditional_put == S3Config::ConditionalPut::Disabled)
      return std::unexpected(Error::not_supported("conditional put is disabled for this " + config_.store_name +
                                                  " store (aws_conditional_put)"));
    if (create) {
      headers.push_back(config_.create_condition);
      // The digest lets a retried create recognise its own landed first attempt.
      std::string digest = cloud::md5(body);
      // Two forms of one digest: hex for comparing with an ETag, base64 for the Content-MD5
      // header.
      md5_hex = cloud::hex_lower(digest);
      headers.emplace_back("Content-MD5", cloud::base64(digest));
    } else {
      if (!opts.mode.update.e_tag)
        return std::unexpected(Error::generic(config_.store_name, "an update put needs an e-tag"));
      headers.emplace_back("If-Match", *opts.mode.update.e_tag);
    }
  }
  auto sent = VIMRA_TRY(send({"PUT", object_url(location), std::move(headers), body}));
  const http::Response& r = *sent.result;
  if (!r.success()) {
    Error err = response_error(location, r, create);
    // An attempt that got no clear answer may have landed: "exists" is then our own
    // write when the stored object has our digest.
    if (create && sent.uncertain && err.kind() == ErrorKind::AlreadyExists) {
      auto meta = head(location);
      // An ETag is the quoted hex MD5 for a plain single put. Where the service forms it in
      // another way the comparison fails, and the caller gets the original "exists" error.
      if (meta && meta->e_tag && *meta->e_tag == "\"" + md5_hex + "\"")
        return PutResult{meta->e_tag, meta->version};
    }
    return std::unexpected(err);
  }
  // The prefix makes this x-oss-version-id for OSS; a missing header leaves the version empty.
  return PutResult{r.header("ETag"), r.header(config_.header_prefix + "version-id")};
}

// The range returned by get_request_headers is passed on to make_get_result, which reads the
// answer against it. Suffix ranges go to the service as they are, in a single request.
Result<GetResult> S3Store::get_opts(const Path& location, const GetOptions& opts) {
  http::Headers headers;
  auto range = VIMRA_TRY(get_request_headers(config_.store_name, opts, headers));
  std::string url = object_url(location);
  if (opts.version) url += "?versionId=" + cloud::uri_encode(*opts.version, false);
  auto sent = VIMRA_TRY(send({opts.head ? "HEAD" : "GET", url, std::move(headers), {}}));
  http::Response& r = *sent.result;
  // Taken ahead of the general error mapping, so the message names the object and keeps the
  // service's own text.
  if (r.status == 416) {
    return std::unexpected(Error::generic(config_.store_name, "Range not satisfiable for " + location.as_str() + ": " +
                                                                  service_error_text(r)));
  }
  if (!r.success()) return std::unexpected(response_error(location, r, false));
  return make_get_result(config_.store_name, location, r, range, opts.head, config_.header_prefix + "version-id");
}

Result<void> S3Store::delete_object(const Path& location) {
  auto sent = VIMRA_TRY(send({"DELETE", object_url(location), {}, {}}));
  const http::Response& r = *sent.result;
  // A 404 counts as deleted, so deleting twice, or retrying a delete that had landed, succeeds.
  if (!r.success() && r.status != 404) return std::unexpected(response_error(location, r, false));
  return {};
}

namespace {

// One page of a listing; next_token is set only when another page follows.
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<Path> prefixes;
  std::optional<std::string> next_token;
};

// Takes a page whole or not at all: a single entry that lacks a field or does not parse fails the
// page.
Result<ListPage> parse_list_page(const std::string& store, const std::string& body) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error::generic(store, "Error parsing list response: " + why));
  };
  pugi::xml_document doc;
  // No DTDs or entities beyond the predefined ones are read from a peer's answer.
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) return fail(parsed.description());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return fail("no ListBucketResult element");
  ListPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    pugi::xml_node key = c.child("Key");
    pugi::xml_node size = c.child("Size");
    pugi::xml_node modified = c.child("LastModified");
    if (!key || !size || !modified) return fail("an entry lacks Key, Size or LastModified");
    ObjectMeta meta;
    auto path = Path::parse(key.text().get());
    // A key that does not form a valid Path gives an invalid-path error, not a generic parse
    // error.
    if (!path) return std::unexpected(Error::invalid_path(path.error().to_string()));
    meta.location = std::move(*path);
    auto n = parse_u64(size.text().get());
    if (!n) return fail("bad Size \"" + std::string(size.text().get()) + "\"");
    meta.size = *n;
    auto t = parse_iso8601(modified.text().get());
    if (!t) return fail("bad LastModified \"" + std::string(modified.text().get()) + "\"");
    meta.last_modified = *t;
    // Kept as the service wrote it, and left empty when the element is absent.
    if (pugi::xml_node e = c.child("ETag")) meta.e_tag = e.text().get();
    page.objects.push_back(std::move(meta));
  }
  for (pugi::xml_node cp : root.children("CommonPrefixes")) {
    pugi::xml_node p = cp.child("Prefix");
    if (!p) return fail("a common prefix lacks Prefix");
    std::string text = p.text().get();
    // Drops the delimiter at the end, so "a/b/" becomes the path "a/b".
    if (!text.empty() && text.back() == '/') text.pop_back();
    auto path = Path::parse(text);
    if (!path) return std::unexpected(Error::invalid_path(path.error().to_string()));
    page.prefixes.push_back(std::move(*path));
  }
  // A missing IsTruncated reads as an empty string in pugixml and so counts as the last page.
  std::string truncated = root.child("IsTruncated").text().get();
  if (truncated == "true") {
    pugi::xml_node token = root.child("NextContinuationToken");
    // Failing here matters: without a token the listing would end early and look complete.
    if (!token || std::string(token.text().get()).empty()) return fail("truncated without NextContinuationToken");
    page.next_token = token.text().get();
  }
  return page;
}

}  // namespace

// Builds a lazy stream; the first request goes out on the first pull. It returns a value on every
// path, and list and list_with_offset rely on that when they dereference the result without a
// test. An error return added here would have to be handled there.
Result<ListStream> S3Store::list_impl(const std::optional<Path>& prefix, std::optional<std::string> start_after) {
  // Shared by all copies of the stream's function, so they advance one common position. There is
  // no lock, so pulls on one stream must not overlap. The store pointer keeps the store alive for
  // as long as the stream exists.
  struct State {
    std::shared_ptr<S3Store> store;
    std::string prefix;
    std::optional<std::string> start_after;
    std::optional<std::string> token;
    std::vector<ObjectMeta> buffered;
    size_t next = 0;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  st->store = shared_from_this();
  st->prefix = list_prefix(prefix);
  st->start_after = std::move(start_after);
  return ListStream([st]() -> Result<std::optional<ObjectMeta>> {
    // A page may hold no objects and still announce another, so this loops until an object turns
    // up or the listing is done.
    while (st->next >= st->buffered.size()) {
      if (st->done) return std::optional<ObjectMeta>();
      std::string url = st->store->bucket_url_ + "?list-type=2";
      if (st->store->config_.list_page_size)
        url += "&max-keys=" + std::to_string(*st->store->config_.list_page_size);
      if (!st->prefix.empty()) url += "&prefix=" + cloud::uri_encode(st->prefix, false);
      // start-after only positions the first page; from then on the token carries the position.
      if (st->token) {
        url += "&continuation-token=" + cloud::uri_encode(*st->token, false);
      } else if (st->start_after) {
        url += "&start-after=" + cloud::uri_encode(*st->start_after, false);
      }
      // Any failure ends the listing; a page read whole says whether another follows.
      st->done = true;
      auto sent = VIMRA_TRY(st->store->send({"GET", url, {}, {}}));
      const http::Response& r = *sent.result;
      if (!r.success()) return std::unexpected(Error::generic(st->store->config_.store_name, service_error_text(r)));
      auto body = r.bytes();
      if (!body) return std::unexpected(Error::generic(st->store->config_.store_name, body.error().to_string()));
      auto page = VIMRA_TRY(parse_list_page(st->store->config_.store_name, *body));
      st->buffered = std::move(page.objects);
      st->next = 0;
      st->token = page.next_token;
      st->done = !st->token;
    }
    // Moving out is fine because next only goes forward, so a slot is not read twice before the
    // next page replaces the buffer.
    return std::optional<ObjectMeta>(std::move(st->buffered[st->next++]));
  });
}

ListStream S3Store::list(const std::optional<Path>& prefix) { return *list_impl(prefix, std::nullopt); }

// The offset itself is left out, as start-after names the key behind which the listing begins.
ListStream S3Store::list_with_offset(const std::optional<Path>& prefix, const Path& offset) {
  return *list_impl(prefix, offset.as_str());
}

// Collects the objects directly under the prefix and the common prefixes, over all pages. An error
// on a later page discards what was already gathered.
Result<ListResult> S3Store::list_with_delimiter(const std::optional<Path>& prefix) {
  ListResult out;
  std::optional<std::string> token;
  std::string p = list_prefix(prefix);
  do {
    std::string url = bucket_url_ + "?list-type=2&delimiter=%2F";
    if (config_.list_page_size) url += "&max-keys=" + std::to_string(*config_.list_page_size);
    if (!p.empty()) url += "&prefix=" + cloud::uri_encode(p, false);
    if (token) url += "&continuation-token=" + cloud::uri_encode(*token, false);
    auto sent = VIMRA_TRY(send({"GET", url, {}, {}}));
    const http::Response& r = *sent.result;
    if (!r.success()) return std::unexpected(Error::generic(config_.store_name, service_error_text(r)));
    auto body = r.bytes();
    if (!body) return std::unexpected(Error::generic(config_.store_name, body.error().to_string()));
    auto page = VIMRA_TRY(parse_list_page(config_.store_name, *body));
    for (auto& o : page.objects) out.objects.push_back(std::move(o));
    for (auto& c : page.prefixes) out.common_prefixes.push_back(std::move(c));
    token = page.next_token;
  } while (token);
  return out;
}

// A server-side copy inside this bucket: a PUT on the target without a body, with the source named
// as "/bucket/key" in a header. Any HTTP failure is reported against the source.
Result<void> S3Store::copy(const Path& from, const Path& to) {
  http::Headers headers{{config_.header_prefix + "copy-source", "/" + cloud::uri_encode(config_.bucket, false) +
                                                                 "/" + cloud::uri_encode(from.as_str(), true)}};
  auto sent = VIMRA_TRY(send({"PUT", object_url(to), std::move(headers), {}}));
  const http::Response& r = *sent.result;
  if (!r.success()) return std::unexpected(response_error(from, r, false));
  // A copy can fail after its 200: the error is then in the body.
  auto body = r.bytes();
  if (body && body->find("<Error>") != std::string::npos)
    return std::unexpected(Error::generic(config_.store_name, xml_error_text(*body)));
  return {};
}

// Works only where a header is configured that makes the service refuse an existing target.
// Without one it fails before sending, since a plain copy would overwrite.
Result<void> S3Store::copy_if_not_exists(const Path& from, const Path& to) {
  if (!config_.copy_if_not_exists_header)
    return std::unexpected(Error::not_supported(config_.store_name +
                                                " does not support copy-if-not-exists unless configured"));
  http::Headers headers{{config_.header_prefix + "copy-source", "/" + cloud::uri_encode(config_.bucket, false) +
                                                                 "/" + cloud::uri_encode(from.as_str(), true)},
                        *config_.copy_if_not_exists_header};
  auto sent = VIMRA_TRY(send({"PUT", object_url(to), std::move(headers), {}}));
  const http::Response& r = *sent.result;
  if (!r.success()) {
    // A 404 speaks of the source. Other failures concern the target and are mapped as for a
    // create, so that the refusal can be told from other errors.
    if (r.status == 404) return std::unexpected(response_error(from, r, false));
    return std::unexpected(response_error(to, r, true));
  }
  return {};
}

namespace {

// Each put_part call reserves a slot, and its function fills that slot with the ETag from the
// service; complete needs all slots filled. Slot i stands for part number i + 1, since S3 counts
// parts from 1.
class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Store> store, Path location, std::string upload_id)
      : store_(std::move(store)), location_(std::move(location)), upload_id_(std::move(upload_id)) {}

  std::string debug_string() const override { return "S3Upload(" + location_.as_str() + ")"; }

  PartUpload put_part(Bytes data) override {
    size_t index;
    {
      std::lock_guard lock(mu_->m);
      // Reserved at the call, so part order follows put_part order however the uploads are run.
      index = mu_->etags.size();
      mu_->etags.emplace_back();
    }
    // Owns the data and the finished URL and shares the store and the slots, so the function can
    // run on another thread or after this object is gone.
    return [store = store_, mu = mu_, url = part_url(index), data = std::move(data), index]() -> Result<void> {
      std::string_view body(reinterpret_cast<const char*>(data.data()), data.size());
      auto sent = VIMRA_TRY(store->send({"PUT", url, {}, body}));
      const http::Response& r = *sent.result;
      if (!r.success()) return std::unexpected(Error::generic(store->config().store_name, service_error_text(r)));
      auto etag = r.header("ETag");
      // Completion has to list the ETag of every part, so an answer without one counts as a failed
      // part.
      if (!etag) return std::unexpected(Error::generic(store->config().store_name, "part answer without an ETag"));
      // Taken after the transfer, so that parts can upload side by side.
      std::lock_guard lock(mu->m);
      mu->etags[index] = *etag;
      return {};
    };
  }

  // Works on a snapshot of the slots, so the lock is not held during requests. A part still
  // running, or one that failed, leaves its slot empty and stops the completion before it is sent.
  Result<PutResult> complete() override {
    std::vector<std::optional<std::string>> etags;
    {
      std::lock_guard lock(mu_->m);
      etags = mu_->etags;
    }
    // The lock must be free at this point: put_part and the function it returns both take the same
    // mutex, which cannot be locked twice by one thread.
    if (etags.empty()) {
      // The service wants at least one part: an empty object is one empty part.
      VIMRA_TRY(put_part(Bytes())());
      // The first snapshot was empty, so it is taken again to pick up the new part's ETag.
      std::lock_guard lock(mu_->m);
      etags = mu_->etags;
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
      // The message counts from 1, like the part numbers: slot 1 of 3 gives "part 2 of 3 has not
      // finished".
      if (!etags[i])
        return std::unexpected(Error::generic(store_->config().store_name,
                                              fmt::format("part {} of {} has not finished", i + 1, etags.size())));
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xml_escape(*etags[i]));
    }
    xml += "</CompleteMultipartUpload>";
    auto sent = VIMRA_TRY(store_->send({"POST", store_->object_url(location_) + "?uploadId=" +
                                          cloud::uri_encode(upload_id_, false),
                              {{"Content-Type", "application/xml"}},
                              xml}));
    const http::Response& r = *sent.result;
    auto body = r.bytes();
    // The body is read before the status is judged, because both tests below need it.
    if (!body) return std::unexpected(Error::generic(store_->config().store_name, body.error().to_string()));
    // A completion can fail after its 200: the error is then the body.
    if (!r.success() || body->find("<Error>") != std::string::npos)
      return std::unexpected(Error::generic(store_->config().store_name, service_error_text(r)));
    pugi::xml_document doc;
    doc.load_buffer(body->data(), body->size(), pugi::parse_default & ~pugi::parse_doctype);
    std::optional<std::string> etag;
    // pugixml returns null nodes for missing elements, so the chain can be followed without tests;
    // the e-tag simply stays empty when the answer has none.
    if (auto e = doc.child("CompleteMultipartUploadResult").child("ETag")) etag = e.text().get();
    return PutResult{etag, r.header(store_->config().header_prefix + "version-id")};
  }

  // The service holds uploaded parts under the upload id until the upload is completed or aborted,
  // so dropping this object alone does not remove them. Any status outside success is an error, a
  // 404 included.
  Result<void> abort() override {
    auto sent = VIMRA_TRY(store_->send({"DELETE", store_->object_url(location_) + "?uploadId=" +
                                            cloud::uri_encode(upload_id_, false),
                              {},
                              {}}));
    const http::Response& r = *sent.result;
    if (!r.success()) return std::unexpected(Error::generic(store_->config().store_name, service_error_text(r)));
    return {};
  }

 private:
  // Index 0 gives partNumber=1. The upload id is the service's own text, so it is encoded for the
  // query.
  std::string part_url(size_t index) const {
    return store_->object_url(location_) + fmt::format("?partNumber={}&uploadId=", index + 1) +
           cloud::uri_encode(upload_id_, false);
  }
  // The mutex guards etags, including its growth in put_part, which may move the elements while
  // another part's function is storing its result.
  struct Shared {
    std::mutex m;
    std::vector<std::optional<std::string>> etags;
  };
  std::shared_ptr<S3Store> store_;
  Path location_;
  std::string upload_id_;
  // Despite its name this holds the slots as well as the mutex. It is shared with the part
  // functions, which may outlast the upload.
  std::shared_ptr<Shared> mu_ = std::make_shared<Shared>();
};

}  // namespace

// Starting an upload takes a request of its own: the service hands out the id that each later
// part, completion and abort must carry.
Result<std::unique_ptr<MultipartUpload>> S3Store::put_multipart_opts(const Path& location,
                                                                     const PutMultipartOptions&) {
  auto sent = VIMRA_TRY(send({"POST", object_url(location) + "?uploads", {}, {}}));
  const http::Response& r = *sent.result;
  if (!r.success()) return std::unexpected(response_error(location, r, false));
  auto body = r.bytes();
  if (!body) return std::unexpected(Error::generic(config_.store_name, body.error().to_string()));
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body->data(), body->size(), pugi::parse_default & ~pugi::parse_doctype);
  pugi::xml_node id = doc.child("InitiateMultipartUploadResult").child("UploadId");
  // An answer that does not parse, has no UploadId or has an empty one is refused here, since no
  // later request could name the upload.
  if (!parsed || !id || std::string(id.text().get()).empty())
    return std::unexpected(Error::generic(config_.store_name, "Error parsing create multipart response: no UploadId"));
  return std::unique_ptr<MultipartUpload>(new S3Upload(shared_from_this(), location, id.text().get()));
}

}  // namespace objstore
