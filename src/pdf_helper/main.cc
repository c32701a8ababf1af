// sorvi-pdf-text: extracts the text of one PDF document for the indexer.
//
// The document's bytes come on standard input and its text, UTF-8, goes to standard output
// with exit status 0. When the document cannot be read, one line of explanation goes to
// standard error with exit status 3. The PDF library runs in this separate process because
// a corrupt file can crash it: the indexer sees any other end as a crash and goes on.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExtractError = 3;

void quiet(const std::string&, void*) {}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kExtractError;
}

}  // namespace

int main() {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0) return fail("cannot read the document");
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail("document too large");

  // The library reports its own complaints on standard error; keep that for our message.
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("not a readable PDF document");
  if (doc->is_locked()) return fail("the document is encrypted");

  // Each page goes out as soon as it is read: the indexer stops a document whose text
  // grows past its limit without this process holding all of it first.
  int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    std::vector<char> utf8 = page->text().to_utf8();
    if (i > 0 && !write_all(1, "\n", 1)) return kExtractError;
    if (!write_all(1, utf8.data(), utf8.size())) return kExtractError;
  }
  return 0;
}
