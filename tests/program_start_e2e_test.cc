// The program as a newcomer starts it: the built program, copied alone into a folder of its
// own (no model server or model files beside it), under a private X server with a session
// bus and a tray host (trayer, a system tray of the freedesktop kind), on a scratch home.
// It says which model files and server it looked for; its tray icon sits in the tray and
// opens the tray menu; closing the window hides it, "Show App" shows it again and "Quit"
// ends the program with status 0; a second start on the same home shows the first one's
// window and ends without touching the index. Nothing in its log is a GTK or GDK critical.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "platform/os/process.h"
#include "platform/shell/tests/xvfb.h"
#include "src/lib/model_servers.h"
#include "src/tests/eventually.h"
#include "src/tests/temp_dir.h"
#include "sorvi_test_paths.h"

extern char** environ;

namespace sorvi {
namespace {

using app_testing::eventually;
using app_testing::read_file;
using app_testing::TempDir;
namespace fs = std::filesystem;

// Runs a program to its end; its standard output (and its exit status).
std::string run(const std::vector<std::string>& args, int* status = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = -1;
  if (rc == 0) ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run(args);
}

// The program's visible windows of one type (the main window NORMAL, a menu POPUP_MENU).
std::vector<std::string> windows_of_type(const std::string& type) {
  std::vector<std::string> out;
  for (const auto& id : lines(xdo({"search", "--onlyvisible", "--classname", "com.sorvi.explorer"})))
    if (run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_" + type) != std::string::npos)
      out.push_back(id);
  return out;
}

// The centre of the program's icon inside the tray host's panel, on the screen.
std::optional<std::pair<int, int>> tray_icon_centre() {
  for (const auto& panel : lines(xdo({"search", "--name", "^panel$"}))) {
    static const std::regex icon(R"re("com\.sorvi\.explorer".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    for (const auto& l : lines(run({"xwininfo", "-tree", "-id", panel}))) {
      std::smatch m;
      if (std::regex_search(l, m, icon))
        return std::pair(std::stoi(m[3]) + std::stoi(m[1]) / 2, std::stoi(m[4]) + std::stoi(m[2]) / 2);
    }
  }
  return std::nullopt;
}

// What a window manager sends when the user closes a window.
void request_close(const std::string& window) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XCloseDisplay(d);
}

// Whether process `pid` still runs: a zombie that nobody reaps here (the services the bus
// started are not this test's children) has ended.
bool process_runs(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every process but this test whose environment has `home` as its home: what the program
// started, and what started on its behalf (the accessibility bus, whose parent is not the
// session bus), each of which may write into the home as it ends.
std::vector<pid_t> processes_of_home(const std::string& home) {
  std::vector<pid_t> out;
  const std::string entry = "HOME=" + home;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string env = read_file(e.path().string() + "/environ");
    for (size_t at = env.find(entry); at != std::string::npos; at = env.find(entry, at + 1)) {
      const bool whole = (at == 0 || env[at - 1] == '\0') && (at + entry.size() == env.size() || env[at + entry.size()] == '\0');
      if (whole) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Every file below `dir` with its size and last-write time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

class ProgramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    // The scratch home first: the session bus below and the services it starts take theirs
    // from this process's environment, which gets the run's own back at the end.
    for (const char* name : kHomeVariables) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    home_ = dir_ / "home";
    fs::create_directories(home_ + "/Desktop");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    // A session bus of the test's own, and the tray host on it and on the display.
    auto bus = lines(run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}));
    ASSERT_EQ(bus.size(), 2u) << "no session bus";
    bus_pid_ = std::stoi(bus[1]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus[0].c_str(), 1);
    // Its panel keeps its default height, which is not the icon's: the icon is resized as it
    // is embedded (where the indicator library's own stand-in icon made GDK log a critical).
    tray_log_ = dir_ / "trayer.log";
    // A tray that is up and shown, as a desktop's is when a program starts. On a machine
    // loaded by the tests beside it the tray host may fail to reach the display it was
    // started on ("cannot open display"): it is started again, at most three times.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      if (tray_) {
        (void)tray_->kill();
        (void)tray_->wait();
        tray_.reset();
      }
      fs::remove(tray_log_);  // so that the last attempt's words are never read as this one's
      auto tray = os::spawn_process("/bin/sh", {"-c", "exec /usr/bin/trayer --edge top --align right --widthtype pixel "
                                                      "--width 100 >\"$0\" 2>&1",
                                                tray_log_});
      ASSERT_TRUE(tray) << "trayer did not start";
      tray_.emplace(std::move(*tray));
      shown = eventually([&] {
        if (read_file(tray_log_).find("cannot open display") != std::string::npos) return true;
        for (const auto& panel : lines(xdo({"search", "--name", "^panel$"})))
          if (run({"xwininfo", "-id", panel}).find("IsViewable") != std::string::npos) return true;
        return false;
      }) && read_file(tray_log_).find("cannot open display") == std::string::npos;
    }
    ASSERT_TRUE(shown) << "no tray panel: " << read_file(tray_log_);
    ::usleep(500000);

