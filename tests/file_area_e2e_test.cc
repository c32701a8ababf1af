// The file area in the real window: the built program, started as the run command starts it,
// under a private X server with no window manager, on a scratch home. xdotool works it as a
// user would: right-clicks open the native menus, their items are chosen with the keyboard,
// names are typed into the page's input dialog, error boxes are closed, files are opened
// with their default program, dragged onto folders, selected and zoomed. The page's state
// is read through WebKit's remote inspector; the disk is checked after every action. The
// program's log must hold no GTK, GDK or GLib critical.
//
// The default program is a stand-in: a script registered in the scratch home's XDG settings
// for text files and folders, which records the path it was given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/os/process.h"
#include "platform/shell/tests/xvfb.h"
#include "platform/utf8/path_escape.h"
#include "src/tests/eventually.h"
#include "src/tests/page_inspector.h"
#include "src/tests/temp_dir.h"
#include "tests/support/standin.h"
#include "sorvi_test_paths.h"

extern char** environ;

namespace sorvi {
namespace {

using app_testing::eventually;
using app_testing::PageInspector;
using app_testing::read_file;
using app_testing::TempDir;
using app_testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs a program to its end; its standard output.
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

std::string xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run(args);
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

// The visible windows of the program whose window type is `type` (the main window is
// NORMAL, a menu POPUP_MENU, a message box DIALOG).
std::vector<std::string> windows_of_type(const std::string& type) {
  std::vector<std::string> out;
  for (const auto& id : lines(xdo({"search", "--onlyvisible", "--classname", "com.sorvi.explorer"})))
    if (run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_" + type) != std::string::npos)
      out.push_back(id);
  return out;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

Box geometry(const std::string& window) {
  Box b;
  for (const auto& l : lines(xdo({"getwindowgeometry", "--shell", window}))) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    int v = std::atoi(l.c_str() + eq + 1);
    std::string k = l.substr(0, eq);
    if (k == "X") b.x = v;
    if (k == "Y") b.y = v;
    if (k == "WIDTH") b.w = v;
    if (k == "HEIGHT") b.h = v;
  }
  return b;
}

// What the page shows. Paths keep the bytes of names that are not UTF-8: the page holds
// them as lone surrogates, read back the way the commands read them.
struct PageState {
  std::map<std::string, Box> items;  // full path -> rectangle in the page
  std::set<std::string> selected;
  Box area;
  bool list_mode = false;
  std::string dialog_header, dialog_value;  // the input dialog, when it is open
};

constexpr const char* kReadPage = R"JS(Promise.resolve((() => {
  const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; };
  const area = document.querySelector('.file-grid, .file-list');
  const box = document.querySelector('.input-dialog-box');
  return JSON.stringify({
    items: [...document.querySelectorAll('.file-item')].map((e) => [e.dataset.fullpath, r(e), e.classList.contains('selected')]),
    area: area ? r(area) : [0, 0, 0, 0],
    list: !!document.querySelector('.file-list'),
    dialog: box ? [box.querySelector('.input-dialog-header').textContent, box.querySelector('input').value] : null,
  });
})()))JS";

// A point of the file area that the area itself is under (no entry, nothing laid over it,
// inside the window's view), searched from its bottom-right corner; null when there is none.
constexpr const char* kEmptyPoint = R"JS(Promise.resolve((() => {
  const area = document.querySelector('.file-grid, .file-list');
  if (!area) return JSON.stringify(null);
  const b = area.getBoundingClientRect();
  const right = Math.min(b.right, window.innerWidth) - 40, bottom = Math.min(b.bottom, window.innerHeight) - 40;
  for (let y = bottom; y > b.top; y -= 20) {
    for (let x = right; x > b.left; x -= 20) {
      const e = document.elementFromPoint(x, y);
      if (e && area.contains(e) && !e.closest('.file-item')) return JSON.stringify([x, y]);
    }
  }
  return JSON.stringify(null);
})()))JS";

