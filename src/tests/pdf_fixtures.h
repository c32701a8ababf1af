#pragma once
// PDFs made by the tests themselves: a plain one, and hostile ones that cost a reader
// endless work or endless text for a few kilobytes.

#include <cstdio>
#include <string>
#include <vector>

namespace sorvi::app_testing {

// A PDF of the given objects (object 1 the catalog), with a correct cross-reference table.
inline std::string pdf_of(const std::vector<std::string>& objs) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

inline std::string pdf_stream(const std::string& dict, const std::string& content) {
  return "<< " + dict + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// One page with the given text in Helvetica.
inline std::string make_pdf(const std::string& text) {
  return pdf_of({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      pdf_stream("", "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

// One page drawing form 1, each form drawing the next `fanout` times, `depth` levels deep,
// the last one a line of text: fanout^depth text draws from a file of a few kilobytes.
inline std::string nested_forms_pdf(int depth, int fanout) {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /XObject << /X 6 0 R >> >> >>",
      pdf_stream("", "/X Do"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (int level = 0; level < depth; ++level) {
    int self = 6 + level;
    std::string draws;
    for (int k = 0; k < fanout; ++k) draws += "/X Do ";
    std::string res = level + 1 < depth ? "/XObject << /X " + std::to_string(self + 1) + " 0 R >>" : "/Font << /F1 5 0 R >>";
    std::string content = level + 1 < depth ? draws : "BT /F1 12 Tf 72 700 Td (deep) Tj ET";
    objs.push_back(pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " + res + " >>", content));
  }
  return pdf_of(objs);
}

// `count` pages, each a few bytes that point at one shared content stream of text (lines of
// up to 80 characters): the text grows with count times the stream, the file only with count.
inline std::string repeated_page_pdf(const std::string& text, int count) {
  std::string lines;
  for (size_t at = 0; at < text.size(); at += 80) lines += "(" + text.substr(at, 80) + ") ' ";
  std::string kids;
  for (int i = 0; i < count; ++i) kids += std::to_string(5 + i) + " 0 R ";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) +
          " /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> >>",
      pdf_stream("", "BT /F1 8 Tf 10 700 Td 10 TL " + lines + "ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (int i = 0; i < count; ++i) objs.push_back("<</Type/Page/Parent 2 0 R/Contents 3 0 R>>");
  return pdf_of(objs);
}

}  // namespace sorvi::app_testing
