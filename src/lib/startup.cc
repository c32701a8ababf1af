#include "src/lib/startup.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <optional>

#include "platform/os/fs.h"
#include "platform/os/single_instance.h"
#include "platform/rt/os_error.h"
#include "platform/shell/app.h"
#include "platform/shell/task_pool.h"
#include "platform/utf8/quoted.h"
#include "src/lib/app_state.h"
#include "src/lib/assets.h"
#include "src/lib/database.h"
#include "src/lib/model_servers.h"
#include "src/lib/quit.h"

namespace sorvi {
namespace {

// Registered once by the setup step, read from any thread afterwards.
std::shared_ptr<AppState> g_state;
std::atomic<bool> g_state_ready{false};
// The tasks quitting waits for, and the indexing task it stops first.
RunningWork g_work;
std::shared_ptr<IndexingTask> g_indexing;

std::shared_ptr<AppState> managed_state() {
  return g_state_ready.load(std::memory_order_acquire) ? g_state : nullptr;
}

void fatal(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, utf8::debug_quoted(error).c_str());
  std::fflush(stderr);
}

// Builds the context on its own thread with an 8 MiB stack, as the generated context
// needs room; the caller waits for it.
std::expected<shell::ApplicationContext, std::string> build_context_on_big_stack() {
  struct Job {
    std::optional<shell::ApplicationContext> ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->ctx = shell::build_application_context(embedded_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(rt::os_error_text(rc));
  pthread_join(th, nullptr);
  return std::move(*job.ctx);
}

std::expected<void, std::string> setup_app(shell::App& app, vimradb::Connection db,
                                           const StartupHooks& hooks) {
  if (auto tray = app.create_tray({{"show", "Show App"}, {"quit", "Quit"}}); !tray) return tray;
  const std::string resources = resource_dir();
  auto embed = start_embedding_server(resources);
  auto chat = start_chat_server(resources);
  auto state = std::make_shared<AppState>(std::move(db));
  state->embedding_port = embed.port;
  state->llm_port = chat.port;
  if (embed.process) state->sidecars.push_back(std::move(*embed.process));
  if (chat.process) state->sidecars.push_back(std::move(*chat.process));
  if (hooks.indexing) g_indexing = std::make_shared<IndexingTask>(hooks.indexing(state));
  g_state = state;
  g_state_ready.store(true, std::memory_order_release);
  if (g_indexing) g_work.start(shell::spawn_task, [task = g_indexing] { task->run(); });
  return {};
}

void handle_tray_menu_event(shell::App& app, const std::string& id) {
  if (id == "quit") {
    app.request_exit(0);
  } else if (id == "show") {
    app.show_window("main");
    app.focus_window("main");
  }
}

// Takes the data folder's lock. nullopt: this start may go on (with the lock, or without
// one where the folder cannot hold it: the database's own start-up then says what is
// wrong); a value: another program holds it, and this start ends with that status.
std::optional<int> take_instance_lock(std::unique_ptr<os::InstanceLock>& lock) {
  auto folder = app_data_dir();
  if (!folder || !os::create_dir_all(*folder)) return std::nullopt;
  auto taken = os::InstanceLock::acquire(*folder);
  if (taken) {
    lock = std::move(*taken);
    return std::nullopt;
  }
  if (!taken.error().has_value()) return std::nullopt;
  bool shown = os::ask_running_instance_to_show(*folder, std::chrono::seconds(5));
  std::cout << "Sorvi Explorer is already running for " << *folder
            << (shown ? ": its window is shown" : ", but its window could not be reached") << std::endl;
  return 0;
}

}  // namespace

int run(StartupHooks hooks) {
  // One program per data folder: a second one beside the first indexed into the same table
  // and stored every new file twice. It shows the first one's window instead, before it
  // opens the database.
  std::unique_ptr<os::InstanceLock> instance;
  if (auto status = take_instance_lock(instance)) return *status;
  auto db = init_database();
  if (!db) {
    fatal("Failed to initialize database", db.error());
    return 101;
  }
  auto ctx = build_context_on_big_stack();
  if (!ctx) {
    fatal("unable to create thread with 8MiB stack", ctx.error());
    return 101;
  }

  CommandContext commands;
  commands.state = managed_state;
  commands.spawn = [](std::function<void()> task) { g_work.start(shell::spawn_task, std::move(task)); };
  commands.embed_texts = hooks.embed_texts;
  commands.answer_query = hooks.answer_query;

  shell::AppCallbacks cb;
  vimradb::Connection conn = std::move(*db);
  cb.setup = [conn, hooks](shell::App& app) { return setup_app(app, conn, hooks); };
  cb.command_handler = [commands](shell::Invocation inv) {
    bool escaped = false;
    nlohmann::json args = parse_command_args(inv.args_json, escaped);
    return dispatch_command(Call{inv.command, std::move(args), Responder{inv.resolve, inv.reject}, escaped},
                            commands);
  };
  cb.close_requested = [](shell::App& app, const std::string& label) {
    app.hide_window(label);  // closing only hides; "Quit" in the tray ends the program
    return true;
  };
  cb.tray_menu_event = handle_tray_menu_event;
  // Registered as the shell's other plugins are, with no extra arguments and the product's
  // own name; the permission table grants none of its commands, so the page cannot turn
  // start at log-in on.
  cb.autostart = shell::AutostartPlugin{};

  auto app = shell::App::build(std::move(*ctx), std::move(cb));
  if (!app) {
    fatal("error while running wevra application", app.error());
    return 101;
  }
  // A polite stop from the session (SIGTERM, Ctrl+C) ends the program like "Quit".
  shell::App* raw = app->get();
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer p) -> gboolean {
      static_cast<shell::App*>(p)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, raw);

  // A later start asks through the lock's socket for this program's window.
  struct ShowRequests {
    os::InstanceLock* lock;
    shell::App* app;
  } requests{instance.get(), raw};
  guint requests_source = 0;
  if (instance && instance->listen_fd() >= 0)
    requests_source = g_unix_fd_add(instance->listen_fd(), G_IO_IN, [](gint, GIOCondition, gpointer p) -> gboolean {
      auto* r = static_cast<ShowRequests*>(p);
      r->lock->serve_request([r] { handle_tray_menu_event(*r->app, "show"); });
      return G_SOURCE_CONTINUE;
    }, &requests);

  int status = (*app)->run();
  if (requests_source != 0) g_source_remove(requests_source);
  // The model servers must not outlive the program, and no work may still run when it exits.
  auto state = managed_state();
  if (!drain_at_quit(g_indexing.get(), state.get(), g_work, std::chrono::steady_clock::now() + kQuitDrainLimit)) {
    std::fprintf(stderr, "Quitting with work still running after %lld seconds\n",
                 static_cast<long long>(kQuitDrainLimit.count()));
  }
  return status;
}

}  // namespace sorvi
