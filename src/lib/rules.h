// Decisions of the window flow that need no window: whether a loaded page is
// the server's, whether a key press is a reload shortcut, and where a link
// that asks for a new window goes. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace src::lib {

// True when page_url is the server's root (server_url itself or followed by
// "/") or any page below it. A plain prefix test would also take
// "http://127.0.0.1:30001/" for the server on port 3000.
bool IsServerPage(std::string_view page_url, std::string_view server_url);

enum class Key { kF5, kR, kOther };

// F5 whatever the modifiers, and R with Ctrl held and Alt released (Shift
// does not matter), reload a page; those presses are swallowed.
bool BlocksReload(Key key, bool ctrl, bool alt);

// Where a link that asks for a new window (target=_blank, window.open) goes.
// The shell opens no second window of its own.
enum class LinkKind {
  kBrowser,     // the system's opener: http(s) elsewhere, or a page of the server
  kServerFile,  // a file of the server's API: fetched with the view's cookie, opened from a local copy
  kRefused,     // any other scheme (file:, data:, javascript:…)
};
LinkKind ClassifyNewWindowLink(std::string_view url, std::string_view server_url);

// A file name, for a folder of the shell's own, from the name a server
// suggests: its last path part, without control characters, never "", "."
// or "..", at most 200 bytes.
std::string SafeFileName(std::string_view suggested);

}  // namespace src::lib
