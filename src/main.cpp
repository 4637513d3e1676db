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

#include "kit/log.h"
#include "src/app.h"
#include "src/lib/context.h"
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

[[noreturn]] void Run(std::chrono::steady_clock::time_point started) {
  // The server starts first, on this thread (its parent-death signal is
  // tied to it), and gets ready while the windows are made; the setup step
  // takes it over, or its error.
  kit::Result<std::unique_ptr<server::BackendHandle>> backend = server::StartBackend();
  lib::AppContext ctx = CreateContext();
  App app(std::move(ctx), started);
  app.HoldStartedBackend(std::move(backend));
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
