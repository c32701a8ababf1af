/*
 * Turns object-store calls into REST requests on one blob container and reads the answers back.
 * Operations build a URL from container_url or blob_url and hand it to send, which adds the
 * authorisation and runs the retries; they then judge the HTTP status themselves. Listings go page
 * by page through parse_blob_page and follow the marker until it comes back empty. Multipart
 * uploads stage blocks through the same send and commit them with one block list. List streams and
 * uploads hold a shared_ptr to the store, so they can outlive the caller's own handle.
 */
#include "platform/objstore/cloud/azure.h"

#include <fmt/format.h>

#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "platform/cloud/azure_sign.h"
#include "platform/cloud/credential.h"
#include "platform/cloud/crypto.h"
#include "platform/cloud/url.h"
#include "platform/http/date.h"
#include "platform/objstore/cloud/wire.h"
#include "platform/rt/clock.h"
#include "platform/rt/try.h"

namespace objstore {
namespace {

constexpr const char* kStore = "MicrosoftAzure";
// A doctype declaration in an answer stays out of the parsed tree.
constexpr unsigned kXmlParse = pugi::parse_default & ~pugi::parse_doctype;

Error generic(std::string why) { return Error::generic(kStore, std::move(why)); }

// Brings an e-tag from a listing into the quoted form that the ETag header and If-Match use: 0x8D
// becomes "0x8D", and a value already in quotes is kept. The size test keeps front and back off an
// empty string and stops a lone quote mark from counting as both ends.
std::string quoted(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return "\"" + etag + "\"";
}

}  // namespace

// The constructor is private, so stores are made here and start out owned by a shared_ptr.
// shared_from_this in list and put_multipart_opts depends on that owner. std::make_shared could
// not reach the private constructor, hence the plain new.
std::shared_ptr<AzureBlobStore> AzureBlobStore::make(AzureConfig config) {
  return std::shared_ptr<AzureBlobStore>(new AzureBlobStore(std::move(config)));
}

// client_ is built from the member config_, because the parameter has been moved from by then.
// This relies on config_ being declared before client_ in the class.
AzureBlobStore::AzureBlobStore(AzureConfig config)
    : config_(std::move(config)), client_(std::make_shared<http::Client>(config_.client)) {}

std::string AzureBlobStore::display() const { return "MicrosoftAzure { account: " + config_.account + ", container: " + config_.container + " }"; }

// For the key, the SAS and the token this tells only whether each is set, as Some with the
// redaction mark or as None; the provider describes itself.
std::string AzureBlobStore::debug_string() const {
  auto shown = [](const std::optional<std::string>& s) {
    return s ? std::string("Some(\"") + cloud::kRedacted + "\")" : std::string("None");
  };
  return "MicrosoftAzure { account: " + config_.account + ", container: " + config_.container +
         ", access_key: " + shown(config_.access_key) + ", sas: " + shown(config_.sas) +
         ", bearer_token: " + shown(config_.bearer_token) +
         ", bearer_provider: " + (config_.bearer_provider ? config_.bearer_provider->debug_string() : std::string("None")) + " }";
}

std::string AzureBlobStore::container_url() const {
  if (config_.use_emulator || config_.endpoint) {
    // A configured endpoint wins over the emulator's default address.
    std::string e = config_.endpoint.value_or("http://127.0.0.1:10000");
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e + "/" + config_.account + "/" + cloud::uri_encode(config_.container, false);
  }
  return "https://" + config_.account + ".blob.core.windows.net/" + cloud::uri_encode(config_.container, false);
}

std::string AzureBlobStore::blob_url(const Path& location) const {
  return container_url() + "/" + cloud::uri_encode(location.as_str(), true);
}

// Success here means that some HTTP answer arrived, even a 404 or 500. Since a missing result is
// turned into an error below, callers may dereference sent.result unchecked, but they must test
// the status. The body is only a view, so the caller's buffer has to live until this returns.
Result<http::RetriedResponse> AzureBlobStore::send(Call call) const {
  std::string url = config_.sas ? cloud::with_sas(call.url, *config_.sas) : call.url;
  http::Request req{call.method, url, std::move(call.headers), call.body};
  // The first match decides: no signature or a SAS, then a fixed bearer token, then the provider,
  // then the shared key. A fixed token therefore wins over an access key, while an access key wins
  // over the provider.
  if (config_.skip_signature || config_.sas) {
    req.headers.emplace_back("x-ms-version", cloud::kAzureApiVersion);
  } else if (config_.bearer_token) {
    req.headers.emplace_back("x-ms-version", cloud::kAzureApiVersion);
    req.headers.emplace_back("Authorization", "Bearer " + *config_.bearer_token);
  } else if (config_.bearer_provider && !config_.access_key) {
    // Asked for on each call and not kept here; an error from the provider ends the call before
    // anything is sent.
    auto token = VIMRA_TRY(config_.bearer_provider->get_token());
    req.headers.emplace_back("x-ms-version", cloud::kAzureApiVersion);
    req.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    std::string key;
    // An access key that was given is used even in emulator mode; the emulator's public key only
    // fills the gap.
    if (config_.access_key) {
      key = *config_.access_key;
    } else if (config_.use_emulator) {
      key = cloud::kAzureEmulatorKey;
    } else {
      return std::unexpected(generic("no credentials to authorise requests with"));
    }
    // The signature is made from the request as it stands, so headers and URL must be complete
    // before this step.
    auto s = cloud::sign_azure_shared_key(req, config_.account, key, std::chrono::system_clock::now());
    if (!s) return std::unexpected(generic(s.error()));
  }
  auto out = http::send_with_retry(*client_, req, config_.retry);
  // The transport's error text can quote the URL, and with a SAS the URL carries the credential,
  // so the text goes through redact_url first.
  if (!out.result) return std::unexpected(generic(redact_url(out.result.error().to_string())));
  return out;
}

Error AzureBlobStore::response_error(const Path& location, const http::Response& r, bool create) const {
  return objstore::response_error(kStore, location, r, create);
}

// Create sends If-None-Match: * so that an existing blob is refused, Update sends If-Match with
// the known e-tag, and any other mode writes without a condition. The payload is a by-value
// parameter, which keeps the body view valid through all retries.
Result<PutResult> AzureBlobStore::put_opts(const Path& location, Bytes payload, const PutOptions& opts) {
  std::string_view body = payload.view();
  http::Headers headers{{"x-ms-blob-type", "BlockBlob"}};
  const bool create = opts.mode.kind == PutMode::Kind::Create;
  std::string md5;
  if (create) {
    headers.emplace_back("If-None-Match", "*");
    // Base64 is the form the Content-MD5 header takes, and the same string is compared with the
    // stored blob's header further down.
    md5 = cloud::base64(cloud::md5(body));
    headers.emplace_back("Content-MD5", md5);
  } else if (opts.mode.kind == PutMode::Kind::Update) {
    // Refused before any request, since without an e-tag the put would overwrite whatever is
    // there.
    if (!opts.mode.update.e_tag) return std::unexpected(generic("an update put needs an e-tag"));
    headers.emplace_back("If-Match", *opts.mode.update.e_tag);
  }
  auto sent = VIMRA_TRY(send({"PUT", blob_url(location), std::move(headers), body}));
  const http::Response& r = *sent.result;
  if (!r.success()) {
    Error err = response_error(location, r, create);
    // A first attempt that got no clear answer may have landed: "exists" is then ours
    // when the stored blob has our digest.
    if (create && sent.uncertain && err.kind() == ErrorKind::AlreadyExists) {
      // A failed HEAD, an absent Content-MD5 or a different digest all fall through to the
      // original error. The e-tag then comes from the HEAD, and no version is reported.
      auto head = send({"HEAD", blob_url(location), {}, {}});
      if (head && head->result->success() && head->result->header("Content-MD5") == md5)
        return PutResult{head->result->header("ETag"), std::nullopt};
    }
    return std::unexpected(err);
  }
  return PutResult{r.header("ETag"), r.header("x-ms-version-id")};
}

// Runs as one request, except for a suffix range, which needs a HEAD first. That inner call has
// head set and no range, so it cannot enter the suffix branch again.
Result<GetResult> AzureBlobStore::get_opts(const Path& location, const GetOptions& in) {
  GetOptions opts = in;
  if (opts.range && opts.range->kind == GetRange::Kind::Suffix && !opts.head) {
    // The service has no suffix ranges: ask for the size, then for the bytes.
    GetOptions head = opts;
    head.head = true;
    head.range.reset();
    auto meta = VIMRA_TRY(get_opts(location, head));
    uint64_t size = meta.meta().size;
    // An empty blob has no byte a range could name, so the empty result is given without a second
    // request.
    if (size == 0) return GetResult(meta.meta(), 0, Bytes());
    // The last 10 bytes of 100 become 90 to 100. A suffix of 500 on the same blob is cut to 100 by
    // the min and becomes 0 to 100, which also keeps the unsigned subtraction from wrapping.
    opts.range = GetRange::bounded(size - std::min(opts.range->start, size), size);
    // Ties the read to the blob that was measured: if it is replaced between the two requests, the
    // condition fails instead of returning bytes at offsets taken from the old size. A condition
    // set by the caller is kept.
    if (meta.meta().e_tag && !opts.if_match) opts.if_match = meta.meta().e_tag;
  }
  http::Headers headers;
  // Fills headers from the options and returns the range that make_get_result later needs to read
  // the answer.
  auto range = VIMRA_TRY(get_request_headers(kStore, opts, headers));
  std::string url = blob_url(location);
  if (opts.version) url += "?versionid=" + cloud::uri_encode(*opts.version, false);
  auto sent = VIMRA_TRY(send({opts.head ? "HEAD" : "GET", url, std::move(headers), {}}));
  http::Response& r = *sent.result;
  if (r.status == 416) return std::unexpected(generic("Range not satisfiable for " + location.as_str()));
  if (!r.success()) return std::unexpected(response_error(location, r, false));
  return make_get_result(kStore, location, r, range, opts.head, "x-ms-version-id");
}

Result<void> AzureBlobStore::delete_object(const Path& location) {
  auto sent = VIMRA_TRY(send({"DELETE", blob_url(location), {}, {}}));
  const http::Response& r = *sent.result;
  // A 404 counts as deleted, so a repeated delete succeeds, also when a retry follows a first
  // attempt that had already removed the blob.
  if (!r.success() && r.status != 404) return std::unexpected(response_error(location, r, false));
  return {};
}

namespace {

// One page of a listing; next_marker is empty on the last one.
struct BlobPage {
  std::vector<ObjectMeta> objects;
  std::vector<Path> prefixes;
  std::optional<std::string> next_marker;
};

// Takes a page whole or not at all: one entry with a missing field, a bad number, a bad date or an
// unusable path fails the entire page.
Result<BlobPage> parse_blob_page(const std::string& body) {
  auto fail = [](const std::string& why) { return std::unexpected(generic("Error parsing list response: " + why)); };
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size(), kXmlParse);
  if (!parsed) return fail(parsed.description());
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return fail("no EnumerationResults element");
  pugi::xml_node blobs = root.child("Blobs");
  if (!blobs) return fail("no Blobs element");
  BlobPage page;
  for (pugi::xml_node b : blobs.children("Blob")) {
    pugi::xml_node name = b.child("Name");
    pugi::xml_node props = b.child("Properties");
    pugi::xml_node length = props.child("Content-Length");
    pugi::xml_node modified = props.child("Last-Modified");
    if (!name || !props || !length || !modified) return fail("a blob lacks Name, Content-Length or Last-Modified");
    ObjectMeta meta;
    auto path = Path::parse(name.text().get());
    if (!path) return std::unexpected(Error::invalid_path(path.error().to_string()));
    meta.location = std::move(*path);
    auto n = parse_u64(length.text().get());
    if (!n) return fail("bad Content-Length \"" + std::string(length.text().get()) + "\"");
    meta.size = *n;
    auto t = http::parse_http_date(modified.text().get());
    if (!t) return fail("bad Last-Modified \"" + std::string(modified.text().get()) + "\"");
    meta.last_modified = *t;
    if (pugi::xml_node e = props.child("Etag")) meta.e_tag = quoted(e.text().get());
    page.objects.push_back(std::move(meta));
  }
  for (pugi::xml_node p : blobs.children("BlobPrefix")) {
    pugi::xml_node name = p.child("Name");
    if (!name) return fail("a blob prefix lacks Name");
    std::string text = name.text().get();
    // The service ends a prefix with the delimiter: "a/b/" becomes the path "a/b".
    if (!text.empty() && text.back() == '/') text.pop_back();
    auto path = Path::parse(text);
    if (!path) return std::unexpected(Error::invalid_path(path.error().to_string()));
    page.prefixes.push_back(std::move(*path));
  }
  // pugixml gives an empty string for a missing element, so an absent NextMarker and an empty one
  // both mean the last page.
  std::string marker = root.child("NextMarker").text().get();
  if (!marker.empty()) page.next_marker = marker;
  return page;
}

}  // namespace

