#include "src/files/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http/client.h"
#include "src/text/chunker.h"
#include "src/text/pdf_text.h"

namespace sorvi {
namespace {

// Reads a whole file; the error is the system's.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string extension_key(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return "";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  // ASCII lower-casing: no other character lower-cases to one of the accepted letters, so
  // the comparison gives what full Unicode case mapping gives.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_indexed_extension(std::string_view key) {
  return key == "md" || key == "txt" || key == "csv" || key == "pdf";
}

bool is_excluded_path(std::string_view text) {
  return text.find("node_modules") != std::string_view::npos || text.find(".git") != std::string_view::npos;
}

std::string path_text(const std::filesystem::path& path) { return http::utf8_lossy(path.native()); }

std::string path_filter(std::string_view text) {
  std::string out = "file_path = '";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::expected<std::string, std::string> read_document_text(const std::filesystem::path& path, std::string_view key) {
  if (key == "pdf") {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected("Failed to read PDF file: " + os_error_text(bytes.error()));
    auto text = extract_pdf_text(*bytes);
    if (!text) {
      if (text.error().crashed) return std::unexpected("Panic occurred while parsing PDF, likely due to a corrupted file.");
      return std::unexpected("Failed to extract text from PDF: " + text.error().message);
    }
    return std::move(*text);
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected("Failed to read text file: " + os_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected("Failed to read text file: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace sorvi
