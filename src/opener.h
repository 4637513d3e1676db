// Links that ask for a new window (target=_blank, window.open) leave the
// shell: it opens no second window. An http(s) address goes to the system's
// opener exactly as the server opens a chat link (a page of the server with
// its token, so the browser gets the cookie); a file of the server's API is
// fetched with the view's own cookie into a fresh folder of the shell's
// cache and opened from there; anything else (file:, data:…) is refused.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace src {

namespace server {
class BackendHandle;
}

// backend is the running server, or nullptr before it is known.
void OpenNewWindowLink(WebKitWebView* view, std::string_view url, const server::BackendHandle* backend);

}  // namespace src
