// Ranged reads through the S3 client on s3rver (loopback), beside the local-file store
// and a plain libcurl loop of the same signed GETs. The goal: the client keeps at least
// 0.9x of the plain loop's throughput; the local store shows the network's overhead.
// Then a 256 MiB object written through ObjectWriter (multipart, parts in flight at once)
// beside one plain libcurl PUT of the same bytes, signed the same way. The goal: at least
// 0.8x of the plain PUT's throughput.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <filesystem>

#include "platform/cloud/crypto.h"
#include "platform/cloud/sigv4.h"
#include "platform/objstore/cloud/s3.h"
#include "platform/objstore/local.h"
#include "platform/objstore/tests/peer_process.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/object_store.h"
#include "vimra-io/object_writer.h"

namespace {

using objstore::Bytes;
using objstore::Path;

// Measures S3 reads and uploads against a loopback server, with a local-file store and
// hand-written libcurl loops as references. One shared Fixture starts the server process, creates
// the bucket and puts the same two objects into both stores, and the read benchmarks fetch those
// objects by a name built from their size. The upload benchmarks share one 256 MiB body and write
// to keys of their own. Member order matters: the peer's arguments use data.path(), so data must
// be constructed before peer, and it is also destroyed after it.
struct Fixture {
  objstore::testing::TempDir data;
  objstore::testing::TempDir local_dir;
  // Port 0 lets the system pick a free port, and the pattern's group captures the chosen number
  // from the server's startup line.
  objstore::testing::PeerProcess peer{{objstore::testing::interop_bin("s3rver"), "-d", data.path(), "-a",
                                       "127.0.0.1", "-p", "0", "-s"},
                                      R"(listening on 127\.0\.0\.1:(\d+))",
                                      {{"NODE_OPTIONS", "--openssl-legacy-provider"}}};
  std::shared_ptr<objstore::S3Store> s3;
  std::shared_ptr<objstore::LocalFileSystem> local;
  Fixture() {
    objstore::S3Config c;
    c.bucket = "bench";
    c.endpoint = peer.url();
    c.client.allow_http = true;
    c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"S3RVER", "S3RVER", {}});
    s3 = objstore::S3Store::make(c);
    (void)s3->send({"PUT", objstore::s3_bucket_url(c), {}, {}});
    local = std::make_shared<objstore::LocalFileSystem>(local_dir.path());
    // These sizes must match the Arg values registered for the read benchmarks: 64 << 10 reads
    // "obj-65536" and 8 << 20 reads "obj-8388608". A new Arg needs an object here too.
    for (size_t size : {size_t{64} << 10, size_t{8} << 20}) {
      std::string body(size, 'x');
      // Only the low byte survives the cast, so the bytes run 0, 131, 6 (262 - 256) and so on; as
      // 131 is odd, the pattern repeats every 256 bytes.
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131);
      auto path = Path::from("obj-" + std::to_string(size));
      (void)s3->put(path, Bytes::copy_of(body));
      (void)local->put(path, Bytes::copy_of(body));
    }
  }
};

