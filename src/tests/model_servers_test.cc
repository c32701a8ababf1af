/*
 * Starts the embedding and chat servers from temporary resource folders and checks the ports,
 * arguments and messages that come back. A shell script takes the server's place: it writes what
 * it was given to a file named after its port, in the folder that ARGS_DIR names, and the tests
 * read that file back. ARGS_DIR belongs to the whole test process, so a test sets it to its own
 * folder before it starts any server.
 */
#include "src/lib/model_servers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "src/lib/app_state.h"
#include "tests/support/memory_db.h"
#include "src/tests/eventually.h"
#include "src/tests/temp_dir.h"

namespace sorvi {
namespace {

using sorvi::app_testing::eventually;
using sorvi::app_testing::read_file;
using sorvi::app_testing::TempDir;
using sorvi::app_testing::write_file;
namespace fs = std::filesystem;

// A stand-in for llama-server: records its arguments (one per line) next to the resource
// folder, then stays up like a server would.
void make_resources(const std::string& dir, bool server, bool embed_model, bool chat_model) {
  fs::create_directories(dir + "/sidecar");
  fs::create_directories(dir + "/models");
  if (server) {
    // The loop keeps the previous argument, so the one after --port becomes the file's suffix:
    // "--port 6436" gives args-6436. Writing to a .tmp name and then renaming means a reader that
    // sees the final name sees the whole list. With exec, sleep takes over the shell's pid, so
    // killing that pid leaves no child running.
    write_file(dir + "/sidecar/llama-server",
               "#!/bin/sh\nport=; prev=\nfor a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
               "printf '%s\\n' \"$@\" > \"$ARGS_DIR/args-$port.tmp\"\n"
               "mv \"$ARGS_DIR/args-$port.tmp\" \"$ARGS_DIR/args-$port\"\nexec sleep 100\n");
    // The script needs the execute bit, or the launch itself would fail.
    fs::permissions(dir + "/sidecar/llama-server", fs::perms::owner_all);
  }
  if (embed_model) write_file(dir + "/" + kEmbeddingModel, "gguf");
  if (chat_model) write_file(dir + "/" + kChatModel, "gguf");
}

std::string wait_for_file(const std::string& path) {
  // The result of the wait is not passed on; a file that never appears shows up in the caller's
  // comparison of the contents.
  eventually([&] { return fs::exists(path); });
  return read_file(path);
}

bool process_ended(pid_t pid) {
  return eventually([pid] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // A killed process that its parent has not yet reaped still has a stat entry, with state Z
    // after the name in parentheses: "4242 (sleep) Z" counts as ended, "4242 (sleep) S" does not.
    // Empty text means the entry is gone.
    return stat.empty() || stat.find(") Z") != std::string::npos;
  });
}

TEST(ModelServers, BothStartWithTheirExactArguments) {
  TempDir args_dir;
  TempDir res;
  std::string dir = res / "Program Files/Sorvi";  // spaces stay inside one argument
  make_resources(dir, true, true, true);
  ::setenv("ARGS_DIR", args_dir.path().c_str(), 1);

  auto state = std::make_unique<AppState>(testing::memory_connection(std::make_shared<testing::MemoryDatabase>()));
  auto embed = start_embedding_server(dir);
  auto chat = start_chat_server(dir);
  EXPECT_EQ(embed.port, 6436);
  EXPECT_EQ(chat.port, 6437);
  ASSERT_TRUE(embed.process && chat.process);
  // The pids are copied first, because the process handles are moved into the state below and the
  // checks after its destruction still need them.
  pid_t pids[] = {embed.process->pid(), chat.process->pid()};
  state->sidecars.push_back(std::move(*embed.process));
  state->sidecars.push_back(std::move(*chat.process));

  // The script runs on its own time, so its file has to be waited for. One argument per line also
  // shows that the folder with a space arrived unsplit.
  EXPECT_EQ(wait_for_file(args_dir / "args-6436"),
            "-m\n" + dir + "/models/nomic-embed-text-v1.5.f16.gguf\n--port\n6436\n--embedding\n-c\n8192\n"
            "-b\n2048\n-ub\n1024\n-np\n8\n--cont-batching\n-fa\non\n-ngl\n99\n");
  EXPECT_EQ(wait_for_file(args_dir / "args-6437"),
            "-m\n" + dir + "/models/Qwen3-0.6B-Q8_0.gguf\n--port\n6437\n--ctx-size\n8192\n-b\n4096\n"
            "-ub\n1024\n-fa\non\n-ngl\n999\n");

  // Dropping the state kills both servers.
  state.reset();
  EXPECT_TRUE(process_ended(pids[0]));
  EXPECT_TRUE(process_ended(pids[1]));
}

// A server that is not started gives no process and says, on standard output, which file it
// looked for and where.
TEST(ModelServers, MissingPiecesGiveNoProcessAndSayWhatIsMissing) {
  TempDir args_dir;
  ::setenv("ARGS_DIR", args_dir.path().c_str(), 1);
  {
    TempDir res;  // no embedding model: only the chat server starts
    make_resources(res.path(), true, false, true);
    std::ostringstream out;
    auto embed = start_embedding_server(res.path(), out);
    auto chat = start_chat_server(res.path(), out);
    EXPECT_EQ(embed.port, 0);
    EXPECT_FALSE(embed.process);
    EXPECT_EQ(chat.port, 6437);
    ASSERT_TRUE(chat.process);
    (void)chat.process->kill();
    (void)chat.process->wait();
    // The whole output is compared, so this also shows that the chat server, which did start,
    // printed nothing.
    EXPECT_EQ(out.str(), "Embedding server not started: no model file at " + res.path() + "/" + kEmbeddingModel + "\n");
  }
  {
    // The model files exist here, so the message comes from the failed launch and carries the
    // system's error, number 2.
    TempDir res;  // no server program: both fail at the launch
    make_resources(res.path(), false, true, true);
    std::ostringstream out;
    auto embed = start_embedding_server(res.path(), out);
    auto chat = start_chat_server(res.path(), out);
    EXPECT_EQ(embed.port, 0);
    EXPECT_EQ(chat.port, 0);
    EXPECT_FALSE(embed.process || chat.process);
    const std::string server = res.path() + "/" + kServerExecutable;
    EXPECT_EQ(out.str(), "Embedding server not started: cannot run the model server " + server +
                             ": No such file or directory (os error 2)\n"
                             "Chat server not started: cannot run the model server " + server +
                             ": No such file or directory (os error 2)\n");
  }
  {
    TempDir res;  // nothing at all: both model files and the server named
    make_resources(res.path(), false, false, false);
    std::ostringstream out;
    EXPECT_EQ(start_embedding_server(res.path(), out).port, 0);
    EXPECT_EQ(start_chat_server(res.path(), out).port, 0);
    const std::string server = res.path() + "/" + kServerExecutable;
    // With both pieces absent, each server still prints a single line, which names its model file
    // and the program together.
    EXPECT_EQ(out.str(), "Embedding server not started: no model file at " + res.path() + "/" + kEmbeddingModel +
                             " and no model server at " + server + "\n"
                             "Chat server not started: no model file at " + res.path() + "/" + kChatModel +
                             " and no model server at " + server + "\n");
  }
  // The folder is new to this test, so such a file could only come from an embedding server
  // started in one of the blocks above.
  EXPECT_FALSE(fs::exists(args_dir / "args-6436"));
}

TEST(ModelServers, ResourceFolderIsTheExecutablesFolder) {
  std::string dir = resource_dir();
  EXPECT_TRUE(fs::exists(dir + "/" + "sorvi_unit_tests") || fs::exists(dir)) << dir;
  // The canonical path has its symbolic links resolved, so the folder must match in that form,
  // without a trailing slash.
  EXPECT_EQ(fs::canonical("/proc/self/exe").parent_path().string(), dir);
}

}  // namespace
}  // namespace sorvi
