// Scripts the shell puts into its pages before their own scripts run.
// Constant texts.
#pragma once

#include <string>
#include <string_view>

namespace src::lib {

// Suppresses the web view's context menu outside editable fields. It
// defines no global name and leaves the event's propagation alone, so a
// page's own handler still runs and may show a menu of its own.
std::string_view ContextMenuScript();

// The name of the script message handler behind the bridge.
inline constexpr std::string_view kBridgeHandler = "halvora";
// Defines window.__HALVORA__.invoke(command, args) -> Promise, which asks
// the shell to run one of its built-in commands, and turns a press on an
// element marked data-drag-region into "window.start_dragging". The script
// runs in top-level pages only and signs each message with the nonce: the
// handler is reachable from every frame, but the shell can check only the
// top-level page's address, so unsigned messages are refused.
std::string BridgeScript(std::string_view nonce);

}  // namespace src::lib
