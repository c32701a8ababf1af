// Which files are candidates, and reading their text (PDFs through the real helper process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/files/index_file.h"
#include "src/text/pdf_text.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

// A one-page PDF with the given text in Helvetica, with a correct cross-reference table.
std::string make_pdf(const std::string& text) {
  std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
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

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(DocumentText, CandidateTests) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/d/Notes.TXT", "txt"}, {"/d/archive.tar.md", "md"}, {"/d/.md", ""},   {"/d/README", ""},
      {"/d/x.", ""},           {"/d/..", ""},               {"/d/r.PdF", "pdf"}, {"/d/.hidden.csv", "csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_key(c.path), c.key) << c.path;
  EXPECT_TRUE(is_indexed_extension("csv"));
  EXPECT_FALSE(is_indexed_extension("docx"));
  EXPECT_TRUE(is_excluded_path("/src/.git/notes.md"));
  EXPECT_TRUE(is_excluded_path("/work/my.github/readme.md"));
  EXPECT_TRUE(is_excluded_path("/a/node_modules/b.md"));
  EXPECT_FALSE(is_excluded_path("/src/.GIT/notes.md"));
  EXPECT_EQ(path_filter("/home/o'neil/a\\b.md"), "file_path = '/home/o''neil/a\\b.md'");
  EXPECT_EQ(path_text(std::filesystem::path("/d/a\xff.md")), "/d/a\xEF\xBF\xBD.md");
}

TEST(DocumentText, ReadsTextAndPdfFiles) {
  testing::ScratchDir dir;
  auto p = [&](const char* n) { return dir.path() / n; };
  std::string pdf = make_pdf("Hello PDF world");
  write(p("ok.txt"), "caf\xC3\xA9\n");
  write(p("bad.md"), "caf\xE9\n");
  write(p("ok.pdf"), pdf);
  write(p("cut.pdf"), pdf.substr(0, pdf.size() / 3));
  write(p("junk.pdf"), "this is not a PDF");

  struct Case {
    const char* name;
    const char* key;
    bool ok;
    std::string want;  // text, or the error text
  } cases[] = {
      {"ok.txt", "txt", true, "caf\xC3\xA9\n"},
      {"bad.md", "md", false, "Failed to read text file: stream did not contain valid UTF-8"},
      {"gone.csv", "csv", false, "Failed to read text file: No such file or directory (os error 2)"},
      {"gone.pdf", "pdf", false, "Failed to read PDF file: No such file or directory (os error 2)"},
      {"junk.pdf", "pdf", false, "Failed to extract text from PDF: not a readable PDF document"},
  };
  for (const auto& c : cases) {
    auto r = read_document_text(p(c.name), c.key);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.name;
  }
  auto text = read_document_text(p("ok.pdf"), "pdf");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Hello PDF world"), std::string::npos) << *text;
  // A truncated PDF is refused or yields no text; either way the caller goes on.
  auto cut = read_document_text(p("cut.pdf"), "pdf");
  if (cut) {
    EXPECT_EQ(cut->find("Hello"), std::string::npos);
  }
}

TEST(DocumentText, HelperCrashBecomesThePanicText) {
  testing::ScratchDir dir;
  auto script = dir.path() / "crashing-helper";
  write(script, "#!/bin/sh\ncat >/dev/null\nkill -SEGV $$\n");
  chmod(script.c_str(), 0755);
  write(dir.path() / "a.pdf", "%PDF-1.4\n");
  std::string saved = pdf_helper_path();
  set_pdf_helper_path(script.string());
  auto r = read_document_text(dir.path() / "a.pdf", "pdf");
  set_pdf_helper_path(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Panic occurred while parsing PDF, likely due to a corrupted file.");
}

}  // namespace
}  // namespace sorvi
