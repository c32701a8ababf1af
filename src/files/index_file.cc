#include "src/files/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <sys/stat.h>

#include "platform/arrow/primitive_array.h"
#include "platform/rt/os_error.h"
#include "platform/rt/stream.h"
#include "platform/utf8/utf8.h"
#include "src/embedding/embedding.h"
#include "src/text/chunker.h"
#include "src/text/pdf_text.h"
#include "src/types/document_row.h"
#include "vimradb/connection.h"

namespace sorvi {
namespace {

// Reads a whole file; the error is the system's.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  // A link is read as the file it leads to; never blocking on a named pipe, a link to one
  // included, nor on one put in the file's place since its metadata were read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(EINVAL);
  }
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

std::string extension_key(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return "";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return "";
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

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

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
    if (!bytes) return std::unexpected("Failed to read PDF file: " + rt::os_error_text(bytes.error()));
    auto text = extract_pdf_text(*bytes);
    if (!text) {
      if (text.error().crashed) return std::unexpected("Panic occurred while parsing PDF, likely due to a corrupted file.");
      return std::unexpected("Failed to extract text from PDF: " + text.error().message);
    }
    return std::move(*text);
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected("Failed to read text file: " + rt::os_error_text(bytes.error()));
  if (!utf8::is_valid(*bytes)) return std::unexpected("Failed to read text file: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::expected<void, std::string> index_file(const std::filesystem::path& path, const vimradb::Table& table,
                                            uint16_t embedding_port, std::ostream& out) {
  std::string key = extension_key(path);
  if (!is_indexed_extension(key)) return {};

  // Links are followed: a link counts as the file it leads to, under the link's own path.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::unexpected(rt::os_error_text(errno));
  if (key != "pdf" && static_cast<uint64_t>(st.st_size) > kTextSizeLimit) return {};
  if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("second time provided was later than self"));
  uint64_t file_time = static_cast<uint64_t>(st.st_mtim.tv_sec);

  // A path that is not valid UTF-8 is stored and looked up by the same replaced text, so the
  // change check and the delete find exactly the rows stored for it.
  std::string text_of_path = path_text(path);
  if (is_excluded_path(text_of_path)) return {};

  // Change check: the stored time of the file's rows, if any.
  std::string filter = path_filter(text_of_path);
  auto query = table.query();
  query.filter(filter).limit(1);
  auto stream = query.execute_with_options(vimradb::QueryExecutionOptions{});
  if (!stream) return std::unexpected(stream.error().to_string());
  auto batches = rt::collect(**stream);
  if (!batches) return std::unexpected(batches.error().to_string());
  for (const auto& b : *batches) {
    if (b.num_rows() == 0) continue;
    auto times = arrow::downcast<arrow::UInt64Array>(b.column_by_name("modified_time"));
    if (!times) return std::unexpected(std::string("Failed to get modified_time column"));
    if (times->value(0) >= file_time) return {};
    break;
  }

  auto text = read_document_text(path, key);
  if (!text) return {};
  if (is_blank(*text)) return {};
  std::vector<std::string> chunks = chunk_text(*text);
  if (chunks.empty()) return {};

  std::vector<DocumentRow> rows;
  for (size_t start = 0; start < chunks.size(); start += kEmbeddingGroup) {
    size_t end = std::min(start + kEmbeddingGroup, chunks.size());
    // The chunks are not needed past their group: moved, not copied.
    std::vector<std::string> group(std::make_move_iterator(chunks.begin() + static_cast<ptrdiff_t>(start)),
                                   std::make_move_iterator(chunks.begin() + static_cast<ptrdiff_t>(end)));
    auto vectors = VIMRA_TRY(embed_texts(group, EmbeddingInputType::Passage, embedding_port, out));
    for (size_t i = 0; i < group.size() && i < vectors.size(); ++i) {
      if (vectors[i].size() != kVectorLength) continue;
      rows.push_back(DocumentRow{std::move(vectors[i]), std::move(group[i]), text_of_path, file_time});
    }
  }

  if (auto d = table.delete_(path_filter(text_of_path)); !d) return std::unexpected(d.error().to_string());
  if (rows.empty()) return {};
  auto reader = std::make_unique<DocumentBatchReader>(std::move(rows), documents_schema());
  if (auto a = table.add(std::move(reader), vimradb::AddMode::Append); !a) {
    return std::unexpected(a.error().to_string());
  }
  return {};
}

}  // namespace sorvi
