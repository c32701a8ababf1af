#pragma once
// Text of a PDF document, extracted in the helper process "sorvi-pdf-text" so that a crash
// of the PDF library on a corrupt file cannot take the program down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorvi {

struct PdfTextError {
  // True when the helper ended abnormally (a crash inside the PDF library).
  bool crashed = false;
  // The extractor's explanation when it refused the document.
  std::string message;
};

// What one document may cost the helper. A few kilobytes of PDF can describe endless work
// (forms drawing forms) or gigabytes of text (one page listed thousands of times): past a
// limit the helper is killed and the document counts as one the library could not read.
struct PdfLimits {
  int64_t cpu_seconds = 120;
  uint64_t memory_bytes = uint64_t{2} << 30;  // address space
  std::chrono::milliseconds deadline{300'000};  // wall clock
  size_t max_text_bytes = size_t{32} << 20;
};

std::expected<std::string, PdfTextError> extract_pdf_text(std::string_view pdf_bytes);

// The limits of every later extraction (tests use small ones).
PdfLimits pdf_limits();
void set_pdf_limits(const PdfLimits& limits);

// The helper's path: "sorvi-pdf-text" in the folder of the running executable, unless set.
std::string pdf_helper_path();
void set_pdf_helper_path(std::string path);

}  // namespace sorvi
