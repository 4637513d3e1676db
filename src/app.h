// The desktop application on GTK and WebKitGTK: its windows by label, the
// server record it holds as managed state, and the run events it raises
// (exit requested, exit, a window's close request). Everything here runs on
// the main thread, which runs the GTK main loop; only PostToMain may be
// called from other threads.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kit/context.h"
#include "kit/error.h"
#include "src/flow.h"
#include "src/lib/context.h"
#include "src/server/backend.h"

namespace src {

class App : public FlowHost {
 public:
  // started is when the program began, for the first-window stamp.
  App(lib::AppContext ctx, std::chrono::steady_clock::time_point started);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the display and creates the web context and the windows of the
  // configuration, in their order. An error means no window exists.
  kit::Status Build();
  // Runs the main loop: the setup step once the loop is ready, then the
  // window flow, until an exit. Returns the exit code.
  int Run();
  // From the start of the program until Run takes them over, SIGINT,
  // SIGTERM and SIGHUP are noted rather than ending it: the server is
  // started before the windows are built, and must be stopped as on any
  // other exit. Call first in main, before any thread starts.
  static void HoldExitSignals();

  // Another shell started on the same data folder activates instance (the
  // registered owner of the folder, or nullptr): the main window, or the
  // splash while the server starts, comes to the front.
  void PresentOnActivate(GApplication* instance);

  // The window of that label while it exists.
  ShellWindow* Window(std::string_view label) override;
  // Ends the main loop with code after the exit-requested event; a second
  // request changes nothing.
  void RequestExit(int code) override;
  bool exiting() const { return exit_code_.has_value(); }

  // The server record handed over by the setup step, or nullptr.
  const std::shared_ptr<server::BackendHandle>& backend() const override { return managed_; }
  void Manage(std::shared_ptr<server::BackendHandle> handle) override { managed_ = std::move(handle); }
  // The record from the server's start until it is managed: held before
  // the setup step and during the readiness wait.
  const std::shared_ptr<server::BackendHandle>& pending() const override { return pending_; }
  void SetPending(std::shared_ptr<server::BackendHandle> handle) override { pending_ = std::move(handle); }
  // The server's start, made before the windows: its record becomes the
  // pending one; a failure waits for the setup step, which reports it.
  void HoldStartedBackend(kit::Result<std::unique_ptr<server::BackendHandle>> started);
  const std::optional<kit::Error>& start_error() const override { return start_error_; }
  // The server's port once it has been started.
  std::optional<uint16_t> server_port() const { return server_port_; }
  void set_server_port(uint16_t port) override { server_port_ = port; }

  // Runs work on a thread of its own, then done with its result on the main
  // loop (never, once the loop has ended). The thread is joined before Run
  // returns; ctx is cancelled at exit.
  void RunInBackground(std::function<kit::Status(const kit::Context&)> work,
                       std::function<void(kit::Status)> done) override;

  // A setup error: the server is stopped, the error reported, and the
  // process ends with status 1. No exit event runs.
  [[noreturn]] void FailSetup(const kit::Error& err) override;

  const lib::AppContext& context() const { return ctx_; }
  std::chrono::steady_clock::time_point started() const override { return started_; }

 private:
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnDestroy(GtkWidget* widget, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void OnAssetRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnSignal(gpointer self);
  static void OnActivate(GApplication* instance, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);

  ShellWindow* CreateWindow(const lib::WindowSpec& spec);
  void StopServers();

  lib::AppContext ctx_;
  std::chrono::steady_clock::time_point started_;
  WebKitWebContext* web_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  GApplication* instance_ = nullptr;  // owned, for the life of the process
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::shared_ptr<server::BackendHandle> managed_;
  std::shared_ptr<server::BackendHandle> pending_;
  std::optional<kit::Error> start_error_;
  std::optional<uint16_t> server_port_;
  std::optional<int> exit_code_;
  std::thread worker_;
  kit::Context worker_ctx_;
  kit::CancelFunc cancel_worker_;
};

// The command bridge of the page scripts in one window.
void InstallBridge(App& app, const std::string& label, WebKitUserContentManager* content);

}  // namespace src
