// Which files are candidates, and reading their text (PDFs through the real helper process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "src/files/index_file.h"
#include "src/tests/pdf_fixtures.h"
#include "src/text/pdf_text.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

using app_testing::make_pdf;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller reads it. Binary mode and the string's own length keep PDF bytes and NULs as they are.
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
  // The key is the last extension in lower case, so archive.tar.md gives md. A name that is only a
  // dot and letters, such as .md, has no extension, while .hidden.csv does.
  for (const auto& c : cases) EXPECT_EQ(extension_key(c.path), c.key) << c.path;
  EXPECT_TRUE(is_indexed_extension("csv"));
  EXPECT_FALSE(is_indexed_extension("docx"));
  EXPECT_TRUE(is_excluded_path("/src/.git/notes.md"));
  // The .git inside my.github is enough to exclude the path, so matching is not by whole folder
  // names; the .GIT case below shows that letter case counts.
  EXPECT_TRUE(is_excluded_path("/work/my.github/readme.md"));
  EXPECT_TRUE(is_excluded_path("/a/node_modules/b.md"));
  EXPECT_FALSE(is_excluded_path("/src/.GIT/notes.md"));
  // A single quote is doubled for the filter's string literal; the backslash stays single.
  EXPECT_EQ(path_filter("/home/o'neil/a\\b.md"), "file_path = '/home/o''neil/a\\b.md'");
  EXPECT_EQ(path_text(std::filesystem::path("/d/a\xff.md")), "/d/a\xEF\xBF\xBD.md");
}

TEST(DocumentText, ReadsTextAndPdfFiles) {
  testing::ScratchDir dir;
  auto p = [&](const char* n) { return dir.path() / n; };
  std::string pdf = make_pdf("Hello PDF world");
  write(p("ok.txt"), "caf\xC3\xA9\n");
  // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the file is not valid UTF-8.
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
  // Looks for the words only, so spacing or line breaks added by the extraction do not matter.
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
  // The script reads its input to the end before it kills itself, so the crash comes after
  // whatever it was sent and not in the middle of the sending.
  write(script, "#!/bin/sh\ncat >/dev/null\nkill -SEGV $$\n");
  chmod(script.c_str(), 0755);
  write(dir.path() / "a.pdf", "%PDF-1.4\n");
  std::string saved = pdf_helper_path();
  set_pdf_helper_path(script.string());
  auto r = read_document_text(dir.path() / "a.pdf", "pdf");
  // Put back before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run the crashing script.
  set_pdf_helper_path(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Panic occurred while parsing PDF, likely due to a corrupted file.");
}

// A few kilobytes that cost minutes of work or gigabytes of text: the helper is stopped at
// its limit and the document reads as one the library could not read.
TEST(DocumentText, HostilePdfsStopAtTheHelpersLimits) {
  testing::ScratchDir dir;
  const PdfLimits saved = pdf_limits();
  const std::string panic = "Panic occurred while parsing PDF, likely due to a corrupted file.";
  struct Case {
    std::string name, pdf;
    PdfLimits limits;
    std::string want;  // the error, or the start of it
  };
  // Four copies of the current limits, each with one value lowered, so that a row meets its own
  // limit while the others stay as they were.
  PdfLimits cpu = saved, wall = saved, text = saved, memory = saved;
  cpu.cpu_seconds = 1;
  wall.deadline = std::chrono::milliseconds(1500);
  // 64 << 10 is 65536, the number quoted in the error text of the pages.pdf row. That document
  // repeats a 4000-letter page 1500 times, about 6 million characters.
  text.max_text_bytes = 64 << 10;
  memory.memory_bytes = 64 << 20;
  const std::vector<Case> cases = {
      {"forms-cpu.pdf", app_testing::nested_forms_pdf(9, 10), cpu, panic},
      {"forms-wall.pdf", app_testing::nested_forms_pdf(9, 10), wall, panic},
      {"pages.pdf", app_testing::repeated_page_pdf(std::string(4000, 'w'), 1500), text,
       "Failed to extract text from PDF: the document's text is longer than 65536 bytes"},
      {"forms-memory.pdf", app_testing::nested_forms_pdf(9, 10), memory, ""},
  };
  for (const auto& c : cases) {
    // Shows that the cost comes from what the document unfolds to, not from its size on disk.
    EXPECT_LT(c.pdf.size(), 150'000u) << c.name;
    write(dir.path() / c.name, c.pdf);
    set_pdf_limits(c.limits);
    auto start = std::chrono::steady_clock::now();
    auto r = read_document_text(dir.path() / c.name, "pdf");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    // Compares only as many characters as the expected text has, so a row can give just the start
    // of an error.
    EXPECT_EQ(r.error().substr(0, c.want.size()), c.want) << c.name;
    // Far above the 1 second of processor time and the 1.5 second deadline, to leave room for a
    // slow machine while still catching a helper that is not stopped.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
  }
  set_pdf_limits(saved);
  // The limits do not get in the way of a plain document.
  write(dir.path() / "plain.pdf", make_pdf("still readable"));
  auto ok = read_document_text(dir.path() / "plain.pdf", "pdf");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_NE(ok->find("still readable"), std::string::npos);
}

}  // namespace
}  // namespace sorvi
