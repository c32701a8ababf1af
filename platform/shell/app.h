#pragma once
// The desktop shell: GTK windows hosting WebKitGTK webviews that show the embedded
// interface from the "sorvi" scheme, the command bridge, the plugin commands behind the
// permission table, and the tray. Everything here runs on the GTK (main) thread except
// where a function says otherwise.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/context.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;
typedef union _GdkEvent GdkEvent;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

inline constexpr const char* kScheme = "sorvi";

// One call of the page. resolve/reject may be called from any thread, once.
struct Invocation {
  std::string command;
  std::string args_json;  // the argument object as JSON text
  std::string window_label;
  std::function<void(std::string json)> resolve;
  std::function<void(std::string json)> reject;
};

class App;

// Start at log-in. Its commands run only where the permission table grants them.
struct AutostartPlugin {
  std::vector<std::string> args;         // extra launch arguments
  std::optional<std::string> app_name;   // in place of the product name
};

struct AppCallbacks {
  // Runs once the configured windows exist. An error stops the program.
  std::function<std::expected<void, std::string>(App&)> setup;
  // The application's commands; false leaves the call unanswered by the application, and
  // the shell replies that the command was not found.
  std::function<bool(Invocation)> command_handler;
  // A close request of a window; true keeps the window (the handler decides what to do).
  std::function<bool(App&, const std::string& label)> close_requested;
  // A tray menu item was chosen.
  std::function<void(App&, const std::string& id)> tray_menu_event;
  // The autostart plugin, when registered.
  std::optional<AutostartPlugin> autostart;
};

class App {
 public:
  // Initialises GTK (fails without a display) and registers the scheme.
  static std::expected<std::unique_ptr<App>, std::string> build(ApplicationContext ctx, AppCallbacks callbacks);
  ~App();

  // Creates the configured windows, runs setup, then the event loop until exit is
  // requested; returns the exit status.
  int run();
  // Ends the event loop with `status`; callable from any thread.
  void request_exit(int status);
  // Runs `fn` on the GTK thread: at once when called there, otherwise from its loop (never
  // on the calling thread, whether or not the loop runs yet); callable from any thread.
  static void post_to_main(std::function<void()> fn);

  const ApplicationContext& context() const { return ctx_; }
  const AppCallbacks& callbacks() const;

  GtkWindow* window(const std::string& label) const;
  WebKitWebView* webview(const std::string& label) const;
  // The last mouse-button press that reached the window's webview (null before the first):
  // what GTK wants as the trigger of a menu the page asks for.
  const GdkEvent* last_button_press(const std::string& label) const;
  bool show_window(const std::string& label);
  bool hide_window(const std::string& label);
  bool focus_window(const std::string& label);

  // The tray icon with its menu of (id, text) items.
  std::expected<void, std::string> create_tray(const std::vector<std::pair<std::string, std::string>>& items);
  GtkMenu* tray_menu() const;

  struct Impl;

 private:
  App() = default;
  ApplicationContext ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
