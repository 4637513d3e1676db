/*
 * Decides whether a page in a given window may run a bridge command. CommandAuthority::Build gives
 * every default command and window control a list of grants, each tying a page origin to window
 * labels. Decide then turns away unknown and denied names, parses the page's address and looks for
 * one grant that fits both the origin and the label. Nothing is allowed by default: a command
 * without a fitting grant is refused. UrlPattern::Parse prepares the origins once, and GlobMatch
 * compares the labels.
 */
#include "src/lib/acl.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"
#include "src/lib/url.h"

namespace src::lib {
namespace {

// The views point at string literals, which live as long as the program; text built at run time
// must not be put here.
struct GroupCommands {
  std::string_view group;
  std::vector<std::string_view> operations;
};

// The default command sets of the nine groups.
const std::vector<GroupCommands>& DefaultSets() {
  // KnownCommands and Build both read this table, so adding a name here makes the command known
  // and at the same time grants it to the main window. A command that should exist without being
  // callable belongs in kUngranted.
  static const std::vector<GroupCommands> sets = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",   "scale_factor",      "inner_position",  "outer_position",
        "inner_size",        "outer_size",        "is_fullscreen",   "is_minimized",
        "is_maximized",      "is_focused",        "is_decorated",    "is_resizable",
        "is_maximizable",    "is_minimizable",    "is_closable",     "is_visible",
        "is_enabled",        "title",             "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top",  "activity_name",     "scene_identifier", "internal_toggle_maximize"}},
  };
  return sets;
}

// The window controls a page-drawn title bar needs, granted on top of the
// default set, and the two default commands granted a second time by that
// extra grant.
constexpr std::array<std::string_view, 6> kWindowControls = {"close",    "minimize",        "maximize",
                                                             "unmaximize", "toggle_maximize", "start_dragging"};
constexpr std::array<std::string_view, 2> kGrantedTwice = {"is_maximized", "internal_toggle_maximize"};

// Commands that exist but that no page of this program may call.
constexpr std::array<std::string_view, 20> kUngranted = {
    "window.create",          "window.show",           "window.hide",          "window.set_title",
    "window.set_size",        "window.set_position",   "window.set_focus",     "window.center",
    "window.set_min_size",    "window.set_max_size",   "window.set_resizable", "window.set_decorations",
    "window.set_fullscreen",  "window.set_always_on_top", "window.set_icon",   "window.set_skip_taskbar",
    "window.request_user_attention", "window.destroy", "webview.create_webview_window", "webview.create_webview",
};

// Yields three grants: one for the application's own asset pages and two for the local server.
// Both patterns parse to the same result, no port and path "*". Only the label "main" is listed,
// so calls from the splash fit none of them.
std::vector<Grant> MainWindowGrants() {
  std::vector<Grant> grants;
  Grant local;
  local.local = true;
  local.windows = {"main"};
  grants.push_back(local);
  for (std::string_view pattern : {"http://127.0.0.1:*", "http://127.0.0.1:*/*"}) {
    kit::Result<UrlPattern> parsed = UrlPattern::Parse(pattern);
    if (!parsed) kit::Fatal("parse url pattern {}: {}", pattern, parsed.error());
    Grant remote;
    remote.remote = *parsed;
    remote.windows = {"main"};
    grants.push_back(remote);
  }
  return grants;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (pattern == "*") return true;
  if (kit::HasSuffix(pattern, "*")) return kit::HasPrefix(path, std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == path;
}

bool ContextMatches(const Grant& g, const Url& page, std::optional<uint16_t> server_port) {
  // A local grant is settled by the scheme alone; host, port and path play no part.
  if (g.local) return page.scheme == kAssetScheme;
  if (!g.remote) return false;
  const UrlPattern& p = *g.remote;
  if (page.scheme != p.scheme || page.host != p.host) return false;
  // An address without a port gets its scheme's default, so it can be compared with a number.
  uint16_t page_port = page.port.value_or(page.scheme == "https" ? 443 : 80);
  // A pattern for any port is narrowed to the server's: another local
  // program's page is no page of this application.
  std::optional<uint16_t> want = p.port ? p.port : server_port;
  // With the server on 41234, a page on port 41234 passes and one on 8080 is refused. While the
  // port is unknown, a pattern for any port matches no page at all.
  if (!want || page_port != *want) return false;
  return PathMatches(p.path, page.path.empty() ? "/" : page.path);
}

// An empty list matches nothing, so a grant that names no webviews can only apply through its
// windows.
bool AnyMatch(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& p : patterns) {
    if (GlobMatch(p, label)) return true;
  }
  return false;
}

}  // namespace

