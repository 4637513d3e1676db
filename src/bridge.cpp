// The page bridge: a script message handler that decides each call against
// the command authority and then runs the command on the calling window.
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "kit/log.h"
#include "src/app.h"
#include "src/lib/bridge.h"
#include "src/lib/config.h"
#include "src/lib/scripts.h"

namespace src {
namespace {

using json = nlohmann::json;

// Ties one content manager's messages to a window. It holds the label instead of a ShellWindow
// pointer because the window may be gone by the time a message arrives, so OnMessage looks it up
// again on each call. The App must outlive the signal connection, which owns this record.
struct BridgeSite {
  App* app;
  std::string label;
};

// A window that is not realized has no GdkWindow; state 0 then makes is_minimized and
// is_fullscreen answer false.
GdkWindowState StateOf(ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

json Size(int width, int height) { return {{"width", width}, {"height", height}}; }
json Position(int x, int y) { return {{"x", x}, {"y", y}}; }

// GDK gives monitor geometry in logical pixels, and the page receives physical ones, so size and
// position are multiplied by the monitor's own scale: 1920x1080 at scale 2 goes out as 3840x2160.
// A null monitor becomes JSON null, which callers rely on when GDK finds none.
json MonitorJson(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", Size(geo.width * scale, geo.height * scale)},
          {"position", Position(geo.x * scale, geo.y * scale)},
          {"scaleFactor", scale}};
}

GdkDevice* Pointer(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

kit::Result<json> Unsupported(const std::string& command) {
  return kit::Failf("command {} is not supported on this platform", command);
}

// Tries the name after the dot branch by branch; the first match returns, and a name that no
// branch takes ends in Unsupported. Sizes and positions going out are multiplied by scale and the
// point coming in is divided by it, so a new branch with coordinates must convert too.
kit::Result<json> RunWindowCommand(App& app, ShellWindow& w, const lib::BridgeRequest& r) {
  const std::string op = r.command.substr(r.command.find('.') + 1);
  GtkWindow* win = w.window;
  GtkWidget* widget = GTK_WIDGET(win);
  const lib::WindowSpec* spec = lib::FindWindowSpec(w.label);
  int scale = gtk_widget_get_scale_factor(widget);

  if (op == "close") {
    // This asks for a close through the delete-event, as the title bar button does, so handlers of
    // that event still run; destroying the widget here would bypass them.
    gtk_window_close(win);
    return json(nullptr);
  }
  if (op == "minimize") {
    gtk_window_iconify(win);
    return json(nullptr);
  }
  if (op == "maximize") {
    gtk_window_maximize(win);
    return json(nullptr);
  }
  if (op == "unmaximize") {
    gtk_window_unmaximize(win);
    return json(nullptr);
  }
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    // Only the internal variant respects a fixed-size window: it leaves the window alone and still
    // reports success. Plain toggle_maximize goes ahead without this check.
    if (op == "internal_toggle_maximize" && !gtk_window_get_resizable(win)) return json(nullptr);
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    return json(nullptr);
  }
  if (op == "start_dragging") {
    GdkDevice* pointer = Pointer(widget);
    if (!pointer) return kit::Fail("no pointer to drag with");
    int x = 0, y = 0;
    // The drag needs root coordinates, and the message brings no pointer event to take them from,
    // so the device is asked. The 1 passed below is the primary mouse button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
  }
  if (op == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (op == "is_minimized") return json((StateOf(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return json((StateOf(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_focused") return json(static_cast<bool>(gtk_window_is_active(win)));
  if (op == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (op == "is_resizable" || op == "is_maximizable") return json(static_cast<bool>(gtk_window_get_resizable(win)));
  // Answered from the configured spec and not from the live window; a label without a spec counts
  // as minimizable. is_always_on_top works the same way, with false as its fallback.
  if (op == "is_minimizable") return json(spec ? spec->minimizable : true);
  if (op == "is_closable") return json(static_cast<bool>(gtk_window_get_deletable(win)));
  if (op == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (op == "is_enabled") return json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (op == "is_always_on_top") return json(spec ? spec->always_on_top : false);
  if (op == "title") {
    const char* title = gtk_window_get_title(win);
    return json(title ? title : "");
  }
  if (op == "scale_factor") return json(scale);
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Frame extents include the window manager's decorations. Without a GdkWindow there is no
    // frame to measure, so outer_size falls back to the inner size. A 1280x800 window at scale 2
    // is reported as 2560x1600.
    if (op == "outer_size" && gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    return Size(width * scale, height * scale);
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // The inner position is the origin of the GdkWindow itself, the outer one the corner of its
    // frame. An unrealized window reports 0, 0 for both.
    if (gdk && op == "inner_position") gdk_window_get_origin(gdk, &x, &y);
    if (gdk && op == "outer_position") {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    }
    return Position(x * scale, y * scale);
  }
  if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (op == "get_all_windows") {
    json labels = json::array();
    for (const lib::WindowSpec& s : app.context().windows) {
      // Configured windows that no longer exist are left out; the rest keep the configuration's
      // order.
      if (app.Window(s.label)) labels.push_back(s.label);
    }
    return labels;
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (op == "current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return MonitorJson(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  }
  if (op == "primary_monitor") return MonitorJson(gdk_display_get_primary_monitor(display));
  if (op == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(MonitorJson(gdk_display_get_monitor(display, i)));
    }
    return all;
  }
  if (op == "monitor_from_point") {
    // A missing coordinate counts as 0. The page sends physical pixels and GDK wants logical ones,
    // with integer division dropping the remainder: x 2561 at scale 2 becomes 1280.
    int x = r.args.value("x", 0), y = r.args.value("y", 0);
    return MonitorJson(gdk_display_get_monitor_at_point(display, x / scale, y / scale));
  }
  if (op == "cursor_position") {
    GdkDevice* pointer = Pointer(widget);
    int x = 0, y = 0;
    // Having no pointer is not an error here, unlike in start_dragging: the answer is then 0, 0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return Position(x * scale, y * scale);
  }
  return Unsupported(r.command);
}

kit::Result<json> RunWebviewCommand(App& app, ShellWindow& w, const lib::BridgeRequest& r) {
  const std::string op = r.command.substr(r.command.find('.') + 1);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
  if (op == "get_all_webviews") {
    json all = json::array();
    for (const lib::WindowSpec& s : app.context().windows) {
      // Each window has one web view that shares its label, so both fields carry the same value.
      if (app.Window(s.label)) all.push_back({{"label", s.label}, {"windowLabel", s.label}});
    }
    return all;
  }
  if (op == "webview_position") return Position(0, 0);
  if (op == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return Size(a.width * scale, a.height * scale);
  }
  // The developer tools are off in every build; the toggle does nothing.
  if (op == "internal_toggle_devtools") return json(nullptr);
  return Unsupported(r.command);
}

kit::Result<json> RunCommand(App& app, ShellWindow& w, const lib::BridgeRequest& r) {
  std::string version = fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                    webkit_get_micro_version());
  // An engaged optional ends the dispatch even when it holds an error; only an empty one lets the
  // command go on to the prefix checks below.
  if (std::optional<kit::Result<json>> plain = lib::RunPlainCommand(r, version)) return *plain;
  if (r.command.starts_with("window.")) return RunWindowCommand(app, w, r);
  if (r.command.starts_with("webview.")) return RunWebviewCommand(app, w, r);
  return Unsupported(r.command);
}

// Answers one call, and the order matters: the message is decoded with the nonce, the window
// looked up, the authority asked, and only then does the command run. Each failure replies with an
// error message and stops there. Returning TRUE on every path tells WebKit that the reply has been
// handled.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* site = static_cast<BridgeSite*>(data);
  App& app = *site->app;
  auto fail = [reply](const kit::Error& err) {
    webkit_script_message_reply_return_error_message(reply, err.message().c_str());
    return TRUE;
  };

  std::string text;
  // Any value other than a string leaves text empty and goes through the same decoding. The copy
  // made by jsc_value_to_string belongs to the caller, hence the g_free.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  kit::Result<lib::BridgeRequest> request = lib::DecodeBridgeMessage(text, app.context().bridge_nonce);
  if (!request) return fail(request.error());
  ShellWindow* w = app.Window(site->label);
  if (!w) return fail(kit::Errorf("window {} is gone", site->label));

  // The page's address now, so that navigating away takes the rights along.
  const char* uri = webkit_web_view_get_uri(w->view);
  // The label serves as both window and webview name. Until the server's port is known,
  // server_port is empty and a grant for any port matches nothing.
  kit::Status allowed = app.context().authority.Decide(
      {request->command, site->label, site->label, uri ? uri : "", app.server_port()});
  if (!allowed) return fail(allowed.error());

  kit::Result<json> result = RunCommand(app, *w, *request);
  if (!result) return fail(result.error());
  // The page receives JSON as a string and has to parse it: a command without a result arrives as
  // the text null.
  std::string encoded = result->dump();
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), encoded.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  // Drops the reference from jsc_value_new_string; the reply holds its own.
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

// Registers the handler in the default script world, where the page's own scripts run, and
// connects OnMessage to the signal detail of the same name, so messages for other handlers of this
// content manager do not reach it.
void InstallBridge(App& app, const std::string& label, WebKitUserContentManager* content) {
  std::string name(lib::kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  auto* site = new BridgeSite{&app, label};
  std::string signal = "script-message-with-reply-received::" + name;
  // The closure owns site: the destroy callback deletes it when the handler is disconnected or the
  // content manager goes away, so nothing else may free it.
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(OnMessage), site,
                        +[](gpointer data, GClosure*) { delete static_cast<BridgeSite*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace src