    // The program alone in its folder, as a newcomer's first build has it.
    app_ = dir_ / "app";
    fs::create_directories(app_);
    fs::copy_file(std::string(SORVI_BINARY_DIR) + "/src/sorvi-explorer", app_ + "/sorvi-explorer");
  }

  void TearDown() override {
    if (program_) {
      ::kill(program_->pid(), SIGKILL);
      (void)program_->wait();
    }
    if (tray_) {
      (void)tray_->kill();
      (void)tray_->wait();
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // What the program left running (its web processes, the accessibility bus it had
    // started) writes into the scratch home as it ends: it ends, and is waited for, before
    // the home is removed, or each run leaves a home behind.
    if (!home_.empty()) {
      const std::vector<pid_t> left = processes_of_home(home_);
      for (pid_t p : left) ::kill(p, SIGTERM);
      if (!eventually([&] { return std::none_of(left.begin(), left.end(), process_runs); }, std::chrono::seconds(10))) {
        for (pid_t p : left) ::kill(p, SIGKILL);
      }
    }
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void start(const std::string& log) {
    auto program = os::spawn_process("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>&1", app_ + "/sorvi-explorer", log});
    ASSERT_TRUE(program);
    program_.emplace(std::move(*program));
    ASSERT_TRUE(eventually([] { return windows_of_type("NORMAL").size() == 1; }))
        << "no main window: " << read_file(log);
  }

  // The one main window, once it is shown; empty (with the test failed) when it is not.
  std::string main_window(const std::string& log) {
    std::vector<std::string> shown;
    if (!eventually([&] { return (shown = windows_of_type("NORMAL")).size() == 1; })) {
      ADD_FAILURE() << "no single main window (" << shown.size() << " shown); the program "
                    << (program_ && ::kill(program_->pid(), 0) == 0 ? "runs" : "has ended") << ": "
                    << read_file(log);
      return {};
    }
    return shown[0];
  }

  // Opens the tray menu with a click on the icon and activates its n-th item.
  bool choose_in_tray(int n) {
    std::optional<std::pair<int, int>> icon;
    if (!eventually([&] { return (icon = tray_icon_centre()).has_value(); })) return false;
    xdo({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "1"});
    if (!eventually([] { return windows_of_type("POPUP_MENU").size() == 1; })) return false;
    ::usleep(300000);  // the menu is mapped before it holds the keyboard
    std::vector<std::string> keys = {"key"};
    for (int i = 0; i < n; ++i) keys.push_back("Down");
    keys.push_back("Return");
    xdo(keys);
    return eventually([] { return windows_of_type("POPUP_MENU").empty(); });
  }

  static void expect_no_critical(const std::string& log) {
    EXPECT_EQ(log.find("-CRITICAL"), std::string::npos) << log;
  }

  static constexpr const char* kHomeVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  shell::testing::Xvfb x_;
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::string home_, app_, tray_log_;
  pid_t bus_pid_ = -1;
  std::optional<os::ChildProcess> tray_, program_;
};

TEST_F(ProgramStart, TrayMenuCloseShowAndQuitWithoutAWordOfCritical) {
  const std::string log = dir_ / "program.log";
  start(log);
  // The missing model files and server are named where the program looked for them.
  const std::string server = app_ + "/" + kServerExecutable;
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Chat server not started") != std::string::npos; }));
  const std::string text = read_file(log);
  EXPECT_NE(text.find("Embedding server not started: no model file at " + app_ + "/" + kEmbeddingModel +
                      " and no model server at " + server + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Chat server not started: no model file at " + app_ + "/" + kChatModel +
                      " and no model server at " + server + "\n"),
            std::string::npos)
      << text;

  // Closing the window only hides it; the tray's "Show App" brings the same window back.
  const std::string window = main_window(log);
  ASSERT_FALSE(window.empty());
  request_close(window);
  ASSERT_TRUE(eventually([] { return windows_of_type("NORMAL").empty(); })) << "the window stayed";
  EXPECT_EQ(::kill(program_->pid(), 0), 0) << "the program ended";
  ASSERT_TRUE(choose_in_tray(1)) << "no tray menu";
  EXPECT_EQ(main_window(log), window) << "Show App did not show the same window";

  // "Quit" ends the program with status 0.
  ASSERT_TRUE(choose_in_tray(2));
  auto status = program_->wait();
  program_.reset();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_no_critical(read_file(log));
}

TEST_F(ProgramStart, ASecondStartShowsTheFirstOnesWindowAndLeavesTheIndexAlone) {
  const std::string log = dir_ / "first.log";
  start(log);
  const fs::path db = home_ + "/.local/share/com.wevra.rag-app/db";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(db / "documents.vimra/_versions"); }));
  const std::string window = main_window(log);
  ASSERT_FALSE(window.empty());
  request_close(window);
  ASSERT_TRUE(eventually([] { return windows_of_type("NORMAL").empty(); }));
  const auto before = snapshot(db);

  int status = -1;
  std::string said = run({"timeout", "60", app_ + "/sorvi-explorer"}, &status);  // a second program would stay
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "Sorvi Explorer is already running for " + home_ + "/.local/share/com.wevra.rag-app: its window is shown\n");
  EXPECT_TRUE(eventually([] { return windows_of_type("NORMAL").size() == 1; })) << "the first window was not shown";
  EXPECT_EQ(snapshot(db), before);
  EXPECT_EQ(::kill(program_->pid(), 0), 0) << "the first program ended";

  // Once the first one has ended, a new start is the one program again.
  ::kill(program_->pid(), SIGTERM);
  ASSERT_TRUE(program_->wait());
  program_.reset();
  start(dir_ / "again.log");
  EXPECT_EQ(read_file(dir_ / "again.log").find("already running"), std::string::npos);
  expect_no_critical(read_file(log));
}

// File names in Chinese, Japanese or Korean have a font to be drawn with, not boxes: the
// set-up installs one that covers 日, 本 and 한.
TEST(ProgramFonts, NamesInChineseJapaneseAndKoreanHaveAFont) {
  EXPECT_FALSE(run({"fc-list", ":charset=65e5 672c d55c", "family"}).empty());
}

}  // namespace
}  // namespace sorvi