// Matches the whole text, with "*" standing for any run of characters, even none; there is no
// escape and no other wildcard. On a mismatch it returns to the last star and lets it take one
// more character. For "a*b" and "abab", the star first takes nothing, the pattern ends too early,
// and the retries widen the star to "ba" so that the final b fits.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here, so leftover pattern other than stars means no match.
  return p == pattern.size();
}

kit::Result<UrlPattern> UrlPattern::Parse(std::string_view pattern) {
  UrlPattern out;
  out.text = std::string(pattern);
  // The port "*" is no number, so it is taken out before the URL is read.
  std::string text(pattern);
  bool any_port = false;
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return kit::Failf("url pattern {} has no scheme", pattern);
  size_t host_start = scheme_end + 3;
  size_t host_end = text.find_first_of("/?#", host_start);
  std::string authority = text.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  if (kit::HasSuffix(authority, ":*")) {
    any_port = true;
    text.erase(host_start + authority.size() - 2, 2);
  }
  kit::Result<Url> url = ParseUrl(text);
  if (!url) return kit::Failf("url pattern {}: {}", pattern, url.error());
  out.scheme = url->scheme;
  out.host = url->host;
  // An empty port means the pattern accepts any, which ContextMatches narrows. A pattern that
  // merely omits the port gets 443 or 80 instead, so the two cases stay distinct.
  if (!any_port) out.port = url->port.value_or(url->scheme == "https" ? 443 : 80);
  // A pattern without a path, or with just "/", covers every page of the host, not only its root.
  out.path = (url->path.empty() || url->path == "/") ? "*" : url->path;
  if (out.path == "/*") out.path = "*";
  return out;
}

// kGrantedTwice is not added, since its names are already in the window set.
const std::vector<std::string>& CommandAuthority::KnownCommands() {
  static const std::vector<std::string> known = [] {
    std::vector<std::string> all;
    for (const GroupCommands& g : DefaultSets()) {
      for (std::string_view op : g.operations) all.push_back(fmt::format("{}.{}", g.group, op));
    }
    for (std::string_view op : kWindowControls) all.push_back(fmt::format("window.{}", op));
    for (std::string_view c : kUngranted) all.emplace_back(c);
    return all;
  }();
  return known;
}

CommandAuthority CommandAuthority::Build() {
  CommandAuthority a;
  std::vector<Grant> grants = MainWindowGrants();
  for (const GroupCommands& g : DefaultSets()) {
    for (std::string_view op : g.operations) a.allowed_[fmt::format("{}.{}", g.group, op)] = grants;
  }
  for (std::string_view op : kWindowControls) a.allowed_[fmt::format("window.{}", op)] = grants;
  for (std::string_view op : kGrantedTwice) {
    // The list exists already from the first loop, so this adds to it: three grants become six. It
    // must come after that loop, whose assignment would replace the additions.
    std::vector<Grant>& list = a.allowed_[fmt::format("window.{}", op)];
    list.insert(list.end(), grants.begin(), grants.end());
  }
  return a;
}

kit::Status CommandAuthority::Decide(const CommandCall& call) const {
  static const std::set<std::string, std::less<>> known(KnownCommands().begin(), KnownCommands().end());
  std::string name(call.command);
  if (!known.contains(name)) return kit::Failf("command {} not found", name);
  // Checked before the grants, so a denial wins over any of them.
  if (denied_.contains(name)) return kit::Failf("command {} denied", name);

  auto it = allowed_.find(name);
  kit::Result<Url> page = ParseUrl(call.url);
  if (it != allowed_.end() && page) {
    // Origin and label must fit within the same grant; matching halves of two grants do not add
    // up. An address that cannot be parsed never gets this far and is refused below, as is a known
    // command without grants, such as window.create.
    for (const Grant& g : it->second) {
      if (!ContextMatches(g, *page, call.server_port)) continue;
      if (AnyMatch(g.windows, call.window) || AnyMatch(g.webviews, call.webview)) return {};
    }
  }
  return kit::Failf("command {} not allowed on window {} for {}", name, call.window, call.url);
}

}  // namespace src::lib
