#pragma once
// Text for the text-search benches: this machine's documentation (/usr/share/doc, no
// compressed files) cut into chunks of 750 bytes, made valid UTF-8.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/utf8/utf8.h"

namespace bench {

// At most `limit` chunks; with `repeat` the documentation is read again from the start
// until there are `limit` of them.
inline std::vector<std::string> doc_chunks(size_t limit, bool repeat) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->path().string().ends_with(".gz")) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  do {
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      for (size_t at = 0; at < text.size() && out.size() < limit; at += 750) {
        out.push_back(utf8::lossy(text.substr(at, 750)));
      }
      if (out.size() >= limit) break;
    }
  } while (repeat && out.size() < limit && !paths.empty());
  return out;
}

}  // namespace bench
