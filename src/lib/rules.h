// Decisions of the window flow that need no window: whether a loaded page is
// the server's, and whether a key press is a reload shortcut. Pure
// functions.
#pragma once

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

}  // namespace src::lib
