// Halvora: the desktop shell. It starts the server, builds its application
// context, creates the splash and main windows, and shows the server's web
// UI once it answers. The process ends inside the main loop's exit handling.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "kit/log.h"
#include "src/app.h"
#include "src/lib/config.h"
#include "src/lib/context.h"
#include "src/lib/instance.h"
#include "src/server/backend.h"

namespace src {
namespace {

// The context is a handful of fixed tables and a fresh bridge nonce, built
// on the calling thread; a failure to build it ends the shell at once.
lib::AppContext CreateContext() {
  try {
    return lib::BuildAppContext(lib::SplashAssets());
  } catch (const std::exception& e) {
    kit::Log("generated context creation failed: {}", e.what());
    ::_exit(101);
  } catch (...) {
    kit::Log("generated context creation failed");
    ::_exit(101);
  }
}

// One shell per data folder. The first shell to register the folder's id on
// the session bus owns it; a later one asks that one to bring its window
// forward and ends before it starts anything. Without a session bus each
// shell is on its own, and the server's lock on the folder is the backstop.
// Returns the registered application, or nullptr when there is none.
GApplication* ClaimDataFolder() {
  kit::Result<std::string> dir = server::DataDir(server::ProcessStartInputs());
  if (!dir || dir->empty()) return nullptr;  // the start reports it
  std::string folder = server::FolderIdentity(*dir);
  std::string id = lib::InstanceAppId(lib::AppIdentity().identifier, folder);
  GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    kit::Log("single instance for data folder {}: {}", folder, err ? err->message : "not registered");
    if (err) g_error_free(err);
    g_object_unref(app);
    return nullptr;
  }
  if (!g_application_get_is_remote(app)) return app;
  kit::Log("Halvora already runs on the data folder {}; its window is brought to the front", folder);
  g_application_activate(app);
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::fflush(stderr);
  ::_exit(0);
}

[[noreturn]] void Run(std::chrono::steady_clock::time_point started) {
  GApplication* instance = ClaimDataFolder();
  // The server starts first, on this thread (its parent-death signal is
  // tied to it), and gets ready while the windows are made; the setup step
  // takes it over, or its error.
  kit::Result<std::unique_ptr<server::BackendHandle>> backend = server::StartBackend();
  lib::AppContext ctx = CreateContext();
  App app(std::move(ctx), started);
  app.HoldStartedBackend(std::move(backend));
  app.PresentOnActivate(instance);
  if (kit::Status built = app.Build(); !built) {
    if (app.pending()) server::StopBackend(*app.pending());
    kit::Fatal("error while building Halvora: {}", built.error());
  }
  int code = app.Run();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads that only echo the server's output may still be ending.
  ::_exit(code);
}

}  // namespace
}  // namespace src

int main() {
  auto started = std::chrono::steady_clock::now();
  // Writes to a server that went away must not end the shell.
  ::signal(SIGPIPE, SIG_IGN);
  src::App::HoldExitSignals();
  // The shell draws nothing with GL and its web views paint on the CPU. So
  // GDK does not probe GLX when it opens the display, which loads the
  // software GL driver right there, and WebKit hands frames over in shared
  // memory rather than through its DMA-BUF renderer, whose set-up is also on
  // the way to the first window. A value the user set stands. Set here,
  // before any thread runs: the environment is not safe to change beside
  // threads that read it.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  src::Run(started);
}
