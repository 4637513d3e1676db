#include "src/app.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "kit/log.h"
#include "src/flow.h"
#include "src/lib/acl.h"
#include "src/lib/config.h"
#include "src/lib/geometry.h"
#include "src/lib/scripts.h"
#include "src/opener.h"
#include "src/x11time.h"

namespace src {
namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Set by an exit signal that came before the main loop's own handling.
volatile std::sig_atomic_t g_early_exit = 0;

void NoteExitSignal(int) { g_early_exit = 1; }

WebKitUserScript* PageScript(std::string_view source) {
  std::string text(source);
  return webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

GdkPixbuf* LoadIcon(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// The memory a web process of the shell may grow to before it gives back
// what it holds unused. The default suits a browser with many tabs; our one
// page keeps a burst's leftovers (a long streamed answer, every page walked)
// until then. Past a third of this it releases caches and free memory at
// its regular check, past half more firmly; it is never killed for it.
constexpr guint kWebProcessMemoryLimitMB = 300;

// Browsing data (the web UI's local storage) lives beside the user's other
// application data and survives restarts.
WebKitWebContext* NewWebContext() {
  std::string data = fmt::format("{}/com.korvel.desktop", g_get_user_data_dir());
  std::string cache = fmt::format("{}/com.korvel.desktop", g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMB);
  auto* ctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  return ctx;
}

// The monitor a new window most likely opens on: the pointer's, else the
// primary one, else the first.
GdkMonitor* MonitorForNewWindow(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// A window neither maximized nor full screen that comes out larger, frame
// included, than the work area of its monitor (it asked for more, or came
// back so from the maximized state) is shrunk to fit and moved inside.
gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return FALSE;
  constexpr int kPlaced = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  if (gdk_window_get_state(gdk) & kPlaced) return FALSE;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk);
  if (!monitor) return FALSE;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  if (frame.width <= area.width && frame.height <= area.height) return FALSE;
  lib::Size inner{gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  lib::Size border{frame.width - inner.width, frame.height - inner.height};
  lib::Size fit = lib::FitWithin(inner, {area.width, area.height}, border);
  gtk_window_resize(GTK_WINDOW(widget), fit.width, fit.height);
  int x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - fit.width - border.width));
  int y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - fit.height - border.height));
  if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(widget), x, y);
  return FALSE;
}

}  // namespace

App::App(lib::AppContext ctx, std::chrono::steady_clock::time_point started)
    : ctx_(std::move(ctx)), started_(started) {}

kit::Status App::Build() {
  if (!gtk_init_check(nullptr, nullptr)) return kit::Fail("cannot open the display");
  g_set_prgname("Halvora");
  g_set_application_name(std::string(ctx_.identity->product_name).c_str());

  web_ = NewWebContext();
  std::string scheme(lib::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_, scheme.c_str(), &App::OnAssetRequest, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_),
                                                        scheme.c_str());
  icon_ = LoadIcon(ctx_.window_icon);
  if (icon_) gtk_window_set_default_icon(icon_);

  for (const lib::WindowSpec& spec : ctx_.windows) {
    if (!CreateWindow(spec)) return kit::Failf("create window {}", spec.label);
  }
  return {};
}

ShellWindow* App::CreateWindow(const lib::WindowSpec& spec) {
  auto w = std::make_unique<ShellWindow>();
  w->label = std::string(spec.label);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, std::string(spec.title).c_str());
  lib::Size size{spec.width, spec.height};
  if (spec.resizable) {
    // It opens inside the work area of its monitor and stays so.
    if (GdkMonitor* monitor = MonitorForNewWindow(win)) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      size = lib::FitWithin(size, {area.width, area.height});
    }
    g_signal_connect(win, "configure-event", G_CALLBACK(&OnConfigure), nullptr);
  }
  gtk_window_set_default_size(w->window, size.width, size.height);
  if (spec.centered) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_decorated(w->window, spec.decorations);
  gtk_window_set_deletable(w->window, spec.closable);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  gtk_window_set_accept_focus(w->window, spec.focused);
  if (icon_) gtk_window_set_icon(w->window, icon_);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(content, PageScript(lib::ContextMenuScript()));
  for (const std::string& script : ctx_.global_scripts) {
    webkit_user_content_manager_add_script(content, PageScript(script));
  }
  InstallBridge(*this, w->label, content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  webkit_settings_set_enable_javascript(settings, spec.javascript);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // The pages are forms, lists and text: painted on the CPU they look the
  // same, while a GL compositor in the web process costs about 100 MB of
  // buffers for the window.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", content,
                                         "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (spec.background) {
    GdkRGBA color{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
                  spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &color);
  }
  // A window that cannot be resized takes its child's size, so the view
  // asks for exactly the window's.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  // Dropped files are the shell's, so the page never sees them.
  if (spec.drop_intercepted) gtk_drag_dest_unset(GTK_WIDGET(w->view));

  g_object_set_data_full(G_OBJECT(win), "halvora-label", g_strdup(w->label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(w->view), "halvora-label", g_strdup(w->label.c_str()), g_free);
  g_signal_connect(win, "delete-event", G_CALLBACK(&App::OnDelete), this);
  g_signal_connect(win, "destroy", G_CALLBACK(&App::OnDestroy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&App::OnLoadChanged), this);
  g_signal_connect(w->view, "create", G_CALLBACK(&App::OnCreate), this);

  std::string page = fmt::format("{}://localhost{}", lib::kAssetScheme, spec.page);
  webkit_web_view_load_uri(w->view, page.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!spec.maximizable || !spec.minimizable) {
    // Without a maximize or minimize button: the window manager offers
    // only moving and closing.
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       gdk_window_set_functions(gtk_widget_get_window(widget),
                                                static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                     }),
                     nullptr);
  }
  if (spec.maximized) gtk_window_maximize(w->window);
  if (spec.fullscreen) gtk_window_fullscreen(w->window);
  if (spec.visible) gtk_widget_show(win);

  ShellWindow* raw = w.get();
  windows_[w->label] = std::move(w);
  return raw;
}