// Built on the first call, which the benchmarks make before their timing loop, so starting the
// server and loading the objects stays out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void ranged(benchmark::State& state, objstore::ObjectStore& store) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  auto path = Path::from("obj-" + std::to_string(size));
  for (auto _ : state) {
    auto b = store.get_range(path, 0, size);
    // The object is exactly size bytes long, so a shorter result means a truncated read that would
    // inflate the throughput.
    if (!b || b->size() != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_S3StoreRangedRead(benchmark::State& state) { ranged(state, *fixture().s3); }
void BM_LocalStoreRangedRead(benchmark::State& state) { ranged(state, *fixture().local); }


// The same signed GET with one reused curl handle and nothing else.
void BM_PlainCurlSignedGet(benchmark::State& state) {
  auto& f = fixture();
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  const std::string url = f.s3->object_url(Path::from("obj-" + std::to_string(size)));
  // Keeping one handle lets libcurl reuse its connection across iterations instead of reconnecting
  // for each GET.
  CURL* curl = curl_easy_init();
  std::string body;
  for (auto _ : state) {
    // The last position in a Range header is inclusive, hence size - 1: 65536 bytes are
    // "bytes=0-65535".
    http::Request req{"GET", url, {{"Range", "bytes=0-" + std::to_string(size - 1)}}, {}};
    (void)cloud::sign_v4(req, {"S3RVER", "S3RVER", {}},
                         {"us-east-1", "s3", std::chrono::system_clock::now(), cloud::hex_lower(cloud::sha256(""))});
    curl_slist* list = nullptr;
    // Built after signing, from the headers the request then holds. curl_slist_append copies each
    // string, so the temporary may die, but the list itself must live until the transfer ends.
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // Without this the bodies would pile up and the size check below would fail on the second
    // iteration.
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning less than s * n would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != size) state.SkipWithError("plain GET failed");
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr size_t kUploadBytes = size_t{256} << 20;

// Fills the body once with a xorshift sequence and shares it between the upload benchmarks. The
// seed must not be zero, since xorshift would then yield only zeros.
const std::string& upload_body() {
  static const std::string body = [] {
    std::string b(kUploadBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < b.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The min guards a tail shorter than 8 bytes, should kUploadBytes stop being a multiple of
      // 8.
      std::memcpy(b.data() + i, &x, std::min<size_t>(8, b.size() - i));
    }
    return b;
  }();
  return body;
}

void BM_ObjectWriterMultipartUpload(benchmark::State& state) {
  auto& f = fixture();
  const std::string& body = upload_body();
  vimra::io::ObjectStore store;
  store.inner = f.s3;
  store.scheme = "s3";
  for (auto _ : state) {
    auto w = vimra::io::ObjectWriter::make(store, Path::from("upload-writer"));
    if (!w) {
      state.SkipWithError("writer failed");
      break;
    }
    auto written = (*w)->write_all({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    // Inside the timed loop because the upload counts only once shutdown reports the full object
    // size.
    auto done = (*w)->shutdown();
    if (!written || !done || done->size != body.size()) state.SkipWithError("upload failed");
    state.counters["parts"] = (*w)->parts_started();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// One PUT of the whole body, signed over its digest as the client signs.
void BM_PlainCurlPut(benchmark::State& state) {
  auto& f = fixture();
  const std::string& body = upload_body();
  const std::string url = f.s3->object_url(Path::from("upload-plain"));
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    http::Request req{"PUT", url, {}, body};
    (void)cloud::sign_v4(req, {"S3RVER", "S3RVER", {}},
                         {"us-east-1", "s3", std::chrono::system_clock::now(), cloud::hex_lower(cloud::sha256(body))});
    curl_slist* list = nullptr;
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // POSTFIELDS alone would send a POST; this replaces the method so that it matches the signed
    // one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size is required: the body is binary, and curl would otherwise measure it with
    // strlen and stop at the first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("plain PUT failed");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // curl_easy_perform returns CURLE_OK even for an HTTP error status, so a refusal shows only
    // here.
    if (status != 200) state.SkipWithError("plain PUT refused");
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The store's multipart calls alone, 8 MiB parts one after the other, with the time the
// emulator takes to assemble them (CompleteMultipartUpload) as a counter: on s3rver that
// step rewrites the whole object, a cost the plain PUT never pays.
void BM_S3StoreMultipartParts(benchmark::State& state) {
  auto& f = fixture();
  const std::string& body = upload_body();
  double complete_ms = 0;
  for (auto _ : state) {
    auto upload = f.s3->put_multipart(Path::from("upload-parts"));
    if (!upload) {
      state.SkipWithError("no upload");
      break;
    }
    constexpr size_t kPart = size_t{8} << 20;
    // 256 MiB in 8 MiB steps gives 32 parts; substr would shorten the last one if the sizes did
    // not divide evenly.
    for (size_t off = 0; off < body.size(); off += kPart) {
      auto part = (*upload)->put_part(Bytes::copy_of(std::string_view(body).substr(off, kPart)));
      // Calling part() here, before the next put_part, is what keeps the parts sequential.
      if (!part()) state.SkipWithError("part failed");
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!(*upload)->complete()) state.SkipWithError("complete failed");
    complete_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["complete_ms"] = complete_ms / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Real time is used because much of the work happens in the server process, which this process's
// CPU time would not show.
BENCHMARK(BM_S3StoreMultipartParts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlPut)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectWriterMultipartUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LocalStoreRangedRead)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_PlainCurlSignedGet)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_S3StoreRangedRead)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();

}  // namespace
