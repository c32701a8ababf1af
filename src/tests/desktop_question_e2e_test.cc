// The built program as the run command starts it, under a private X server, over a Desktop
// of real md, txt, csv and pdf files: it indexes them into its database folder and answers a
// question, asked through its own page's command bridge, from their chunks.
//
// The llama.cpp server and its models cannot run here: "sidecar/llama-server" is the
// stand-in model server (tests/support/model_server_main.cc), which speaks the real
// embedding and chat protocols on the ports the program starts it with. Its embeddings are
// hashed bags of words, so a question shares words with the chunks it should find first;
// its chat answer lists the "File: " lines of the context it was given, in order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/process.h"
#include "platform/shell/tests/xvfb.h"
#include "src/lib/model_servers.h"
#include "src/tests/eventually.h"
#include "src/tests/page_inspector.h"
#include "src/tests/pdf_fixtures.h"
#include "src/tests/temp_dir.h"
#include "tests/support/standin.h"
#include "sorvi_test_paths.h"

namespace sorvi {
namespace {

using app_testing::eventually;
using app_testing::PageInspector;
using app_testing::read_file;
using app_testing::TempDir;
using app_testing::write_file;
namespace fs = std::filesystem;

const std::string kBuild = SORVI_BINARY_DIR;

bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The program's model-server ports are fixed: runs of this test side by side (other build
// trees on the machine) take turns.
class ModelPortsLock {
 public:
  ModelPortsLock() : fd_(::open("/tmp/sorvi-model-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ModelPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// The page's own call, its outcome as "ok:<answer>" or "err:<error text>".
std::string question_script(const std::string& question) {
  nlohmann::json args = {{"query", question}, {"topK", 15}, {"maxTokens", 2048}, {"temperature", 0.7}};
  return "(async () => {"
         "  while (!window.__SORVI__) await new Promise((r) => setTimeout(r, 50));"
         "  return window.__SORVI__.invoke('answer_query_with_context', " + args.dump() + ")"
         "    .then((a) => 'ok:' + a, (e) => 'err:' + e);"
         "})()";
}

TEST(DesktopQuestion, IndexesTheDesktopAndAnswersFromItsChunks) {
  ModelPortsLock lock;
  ASSERT_TRUE(eventually([] { return port_free(6436) && port_free(6437); })) << "model-server ports in use";
  shell::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  TempDir dir;

  // The resource folder is the executable's own, as the run command leaves it in the build
  // tree: the program, its PDF helper, the model server and the model files beside it.
  const std::string res = dir / "app";
  fs::create_directories(res + "/sidecar");
  fs::create_directories(res + "/models");
  fs::copy_file(kBuild + "/src/sorvi-explorer", res + "/sorvi-explorer");
  fs::copy_file(kBuild + "/src/sorvi-pdf-text", res + "/sorvi-pdf-text");
  fs::copy_file(testing::standin_path(), res + "/sidecar/llama-server");
  write_file(res + "/" + kEmbeddingModel, "gguf");
  write_file(res + "/" + kChatModel, "gguf");

  const std::string desktop = dir / "home/Desktop";
  fs::create_directories(desktop);
  write_file(desktop + "/orchard.md", "# Orchard\n\nRed apples and green pears grow in the orchard behind the barn.\n");
  write_file(desktop + "/harbour.txt", "Fishing boats leave the harbour at dawn and sail past the lighthouse.\n");
  write_file(desktop + "/weather.csv", "city,month,snowfall\nOulu,January,heavy snowfall\nRovaniemi,February,snowfall\n");
  write_file(desktop + "/volcano.pdf", app_testing::make_pdf("Volcanoes erupt molten lava and volcanic ash"));
  write_file(desktop + "/notes.docx", "volcanoes lava ash");  // not an indexed kind

  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "home/.cache").c_str(), 1);
  const uint16_t inspector_port = testing::free_port();
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(inspector_port)).c_str(), 1);
  ::setenv("SORVI_STANDIN_LOG", (dir / "model-requests.log").c_str(), 1);

  auto program = os::spawn_process(res + "/sorvi-explorer", {});
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  ::unsetenv("SORVI_STANDIN_LOG");
  ASSERT_TRUE(program);

  auto connected = PageInspector::connect_within(inspector_port, std::chrono::seconds(120));
  ASSERT_TRUE(connected) << connected.error();
  std::unique_ptr<PageInspector> page = std::move(*connected);
  std::string last_error;

  // A script started while the page still loads dies with its document: wait for the
  // loaded page and its bridge first.
  ASSERT_TRUE(eventually(
      [&] {
        auto ready = page->await_string(
            "Promise.resolve(String(document.readyState === 'complete' && !!window.__SORVI__))",
            std::chrono::seconds(5));
        if (!ready) last_error = ready.error();
        return ready && *ready == "true";
      },
      std::chrono::seconds(120)))
      << last_error;

  // Indexing starts a moment after the window and takes the files one at a time; ask until
  // every indexed file's chunk is in the context (15 nearest of the four chunks there are).
  auto ask = [&](const std::string& q) {
    auto a = page->await_string(question_script(q), std::chrono::seconds(30));
    return a ? *a : "inspector: " + a.error();
  };
  const std::string volcano = desktop + "/volcano.pdf", orchard = desktop + "/orchard.md",
                    harbour = desktop + "/harbour.txt", weather = desktop + "/weather.csv";
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = ask("Which volcanoes erupt lava and ash?");
        for (const auto& f : {volcano, orchard, harbour, weather})
          if (answer.find("- " + f) == std::string::npos) return false;
        return true;
      },
      std::chrono::seconds(120)))
      << answer;
  // Nearest first: the file that shares the question's words leads the sources.
  EXPECT_TRUE(answer.starts_with("ok:Answer to: Which volcanoes erupt lava and ash?\nSources:\n- " + volcano + "\n"))
      << answer;
  EXPECT_EQ(answer.find("notes.docx"), std::string::npos);
  answer = ask("When do the fishing boats leave the harbour?");
  EXPECT_TRUE(answer.starts_with("ok:Answer to: When do the fishing boats leave the harbour?\nSources:\n- " + harbour +
                                 "\n"))
      << answer;

  // The chunks went to the embedding server as passages, the questions as queries.
  const std::string log = read_file(dir / "model-requests.log");
  EXPECT_NE(log.find("search_document: Volcanoes erupt molten lava"), std::string::npos);
  EXPECT_NE(log.find("search_query: When do the fishing boats leave the harbour?"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "home/.local/share/com.wevra.rag-app/db/documents.vimra"));

  page.reset();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  auto status = program->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace sorvi
