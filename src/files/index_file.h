#pragma once
// Brings the rows of one file in the table `documents` up to date.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vimradb {
class Table;
}  // namespace vimradb

namespace sorvi {

// Largest md/txt/csv file that is indexed; PDFs have no limit.
inline constexpr uint64_t kTextSizeLimit = 8192;
// Chunks per embedding request.
inline constexpr size_t kEmbeddingGroup = 32;
// Vectors of any other length make no row.
inline constexpr size_t kVectorLength = 768;

// The file name's extension, lower-cased: "" when the name has no dot, its only dot is the
// first character, or it is "..". "archive.tar.MD" gives "md".
std::string extension_key(const std::filesystem::path& path);

// "md", "txt", "csv" or "pdf".
bool is_indexed_extension(std::string_view key);

// Paths holding "node_modules" or ".git" anywhere (plain, case-sensitive substrings).
bool is_excluded_path(std::string_view path_text);

// The path as text; invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The SQL filter that selects a file's rows: file_path = '<path, each ' doubled>'.
std::string path_filter(std::string_view path_text);

// The file's text: md/txt/csv read whole and required to be valid UTF-8; pdf through the PDF
// helper. Errors: "Failed to read text file: ...", "Failed to read PDF file: ...",
// "Failed to extract text from PDF: ...", or
// "Panic occurred while parsing PDF, likely due to a corrupted file.".
std::expected<std::string, std::string> read_document_text(const std::filesystem::path& path, std::string_view key);

// Brings the file's rows in `table` up to date: skipped (success, nothing changed) unless the
// file is a candidate whose stored time is older than its own; otherwise its text is
// chunked, embedded through the server on `embedding_port` (whose client prints its
// "Request took" lines to `out`), its old rows deleted and the new ones appended. The error
// is the display text of its cause.
std::expected<void, std::string> index_file(const std::filesystem::path& path, const vimradb::Table& table,
                                            uint16_t embedding_port, std::ostream& out);

}  // namespace sorvi