void App::HoldExitSignals() {
  struct sigaction note {};
  note.sa_handler = &NoteExitSignal;
  sigemptyset(&note.sa_mask);
  for (int sig : kExitSignals) ::sigaction(sig, &note, nullptr);
}

int App::Run() {
  for (int sig : kExitSignals) g_unix_signal_add(sig, &App::OnSignal, this);
  // The splash is painted first; the setup step runs once the loop turns,
  // unless an exit signal came while the windows were built.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<App*>(self);
        if (g_early_exit) {
          app->RequestExit(0);
        } else {
          SetupApp(*app);
        }
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  OnRunEvent(*this, {RunEventKind::kExit, ""});
  if (cancel_worker_) cancel_worker_();
  if (worker_.joinable()) worker_.join();
  return exit_code_.value_or(0);
}

void App::HoldStartedBackend(kit::Result<std::unique_ptr<server::BackendHandle>> started) {
  if (started) {
    pending_ = std::shared_ptr<server::BackendHandle>(std::move(*started));
  } else {
    start_error_ = started.error();
  }
}

void App::PresentOnActivate(GApplication* instance) {
  instance_ = instance;
  if (instance_) g_signal_connect(instance_, "activate", G_CALLBACK(&App::OnActivate), this);
}

void App::OnActivate(GApplication*, gpointer self) {
  auto* app = static_cast<App*>(self);
  ShellWindow* w = app->Window(lib::kMainLabel);
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w->window))) w = app->Window(lib::kSplashLabel);
  if (!w) return;
  // A fresh X timestamp, so that the window manager's focus-stealing rules
  // take it for what it is: the user's own request, just now.
  gtk_window_present_with_time(w->window, WindowServerTime(w->window));
}

ShellWindow* App::Window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void App::RequestExit(int code) {
  if (exit_code_) return;
  exit_code_ = code;
  OnRunEvent(*this, {RunEventKind::kExitRequested, ""});
  gtk_main_quit();
}

void App::RunInBackground(std::function<kit::Status(const kit::Context&)> work,
                          std::function<void(kit::Status)> done) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  worker_ctx_ = ctx;
  cancel_worker_ = cancel;
  worker_ = std::thread([this, ctx = ctx, work = std::move(work), done = std::move(done)]() mutable {
    kit::Status result = work(ctx);
    struct Delivery {
      App* app;
      std::function<void(kit::Status)> done;
      kit::Status result;
    };
    auto* d = new Delivery{this, std::move(done), std::move(result)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          if (!d->app->exiting()) d->done(std::move(d->result));
          return G_SOURCE_REMOVE;
        },
        d, +[](gpointer data) { delete static_cast<Delivery*>(data); });
  });
}

void App::StopServers() {
  if (pending_) server::StopBackend(*pending_);
  if (managed_) server::StopBackend(*managed_);
}

void App::FailSetup(const kit::Error& err) {
  if (cancel_worker_) cancel_worker_();
  StopServers();
  kit::Fatal("error while running Halvora: setup failed: {}", err);
}

gboolean App::OnDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "halvora-label"));
  OnRunEvent(*app, {RunEventKind::kCloseRequested, label ? label : ""});
  return FALSE;  // the close goes on
}

void App::OnDestroy(GtkWidget* widget, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "halvora-label"));
  if (label) app->windows_.erase(std::string(label));
  // The last window gone ends the program.
  if (app->windows_.empty()) app->RequestExit(0);
}

void App::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "halvora-label"));
  if (!label) return;
  if (ShellWindow* w = app->Window(label)) OnMainPageLoad(*app, *w, event);
}

GtkWidget* App::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  auto* app = static_cast<App*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri) OpenNewWindowLink(view, uri, app->backend().get());
  return nullptr;  // no window of the shell's own
}

void App::OnAssetRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<lib::Asset> asset = app->ctx_.assets.Get(path ? path : "");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(),
                                                             static_cast<gssize>(asset->data.size()), nullptr);
  std::string mime(asset->mime.substr(0, asset->mime.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()), mime.c_str());
  g_object_unref(stream);
}

gboolean App::OnSignal(gpointer self) {
  static_cast<App*>(self)->RequestExit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace src