class FileArea : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    home_ = dir_ / "home";
    desktop_ = home_ + "/Desktop";
    fs::create_directories(desktop_ + "/Projects");
    write_file(desktop_ + "/notes.txt", "notes\n");
    write_file(desktop_ + "/old.txt", "old\n");
    write_file(desktop_ + "/report.md", "# Report\n");
    odd_ = desktop_ + "/caf\xe9.txt";  // Latin-1, not UTF-8
    write_file(odd_, "latin-1 name\n");

    // The stand-in default program for text files and folders.
    const std::string opener = dir_ / "open-standin";
    write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (dir_ / "opened.tmp") + "' && mv '" + (dir_ / "opened.tmp") +
                           "' '" + (dir_ / "opened") + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    fs::create_directories(home_ + "/.local/share/applications");
    fs::create_directories(home_ + "/.config");
    write_file(home_ + "/.local/share/applications/sorvi-open-standin.desktop",
               "[Desktop Entry]\nType=Application\nName=Open stand-in\nExec=" + opener +
                   " %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
    write_file(home_ + "/.config/mimeapps.list",
               "[Default Applications]\ntext/plain=sorvi-open-standin.desktop\n"
               "inode/directory=sorvi-open-standin.desktop\n");

    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    const uint16_t inspector_port = testing::free_port();
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(inspector_port)).c_str(), 1);
    // As the run command does: from the source folder, the program in the build tree.
    log_ = dir_ / "program.log";
    auto program = os::spawn_process(
        "/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" >\"$2\" 2>&1", std::string(SORVI_BINARY_DIR) + "/src/sorvi-explorer",
                    SORVI_SOURCE_DIR, log_});
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    ASSERT_TRUE(program);
    program_.emplace(std::move(*program));

    auto page = PageInspector::connect_within(inspector_port, std::chrono::seconds(120));
    ASSERT_TRUE(page) << page.error();
    page_ = std::move(*page);
    ASSERT_TRUE(eventually([&] { return state().items.size() == 5; }, std::chrono::seconds(120)))
        << "the page never listed the Desktop";
    ASSERT_TRUE(eventually([&] { return windows_of_type("NORMAL").size() == 1; })) << "no main window";
    window_ = geometry(windows_of_type("NORMAL")[0]);
  }

  void TearDown() override {
    page_.reset();
    if (!program_) return;
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    auto status = program_->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string log = read_file(log_);
    EXPECT_EQ(log.find("-CRITICAL"), std::string::npos) << log;  // GTK's, GDK's or GLib's
    EXPECT_EQ(log.find("no trigger event"), std::string::npos) << log;
  }

  PageState state() {
    PageState s;
    auto text = page_->await_string(kReadPage, std::chrono::seconds(10));
    if (!text) return s;
    bool escaped = false;
    json j = json::parse(utf8::escape_lone_surrogates(*text, escaped), nullptr, false);
    if (j.is_discarded()) return s;
    auto box = [](const json& r) {
      return Box{static_cast<int>(r[0].get<double>()), static_cast<int>(r[1].get<double>()),
                 static_cast<int>(r[2].get<double>()), static_cast<int>(r[3].get<double>())};
    };
    for (const auto& it : j["items"]) {
      std::string path = utf8::unescape_path_bytes(it[0].get<std::string>());
      s.items[path] = box(it[1]);
      if (it[2].get<bool>()) s.selected.insert(path);
    }
    s.area = box(j["area"]);
    s.list_mode = j["list"].get<bool>();
    if (j["dialog"].is_array()) {
      s.dialog_header = j["dialog"][0].get<std::string>();
      s.dialog_value = j["dialog"][1].get<std::string>();
    }
    return s;
  }

  std::string at(const std::string& name) const { return desktop_ + "/" + name; }

  // Screen coordinates of a point of the page.
  std::vector<std::string> to_screen(int x, int y) const {
    return {std::to_string(window_.x + x), std::to_string(window_.y + y)};
  }
  void move_to(int x, int y) {
    auto p = to_screen(x, y);
    xdo({"mousemove", p[0], p[1]});
  }
  Box item(const std::string& path) {
    Box b;
    eventually([&] {
      auto s = state();
      if (!s.items.contains(path)) return false;
      b = s.items[path];
      return true;
    });
    return b;
  }
  // A point of the file area below every item.
  void move_to_empty_area() {
    // Where the page has the area itself under the pointer: the area's corner alone can lie
    // past the window's view or under something laid over it, and a wheel notch or a click
    // there reaches another element.
    if (auto text = page_->await_string(kEmptyPoint, std::chrono::seconds(10))) {
      json p = json::parse(*text, nullptr, false);
      if (p.is_array() && p.size() == 2) {
        move_to(static_cast<int>(p[0].get<double>()), static_cast<int>(p[1].get<double>()));
        return;
      }
    }
    ADD_FAILURE() << "no empty point of the file area";
    auto s = state();
    move_to(s.area.x + s.area.w - 40, s.area.y + s.area.h - 40);
  }

  // Right-click at the pointer and wait for the native menu.
  bool open_menu() {
    xdo({"click", "3"});
    if (!eventually([] { return windows_of_type("POPUP_MENU").size() == 1; })) return false;
    // The menu is mapped before it holds the keyboard; on a loaded machine keys sent at
    // once can go to the window below. Give it a moment to take the grab.
    ::usleep(300000);
    return true;
  }
  bool menu_closed() {
    return eventually([] { return windows_of_type("POPUP_MENU").empty(); });
  }
  // The n-th item of the open menu, chosen with the keyboard.
  void choose(int n) {
    std::vector<std::string> keys = {"key"};
    for (int i = 0; i < n; ++i) keys.push_back("Down");
    keys.push_back("Return");
    xdo(keys);
  }
  // Types into the page's input dialog once it shows `header`, as a user does: straight
  // away, over the part of the name the dialog opened with selected; false when it never
  // opened.
  bool answer_dialog(const std::string& header, const std::string& typed, std::string* initial = nullptr) {
    PageState s;
    if (!eventually([&] { return (s = state()).dialog_header == header; })) return false;
    if (initial) *initial = s.dialog_value;
    xdo({"type", "--delay", "10", typed});
    xdo({"key", "Return"});
    return eventually([&] { return state().dialog_header.empty(); });
  }
  // Presses the first button at one point of the page, moves in steps and lets go at another.
  void drag_to(int x0, int y0, int x1, int y1) {
    move_to(x0, y0);
    xdo({"mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
      move_to(x0 + (x1 - x0) * step / 10, y0 + (y1 - y0) * step / 10);
      ::usleep(30000);
    }
    ::usleep(200000);  // over the target a moment, as a hand is, before the release
    xdo({"mouseup", "1"});
  }
  bool listed(const std::string& path) { return state().items.contains(path); }

  shell::testing::Xvfb x_;
  TempDir dir_;
  std::string home_, desktop_, odd_, log_;
  std::optional<os::ChildProcess> program_;
  std::unique_ptr<PageInspector> page_;
  Box window_;
};