// Nothing is requested until the stream is first pulled. Prefix entries of a page are not used
// here.
ListStream AzureBlobStore::list(const std::optional<Path>& prefix) {
  // Kept behind a shared_ptr, so copies of the stream's function share one position. It has no
  // lock, so calls on one stream must not overlap.
  struct State {
    std::shared_ptr<AzureBlobStore> store;
    std::string prefix;
    std::optional<std::string> marker;
    std::vector<ObjectMeta> buffered;
    size_t next = 0;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  st->store = shared_from_this();
  st->prefix = list_prefix(prefix);
  return ListStream([st]() -> Result<std::optional<ObjectMeta>> {
    // A loop and not a single test, because a page may hold no blobs and still carry a marker to
    // the next.
    while (st->next >= st->buffered.size()) {
      if (st->done) return std::optional<ObjectMeta>();
      std::string url = st->store->container_url() + "?restype=container&comp=list";
      if (!st->prefix.empty()) url += "&prefix=" + cloud::uri_encode(st->prefix, false);
      if (st->marker) url += "&marker=" + cloud::uri_encode(*st->marker, false);
      // Set before the request so that any early return below ends the listing: the next pull then
      // gives the end, not a new attempt. A page that parses sets it again from its marker.
      st->done = true;
      auto sent = VIMRA_TRY(st->store->send({"GET", url, {}, {}}));
      const http::Response& r = *sent.result;
      if (!r.success()) return std::unexpected(generic(service_error_text(r)));
      auto body = r.bytes();
      if (!body) return std::unexpected(generic(body.error().to_string()));
      auto page = VIMRA_TRY(parse_blob_page(*body));
      st->buffered = std::move(page.objects);
      st->next = 0;
      st->marker = page.next_marker;
      st->done = !st->marker;
    }
    return std::optional<ObjectMeta>(std::move(st->buffered[st->next++]));
  });
}

// Gathers all pages before returning, so an error on a later page drops what earlier pages gave.
Result<ListResult> AzureBlobStore::list_with_delimiter(const std::optional<Path>& prefix) {
  ListResult out;
  std::optional<std::string> marker;
  std::string p = list_prefix(prefix);
  do {
    std::string url = container_url() + "?restype=container&comp=list&delimiter=%2F";
    if (!p.empty()) url += "&prefix=" + cloud::uri_encode(p, false);
    if (marker) url += "&marker=" + cloud::uri_encode(*marker, false);
    auto sent = VIMRA_TRY(send({"GET", url, {}, {}}));
    const http::Response& r = *sent.result;
    if (!r.success()) return std::unexpected(generic(service_error_text(r)));
    auto body = r.bytes();
    if (!body) return std::unexpected(generic(body.error().to_string()));
    auto page = VIMRA_TRY(parse_blob_page(*body));
    for (auto& o : page.objects) out.objects.push_back(std::move(o));
    for (auto& c : page.prefixes) out.common_prefixes.push_back(std::move(c));
    marker = page.next_marker;
  } while (marker);
  return out;
}

// The copy is a bodiless PUT on the target that names the source in a header. With create set, an
// existing target is refused.
Result<void> AzureBlobStore::copy_impl(const Path& from, const Path& to, bool create) {
  std::string source = blob_url(from);
  // send adds the SAS to the target's URL only; the source URL in the header needs its own.
  if (config_.sas) source = cloud::with_sas(source, *config_.sas);
  http::Headers headers{{"x-ms-copy-source", source}};
  if (create) headers.emplace_back("If-None-Match", "*");
  auto sent = VIMRA_TRY(send({"PUT", blob_url(to), std::move(headers), {}}));
  const http::Response& r = *sent.result;
  if (!r.success()) {
    // A 404 is put down to the source, other failures to the target.
    if (r.status == 404) return std::unexpected(response_error(from, r, false));
    return std::unexpected(response_error(to, r, create));
  }
  // The service may run the copy in the background: look until it has ended.
  std::string status = r.header("x-ms-copy-status").value_or("success");
  auto deadline = std::chrono::steady_clock::now() + config_.copy_poll_timeout;
  while (status == "pending") {
    // Tested before each sleep, so the wait can run over by one interval and one request. With the
    // default 100 ms and 60000 ms this makes at most about 600 looks. Giving up sends no request
    // to stop the copy.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(generic("copy still pending at its time-out"));
    rt::sleep(config_.copy_poll_interval);  // a wait the task pool knows of
    auto head = VIMRA_TRY(send({"HEAD", blob_url(to), {}, {}}));
    if (!head.result->success()) return std::unexpected(response_error(to, *head.result, false));
    status = head.result->header("x-ms-copy-status").value_or("");
  }
  if (status != "success") return std::unexpected(generic("copy ended with status \"" + status + "\""));
  return {};
}

Result<void> AzureBlobStore::copy(const Path& from, const Path& to) { return copy_impl(from, to, false); }
Result<void> AzureBlobStore::copy_if_not_exists(const Path& from, const Path& to) { return copy_impl(from, to, true); }

namespace {

// Blocks staged with put_part and committed as a block list in put_part order.
class AzureUpload final : public MultipartUpload {
 public:
  AzureUpload(std::shared_ptr<AzureBlobStore> store, Path location)
      : store_(std::move(store)), location_(std::move(location)) {}
  std::string debug_string() const override { return "AzureUpload(" + location_.as_str() + ")"; }

  // The block's place is fixed by the order of put_part calls, so the returned functions may run
  // in any order or at once.
  PartUpload put_part(Bytes data) override {
    size_t index;
    {
      std::lock_guard lock(shared_->m);
      index = shared_->done.size();
      shared_->done.push_back(false);
    }
    std::string url = store_->blob_url(location_) + "?comp=block&blockid=" +
                      cloud::uri_encode(block_id(index), false);
    // The function owns the data and shares the store and the flags, so it can outlive this upload
    // object.
    return [store = store_, shared = shared_, url, data = std::move(data), index]() -> Result<void> {
      auto sent = VIMRA_TRY(store->send({"PUT", url, {}, data.view()}));
      if (!sent.result->success()) return std::unexpected(generic(service_error_text(*sent.result)));
      // Locked only after the transfer, so parts upload in parallel. The lock is needed even for
      // different indices, because vector<bool> packs several flags into one byte.
      std::lock_guard lock(shared->m);
      shared->done[index] = true;
      return {};
    };
  }

  // Works on a copy of the flags, so the lock is not held during the request. All parts must have
  // finished: with the second of three still open the error reads "part 2 of 3 has not finished".
  // With no parts, an empty list is sent.
  Result<PutResult> complete() override {
    std::vector<bool> done;
    {
      std::lock_guard lock(shared_->m);
      done = shared_->done;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (size_t i = 0; i < done.size(); ++i) {
      if (!done[i]) return std::unexpected(generic(fmt::format("part {} of {} has not finished", i + 1, done.size())));
      xml += "<Latest>" + block_id(i) + "</Latest>";
    }
    xml += "</BlockList>";
    auto sent = VIMRA_TRY(store_->send({"PUT", store_->blob_url(location_) + "?comp=blocklist",
                              {{"Content-Type", "application/xml"}}, xml}));
    const http::Response& r = *sent.result;
    if (!r.success()) return std::unexpected(generic(service_error_text(r)));
    return PutResult{r.header("ETag"), r.header("x-ms-version-id")};
  }

  // Uncommitted blocks are dropped by the service; nothing to undo here.
  Result<void> abort() override { return {}; }

 private:
  // Staging and committing both derive the id from the index, so the two must stay in step. Zero
  // padding gives ids of equal length, as the service requires within a blob: index 7 is
  // 0000000000000007, and its 16 bytes give 24 base64 characters ending in ==, which is why the
  // URL needs encoding.
  static std::string block_id(size_t index) { return cloud::base64(fmt::format("{:016}", index)); }
  struct Shared {
    std::mutex m;
    std::vector<bool> done;
  };
  std::shared_ptr<AzureBlobStore> store_;
  Path location_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

Result<std::unique_ptr<MultipartUpload>> AzureBlobStore::put_multipart_opts(const Path& location,
                                                                            const PutMultipartOptions&) {
  // No request is needed to begin; the first one goes out with the first part.
  return std::unique_ptr<MultipartUpload>(new AzureUpload(shared_from_this(), location));
}

}  // namespace objstore
