/*
 * Turns a dataset location into a URL. uri_to_url keeps text that parses with a scheme longer than
 * one character and hands the rest to expand_path_to_url, which builds an absolute folder path
 * segment by segment and parses it as a file URL. Dot segments are resolved on the text alone,
 * without looking up the folders they name.
 */
#include "vimra-io/url.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace vimra::io {
namespace {

VimraError resolve_error(std::string_view what) { return VimraError::io_from_message(what); }

}  // namespace

Result<Url> expand_path_to_url(std::string_view input, const EnvLookup& env) {
  std::string text(input);
  // Home folder: "~" alone or followed by "/"; "~user" is a plain name.
  if (text == "~" || text.starts_with("~/")) {
    // With HOME unset or empty, ~ stays an ordinary name under the current folder.
    if (auto home = env("HOME"); home && !home->empty()) text = *home + text.substr(1);
  }
  auto current_dir = []() -> Result<std::string> {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(resolve_error("getting current_dir while resolving absolute"));
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  };
  std::vector<std::string> parts;
  bool started = false;
  auto start_from_cwd = [&]() -> Result<void> {
    if (started) return {};
    started = true;
    auto cwd = VIMRA_TRY(current_dir());
    size_t pos = 0;
    while (pos <= cwd.size()) {
      size_t next = cwd.find('/', pos);
      if (next == std::string::npos) next = cwd.size();
      if (next > pos) parts.push_back(cwd.substr(pos, next - pos));
      pos = next + 1;
    }
    return {};
  };
  if (!text.empty() && text.front() == '/') started = true;  // the root
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string seg = text.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    // The current folder's segments must be loaded before the first real segment, so that .. can
    // remove from them: in /a/b, the text ../c leaves a and c and gives /a/c/.
    VIMRA_TRY(start_from_cwd());
    if (seg == "..") {
      if (parts.empty()) return std::unexpected(resolve_error(".. consumed root while resolving absolute"));
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  // Reached when the text holds only empty or single-dot segments and no leading slash; it then
  // means the current folder itself.
  if (!started) {
    VIMRA_TRY(start_from_cwd());
  }
  std::string fs_path;
  for (const auto& p : parts) fs_path += "/" + p;
  fs_path += "/";
  // Encoding comes before parsing so that a % in a name is not read as an escape: "100% sure"
  // becomes 100%25%20sure.
  auto url = Url::parse("file://" + objstore::encode_url_path(fs_path));
  if (!url) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Invalid table location: '{}'", input)));
  }
  return *url;
}

Result<Url> uri_to_url(std::string_view uri, const EnvLookup& env) {
  auto url = Url::parse(uri);
  if (!url || url->scheme().size() == 1) return expand_path_to_url(uri, env);
  return *url;
}

}  // namespace vimra::io