TEST_F(FileArea, EveryActionThroughTheRealWindow) {
  // Rename: the item menu's second entry, a new name typed into the page's dialog. The
  // name opens selected up to its extension, so the extension stays.
  Box notes = item(at("notes.txt"));
  move_to(notes.cx(), notes.cy());
  ASSERT_TRUE(open_menu()) << "no menu on a right-click of a file";
  choose(2);
  std::string initial;
  ASSERT_TRUE(answer_dialog("Rename File", "renamed notes", &initial));
  EXPECT_EQ(initial, "notes.txt");
  EXPECT_TRUE(eventually([&] { return fs::exists(at("renamed notes.txt")) && listed(at("renamed notes.txt")); }));
  EXPECT_FALSE(fs::exists(at("notes.txt")));
  EXPECT_EQ(read_file(at("renamed notes.txt")), "notes\n");

  // Delete: the third entry; the file goes to the freedesktop trash at once.
  Box old = item(at("old.txt"));
  move_to(old.cx(), old.cy());
  ASSERT_TRUE(open_menu());
  choose(3);
  const std::string trash = home_ + "/.local/share/Trash";
  EXPECT_TRUE(eventually([&] { return !fs::exists(at("old.txt")) && !listed(at("old.txt")); }));
  EXPECT_EQ(read_file(trash + "/files/old.txt"), "old\n");
  EXPECT_NE(read_file(trash + "/info/old.txt.trashinfo").find("Path=" + at("old.txt")), std::string::npos);

  // Escape closes a menu and changes nothing; the next right-click opens one again.
  const auto before = names_in(desktop_);
  Box report = item(at("report.md"));
  move_to(report.cx(), report.cy());
  ASSERT_TRUE(open_menu());
  xdo({"key", "Escape"});
  EXPECT_TRUE(menu_closed());
  ASSERT_TRUE(open_menu()) << "no menu after an Escape";
  xdo({"key", "Escape"});
  EXPECT_TRUE(menu_closed());
  EXPECT_EQ(state().dialog_header, "");
  EXPECT_TRUE(fs::exists(at("report.md")));
  EXPECT_EQ(names_in(desktop_), before);

  // The background menu: New File, then New Folder, in the current folder. The new file's
  // name opens selected without its extension, so typing keeps ".txt".
  move_to_empty_area();
  ASSERT_TRUE(open_menu()) << "no menu on a right-click of the empty area";
  choose(1);
  ASSERT_TRUE(answer_dialog("New File", "todo", &initial));
  EXPECT_EQ(initial, "New Text Document.txt");
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(at("todo.txt")) && listed(at("todo.txt")); }));
  EXPECT_EQ(fs::file_size(at("todo.txt")), 0u);
  ASSERT_TRUE(open_menu());
  choose(2);
  ASSERT_TRUE(answer_dialog("New Folder", "Archive", &initial));
  EXPECT_EQ(initial, "New Folder");
  EXPECT_TRUE(eventually([&] { return fs::is_directory(at("Archive")) && listed(at("Archive")); }));

  // A failing action: a folder name that exists shows its error box, which is closed with
  // its OK button; nothing changes on disk.
  ASSERT_TRUE(open_menu());
  choose(2);
  ASSERT_TRUE(answer_dialog("New Folder", "Projects"));
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] { return (boxes = windows_of_type("DIALOG")).size() == 1; })) << "no error box";
  EXPECT_EQ(lines(xdo({"getwindowname", boxes[0]})), std::vector<std::string>{"Create Folder Error"});
  Box ok = geometry(boxes[0]);
  xdo({"mousemove", std::to_string(ok.cx()), std::to_string(ok.y + ok.h - 15), "click", "1"});
  EXPECT_TRUE(eventually([] { return windows_of_type("DIALOG").empty(); })) << "the error box stayed open";
  EXPECT_TRUE(fs::is_empty(at("Projects")));

  // Opening with the default program: a double-click on the file whose name is not UTF-8
  // hands the stand-in exactly its bytes; the menu's Open opens a folder too.
  Box odd = item(odd_);
  move_to(odd.cx(), odd.cy());
  xdo({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(eventually([&] { return read_file(dir_ / "opened") == odd_; })) << read_file(dir_ / "opened");
  EXPECT_TRUE(windows_of_type("DIALOG").empty()) << "opening failed";
  fs::remove(dir_ / "opened");
  Box projects = item(at("Projects"));
  move_to(projects.cx(), projects.cy());
  ASSERT_TRUE(open_menu());
  choose(1);
  EXPECT_TRUE(eventually([&] { return read_file(dir_ / "opened") == at("Projects"); })) << read_file(dir_ / "opened");

  // Drag and drop inside the page: a file dropped on a folder moves into it. On a busy
  // machine the web process can take the release before it has started the drag, which no
  // drop follows: the drag is made again then, as a person would.
  auto moved = [&] { return fs::exists(at("Projects/report.md")) && !listed(at("report.md")); };
  bool dropped = false;
  for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
    if (!fs::exists(at("report.md"))) break;
    report = item(at("report.md"));
    drag_to(report.cx(), report.cy(), projects.cx(), projects.cy());
    dropped = eventually(moved, std::chrono::seconds(15));
  }
  EXPECT_TRUE(dropped || eventually(moved));
  EXPECT_FALSE(fs::exists(at("report.md")));
}

