#pragma once
// Text of a PDF document, extracted in the helper process "sorvi-pdf-text" so that a crash
// of the PDF library on a corrupt file cannot take the program down.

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

std::expected<std::string, PdfTextError> extract_pdf_text(std::string_view pdf_bytes);

// The helper's path: "sorvi-pdf-text" in the folder of the running executable, unless set.
std::string pdf_helper_path();
void set_pdf_helper_path(std::string path);

}  // namespace sorvi
