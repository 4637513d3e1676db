#include "src/flow.h"

#include <gdk/gdkkeysyms.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/platform/folderlock.h"
#include "kit/log.h"
#include "src/lib/config.h"
#include "src/lib/rules.h"
#include "src/lib/url.h"
#include "src/server/backend.h"

namespace src {
namespace {

using server::BackendHandle;

// One log line when the server's page first paints content in the main
// window, with the time since the program began: the figure of a start as
// the user sees it. The page reports its first contentful paint once;
// the handler and its script are gone after that.
constexpr char kFirstPaintHandler[] = "halvoraFirstPaint";
constexpr char kFirstPaintScript[] = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoraFirstPaint;
  if (!handler || typeof PerformanceObserver !== 'function') return;
  new PerformanceObserver((list, observer) => {
    if (list.getEntriesByName('first-contentful-paint').length === 0) return;
    observer.disconnect();
    handler.postMessage('');
  }).observe({ type: 'paint', buffered: true });
})();)js";

struct FirstPaint {
  std::chrono::steady_clock::time_point started;
  WebKitUserScript* script;
};

void StampFirstPaint(FlowHost& app, ShellWindow& window) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view);
  auto* stamp = new FirstPaint{app.started(),
                               webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
  std::string signal = fmt::format("script-message-received::{}", kFirstPaintHandler);
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(+[](WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer data) {
        auto* stamp = static_cast<FirstPaint*>(data);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - stamp->started;
        kit::Log("first window drawn {:.3f} s after start", took.count());
        webkit_user_content_manager_unregister_script_message_handler(content, kFirstPaintHandler);
        webkit_user_content_manager_remove_script(content, stamp->script);
      }),
      stamp,
      +[](gpointer data, GClosure*) {
        auto* stamp = static_cast<FirstPaint*>(data);
        webkit_user_script_unref(stamp->script);
        delete stamp;
      },
      static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(content, kFirstPaintHandler);
  webkit_user_content_manager_add_script(content, stamp->script);
}

// Steps 3 to 9 of the setup, once the readiness wait has ended.
void SetupAfterWait(FlowHost& app, const std::shared_ptr<BackendHandle>& handle, kit::Status waited) {
  if (!waited && kit::Is(waited.error(), internal::platform::ErrFolderInUse)) {
    // Another shell owns the data folder but could not be reached to show
    // its window. This one ends rather than start anything else.
    kit::Log("Halvora already runs on this data folder; use its window. This one ends");
    server::StopBackend(*handle);
    app.RequestExit(internal::platform::kExitFolderInUse);
    return;
  }
  if (!waited) {
    kit::Log("wait for backend: {}", waited.error());
    server::StopBackend(*handle);
    app.FailSetup(waited.error());
  }

  std::string url = handle->url();
  app.Manage(handle);
  app.SetPending(nullptr);

  ShellWindow* main = app.Window(lib::kMainLabel);
  if (!main) app.FailSetup(kit::Error("main window is missing"));
  if (ShellWindow* splash = app.Window(lib::kSplashLabel)) BlockReloadShortcut(app, *splash);
  BlockReloadShortcut(app, *main);

  kit::Result<lib::Url> parsed = lib::ParseUrl(url);
  if (!parsed) {
    kit::Error err = kit::Errorf("parse backend url {}: {}", url, parsed.error());
    kit::LogLine(err.message());
    app.FailSetup(err);
  }
  // The token in the first address gets the page's cookie, and the server
  // redirects to "/" without it. The load goes on by itself;
  // OnMainPageLoad reveals the window.
  StampFirstPaint(app, *main);
  std::string first = url + "/?token=" + handle->token();
  webkit_web_view_load_uri(main->view, first.c_str());
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer) {
  lib::Key key = lib::Key::kOther;
  if (event->keyval == GDK_KEY_F5) {
    key = lib::Key::kF5;
  } else if (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) {
    key = lib::Key::kR;
  } else {
    // The key of R on the first layout group, for layouts without Latin
    // letters.
    guint base = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                            &base, nullptr, nullptr, nullptr) &&
        (base == GDK_KEY_r || base == GDK_KEY_R)) {
      key = lib::Key::kR;
    }
  }
  bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  bool alt = (event->state & GDK_MOD1_MASK) != 0;
  return lib::BlocksReload(key, ctrl, alt) ? TRUE : FALSE;
}

}  // namespace

void SetupApp(FlowHost& app) {
  // 1. The server, started as the program began.
  if (const std::optional<kit::Error>& failed = app.start_error()) {
    kit::Log("start backend: {}", *failed);
    app.FailSetup(*failed);
  }
  std::shared_ptr<BackendHandle> handle = app.pending();
  if (!handle) app.FailSetup(kit::Error("backend was not started"));
  if (kit::Result<lib::Url> u = lib::ParseUrl(handle->url()); u && u->port) app.set_server_port(*u->port);

  // 2. Wait for it off the main loop, so that the splash stays live; closing
  // the splash meanwhile stops the server and ends the wait.
  app.RunInBackground(
      [handle](const kit::Context& ctx) { return server::WaitForHealth(*handle, {.ctx = ctx}); },
      [&app, handle](kit::Status waited) { SetupAfterWait(app, handle, std::move(waited)); });
}

void BlockReloadShortcut(FlowHost&, ShellWindow& window) {
  // Handlers of the window run before it hands keys to the web view, so a
  // swallowed key reaches neither WebKit nor the page.
  g_signal_connect(window.window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(window.window, "key-release-event", G_CALLBACK(OnKey), nullptr);
}

void OnMainPageLoad(FlowHost& app, ShellWindow& window, WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED || window.label != lib::kMainLabel) return;
  const std::shared_ptr<BackendHandle>& backend = app.backend();
  if (!backend) return;
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !lib::IsServerPage(uri, backend->url())) return;
  if (gtk_widget_get_visible(GTK_WIDGET(window.window))) return;

  gtk_window_maximize(window.window);
  gtk_widget_show(GTK_WIDGET(window.window));
  gtk_window_present(window.window);
  // "main" shows before the splash closes, so that closing the splash does
  // not end the program.
  if (ShellWindow* splash = app.Window(lib::kSplashLabel)) gtk_window_close(splash->window);
}

void OnRunEvent(FlowHost& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::kExitRequested:
    case RunEventKind::kExit:
      // Also the record of a server still being waited for.
      if (app.backend()) server::StopBackend(*app.backend());
      if (app.pending()) server::StopBackend(*app.pending());
      break;
    case RunEventKind::kCloseRequested:
      if (event.label == lib::kSplashLabel) OnSplashClosed(app);
      break;
  }
}

void OnSplashClosed(FlowHost& app) {
  ShellWindow* main = app.Window(lib::kMainLabel);
  if (!main || !gtk_widget_get_visible(GTK_WIDGET(main->window))) app.RequestExit(0);
}

}  // namespace src
