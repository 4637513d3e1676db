// The window flow: wait for the server, point "main" at its
// page and reveal it once loaded, retire the splash, end the program when
// the splash is closed before "main" shows, and stop the server at exit.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "kit/error.h"
#include "src/app.h"

namespace src {

// The setup step, called once when the main loop is ready. It takes over
// the server that the program started before its windows (or reports why
// it did not start), waits for its health on a worker so that the splash
// stays live, and goes on in the main loop. Setup errors are fatal.
void setup_app(App& app);

// Swallows F5 and Ctrl+R (not Ctrl+Alt+R) in the window.
void block_reload_shortcut(App& app, ShellWindow& window);

// Every page-load event of every web view.
void on_main_page_load(App& app, ShellWindow& window, WebKitLoadEvent event);

// Every run event.
void on_run_event(App& app, const RunEvent& event);

void on_splash_closed(App& app);

// The command bridge of the page scripts in one window.
void InstallBridge(App& app, const std::string& label, WebKitUserContentManager* content);

}  // namespace src
