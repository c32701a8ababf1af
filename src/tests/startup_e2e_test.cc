// The program itself: fatal start-up errors end it with 101 and their message; a normal
// start under a private X server opens the database folder, launches both model servers
// with their exact argument lists, and a stop takes the servers down with it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/os/process.h"
#include "platform/shell/tests/xvfb.h"
#include "src/lib/model_servers.h"
#include "src/tests/eventually.h"
#include "src/tests/temp_dir.h"
#include "sorvi_test_paths.h"

namespace sorvi {
namespace {

using sorvi::app_testing::eventually;
using sorvi::app_testing::read_file;
using sorvi::app_testing::TempDir;
using sorvi::app_testing::write_file;
namespace fs = std::filesystem;

const std::string kProgram = std::string(SORVI_BINARY_DIR) + "/src/sorvi-explorer";

struct Outcome {
  int status;
  std::string err;
};

Outcome run_program(const std::string& env, const TempDir& dir) {
  std::string cmd = "env " + env + " " + kProgram + " >/dev/null 2>" + (dir / "stderr");
  int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(dir / "stderr")};
}

TEST(Startup, FatalErrorsExitWith101) {
  TempDir dir;
  fs::create_directories(dir / "data/com.wevra.rag-app");
  write_file(dir / "data/com.wevra.rag-app/db", "in the way");
  auto blocked = run_program("HOME=" + dir.path() + " XDG_DATA_HOME=" + (dir / "data") + " DISPLAY=", dir);
  EXPECT_EQ(blocked.status, 101);
  EXPECT_EQ(blocked.err, "Failed to initialize database: \"Failed to create database directory: File exists (os error 17)\"\n");

  auto no_home = run_program("-u HOME -u XDG_DATA_HOME DISPLAY=", dir);
  EXPECT_EQ(no_home.status, 101);
  EXPECT_EQ(no_home.err, "Failed to initialize database: \"Could not determine config directory\"\n");

  // The database is fine but there is no display: the application cannot be built.
  auto no_display = run_program("-u DISPLAY -u WAYLAND_DISPLAY HOME=" + dir.path() + " XDG_DATA_HOME=" + (dir / "data2"), dir);
  EXPECT_EQ(no_display.status, 101);
  EXPECT_TRUE(no_display.err.starts_with("error while running wevra application: ")) << no_display.err;
  EXPECT_TRUE(fs::is_directory(dir / "data2/com.wevra.rag-app/db"));
}

bool process_ended(pid_t pid) {
  return eventually([pid] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  });
}

TEST(Startup, RunsWithItsServersAndTakesThemDownOnStop) {
  shell::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  TempDir dir;
  // The resource folder is the executable's own: a copy with a stand-in server beside it
  // that records its arguments and pid, then stays up.
  std::string res = dir / "app dir";
  fs::create_directories(res + "/sidecar");
  fs::create_directories(res + "/models");
  fs::copy_file(kProgram, res + "/sorvi-explorer");
  write_file(res + "/sidecar/llama-server",
             "#!/bin/sh\nport=; prev=\nfor a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
             "printf '%s\\n' $$ \"$@\" > \"$ARGS_DIR/args-$port.tmp\"\n"
             "mv \"$ARGS_DIR/args-$port.tmp\" \"$ARGS_DIR/args-$port\"\nexec sleep 100\n");
  fs::permissions(res + "/sidecar/llama-server", fs::perms::owner_all);
  write_file(res + "/" + kEmbeddingModel, "gguf");
  write_file(res + "/" + kChatModel, "gguf");
  fs::create_directories(dir / "home/Desktop");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
  ::setenv("ARGS_DIR", dir.path().c_str(), 1);

  auto program = os::spawn_process(res + "/sorvi-explorer", {});
  ASSERT_TRUE(program);
  std::string embed_args, chat_args;
  // The servers start once the window is up, which takes a while on a busy machine.
  eventually([&] { return fs::exists(dir / "args-6436") && fs::exists(dir / "args-6437"); });
  embed_args = read_file(dir / "args-6436");
  chat_args = read_file(dir / "args-6437");
  ASSERT_FALSE(embed_args.empty());
  ASSERT_FALSE(chat_args.empty());
  pid_t embed_pid = std::stoi(embed_args.substr(0, embed_args.find('\n')));
  pid_t chat_pid = std::stoi(chat_args.substr(0, chat_args.find('\n')));
  EXPECT_EQ(embed_args.substr(embed_args.find('\n') + 1),
            "-m\n" + res + "/models/nomic-embed-text-v1.5.f16.gguf\n--port\n6436\n--embedding\n-c\n8192\n"
            "-b\n2048\n-ub\n1024\n-np\n8\n--cont-batching\n-fa\non\n-ngl\n99\n");
  EXPECT_EQ(chat_args.substr(chat_args.find('\n') + 1),
            "-m\n" + res + "/models/Qwen3-0.6B-Q8_0.gguf\n--port\n6437\n--ctx-size\n8192\n-b\n4096\n"
            "-ub\n1024\n-fa\non\n-ngl\n999\n");
  EXPECT_TRUE(fs::is_directory(dir / "home/.local/share/com.wevra.rag-app/db"));

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  auto status = program->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(process_ended(embed_pid));
  EXPECT_TRUE(process_ended(chat_pid));
}

}  // namespace
}  // namespace sorvi
