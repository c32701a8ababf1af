#include "platform/shell/assets.h"

#include <brotli/decode.h>

namespace shell {
namespace {

std::optional<std::vector<uint8_t>> decompress(const uint8_t* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  uint8_t buf[64 * 1024];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early or carries trailing bytes is corrupt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::vector<uint8_t>> EmbeddedAssetProvider::get(std::string_view key) const {
  for (const auto& e : table_)
    if (e.key == key) return decompress(e.data, e.size);
  return std::nullopt;
}

std::vector<CspHash> EmbeddedAssetProvider::hashes_for_page(std::string_view) const {
  return global_hashes_;
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes)
    if (ends_with(key, t.ext)) return std::string(t.type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetProvider& assets, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    if (auto body = assets.get(key)) return ServedAsset{key, std::move(*body), content_type_for(key)};
  }
  return std::nullopt;
}

}  // namespace shell
