#pragma once
// The web interface's files, stored Brotli-compressed inside the program and served to
// the webview under the application's own scheme.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct AssetEntry {
  std::string_view key;      // "/index.html", "/assets/index-XXXX.js"
  const uint8_t* data;       // a complete Brotli stream
  size_t size;
};

enum class CspKind { Script, Style };
struct CspHash {
  CspKind kind;
  std::string text;  // "'sha256-<base64>'"
};

class EmbeddedAssetProvider {
 public:
  EmbeddedAssetProvider() = default;
  EmbeddedAssetProvider(std::vector<AssetEntry> table, std::vector<CspHash> global_hashes)
      : table_(std::move(table)), global_hashes_(std::move(global_hashes)) {}

  // The decompressed file whose key equals `key` exactly (case counts); nothing when no
  // key matches or the stream does not decode. Decompresses afresh on every call.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;

  // Every entry with its stored (compressed) bytes, in stored order.
  const std::vector<AssetEntry>& iterate() const { return table_; }

  // The global hash list, then the page's own (none are configured per page).
  std::vector<CspHash> hashes_for_page(std::string_view key) const;

 private:
  std::vector<AssetEntry> table_;
  std::vector<CspHash> global_hashes_;
};

struct ServedAsset {
  std::string key;
  std::vector<uint8_t> body;
  std::string content_type;
};

// Maps a request path to a file: the path itself, then with ".html", then with
// "/index.html", then the entry page. Nothing only when even "index.html" is missing.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetProvider& assets, std::string_view request_path);

// The content type from the key's extension.
std::string content_type_for(std::string_view key);

}  // namespace shell