TEST_F(FileArea, SelectsAndZoomsWithTheRealPointerAndKeyboard) {
  auto s = state();
  std::vector<std::pair<Box, std::string>> row;  // the items in page order
  for (const auto& [path, box] : s.items) row.push_back({box, path});
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.y, a.first.x) < std::pair(b.first.y, b.first.x);
  });
  ASSERT_EQ(row.size(), 5u);
  ASSERT_EQ(row[0].first.y, row[2].first.y) << "the first three items are not in one row";

  move_to(row[0].first.cx(), row[0].first.cy());
  xdo({"click", "1"});
  EXPECT_TRUE(eventually([&] { return state().selected == std::set<std::string>{row[0].second}; }));
  move_to(row[2].first.cx(), row[2].first.cy());
  xdo({"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
  EXPECT_TRUE(eventually([&] { return state().selected == std::set<std::string>{row[0].second, row[2].second}; }));

  // A band from the gap after the second item across to the first selects exactly those
  // two, and the click that ends it keeps them.
  const Box a = row[0].first, b = row[1].first;
  ASSERT_GT(row[2].first.x, b.x + b.w + 4) << "no gap between the items";
  drag_to(b.x + b.w + 4, b.cy(), a.cx(), a.cy() - 10);
  EXPECT_TRUE(eventually([&] { return state().selected == std::set<std::string>{row[0].second, row[1].second}; }));

  // Ctrl+A in the focused file area selects every entry.
  xdo({"key", "ctrl+a"});
  EXPECT_TRUE(eventually([&] { return state().selected.size() == 5; }));

  // Ctrl+wheel down five times reaches list mode, each notch 10 pixels smaller; up again
  // leaves it. One notch at a time, as a hand turns the wheel: a loaded web view merges
  // notches sent back to back into one wheel event, which the page counts as one step.
  move_to_empty_area();
  const int width = state().items.at(row[0].second).w;
  for (int step = 1; step <= 5; ++step) {
    xdo({"keydown", "ctrl", "click", "5", "keyup", "ctrl"});
    EXPECT_TRUE(eventually([&] {
      auto s = state();
      if (step == 5) return s.list_mode;
      return !s.list_mode && s.items.contains(row[0].second) && s.items.at(row[0].second).w == width - 10 * step;
    })) << "after notch " << step;
  }
  xdo({"keydown", "ctrl", "click", "4", "keyup", "ctrl"});
  EXPECT_TRUE(eventually([&] { return !state().list_mode; }));
}

}  // namespace
}  // namespace sorvi
