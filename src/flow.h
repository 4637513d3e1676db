// The window flow: wait for the server, point "main" at its
// page and reveal it once loaded, retire the splash, end the program when
// the splash is closed before "main" shows, and stop the server at exit.
// The flow reaches the application only through FlowHost, which the App
// implements. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"

namespace src {

namespace server {
class BackendHandle;
}

struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

enum class RunEventKind { kExitRequested, kExit, kCloseRequested };
struct RunEvent {
  RunEventKind kind;
  std::string label;  // the window, for kCloseRequested
};

// What the flow asks of the application: its windows, its server records,
// its background work and its ends.
class FlowHost {
 public:
  virtual ~FlowHost() = default;

  // The window of that label while it exists.
  virtual ShellWindow* Window(std::string_view label) = 0;
  // Ends the main loop with code after the exit-requested event; a second
  // request changes nothing.
  virtual void RequestExit(int code) = 0;

  // The server record handed over by the setup step, or nullptr.
  virtual const std::shared_ptr<server::BackendHandle>& backend() const = 0;
  virtual void Manage(std::shared_ptr<server::BackendHandle> handle) = 0;
  // The record from the server's start until it is managed.
  virtual const std::shared_ptr<server::BackendHandle>& pending() const = 0;
  virtual void SetPending(std::shared_ptr<server::BackendHandle> handle) = 0;
  // Why the server did not start, when it did not.
  virtual const std::optional<kit::Error>& start_error() const = 0;
  virtual void set_server_port(uint16_t port) = 0;

  // Runs work on a thread of its own, then done with its result on the main
  // loop (never, once the loop has ended).
  virtual void RunInBackground(std::function<kit::Status(const kit::Context&)> work,
                               std::function<void(kit::Status)> done) = 0;
  // A setup error: the server is stopped, the error reported, and the
  // process ends with status 1.
  [[noreturn]] virtual void FailSetup(const kit::Error& err) = 0;

  // When the program began, for the first-window stamp.
  virtual std::chrono::steady_clock::time_point started() const = 0;
};

// The setup step, called once when the main loop is ready. It takes over
// the server that the program started before its windows (or reports why
// it did not start), waits for its health on a worker so that the splash
// stays live, and goes on in the main loop. Setup errors are fatal.
void SetupApp(FlowHost& app);

// Swallows F5 and Ctrl+R (not Ctrl+Alt+R) in the window.
void BlockReloadShortcut(FlowHost& app, ShellWindow& window);

// Every page-load event of every web view.
void OnMainPageLoad(FlowHost& app, ShellWindow& window, WebKitLoadEvent event);

// Every run event.
void OnRunEvent(FlowHost& app, const RunEvent& event);

void OnSplashClosed(FlowHost& app);

}  // namespace src
